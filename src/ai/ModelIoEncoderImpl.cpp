/*
 * Holds a model's input and output description (plain metadata of the inputs, HE metadata of
 * inputs and outputs, fit mode, and the optional fit and fixed batch sizes) and performs the
 * per-batch work for ModelIoEncoder. Inputs pass through preprocess, which converts them to the
 * packed layout and then scales them, and through encodeEncryptBatch, which encrypts each at its
 * tile shape and chain index. Outputs pass through decryptDecodeBatch and postprocess, which
 * undoes both steps. getDataPacking finds where each plain element lands by sending index-valued
 * tensors through the same preprocess and batch split.
 */
#include "ai/ModelIoEncoderImpl.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/SavedVectors.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/MathUtils.h"
#include "math/TTEncoder.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

namespace {

// Lets the saveable factory rebuild an implementation nested inside a saved ModelIoEncoder.
const bool registered = Saveable::internalRegisterSaveable(
  "ModelIoEncoderImpl",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<ModelIoEncoderImpl>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

ModelIoEncoderImpl::ModelIoEncoderImpl(const HeContext& he) : heContext(&he)
{
}

ModelIoEncoderImpl::ModelIoEncoderImpl(const HeModel& model)
  : inputsPlainTensorMetadata(model.getInputsPlainTensorMetadata()),
    heContext(&model.getHeContext()),
    fitMode(model.isFitMode()),
    inputsHeTensorMetadata(model.getInputsHeTensorMetadata()),
    outputsHeTensorMetadata(model.getOutputsHeTensorMetadata())
{
  // The model must have at least one input and, in fit mode, no outputs; every metadata entry must
  // pass the non-strict check.
  if (inputsHeTensorMetadata.empty())
    throw std::runtime_error(
      "ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()");
  fitBatchSize = model.getFitHyperParams().fitBatchSize;
  fixedBatchSize = model.getRequirementForFixedBatchSize();
  if (fitMode && !outputsHeTensorMetadata.empty())
    throw std::runtime_error(
      "ModelIoEncoderImpl: No outputs should exist in fit mode, " +
      std::to_string(outputsHeTensorMetadata.size()) + " outputs are given");
  for (const HeTensorMetadata& m : inputsHeTensorMetadata)
    m.validate(false);
  for (const HeTensorMetadata& m : outputsHeTensorMetadata)
    m.validate(false);
}

ModelIoEncoderImpl::~ModelIoEncoderImpl() = default;

int ModelIoEncoderImpl::getContextId() const
{
  return heContext->getContextId();
}

DataPacking ModelIoEncoderImpl::getDataPacking(
  std::optional<int> numElements) const
{
  std::vector<std::vector<int>> shapes;
  for (const PlainTensorMetadata& m : inputsPlainTensorMetadata)
    shapes.push_back(m.getShape());
  return getDataPacking(shapes, numElements);
}

// z is the batch size and c the number of batches; a fit model without a fit batch size keeps z at
// 0 and c at 1, a single batch holding all elements. For example, 10 elements with system batch
// size 4 give c = 3 and batch sizes 4, 4 and 2, the last computed as 10 - 4 * 2.
DataPacking ModelIoEncoderImpl::getDataPacking(
  const std::vector<std::vector<int>>& shapes,
  std::optional<int> numElements) const
{
  const size_t numInputs = inputsHeTensorMetadata.size();
  always_assert(shapes.size() == numInputs);
  always_assert(numInputs > 0);
  const HeTensorMetadata& first = inputsHeTensorMetadata.at(0);
  const std::optional<int> bd = first.plainTensorMetadata.getBatchDim();
  const std::optional<int> pb = first.getPackedBatchDim();
  int z = 0;
  int c = 1;
  if (pb.has_value()) {
    // A packed batch dimension requires the caller to supply the element count.
    always_assert(numElements.has_value());
    if (fitMode) {
      if (fitBatchSize.has_value()) {
        z = *fitBatchSize;
        c = MathUtils::integerDivisionCeil(*numElements, z);
      }
    } else {
      z = first.getSystemBatchSize();
      c = MathUtils::integerDivisionCeil(*numElements, z);
    }
  }
  DataPacking res(numInputs, c);
  Tensors numbered;
  for (size_t i = 0; i < numInputs; ++i) {
    std::vector<int> s = shapes[i];
    // The plain batch dimension takes the full element count, so the numbered tensor spans all
    // batches.
    if (pb.has_value() && bd.has_value())
      s.at(*bd) = *numElements;
    auto t = std::make_shared<DoubleTensor>(s);
    // Element k holds k, so after preprocess each slot holds the flat index of the plain element
    // placed there.
    for (int k = 0; k < t->size(); ++k)
      t->data()[k] = static_cast<double>(k);
    res.setNumSlotsInOrigTensor(t->size(), i);
    for (int b = 0; b < c; ++b) {
      TensorPacking& tp = res.at(i, b);
      tp.shape = inputsHeTensorMetadata[i].ttShape;
      if (pb.has_value()) {
        const int size = b + 1 < c ? z : *numElements - z * (c - 1);
        tp.shape.getDim(*pb).setOriginalSize(size, false);
      }
      tp.origShape = s;
      tp.packedToOrigTensorMapping.clear();
    }
    numbered.push_back(t);
  }
  // Scaling is skipped so the indexes come through unchanged.
  const Tensors pre = preprocess(numbered, true);
  std::vector<Tensors> batches;
  if (c < 2)
    batches.push_back(pre);
  else
    batches = BatchUtils::extractBatches(pre, *pb, z);
  for (size_t i = 0; i < numInputs; ++i)
    for (int b = 0; b < c; ++b) {
      const DoubleTensor& t = *batches.at(b).at(i);
      std::vector<int>& m = res.at(i, b).packedToOrigTensorMapping;
      m.resize(t.size());
      for (int k = 0; k < t.size(); ++k)
        m[k] = static_cast<int>(t.data()[k]);
    }
  return res;
}

EncryptedBatch ModelIoEncoderImpl::encodeEncryptBatch(
  const Tensors& batch) const
{
  // The batch must already be preprocessed and hold one tensor per input, in input order.
  always_assert(inputsHeTensorMetadata.size() == batch.size());
  EncryptedBatch res(*heContext);
  const TTEncoder enc(*heContext, NONE);
  for (size_t n = 0; n < batch.size(); ++n) {
    auto t = std::make_shared<CTileTensor>(*heContext);
    enc.encodeEncrypt(*t, inputsHeTensorMetadata[n].ttShape, *batch[n],
                      inputsHeTensorMetadata[n].chainIndex);
    res.addItem(t);
  }
  return res;
}

ModelIoEncoderImpl::Tensors ModelIoEncoderImpl::decryptDecodeBatch(
  const EncryptedBatch& batch) const
{
  const TTEncoder enc(*heContext, NONE);
  Tensors res;
  // Items are decoded in batch order with no shape check; postprocess matches them to outputs by
  // position.
  for (const auto& item : batch.getItems())
    res.push_back(std::make_shared<DoubleTensor>(enc.decryptDecodeDouble(*item)));
  return res;
}

ModelIoEncoderImpl::Tensors ModelIoEncoderImpl::preprocess(
  const Tensors& inputs,
  bool skipScaling) const
{
  Tensors res;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const HeTensorMetadata& m = inputsHeTensorMetadata.at(n);
    auto t = std::make_shared<DoubleTensor>(*inputs[n]);
    // A mapping of order 0 means none; otherwise the tensor is first brought to the mapping's
    // original order, then rearranged into the packed layout of the tile shape.
    if (m.tensorDimensionMapping.getOrder() != 0) {
      t->changeOrder(m.tensorDimensionMapping.getOrigOrder());
      m.tensorDimensionMapping.convertTensorFromOrigToPacked(*t, m.ttShape);
    }
    // Only a factor of exactly 1 skips the multiply; a factor of 4 turns 0.5 into 2.0, which
    // postprocess divides back to 0.5.
    if (!skipScaling && !(m.scaleFactor == 1.0))
      t->multiplyScalar(m.scaleFactor);
    res.push_back(t);
  }
  return res;
}

ModelIoEncoderImpl::Tensors ModelIoEncoderImpl::postprocess(
  const Tensors& outputs) const
{
  Tensors res;
  for (size_t n = 0; n < outputs.size(); ++n) {
    const HeTensorMetadata& m = outputsHeTensorMetadata.at(n);
    auto t = std::make_shared<DoubleTensor>(*outputs[n]);
    // Reverses preprocess in the opposite order: back to original dimensions first, then division
    // by the scale factor.
    if (m.tensorDimensionMapping.getOrder() != 0)
      m.tensorDimensionMapping.convertTensorFromPackedToOrig(*t);
    if (!(m.scaleFactor == 1.0))
      t->multiplyScalar(1.0 / m.scaleFactor);
    res.push_back(t);
  }
  return res;
}

void ModelIoEncoderImpl::validateInputs(const Tensors& inputs) const
{
  std::vector<std::vector<int>> shapes;
  for (const auto& t : inputs)
    shapes.push_back(t->getShape());
  validateInputShapes(shapes);
}

void ModelIoEncoderImpl::validateInputs(const CTensors& inputs) const
{
  std::vector<std::vector<int>> shapes;
  for (const auto& t : inputs)
    shapes.push_back(t->getShape().getOriginalSizes(false));
  validateInputShapes(shapes);
}

void ModelIoEncoderImpl::validateInputShapes(
  const std::vector<std::vector<int>>& shapes) const
{
  // The number of given inputs must equal the number of plain input descriptions.
  ModelIoEncoder::validateNumInputs(
    static_cast<int>(shapes.size()),
    static_cast<int>(inputsPlainTensorMetadata.size()));
  for (size_t i = 0; i < shapes.size(); ++i)
    validateGivenInputShape(shapes[i], inputsPlainTensorMetadata[i].getShape(),
                            inputsPlainTensorMetadata[i].getBatchDim());
}

void ModelIoEncoderImpl::validateGivenInputShape(
  const std::vector<int>& given,
  const std::vector<int>& expected,
  std::optional<int> batchDim)
{
  // Worked case: expected [1,28,28] with batch dimension 0, given [64,28,28,1]. The trailing 1 is
  // dropped, giving [64,28,28], and the batch entry is overwritten by the expected 1, so the
  // shapes match whatever the batch size. Given [28] against [28,1] is padded to [28,1]; padding
  // stops at the first expected size that is not 1.
  std::vector<int> g = given;
  while (g.size() > expected.size() && g.back() == 1)
    g.pop_back();
  while (g.size() < expected.size() && expected[g.size()] == 1)
    g.push_back(1);
  if (batchDim.has_value() && *batchDim >= 0 &&
      static_cast<size_t>(*batchDim) < g.size()) {
    // A batch dimension inside the given shape but beyond the expected rank cannot be checked, so
    // it throws.
    if (static_cast<size_t>(*batchDim) >= expected.size())
      throw std::invalid_argument(
        "Batch dimension " + std::to_string(*batchDim) +
        " is not a valid dimension in the expected shape " +
        PrintUtils::toString(expected, false, false));
    g[*batchDim] = expected[*batchDim];
  }
  TensorUtils::assertShapeEquals(expected, g, 0);
}

void ModelIoEncoderImpl::saveImpl(std::ostream& out) const
{
  // The field order here must match loadImpl.
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeOptionalDimInt(out, fitBatchSize);
  writeSavedVector(out, inputsHeTensorMetadata);
  writeSavedVector(out, outputsHeTensorMetadata);
  writeSavedVector(out, inputsPlainTensorMetadata);
  BinIoUtils::writeOptionalDimInt(out, fixedBatchSize);
}

void ModelIoEncoderImpl::loadImpl(std::istream& in)
{
  const bool fm = BinIoUtils::readBool(in);
  const std::optional<int> fbs = BinIoUtils::readOptionalDimInt(in);
  auto ins = readSavedVector<HeTensorMetadata>(in, MAX_LOADED_TENSORS);
  auto outs = readSavedVector<HeTensorMetadata>(in, MAX_LOADED_TENSORS);
  auto plains = readSavedVector<PlainTensorMetadata>(in, MAX_LOADED_TENSORS);
  const std::optional<int> fixed = BinIoUtils::readOptionalDimInt(in);
  // Everything is read into locals and the batch sizes are checked positive before any member is
  // assigned, so a throw leaves the object unchanged.
  if ((fbs.has_value() && *fbs <= 0) || (fixed.has_value() && *fixed <= 0))
    throw std::runtime_error(
      "ModelIoEncoderImpl: a saved batch size must be positive");
  fitMode = fm;
  fitBatchSize = fbs;
  inputsHeTensorMetadata = std::move(ins);
  outputsHeTensorMetadata = std::move(outs);
  inputsPlainTensorMetadata = std::move(plains);
  fixedBatchSize = fixed;
}

} // namespace tilecrypt
