/*
 * Front end of a model's encrypted input and output handling. It holds a context pointer and a
 * shared ModelIoEncoderImpl that does the per-batch work; every call needing the implementation
 * goes through getImplChecked, which throws while the encoder is empty. Plain inputs are
 * validated, cut along the plain batch dimension, preprocessed, and encrypted batch by batch into
 * EncryptedData. Outputs are decrypted batch by batch, joined along the packed batch dimension,
 * and postprocessed. Inputs already encrypted in generic packing are first brought to the expected
 * chain indexes, then permuted into the model's layouts described by getDataPacking.
 */
#include "ai/ModelIoEncoder.h"

#include <stdexcept>
#include <string>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/GenericPackingUtils.h"
#include "math/TTPermutator.h"

namespace tilecrypt {

namespace {

// Registration runs during static initialisation; the factory builds an empty encoder on the given
// context and reads the body that follows the header.
const bool registered = Saveable::internalRegisterSaveable(
  "ModelIoEncoder",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<ModelIoEncoder>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

ModelIoEncoder::ModelIoEncoder(const HeContext& he) : heContext(&he) {}

ModelIoEncoder::ModelIoEncoder(const HeModel& model)
  : heContext(&model.getHeContext()), impl(model.getIoEncoderImpl())
{
}

ModelIoEncoder::~ModelIoEncoder() = default;

const ModelIoEncoderImpl& ModelIoEncoder::getImplChecked() const
{
  if (impl == nullptr)
    throw std::runtime_error(
      "ModelIoEncoder: the encoder is empty; load it or build it from a "
      "model");
  return *impl;
}

// The copy constructor copies the shared pointer, so copies of this encoder see the
// implementation's new context as well.
void ModelIoEncoder::setHeContext(const HeContext& he)
{
  heContext = &he;
  if (impl != nullptr)
    impl->setHeContext(he);
}

const std::vector<HeTensorMetadata>& ModelIoEncoder::getInputsHeTensorMetadata()
  const
{
  return getImplChecked().getInputsHeTensorMetadata();
}

int ModelIoEncoder::getContextId() const
{
  return heContext->getContextId();
}

void ModelIoEncoder::validateNumInputs(int given, int required)
{
  if (given != required)
    throw std::runtime_error("The model requires " + std::to_string(required) +
                             " input(s), " + std::to_string(given) +
                             " input(s) given");
}

// All batches are preprocessed before any is encrypted, so a failure in preprocessing appends
// nothing to out.
void ModelIoEncoder::encodeEncrypt(EncryptedData& out,
                                   const Tensors& inputs) const
{
  const ModelIoEncoderImpl& im = getImplChecked();
  im.validateInputs(inputs);
  const HeTensorMetadata& first = im.getInputsHeTensorMetadata().at(0);
  const std::optional<int> bd = first.plainTensorMetadata.getBatchDim();
  const std::optional<int> z = BatchUtils::computeBatchSizeForInputDivision(
    bd.has_value(), im.isFitMode(), im.getFitBatchSize(),
    first.getSystemBatchSize(), im.getFixedBatchSize());
  std::vector<Tensors> batches;
  // Inputs are cut only when a batch size was computed and the first input has a plain batch
  // dimension; otherwise all inputs form a single batch.
  if (z.has_value() && bd.has_value())
    batches = BatchUtils::extractBatches(inputs, *bd, *z);
  else
    batches.push_back(inputs);
  for (Tensors& b : batches)
    b = im.preprocess(b, false);
  for (const Tensors& b : batches)
    out.addBatch(im.encodeEncryptBatch(b));
}

void ModelIoEncoder::encodeEncryptRandomInputs(EncryptedData& out,
                                               size_t numBatches) const
{
  const ModelIoEncoderImpl& im = getImplChecked();
  always_assert(!getInputsHeTensorMetadata().empty());
  const int systemBatchSize =
    im.getInputsHeTensorMetadata().at(0).getSystemBatchSize();
  Tensors randoms;
  // Shapes use the packed original sizes, and the tensors go straight to encodeEncryptBatch
  // without preprocess, so no mapping conversion or scaling is applied. The same random tensors
  // are encrypted for every batch.
  for (const HeTensorMetadata& m : im.getInputsHeTensorMetadata()) {
    std::vector<int> shape = m.ttShape.getOriginalSizes(false);
    const std::optional<int> pb = m.getPackedBatchDim();
    if (pb.has_value())
      shape.at(*pb) = BatchUtils::computeBatchSizeForRandomGeneration(
        im.isFitMode(), im.getFitBatchSize(), systemBatchSize,
        im.getFixedBatchSize());
    auto t = std::make_shared<DoubleTensor>(shape);
    t->initRandom();
    randoms.push_back(t);
  }
  for (size_t i = 0; i < numBatches; ++i)
    out.addBatch(im.encodeEncryptBatch(randoms));
}

ModelIoEncoder::Tensors ModelIoEncoder::decryptDecodeOutputs(
  const EncryptedData& outputs) const
{
  const ModelIoEncoderImpl& im = getImplChecked();
  const auto& outs = im.getOutputsHeTensorMetadata();
  const std::optional<int> p =
    outs.empty() ? std::nullopt : outs.at(0).getPackedBatchDim();
  // Batches are joined along the first output's packed batch dimension before postprocess maps
  // back to original dimensions. Exactly one batch is required in two cases: in fit mode without a
  // fit batch size, and when there is no packed batch dimension, which includes having no outputs.
  if (p.has_value() && (!im.isFitMode() || im.getFitBatchSize().has_value())) {
    std::vector<Tensors> results;
    for (uint64_t b = 0; b < outputs.getNumBatches(); ++b)
      results.push_back(im.decryptDecodeBatch(outputs.getBatch(b)));
    return im.postprocess(BatchUtils::joinBatches(results, *p));
  }
  always_assert(outputs.getNumBatches() == 1);
  return decryptDecodeOutputs(outputs.getBatch(0));
}

ModelIoEncoder::Tensors ModelIoEncoder::decryptDecodeOutputs(
  const EncryptedBatch& outputs) const
{
  const ModelIoEncoderImpl& im = getImplChecked();
  return im.postprocess(im.decryptDecodeBatch(outputs));
}

std::shared_ptr<const DoubleTensor> ModelIoEncoder::decryptDecodeOutput(
  const EncryptedData& outputs) const
{
  const Tensors res = decryptDecodeOutputs(outputs);
  // Throws unless the decoded outputs hold exactly one tensor.
  if (res.size() != 1)
    throw std::runtime_error(
      "Decrypt decode of a single output failed: the decrypted result "
      "contains" +
      std::to_string(res.size()) +
      " outputs. Use decryptDecodeOutputs() instead");
  return res[0];
}

// Each input must already sit at the generic-packing chain index, and, without bootstrapping, at
// or above the expected index. Inputs within one level of the expected index pass through shared.
// Others are copied and set to expected + 1, leaving the caller's tensor untouched: with expected
// 3, current 7 gives a copy at 4, while current 4 is kept.
ModelIoEncoder::CTensors ModelIoEncoder::alignGenericPackingInputsCi(
  const CTensors& inputs) const
{
  const auto& ins = getInputsHeTensorMetadata();
  const bool bootstrappable = heContext->getBootstrappable();
  CTensors res;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const int currCi = inputs[n]->getChainIndex();
    const int expectedChainIndex = ins.at(n).chainIndex;
    always_assert(currCi == GenericPackingUtils::getChainIndex(getHeContext()));
    if (!bootstrappable)
      always_assert(currCi >= expectedChainIndex);
    if (bootstrappable || currCi <= expectedChainIndex + 1) {
      res.push_back(inputs[n]);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*inputs[n]);
    copy->setChainIndex(expectedChainIndex + 1);
    res.push_back(copy);
  }
  return res;
}

bool ModelIoEncoder::adjustGenericPackingInputs(EncryptedData& out,
                                                const CTensors& inputs) const
{
  const ModelIoEncoderImpl& im = getImplChecked();
  im.validateInputs(inputs);
  const CTensors aligned = alignGenericPackingInputsCi(inputs);
  int k = 1;
  const std::optional<int> bd =
    im.getInputsPlainTensorMetadata().at(0).getBatchDim();
  // k is the common size along the first input's plain batch dimension, verified equal across all
  // inputs; without a batch dimension, one element is assumed.
  if (bd.has_value())
    k = BatchUtils::getBatchSizeAndVerifyAllSame(aligned, *bd);
  const DataPacking packing = getDataPacking(k);
  const bool bootstrappable = heContext->getBootstrappable();
  bool changed = false;
  for (size_t b = 0; b < packing.getNumBatches(); ++b) {
    EncryptedBatch batch(*heContext);
    for (size_t i = 0; i < aligned.size(); ++i) {
      // The packing holds one layout per input and batch; each aligned input is permuted into it
      // with factor 1.0.
      const TensorPacking& tp = packing.at(i, b);
      const auto map = tp.getPackedToOrigCordsMapping(
        aligned[i]->getShape().getNumDims());
      TTPermutator perm(*aligned[i], map, tp.shape, 1.0);
      auto res = std::make_shared<CTileTensor>(*heContext);
      perm.getPermutation(*res);
      // changed records only a chain index moved by the permutation; the lowering to the expected
      // index below happens after this comparison and is not counted.
      if (res->getChainIndex() != aligned[i]->getChainIndex())
        changed = true;
      const int expected = im.getInputsHeTensorMetadata().at(i).chainIndex;
      // Without bootstrapping, a permuted tensor above the expected chain index is set down to it.
      if (!bootstrappable && expected < res->getChainIndex())
        res->setChainIndex(expected);
      batch.addItem(res);
    }
    out.addBatch(batch);
  }
  return changed;
}

std::vector<int> ModelIoEncoder::getInputChainIndexes() const
{
  std::vector<int> res;
  for (const HeTensorMetadata& m : getInputsHeTensorMetadata())
    res.push_back(m.chainIndex);
  return res;
}

DataPacking ModelIoEncoder::getDataPacking(
  std::optional<int> numElements) const
{
  return getImplChecked().getDataPacking(numElements);
}

void ModelIoEncoder::saveImpl(std::ostream& out) const
{
  getImplChecked().save(out);
}

void ModelIoEncoder::loadImpl(std::istream& in)
{
  impl = Saveable::loadAndVerifyClass<ModelIoEncoderImpl>(*heContext, in,
                                                          "ModelIoEncoder");
}

} // namespace tilecrypt
