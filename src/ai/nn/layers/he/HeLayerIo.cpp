// The saved record of a layer, its lazy weight files and memory estimates.

#include "ai/nn/layers/he/HeLayer.h"

#include <algorithm>
#include <stdexcept>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

// Writes the layer's record in a fixed order that loadRecord reads back field by field: first the
// Layer part, then the input count, then four entries per input (tile-tensor shape, chain index,
// layout and plain shape), then the output layout, then each weight slot with a presence flag, and
// last the versioned weight layouts and scales.
std::streamoff HeLayer::save(std::ostream& out) const
{
  validateInitWeights();
  const std::streamoff start = out.tellp();
  Layer::save(out);
  // The input count is written as int32, and the per-input vectors are indexed with at(), so a
  // parallel vector shorter than inputTtShapes throws partway through the record instead of
  // writing garbage.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(inputTtShapes.size()));
  for (size_t i = 0; i < inputTtShapes.size(); ++i) {
    inputTtShapes[i].save(out);
    BinIoUtils::writeInt32(out, inputChainIndexes.at(i));
    inputLayouts.at(i).save(out);
    inputShapes.at(i).save(out);
  }
  outputLayout.save(out);
  BinIoUtils::writeSizeT(out, weightTensors.size());
  for (const auto& w : weightTensors) {
    // The flag lets a null slot, such as a missing bias, round-trip: loadRecord reads a tensor
    // only when the flag is true.
    BinIoUtils::writeBool(out, w != nullptr);
    if (w != nullptr)
      w->save(out);
  }
  // The weights' layouts and scales: a loaded layer needs them to decode its
  // weights and to train.
  BinIoUtils::writeInt32(out, WEIGHT_METADATA_VERSION);
  BinIoUtils::writeSizeT(out, weightLayouts.size());
  for (const auto& l : weightLayouts)
    l.save(out);
  BinIoUtils::writeDoubleVector(out, weightScales);
  // Returns the number of bytes written, the difference of the two stream positions; for example,
  // a start at 100 and an end at 340 give 240.
  return static_cast<std::streamoff>(out.tellp()) - start;
}

// Only the Layer fields need a snapshot: loadRecord reads every HeLayer field into locals and
// assigns them only after the whole record has been read, so a throw leaves those fields
// untouched.
std::streamoff HeLayer::load(std::istream& in)
{
  // The Layer part is put back when the rest of the record fails.
  const std::string oldName = name;
  const bool oldReserved = reservedFlag;
  const bool oldInit = initialized;
  const bool oldInitWeights = weightsInitialized;
  const int oldIndex = layerIndex;
  try {
    return loadRecord(in);
  } catch (...) {
    name = oldName;
    reservedFlag = oldReserved;
    initialized = oldInit;
    weightsInitialized = oldInitWeights;
    layerIndex = oldIndex;
    // A bare rethrow keeps the original exception type for the caller.
    throw;
  }
}

std::streamoff HeLayer::loadRecord(std::istream& in)
{
  const std::streamoff start = in.tellg();
  Layer::load(in);
  // A layer has as many inputs as its node (the input layer one).
  const int maxInputs = std::min<int>(
    MAX_INPUTS,
    std::max<int>(1, static_cast<int>(getTcNode().inputNodes.size())));
  // The bound is min(MAX_INPUTS, max(1, number of input nodes)). An input node with no input nodes
  // may therefore still carry one input, and a node with three inputs allows up to three. A
  // negative count is rejected before any vector is sized by it.
  const int32_t n = BinIoUtils::readInt32(in);
  if (n < 0 || n > maxInputs)
    throw std::runtime_error("HeLayer::load - unexpected number of inputs (" +
                             std::to_string(n) + "), at most " +
                             std::to_string(maxInputs) + " expected.");
  std::vector<TTShape> ttShapes(n);
  std::vector<int> chainIndexes(n, 0);
  std::vector<TensorDimensionMapping> layouts(n);
  std::vector<NnDataShape> shapes(n);
  for (int i = 0; i < n; ++i) {
    ttShapes[i].load(in);
    chainIndexes[i] = BinIoUtils::readInt32(in);
    layouts[i].load(in);
    shapes[i].load(in);
  }
  TensorDimensionMapping outLayout;
  outLayout.load(in);
  // The count is capped by MAX_WEIGHTS and must then equal the number of slots this layer already
  // has, so a record cannot add or drop weight slots.
  const size_t w = BinIoUtils::readSizeTChecked(in, MAX_WEIGHTS);
  if (w != weightTensors.size())
    throw std::runtime_error(
      "HeLayer::load - unexpected number of weight tensors.");
  // Starts from the current pointers, so a slot whose flag is false keeps whatever pointer it
  // already holds rather than becoming null.
  std::vector<std::shared_ptr<TileTensor>> weights = weightTensors;
  for (size_t j = 0; j < w; ++j)
    if (BinIoUtils::readBool(in))
      loadWeight(weights[j], in);
  const int32_t version = BinIoUtils::readInt32(in);
  if (version != WEIGHT_METADATA_VERSION)
    throw std::runtime_error(
      "HeLayer::load - unsupported weight metadata version " +
      std::to_string(version));
  // There may be fewer layouts than weight slots but never more; scales are also read with w as
  // their cap.
  const size_t numLayouts = BinIoUtils::readSizeTChecked(in, w);
  std::vector<TensorDimensionMapping> wLayouts(numLayouts);
  for (auto& l : wLayouts)
    l.load(in);
  std::vector<double> wScales =
    BinIoUtils::readDoubleVector(in, static_cast<int32_t>(w));

  // Commit point: everything after this line only moves values that have already been read.
  inputTtShapes = std::move(ttShapes);
  inputChainIndexes = std::move(chainIndexes);
  inputLayouts = std::move(layouts);
  inputShapes = std::move(shapes);
  outputLayout = std::move(outLayout);
  // Element by element: derived layers refer to the entries.
  for (size_t j = 0; j < w; ++j)
    weightTensors[j] = weights[j];
  weightLayouts = std::move(wLayouts);
  weightScales = std::move(wScales);
  // Returns the bytes consumed, measured the same way save measures the bytes written.
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void HeLayer::loadWeight(std::shared_ptr<TileTensor>& weight,
                         std::istream& in) const
{
  // Replaces the slot's pointer with a newly loaded tensor, after loadAndVerifyClass checks that
  // the stream holds a "TileTensor".
  weight = Saveable::loadAndVerifyClass<TileTensor>(he, in, "TileTensor");
}

std::string HeLayer::getWeightLazyLoadFile(int weightIndex) const
{
  const std::string& dir = getProfile().getLazyLoadDir();
  // An empty directory would put the weights at the root of the filesystem.
  if (dir.empty())
    throw std::runtime_error(
      "HeLayer: lazy loading needs a lazy-load directory in the profile");
  // For example, directory d, layerIndex 3 and weightIndex 1 give "d/layer_id_3_weight_id_1", so
  // weight files stay distinct across layers and slots.
  return dir + "/layer_id_" + std::to_string(layerIndex) + "_weight_id_" +
         std::to_string(weightIndex);
}

void HeLayer::wakeupWeights(std::shared_ptr<TileTensor> weight) const
{
  always_assert(weight != nullptr);
  // In lazy mode NONE both wakeupWeights and sleepWeights do nothing; the tensor must still be
  // non-null.
  if (getProfile().getLazyMode() != NONE)
    weight->wakeup();
}

void HeLayer::sleepWeights(std::shared_ptr<TileTensor> weight) const
{
  always_assert(weight != nullptr);
  if (getProfile().getLazyMode() != NONE)
    weight->sleep(false);
}

// Passes sum=false, so the awake figure is the largest single weight tensor, not the total of all
// of them.
std::pair<int64_t, int64_t> HeLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  always_assert(getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesForList(weightTensors, false);
}

namespace {

RunStats::ObjectType objectKind(const TcNode& node)
{
  // Encrypted parameters are sized as ciphertext tiles and all others as plaintext tiles.
  return node.isEncryptedParameters() ? RunStats::CTILE : RunStats::PTILE;
}

} // namespace

// Returns {awake bytes, resident bytes}. Each tensor costs the object size at its chain index,
// shifted by the context's offset, times its used tiles. For tensors of 100 and 300 bytes, sum
// gives awake 400 and max gives 300. Under LAZY_ENCODING each tensor also adds 8 bytes per
// original slot to the resident figure, so 1000 slots add 8000.
std::pair<int64_t, int64_t> HeLayer::getEstimatedMemoryUsageBytesForList(
  std::vector<std::shared_ptr<TileTensor>> tensors,
  bool sum) const
{
  validateInitWeights();
  always_assert(getProfile().getLazyMode() != NONE);
  const std::map<std::string, int64_t> measures = he.getEstimatedMeasures();
  // A reference dynamic_cast throws std::bad_cast when the context is not an EmptyContext, so
  // these estimates run only on that mockup context.
  const int offset =
    dynamic_cast<const EmptyContext&>(he).getChainIndexOffset();
  const RunStats::ObjectType kind = objectKind(getTcNode());
  const bool lazyEncoding = getProfile().getLazyMode() == LAZY_ENCODING;
  int64_t awake = 0;
  int64_t resident = 0;
  for (const auto& t : tensors) {
    if (t == nullptr)
      continue;
    const int64_t bytes =
      RunStats::getObjectSize(measures, kind, t->getChainIndex() - offset,
                              he.slotCount()) *
      t->getNumUsedTiles();
    awake = sum ? awake + bytes : std::max(awake, bytes);
    if (lazyEncoding)
      resident += 8 * static_cast<int64_t>(t->getShape().getNumOriginalSlots());
  }
  return {awake, resident};
}

// Counts nothing as awake; every tile that getUsedTiles reports is counted as resident, priced per
// chain index and multiplied by its count.
std::pair<int64_t, int64_t>
HeLayer::getEstimatedMemoryUsageBytesAlwaysAwakeLayer() const
{
  validateInitWeights();
  always_assert(getProfile().getLazyMode() != NONE);
  const std::map<std::string, int64_t> measures = he.getEstimatedMeasures();
  const int offset =
    dynamic_cast<const EmptyContext&>(he).getChainIndexOffset();
  const RunStats::ObjectType kind = objectKind(getTcNode());
  int64_t total = 0;
  for (const auto& [ci, count] : getUsedTiles())
    total += RunStats::getObjectSize(measures, kind, ci - offset,
                                     he.slotCount()) *
             count;
  return {0, total};
}

} // namespace tilecrypt
