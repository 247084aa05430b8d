/*
 * Builds a neural network model from a JSON architecture plus HDF5 weights, a single ONNX file, or
 * a single JSON with random weights, read from either file names or matching streams. Each path
 * builds into a local TensorCircuit and NeuralNetConfig, runs completeArchInit to validate the
 * circuit and fill the config, loads or draws weights, and only then calls adopt to move the
 * result into the members and clear the cached per-layer outputs and gradients. Once initialized,
 * predictImpl runs a forward pass over the circuit, and the metadata, head-count and
 * compareWeights methods inspect it. The type registers itself with the PlainModel factory under
 * "NeuralNetPlain".
 */
#include "ai/nn/NeuralNetPlain.h"

#include <exception>
#include <fstream>
#include <stdexcept>

#include "ai/H5Parser.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/nn/NestedFailure.h"
#include "ai/tc/TcComputeForwardPlain.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

namespace {

// Runs during static initialization; the factory makes an empty, uninitialized instance.
bool neuralNetPlainRegistered = PlainModel::registerModelType(
  "NeuralNetPlain", [] { return std::make_shared<NeuralNetPlain>(); });

const std::string JSON_FAILED =
  "Neural network architecture initialization from JSON failed";
const std::string ONNX_FAILED =
  "Neural network architecture initialization from ONNX failed";
const std::string H5_FAILED = "Neural network loading weights from HDF5 failed";

} // namespace

TensorCircuitConfig NeuralNetPlain::defaultCircuitConfig()
{
  return TensorCircuitConfig();
}

NeuralNetPlain::NeuralNetPlain() : tensorCircuit(defaultCircuitConfig()) {}

NeuralNetPlain::~NeuralNetPlain() = default;

void NeuralNetPlain::doInit(const PlainModelHyperParams& hyperParams,
                            const Streams& streams,
                            const std::vector<std::string>& files)
{
  initHelper(hyperParams, streams, files);
}

// An empty stream list puts initHelper in file mode.
void NeuralNetPlain::doInitFromFiles(const PlainModelHyperParams& hyperParams,
                                     const std::vector<std::string>& files)
{
  initHelper(hyperParams, {}, files);
}

// The accepted combinations: two names with the first H5_EXTENSION and the second JSON_EXTENSION,
// without random weights; or one name that is ONNX_EXTENSION, or JSON_EXTENSION with
// initRandomWeights set. Example: {weights, arch} in that order passes, {arch, weights} throws.
void NeuralNetPlain::validateInitParams(
  const PlainModelHyperParams& hyperParams,
  const std::vector<std::string>& fileNames) const
{
  if (fileNames.empty())
    throw std::runtime_error("Neural network initialization takes at least "
                             "one file/stream, none were given");
  if (fileNames.size() > 2)
    throw std::runtime_error(
      "Neural network initialization takes no more than two files/streams, " +
      std::to_string(fileNames.size()) + " were given");
  if (fileNames.size() == 2) {
    if (hyperParams.initRandomWeights)
      throw std::runtime_error(
        "Neural network initialization from two files: cannot initialize "
        "random weights, Hyperparameters initRandomWeights flag was set to "
        "true");
    if (FileUtils::extractExtension(fileNames[0]) != H5_EXTENSION ||
        FileUtils::extractExtension(fileNames[1]) != JSON_EXTENSION)
      throw std::runtime_error(
        "Neural network initialization from two files: The provided files "
        "named " +
        fileNames[0] + " and " + fileNames[1] +
        " have names with invalid file extensions. Extensions must be " +
        H5_EXTENSION + " and " + JSON_EXTENSION);
    return;
  }
  const std::string ext = FileUtils::extractExtension(fileNames[0]);
  // The JSON rule is checked before the extension rule, so a JSON name without random weights gets
  // the JSON message.
  if (ext == JSON_EXTENSION && !hyperParams.initRandomWeights)
    throw std::runtime_error(
      "Neural network initialization from a single JSON file is supported "
      "only while initializing random weights, by setting the "
      "hyperparameters initRandomWeights flag to true.");
  if (ext != JSON_EXTENSION && ext != ONNX_EXTENSION)
    throw std::runtime_error(
      "Neural network initialization from a single file: The provided file "
      "named " +
      fileNames[0] +
      " has a name with invalid file extension. Extension must either be " +
      JSON_EXTENSION + " or " + ONNX_EXTENSION);
}

// Streams, when given, line up index for index with fileNames; the names still choose the format
// by their extensions. Members change only in adopt at the end, so an exception from any step
// leaves the current model as it was.
void NeuralNetPlain::initHelper(const PlainModelHyperParams& hyperParams,
                                const Streams& streams,
                                const std::vector<std::string>& fileNames)
{
  validateInitParams(hyperParams, fileNames);
  const bool streamMode = !streams.empty();
  if (streamMode && streams.size() != fileNames.size())
    throw std::invalid_argument(
      "Neural network initialization needs one file name per stream");
  // streams.at throws std::out_of_range for a bad index; a null pointer throws invalid_argument
  // instead.
  auto stream = [&](size_t i) -> std::istream& {
    const auto& s = streams.at(i);
    if (!s)
      throw std::invalid_argument(
        "Neural network initialization was given a null stream");
    return *s;
  };

  TensorCircuit built(defaultCircuitConfig());
  built.config.plainPolyActivationCoeffsInEncryptedNn =
    hyperParams.plainPolyActivationCoeffsInEncryptedNn;
  built.config.plainBatchNormInEncryptedNn =
    hyperParams.plainBatchNormInEncryptedNn;
  NeuralNetConfig config = neuralNetContext.config;
  const bool fitMode = hyperParams.trainable;

  // The architecture comes from index 1 and the weights from index 0, matching validateInitParams;
  // weights are loaded only after completeArchInit has run on the circuit.
  if (fileNames.size() == 2) {
    always_assert(!hyperParams.initRandomWeights);
    if (streamMode) {
      initArchFromJsonStream(stream(1), built);
      completeArchInit(built, config, fitMode);
      initWeightsFromHdf5Stream(stream(0), built);
    } else {
      initArchFromJsonFile(fileNames.at(1), built);
      completeArchInit(built, config, fitMode);
      initWeightsFromHdf5File(fileNames.at(0), built);
    }
  } else if (FileUtils::extractExtension(fileNames[0]) == ONNX_EXTENSION) {
    if (streamMode)
      initArchFromOnnxStream(stream(0), hyperParams, built);
    else
      initArchFromOnnxFile(fileNames.at(0), hyperParams, built);
    completeArchInit(built, config, fitMode);
    // Random weights are drawn only when the flag is set; otherwise the weights are whatever the
    // ONNX parser left in the circuit.
    if (hyperParams.initRandomWeights)
      initRandomWeights(hyperParams, built);
  } else {
    if (streamMode)
      initArchFromJsonStream(stream(0), built);
    else
      initArchFromJsonFile(fileNames.at(0), built);
    completeArchInit(built, config, fitMode);
    // validateInitParams already rejects a single JSON without random weights.
    always_assert(hyperParams.initRandomWeights);
    initRandomWeights(hyperParams, built);
  }
  adopt(built, config);
}

// Unlike initHelper, the architecture object is copied, so the caller's circuit is not changed.
void NeuralNetPlain::initFromArch(const PlainModelHyperParams& hyperParams,
                                  const TensorCircuit& arch)
{
  if (!hyperParams.initRandomWeights)
    throw std::runtime_error(
      "Neural network initialization from architecture object must include "
      "initializing random weights, using Hyperparameters initRandomWeights "
      "flag");
  initWith(hyperParams, [&] {
    TensorCircuit built(arch);
    built.config.plainPolyActivationCoeffsInEncryptedNn =
      hyperParams.plainPolyActivationCoeffsInEncryptedNn;
    built.config.plainBatchNormInEncryptedNn =
      hyperParams.plainBatchNormInEncryptedNn;
    NeuralNetConfig config = neuralNetContext.config;
    completeArchInit(built, config, hyperParams.trainable);
    initRandomWeights(hyperParams, built);
    adopt(built, config);
  });
}

void NeuralNetPlain::initFromCircuit(const PlainModelHyperParams& hyperParams,
                                     const TensorCircuit& circuit,
                                     const NeuralNetConfig& config)
{
  // The circuit and config are adopted as given, without completeArchInit or any weight step.
  initWith(hyperParams, [&] { adopt(circuit, config); });
}

void NeuralNetPlain::completeArchInit(TensorCircuit& tc,
                                      NeuralNetConfig& config,
                                      bool fitMode)
{
  // tc keeps a pointer to config, so config must outlive tc's use of it; adopt later repoints it
  // to the member config.
  tc.setNeuralNetConfig(&config);
  tc.validateLegalSimpleCircuit();
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  // The channels-last layout is read from the circuit and written into both the network config and
  // the circuit's own config.
  config.channelsLast = tc.getChannelsLast();
  tc.config.channelsLast = config.channelsLast;
  config.fitMode = fitMode;
}

// Copies into a temporary first so the assignment reads from a separate object even when built is
// tensorCircuit itself. Plain weights are copied explicitly after each circuit copy. The config
// pointer is then repointed to the member config, and the cached layer outputs and gradients are
// cleared since they belong to the previous circuit.
void NeuralNetPlain::adopt(const TensorCircuit& built,
                           const NeuralNetConfig& config)
{
  TensorCircuit copy(built);
  copy.copyPlainWeights(built);
  neuralNetContext.config = config;
  tensorCircuit = copy;
  tensorCircuit.copyPlainWeights(copy);
  tensorCircuit.setNeuralNetConfig(&neuralNetContext.config);
  neuralNetContext.setTensorCircuit(&tensorCircuit);
  layersOutputs.clear();
  layersInGradients.clear();
  layersWeightsGradients.clear();
}

void NeuralNetPlain::initArchFromJsonFile(const std::string& path,
                                          TensorCircuit& tc)
{
  // Any failure is reported through runWithNestedFailure under JSON_FAILED.
  runWithNestedFailure(JSON_FAILED,
             [&] { NeuralNetJsonParser::loadArchFromFile(path, tc); });
}

void NeuralNetPlain::initArchFromJsonStream(std::istream& in,
                                            TensorCircuit& tc)
{
  runWithNestedFailure(JSON_FAILED,
             [&] { NeuralNetJsonParser::loadArchFromStream(in, tc); });
}

void NeuralNetPlain::initArchFromOnnxFile(const std::string& path,
                                          const PlainModelHyperParams& hp,
                                          TensorCircuit& tc)
{
  // Binary mode, since ONNX files are serialized protobuf.
  std::ifstream in =
    FileUtils::openIfstream(path, std::ios::binary, std::ios::badbit);
  initArchFromOnnxStream(in, hp, tc);
}

void NeuralNetPlain::initArchFromOnnxStream(std::istream& in,
                                            const PlainModelHyperParams& hp,
                                            TensorCircuit& tc)
{
  runWithNestedFailure(ONNX_FAILED, [&] {
    // The parser does its work in its constructor and writes into tc; the parser object itself is
    // discarded.
    NeuralNetOnnxParser parser(in,
                               hp.modelSpecifiedFixedBatchSize,
                               tc,
                               hp.initRandomWeights,
                               VERBOSITY_NONE);
  });
}

void NeuralNetPlain::initWeightsFromHdf5File(const std::string& path,
                                             TensorCircuit& tc)
{
  runWithNestedFailure(H5_FAILED, [&] {
    auto parser = std::make_shared<H5Parser>(path);
    initWeightsFromHdf5(*parser, tc);
  });
}

void NeuralNetPlain::initWeightsFromHdf5Stream(std::istream& in,
                                               TensorCircuit& tc)
{
  runWithNestedFailure(H5_FAILED, [&] {
    auto parser = std::make_shared<H5Parser>(in);
    initWeightsFromHdf5(*parser, tc);
  });
}

void NeuralNetPlain::initWeightsFromHdf5(const H5Parser& parser,
                                         TensorCircuit& tc)
{
  StepLoadWeightsFromH5(parser).apply(tc);
}

void NeuralNetPlain::initRandomWeights(const PlainModelHyperParams& hp,
                                       TensorCircuit& tc)
{
  StepInitRandomWeights(hp.minRandValue, hp.maxRandValue, hp.sparseRate)
    .apply(tc);
}

// Scans nodes in index order and returns dim 1 of the first order-3 reshape target whose dims 0
// and 1 are both not 1. Targets with dim 0 or 1 equal to 1 are skipped, but any reshape of another
// order throws at once, even if a later one would match. Example: [1, 12, 64] is skipped and [4,
// 12, 64] gives 12.
int NeuralNetPlain::getNumTransformerAttentionHeads() const
{
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const auto* reshape =
      dynamic_cast<const ReshapeNode*>(&tensorCircuit.getNode(i));
    if (reshape == nullptr)
      continue;
    const NnDataShape& target = reshape->newShape;
    if (target.getOrder() != 3)
      throw std::runtime_error(
        "Expecting reshape to shapes of order 3. Got shape " +
        target.toString(VERBOSITY_REGULAR) +
        ". This model is either not a transformer, or an unsupported "
        "transformer type.");
    if (target.getDimSize(0) == 1 || target.getDimSize(1) == 1)
      continue;
    return target.getDimSize(1);
  }
  throw std::runtime_error(
    "Failed to find the reshape node that defines the number of attention "
    "heads. This model is either not a transformer or an unsupported "
    "transformer type.");
}

std::vector<PlainTensorMetadata> NeuralNetPlain::getInputsPlainTensorMetadata()
  const
{
  validateInit();
  // Dim 0 is the batch dim, matching getInputsBatchDim.
  const int batchDim = 0;
  std::vector<std::vector<int>> shapes{
    tensorCircuit.getNode(tensorCircuit.getInputNodeIndex())
      .inputShapes.at(0)
      .getDimSizes()};
  const bool fixedBatch = getHyperParams().modelSpecifiedFixedBatchSize;
  // With a fixed batch the stored size must be at least 1; otherwise it is stored as 0 and
  // reported as -1, e.g. [0, 28, 28] becomes [-1, 28, 28].
  if (fixedBatch) {
    always_assert(shapes.at(0).at(batchDim) >= 1);
  } else {
    always_assert(shapes.at(0).at(batchDim) == 0);
    shapes.at(0).at(batchDim) = -1;
  }
  if (isFitMode()) {
    // The labels have the shape of the network's output, any batch size
    // unless the model fixes it.
    shapes.push_back(
      tensorCircuit.getNode(tensorCircuit.getLastNodeIndex())
        .outputShape.getDimSizes());
    // The labels take the same batch size, fixed or -1, as the input.
    shapes.back().at(batchDim) = shapes.at(0).at(batchDim);
  }
  std::vector<PlainTensorMetadata> res;
  for (const auto& shape : shapes)
    res.emplace_back(shape, true, batchDim);
  return res;
}

std::optional<int> NeuralNetPlain::getInputsBatchDim() const
{
  validateInit();
  // Always 0 once initialized, the same batch dim used in getInputsPlainTensorMetadata.
  return 0;
}

std::shared_ptr<HeModel> NeuralNetPlain::getEmptyHeModel(
  const HeContext& he) const
{
  return std::make_shared<NeuralNet>(he);
}

PlainModel::Tensors NeuralNetPlain::predictImpl(const Tensors& inputs) const
{
  validateInit();
  // One slot per node; the forward pass fills each with that node's output.
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  TcComputeForwardPlain(outputs).apply(tensorCircuit, inputs);
  // A const method, so layersOutputs is assigned as mutable state; it is overwritten on each
  // prediction.
  if (saveLayersOutputs)
    layersOutputs = outputs;
  // Only the last node's output is returned.
  return {std::make_shared<const DoubleTensor>(
    outputs.at(tensorCircuit.getLastNodeIndex()))};
}

void NeuralNetPlain::compareWeights(const PlainModel& other,
                                    bool verbose,
                                    double tolerance) const
{
  // other must be a NeuralNetPlain with the same node count, node types and weight-tensor counts,
  // or the cast throws or an assertion fails.
  const auto& model2 = dynamic_cast<const NeuralNetPlain&>(other);
  const int numLayers = tensorCircuit.getNumNodes();
  always_assert(numLayers == model2.getTensorCircuit().getNumNodes());
  double total = 0.0;
  int count = 0;
  for (int i = 0; i < numLayers; ++i) {
    const TcNode& layer1 = tensorCircuit.getNode(i);
    const TcNode& layer2 = model2.getTensorCircuit().getNode(i);
    always_assert(layer1.getType() == layer2.getType());
    const auto& weights1 = layer1.getPlainWeights();
    const auto& weights2 = layer2.getPlainWeights();
    always_assert(weights1.size() == weights2.size());
    for (size_t w = 0; w < weights1.size(); ++w) {
      const std::string title = "Layer " + layer1.getTypeAndNameAsString() +
                                " weight tensor #" + std::to_string(w);
      // Per-tensor diffs are summed, and the printed average divides by the number of weight
      // tensors, e.g. diffs 0.2 and 0.4 give 0.3.
      const double diff =
        weights1[w].assertEquals(weights2[w], title, tolerance, false);
      if (verbose)
        std::cout << title << " diff: " << diff << std::endl;
      total += diff;
    }
    count += static_cast<int>(weights1.size());
  }
  if (verbose)
    std::cout << "Average mse for " << count
              << " weight tensors: " << total / count << std::endl;
}

} // namespace tilecrypt
