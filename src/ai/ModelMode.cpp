/*
 * Implements ModelMode's queries over the batch and degenerate tile dimensions, its equality, and
 * its binary save and load. Both batch-dimension queries assert the rule that an outputs batch
 * dimension needs an inputs batch dimension, and load rejects streams that break it. save and load
 * return the number of bytes written or consumed, measured from stream positions.
 */
#include "ai/ModelMode.h"

#include <algorithm>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

const std::string ModelMode::TRANSFORMER_MODE = "transformer_3d";

ModelMode::ModelMode() = default;

ModelMode::~ModelMode() = default;

bool ModelMode::hasInputsBatchDim() const
{
  // Fails hard when the outputs batch dimension is set without an inputs one, the same invariant
  // load enforces.
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
  return inputsBatchDim.has_value();
}

bool ModelMode::hasOutputsBatchDim() const
{
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
  return outputsBatchDim.has_value();
}

bool ModelMode::isInputsBatchDim(int dim) const
{
  return hasInputsBatchDim() && *inputsBatchDim == dim;
}

bool ModelMode::isDimDegenerate(int dim) const
{
  // Linear search, so degenerateDims need not be sorted.
  always_assert(dim < tileDims);
  return std::find(degenerateDims.begin(), degenerateDims.end(), dim) !=
         degenerateDims.end();
}

bool ModelMode::hasNonDegenerateInputsBatchDim() const
{
  return hasInputsBatchDim() && !isDimDegenerate(*inputsBatchDim);
}

bool ModelMode::operator==(const ModelMode& other) const
{
  return name == other.name && tileDims == other.tileDims &&
         inputsBatchDim == other.inputsBatchDim &&
         outputsBatchDim == other.outputsBatchDim &&
         minNumSlots == other.minNumSlots &&
         degenerateDims == other.degenerateDims;
}

std::streamoff ModelMode::save(std::ostream& out) const
{
  // The byte count is the difference of put positions, so the stream must report tellp.
  const std::streampos start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, tileDims);
  BinIoUtils::writeInt32(out, minNumSlots);
  BinIoUtils::writeInt32Vector(out, degenerateDims);
  BinIoUtils::writeOptionalDimInt(out, inputsBatchDim);
  BinIoUtils::writeOptionalDimInt(out, outputsBatchDim);
  return out.tellp() - start;
}

std::streamoff ModelMode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reading into a local mode keeps this unchanged if any read or check throws.
  ModelMode loaded;
  loaded.name = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  loaded.tileDims = BinIoUtils::readInt32(in);
  loaded.minNumSlots = BinIoUtils::readInt32(in);
  // Checked before the vector is read, so a truncated fixed part is reported before a length is
  // taken from the stream.
  if (!in)
    throw std::runtime_error("Input stream is corrupt: model mode is "
                             "truncated");
  loaded.degenerateDims = BinIoUtils::readInt32Vector(in, MAX_DEGENERATE_DIMS);
  loaded.inputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  loaded.outputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  if (!in)
    throw std::runtime_error("Input stream is corrupt: model mode is "
                             "truncated");
  // Only the sign of tileDims and the batch-dimension rule are checked before the loaded mode is
  // accepted.
  if (loaded.tileDims < 0)
    throw std::runtime_error(
      "Input stream is corrupt: model mode with a negative number of tile "
      "dimensions");
  if (loaded.outputsBatchDim.has_value() && !loaded.inputsBatchDim.has_value())
    throw std::runtime_error(
      "Input stream is corrupt: model mode with an outputs batch dimension "
      "but no inputs batch dimension");
  *this = std::move(loaded);
  // The bytes consumed, from the get positions before and after reading.
  return in.tellg() - start;
}

} // namespace tilecrypt
