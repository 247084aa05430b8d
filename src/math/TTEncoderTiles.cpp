// TTEncoder: the values of one tile, and the encoding of one tile of a lazily
// encoded tensor.

#include <complex>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/impl/TileRecordingHook.h"
#include "math/TTIterator.h"
#include "math/TTTileMapping.h"

namespace tilecrypt {

namespace {

// Fills out with one tile's values. With a mapping, the mapping fills out alone. Without one, out
// gets one entry per slot, zero in unused slots and the tensor element at its original position in
// each used slot.
template <typename T, typename Tensor>
void extractValues(std::vector<T>& out,
                   const Tensor& vals,
                   const TTShape& shape,
                   int tileIndex,
                   const std::shared_ptr<const TTTileMapping>& mapping)
{
  // out is cleared first so that nothing from an earlier call is left when the mapping fills it.
  out.clear();
  if (mapping) {
    mapping->fillTile(out, vals, tileIndex);
    return;
  }
  out.assign(shape.getNumSlotsInTile(), T(0));
  TTIterator it(shape);
  it.setTile(tileIndex);
  const T* data = vals.data();
  const int size = vals.size();
  // The do-while handles the slot the iterator rests on after setTile before advancing. A continue
  // inside it jumps to the nextInTile() condition, so an unused slot still advances the iterator.
  do {
    if (!it.isUsed())
      continue;
    const int pos = it.getOriginalPos();
    // vals.data() is read by raw pointer, so an original position outside the tensor is refused
    // first.
    if (pos < 0 || pos >= size)
      throw std::out_of_range("Element " + std::to_string(pos) +
                              " out of range of a tensor of " +
                              std::to_string(size) + " elements");
    out.at(it.getInternalPos()) = data[pos];
  } while (it.nextInTile());
}

void checkMask(const std::vector<int>& mask, const TTShape& shape)
{
  // A mask longer than a tile is refused. A shorter mask is allowed and affects only its first
  // entries.
  if (static_cast<int>(mask.size()) > shape.getNumSlotsInTile())
    throw std::invalid_argument(
      "Mask of " + std::to_string(mask.size()) +
      " entries is longer than the " +
      std::to_string(shape.getNumSlotsInTile()) + " slots of a tile");
}

template <typename T>
void applyMask(std::vector<T>& values, const std::vector<int>& mask)
{
  // Each value is multiplied by its mask entry, and values past the mask's end keep their value.
  // For example, mask {1, 0} on {3, 4, 5} gives {3, 0, 5}. An empty values vector, as in a
  // debug-empty context, stays empty.
  for (size_t i = 0; i < mask.size() && i < values.size(); ++i)
    values[i] *= static_cast<double>(mask[i]);
}

/// The recording hook through which a tile is recorded as a cut from its
/// whole stored tensor, or null when the tile is encoded here. A masked tile
/// is encoded here: a cut from the stored tensor carries no mask.
const TileRecordingHook* messageTileHook(const HeContext& he,
                                         int valsId,
                                         const std::vector<int>& mask)
{
  // Returns null, so the tile is encoded locally, unless circuits are being recorded, the internal
  // encodeWithMTile flag is on and the mask is empty.
  if (!he.getTraits().getIsCircuitRecording() ||
      !tilecryptInternalFlags().encodeWithMTile || !mask.empty())
    return nullptr;
  // The hook path names the stored tensor by valsId, so a recording must never see the id -1.
  always_assert(valsId != -1);
  const TileRecordingHook* hook = TileRecordingHook::find(he);
  if (hook == nullptr)
    throw std::runtime_error(
      "Recording plaintext tiles as message tiles requires a context that "
      "records circuits");
  return hook;
}

} // namespace

// Public entry for real tensors. Each overload only forwards to the shared template.
void TTEncoder::extractTileValues(
  std::vector<double>& out,
  const DoubleTensor& vals,
  const TTShape& shape,
  int tileIndex,
  std::shared_ptr<const TTTileMapping> mapping)
{
  extractValues(out, vals, shape, tileIndex, mapping);
}

void TTEncoder::extractTileValues(
  std::vector<std::complex<double>>& out,
  const ComplexTensor& vals,
  const TTShape& shape,
  int tileIndex,
  std::shared_ptr<const TTTileMapping> mapping)
{
  extractValues(out, vals, shape, tileIndex, mapping);
}

// The mask is checked before either path, so an oversized mask is refused even when the hook would
// record the tile. On the hook path the whole tensor and the validated chain index go to the hook,
// and no values are extracted here.
void TTEncoder::encodeOneTile(PTile& res,
                              const TTShape& shape,
                              const DoubleTensor& vals,
                              int valsId,
                              int tileIndex,
                              const std::vector<int>& mask,
                              int chainIndex,
                              std::shared_ptr<const TTTileMapping> mapping) const
{
  TimerSectionGuard timer("TTEncoder::encodeOneTile(DoubleTensor)");
  checkMask(mask, shape);
  if (const TileRecordingHook* hook = messageTileHook(*he, valsId, mask)) {
    hook->encodeWithMTile(res, valsId, vals, shape, tileIndex,
                          encoder->validateChainIndex(chainIndex));
    return;
  }
  std::vector<double> values;
  // In a debug-empty context nothing is extracted or masked, and encode receives an empty values
  // vector.
  if (!he->getTraits().getIsDebugEmpty()) {
    extractTileValues(values, vals, shape, tileIndex, mapping);
    applyMask(values, mask);
  }
  encoder->encode(res, values, chainIndex);
}

// Same steps as the real overload, with complex values and the complex recording path.
void TTEncoder::encodeOneTile(PTile& res,
                              const TTShape& shape,
                              const ComplexTensor& vals,
                              int valsId,
                              int tileIndex,
                              const std::vector<int>& mask,
                              int chainIndex,
                              std::shared_ptr<const TTTileMapping> mapping) const
{
  TimerSectionGuard timer("TTEncoder::encodeOneTile(ComplexTensor)");
  checkMask(mask, shape);
  if (const TileRecordingHook* hook = messageTileHook(*he, valsId, mask)) {
    hook->encodeWithMTile(res, valsId, vals, shape, tileIndex,
                          encoder->validateChainIndex(chainIndex));
    return;
  }
  std::vector<std::complex<double>> values;
  if (!he->getTraits().getIsDebugEmpty()) {
    extractTileValues(values, vals, shape, tileIndex, mapping);
    applyMask(values, mask);
  }
  encoder->encode(res, values, chainIndex);
}

} // namespace tilecrypt
