/*
 * Stores cleartext tensors under integer ids, each with the shape to pack it in. add builds an
 * Entry holding one of the two tensor forms plus the shape, and insert attaches a tile mapping and
 * stores it under the mutex. Extraction looks up the entry and passes its tensor, shape, tile
 * index and mapping (possibly null) to TTEncoder. save writes the next id, the count, and then for
 * each entry its id, both tensors (one of them empty) and the shape. load reads that same order
 * into a local map and swaps it in under the lock.
 */
#include "circuit/TensorRepository.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/TTEncoder.h"
#include "math/TTTileMapping.h"
#include "math/TTTileMappingRepository.h"

namespace tilecrypt {
namespace circuit {

TensorRepository::TensorRepository() = default;

TensorRepository::~TensorRepository() = default;

// Returns null when the internal flag is off, so TTEncoder then receives no mapping; otherwise
// every entry of an equal shape asks the shared mapping repository for that shape.
std::shared_ptr<const TTTileMapping> TensorRepository::mappingFor(
  const TTShape& shape)
{
  if (!tilecryptInternalFlags().useTileMappingRepository)
    return nullptr;
  return TTTileMappingRepository::get().getTileMapping(shape);
}

// The duplicate check and the emplace sit under one lock. If two threads add the same id at once,
// only the first entry is stored, and the tile mapping is fetched only for the entry that is kept.
void TensorRepository::insert(int tensorId, Entry&& e)
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  if (entries.count(tensorId) > 0)
    return;
  e.tileMapping = mappingFor(e.shape);
  entries.emplace(tensorId, std::move(e));
}

void TensorRepository::add(int tensorId,
                           const DoubleTensor& tensor,
                           const TTShape& shape)
{
  Entry e;
  e.doubleTensor = tensor;
  e.shape = shape;
  insert(tensorId, std::move(e));
}

void TensorRepository::add(int tensorId,
                           const ComplexTensor& tensor,
                           const TTShape& shape)
{
  Entry e;
  e.complexTensor = tensor;
  e.shape = shape;
  insert(tensorId, std::move(e));
}

void TensorRepository::remove(int tensorId)
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  entries.erase(tensorId);
}

bool TensorRepository::has(int tensorId) const
{
  return entries.count(tensorId) > 0;
}

const TensorRepository::Entry& TensorRepository::getEntry(int tensorId) const
{
  auto it = entries.find(tensorId);
  if (it == entries.end())
    throw std::runtime_error("Tensor " + std::to_string(tensorId) +
                             " does not exist in repository");
  return it->second;
}

// The form is judged by a non-empty complex tensor; load guarantees that exactly one of the two
// tensors is non-empty.
bool TensorRepository::isComplex(int tensorId) const
{
  return getEntry(tensorId).complexTensor.size() > 0;
}

void TensorRepository::extractTileValues(std::vector<double>& out,
                                         int tensorId,
                                         int tileIndex) const
{
  const Entry& data = getEntry(tensorId);
  // Rejects an entry held in complex form, since the double extraction would read the empty real
  // tensor.
  always_assert(data.complexTensor.size() == 0);
  TTEncoder::extractTileValues(out, data.doubleTensor, data.shape, tileIndex,
                               data.tileMapping);
}

void TensorRepository::extractTileValues(
  std::vector<std::complex<double>>& out,
  int tensorId,
  int tileIndex) const
{
  const Entry& data = getEntry(tensorId);
  always_assert(data.doubleTensor.size() == 0);
  TTEncoder::extractTileValues(out, data.complexTensor, data.shape, tileIndex,
                               data.tileMapping);
}

std::streamoff TensorRepository::save(std::ostream& out) const
{
  // The size returned is measured as the distance tellp moved, not computed from the field sizes.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, nextTensorId.load());
  BinIoUtils::writeSizeT(out, entries.size());
  for (const auto& [id, e] : entries) {
    BinIoUtils::writeInt32(out, id);
    e.doubleTensor.save(out);
    e.complexTensor.save(out);
    e.shape.save(out);
  }
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff TensorRepository::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // The next id must be at least 1, the same floor the counter starts from.
  const int next = BinIoUtils::readInt32Checked(in, 1, INT32_MAX);
  const size_t count = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  std::map<int, Entry> loaded;
  for (size_t i = 0; i < count; ++i) {
    const int id = BinIoUtils::readInt32(in);
    // Every stored id must be below the next id, so a later drawTensorId cannot hand out an id
    // that is already loaded. With next = 5, ids 1 to 4 pass and id 5 throws.
    if (id >= next)
      throw std::runtime_error(
        "TensorRepository: tensor id " + std::to_string(id) +
        " is not below the next tensor id " + std::to_string(next));
    Entry e;
    e.doubleTensor.load(in);
    e.complexTensor.load(in);
    e.shape.load(in);
    // Exactly one form must hold data: a non-empty real tensor requires an empty complex one, and
    // an empty real tensor requires a non-empty complex one.
    const bool real = e.doubleTensor.size() > 0;
    if (real)
      always_assert(e.complexTensor.size() == 0);
    else
      always_assert(e.complexTensor.size() > 0);
    // If an id repeats in the stream, the first entry read is kept and the later ones are dropped.
    if (loaded.count(id) == 0) {
      e.tileMapping = mappingFor(e.shape);
      loaded.emplace(id, std::move(e));
    }
  }
  {
    // The swap and the counter store happen together under the lock. The previous entries end up
    // in loaded and are destroyed when it goes out of scope.
    std::lock_guard<std::mutex> lock(repositoryMutex);
    entries.swap(loaded);
    nextTensorId.store(next);
  }
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace circuit
} // namespace tilecrypt
