/*
 * Runs an HE model's prediction and training over encrypted tile tensors. predict checks the input
 * count and context, then brings each input to the chain index the model expects by bootstrapping
 * or lowering it. When the model accepts varying batch sizes, it widens the batch dimension to
 * full tile capacity, runs either the circuit or predictImpl, and shrinks the outputs back to the
 * input batch counts. The batch and data overloads call it once per batch. fit over EncryptedData
 * loops epochs and batches, calls fitBatchEnd each time the accumulated element count reaches the
 * fit batch size, and calls fitEnd once at the end.
 */
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"

namespace tilecrypt {

HeModel::CTensors HeModel::predict(const CTensors& inputs) const
{
  validatePredictMode();
  ModelIoEncoder::validateNumInputs(
    static_cast<int>(inputs.size()),
    static_cast<int>(inputsPlainTensorMetadata.size()));
  validateContext(true, true);
  // Counts are taken before reinterpretInputs overwrites each input's original batch size, because
  // reinterpretOutputs needs them to trim the outputs back.
  const std::vector<int> counts = getNumBatchElements(inputs);
  CTensors work = validateCiAndBootstrapInputs(inputs);
  // The same flag guards both reinterpret steps, so outputs are shrunk only when the inputs were
  // widened. It requires a batch dimension on the first input and a model without a fixed batch
  // size.
  const bool reinterpret =
    inputsHeTensorMetadata.at(0).plainTensorMetadata.getBatchDim().has_value() &&
    !hyperParams.modelSpecifiedFixedBatchSize;
  if (reinterpret)
    work = reinterpretInputs(work);
  CTensors outputs;
  if (getIsCircuitOptimization()) {
    const std::vector<std::shared_ptr<const CTileTensor>>& modifiedInputs =
      work;
    // The circuit path accepts exactly one input tensor and returns exactly one output.
    always_assert(modifiedInputs.size() == 1);
    runWrapped("Running " + getClassNameImpl() +
                 " with circuit optimization failed",
               [&] { outputs = {runCircuit(work[0])}; });
  } else {
    outputs = predictImpl(work);
  }
  if (reinterpret)
    return reinterpretOutputs(outputs, counts);
  return outputs;
}

void HeModel::predict(EncryptedBatch& res, const EncryptedBatch& inputs) const
{
  res.addItems(predict(inputs.getItems()));
}

void HeModel::predict(EncryptedData& res, const EncryptedData& inputs) const
{
  // The check runs before any batch is predicted, so res gets nothing added when it fails.
  if (getIsCircuitOptimization() && inputs.getNumBatches() > 1)
    throw std::runtime_error(
      "Predict with circuit optimization can be done with a single batch "
      "only");
  for (uint64_t i = 0; i < inputs.getNumBatches(); ++i) {
    // Each batch gets a fresh EncryptedBatch on the model's context, and res receives the results
    // in input batch order.
    EncryptedBatch batch(*heContext);
    predict(batch, inputs.getBatch(i));
    res.addBatch(batch);
  }
}

void HeModel::fit(const CTensors& inputs)
{
  ModelIoEncoder::validateNumInputs(
    static_cast<int>(inputs.size()),
    static_cast<int>(inputsPlainTensorMetadata.size()));
  // Chain-index checks and bootstrapping also run here, so every batch the EncryptedData overload
  // passes in is adjusted before fitImpl sees it.
  fitImpl(validateCiAndBootstrapInputs(inputs));
}

void HeModel::fit(const EncryptedData& inputs)
{
  validateFitMode();
  validateContext(true, true);
  const FitHyperParams& fhp = getFitHyperParams();
  if (fhp.numberOfEpochs < 0)
    throw std::runtime_error(getClassNameImpl() +
                             "::fit - the number of epochs must not be "
                             "negative, given " +
                             std::to_string(fhp.numberOfEpochs));
  // Only a model whose class name is NeuralNet may receive a batch count that differs from
  // numberOfIterations.
  if (getClassNameImpl() != "NeuralNet" &&
      inputs.getNumBatches() != static_cast<uint64_t>(fhp.numberOfIterations))
    throw std::runtime_error(
      getClassNameImpl() + "::fit was called with inputs divided into " +
      std::to_string(inputs.getNumBatches()) +
      " batches, while the number of iterations defined in the model "
      "hyperparameters per epoch is " +
      std::to_string(fhp.numberOfIterations) +
      ". Please provide a different number of elements or set a different "
      "number of iterations or fit batch size in the model hyperparameters");
  // Without fitBatchSize, every system batch ends a fit batch. With a target of 64 and batches of
  // 32, fitBatchEnd runs after every second batch. With batches of 48, the count goes 48 then 96,
  // which passes 64 and throws.
  const bool hasTarget = fhp.fitBatchSize.has_value();
  const int target = hasTarget ? *fhp.fitBatchSize : 0;
  int done = 0;
  for (int epoch = 0; epoch < fhp.numberOfEpochs; ++epoch)
    for (uint64_t i = 0; i < inputs.getNumBatches(); ++i) {
      const CTensors items = inputs.getBatch(i).getItems();
      fit(items);
      // The abort flag is read after each batch's fit, so an abort takes effect between batches as
      // HeModelAbort.
      if (heContext->wasAbortFlagRaised())
        throw HeModelAbort();
      if (hasTarget) {
        done += getNumBatchElements(items).at(0);
        if (done == target) {
          fitBatchEnd();
          done = 0;
        } else if (done > target) {
          throw std::runtime_error("HeModel::fit - expecting the fit batch size "
                                   "to be a multiple of the system batch size.");
        }
      } else {
        fitBatchEnd();
      }
    }
  // done is not reset between epochs, so a partial fit batch carries over. Example: one epoch of
  // three 32-element batches with target 64 gives 32, then 64 (end), then 32, which this final
  // call closes.
  if (done > 0)
    fitBatchEnd();
  fitEnd();
}

// Minimum chain indexes come from the encoder in circuit mode and from the input metadata
// otherwise, and an input below its minimum throws. On a bootstrappable context the target becomes
// the post-bootstrap chain index. Inputs already at the target are shared as they are. Others are
// copied, then bootstrapped if below the target and lowered if above, so the caller's tensors are
// not modified here.
HeModel::CTensors HeModel::validateCiAndBootstrapInputs(
  const CTensors& inputs) const
{
  validateAnyInit();
  std::vector<int> chainIndexes;
  if (getIsCircuitOptimization()) {
    always_assert(ioEncoder != nullptr);
    chainIndexes = ioEncoder->getInputChainIndexes();
  } else {
    for (const HeTensorMetadata& m : inputsHeTensorMetadata)
      chainIndexes.push_back(m.chainIndex);
  }
  always_assert(inputs.size() == chainIndexes.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i]->getChainIndex() < chainIndexes[i])
      throw std::runtime_error(
        getClassNameImpl() + " was provided with an input at chain index " +
        std::to_string(inputs[i]->getChainIndex()) +
        ", below the minimum chain-index expected by the model " +
        std::to_string(chainIndexes[i]));
  if (heContext->getBootstrappable())
    for (int& ci : chainIndexes)
      ci = heContext->getChainIndexAfterBootstrapping();
  CTensors res;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i]->getChainIndex() == chainIndexes[i]) {
      res.push_back(inputs[i]);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*inputs[i]);
    if (copy->getChainIndex() < chainIndexes[i])
      copy->bootstrap();
    // Example: with a target of 10, an input at 12 is copied and set to 10. An input at 5 is first
    // bootstrapped and then lowered only if it ends above 10.
    if (copy->getChainIndex() > chainIndexes[i])
      copy->setChainIndex(chainIndexes[i]);
    res.push_back(copy);
  }
  return res;
}

// Returns an empty vector when the mode has no inputs batch dimension. Otherwise it holds one
// entry per input: the original size of that dimension before any reinterpretation.
std::vector<int> HeModel::getNumBatchElements(const CTensors& inputs) const
{
  validateAnyInit();
  std::vector<int> res;
  if (!mode.hasInputsBatchDim())
    return res;
  const int d = *mode.getInputsBatchDim();
  for (const auto& in : inputs) {
    in->getShape().validateDimExists(d);
    res.push_back(in->getShape().getDim(d).getOriginalSize());
  }
  return res;
}

HeModel::CTensors HeModel::reinterpretInputs(const CTensors& inputs) const
{
  validateAnyInit();
  if (!mode.hasInputsBatchDim())
    return inputs;
  const int d = *mode.getInputsBatchDim();
  CTensors res;
  for (const auto& in : inputs) {
    in->getShape().validateDimExists(d);
    const TTDim& dim = in->getShape().getDim(d);
    // Full capacity is external size times tile size. Example: tile size 16 with 2 external tiles
    // gives 32, so an original size of 20 becomes 32. An input already at 32 is shared without a
    // copy.
    const int full = dim.getExternalSize() * dim.getTileSize();
    if (dim.getOriginalSize() == full) {
      res.push_back(in);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*in);
    copy->reinterpretOriginalSize(d, full);
    res.push_back(copy);
  }
  return res;
}

// Output n is paired with numBatchElements[n], so both vectors must have the same length.
HeModel::CTensors HeModel::reinterpretOutputs(
  const CTensors& outputs,
  const std::vector<int>& numBatchElements) const
{
  validateAnyInit();
  always_assert(outputsHeTensorMetadata.size() > 0);
  // When the first output has no packed batch dimension, this must be fit mode and the outputs are
  // returned unchanged. Otherwise every output must have one.
  if (!outputsHeTensorMetadata.at(0).getPackedBatchDim().has_value()) {
    always_assert(isFitMode());
    return outputs;
  }
  always_assert(outputs.size() == numBatchElements.size());
  CTensors res;
  for (size_t n = 0; n < outputs.size(); ++n) {
    const std::optional<int> optOutputBatchDim =
      outputsHeTensorMetadata.at(n).getPackedBatchDim();
    always_assert(optOutputBatchDim.has_value());
    const int p = *optOutputBatchDim;
    outputs[n]->getShape().validateDimExists(p);
    if (outputs[n]->getShape().getDim(p).getOriginalSize() ==
        numBatchElements[n]) {
      res.push_back(outputs[n]);
      continue;
    }
    auto copy = std::make_shared<CTileTensor>(*outputs[n]);
    // Example: an output widened to 32 with 20 recorded input elements gets original size 20
    // again.
    copy->reinterpretOriginalSize(p, numBatchElements[n]);
    res.push_back(copy);
  }
  return res;
}

// Allowed only when lazy mode is NONE. The dynamic_cast on a reference throws std::bad_cast unless
// the context is an EmptyContext. Each used chain index is shifted down by the context's offset
// before lookup. Ciphertext sizes are used in encrypted mode and plaintext sizes otherwise.
int64_t HeModel::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (profile.getLazyMode() != NONE)
    throw std::runtime_error("Internal error: " + getClassNameImpl() +
                             "::getEstimatedModelMemoryUsageBytes was called "
                             "in not-none lazy mode.");
  const std::map<std::string, int64_t> measures =
    heContext->getEstimatedMeasures();
  const EmptyContext& empty = dynamic_cast<const EmptyContext&>(*heContext);
  const int offset = empty.getChainIndexOffset();
  const RunStats::ObjectType type =
    getIsEncryptedMode() ? RunStats::CTILE : RunStats::PTILE;
  int64_t sum = 0;
  // The count is widened to int64_t before multiplying so that large tile counts times object
  // sizes do not overflow int.
  for (const auto& [ci, count] : getUsedTiles())
    sum += static_cast<int64_t>(count) *
           RunStats::getObjectSize(measures, type, ci - offset,
                                   heContext->slotCount());
  return sum;
}

} // namespace tilecrypt
