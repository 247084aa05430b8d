#ifndef SRC_AI_NN_LAYERS_HE_HELAYER_H
#define SRC_AI_NN_LAYERS_HE_HELAYER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/TensorDimensionMapping.h"
#include "ai/nn/NnDataShape.h"
#include "ai/nn/layers/Layer.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace tilecrypt {

class CTileTensor;
class Graph;
class HeContext;
class HeProfile;
class TTEncoder;

/// The base of every encrypted neural-network layer: one object per node of
/// a compiled network's tensor circuit. It keeps what all layer kinds share
/// (the context, the tile shapes, chain indexes, layouts and plain shapes of
/// the inputs, the output layout, the weights with their names, layouts and
/// scales, the training gradients and the feeding layers) and the helpers
/// the layers use to build, wake, save and estimate their weights.
///
/// Calling order: constructor; init(node); initGraphInfo; then forwardWrapper
/// per run, and for training backwardWrapper and updateWeights. Every init
/// calls initCommonInfo first and loadWeightsFromPlain last.
///
/// Saved record: the Layer part; the input count (int32, at most the node's
/// input count); per input its tile shape, chain index, layout and plain
/// shape; the output layout; the weight count (8 bytes, at most
/// MAX_WEIGHTS); per weight a presence flag and the tile tensor; then the
/// weight-metadata version (int32) with the weight layouts and the weight
/// scales (each a count of at most the weight count, then the entries).
///
/// A layer is used by one thread at a time; it owns no threads.
class HeLayer : public Layer
{
public:
  /// Largest weight count read from a stream.
  static constexpr size_t MAX_WEIGHTS = 10;
  /// Largest input count read from a stream, whatever the node says.
  static constexpr int MAX_INPUTS = 100;
  /// Version of the weight-metadata part of the saved record.
  static constexpr int32_t WEIGHT_METADATA_VERSION = 1;

  HeLayer(const HeContext& he,
          const NeuralNetContext& nnContext,
          int layerIndex,
          const std::vector<std::string>& weightNames);
  /// Copies the structure (marks, shapes, layouts, chain indexes, names) but
  /// not the weights, gradients, feeding layers or graph position.
  HeLayer(const HeLayer& other);
  HeLayer& operator=(const HeLayer&) = delete;
  ~HeLayer() override;

  // ---- Virtual operations ---------------------------------------------------

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  /// Default: marks the weights initialised.
  virtual void loadWeightsFromPlain(const TcNode& node);
  virtual void validateInputShapesInInit();
  virtual void validateInputLayouts(const TcNode& layerSpec) const;
  virtual std::shared_ptr<HeLayer> shallowClone() const = 0;
  virtual void init(const TcNode& node) = 0;
  virtual bool canOnlyOutputScaleAffectBootstrapVals() const { return false; }
  virtual void forward(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    CTileTensor& output) const = 0;
  virtual void backwardWrapper(
    const CTileTensor& outputGradient,
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    std::vector<std::shared_ptr<CTileTensor>>& inputGradients);
  virtual void backward(
    const CTileTensor& outputGradient,
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    std::vector<std::shared_ptr<CTileTensor>>& inputGradients);
  virtual void updateWeights(double learningRate);
  virtual std::map<int, int> getUsedTiles() const;
  /// (bytes needed only while the layer runs, bytes held for the whole run).
  virtual std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const;
  virtual TTShape getInputShapeForEncoding(int inputIndex) const;
  virtual TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const = 0;
  virtual void removeConfidentialInfo();

  // ---- Structure ------------------------------------------------------------

  void initCommonInfo(const TcNode& layerSpec, bool calcOutputLayout);
  void initGraphInfo(int nodeIndex,
                     const Graph& graph,
                     const std::vector<std::shared_ptr<HeLayer>>& layers);
  std::vector<TensorDimensionMapping> getInputLayouts() const;
  TensorDimensionMapping getOutputLayout() const;
  const TTShape& getOutputShape() const;
  void handleIncompleteInputShapes();

  const HeContext& getHeContext() const { return he; }
  int getGraphNodeIndex() const { return graphNodeIndex; }
  const std::vector<TTShape>& getInputTtShapes() const { return inputTtShapes; }
  const std::vector<int>& getInputChainIndexes() const
  {
    return inputChainIndexes;
  }
  const std::vector<NnDataShape>& getInputShapes() const { return inputShapes; }
  const std::vector<std::shared_ptr<HeLayer>>& getInputLayers() const
  {
    return inputLayers;
  }
  const std::vector<std::shared_ptr<TileTensor>>& getWeightTensors() const
  {
    return weightTensors;
  }
  const std::vector<std::string>& getWeightNames() const { return weightNames; }
  const std::vector<TensorDimensionMapping>& getWeightLayouts() const
  {
    return weightLayouts;
  }
  const std::vector<double>& getWeightScales() const { return weightScales; }
  const std::vector<std::shared_ptr<CTileTensor>>& getGradients() const
  {
    return gradients;
  }
  void setExpectedWeightsGradients(const std::vector<DoubleTensor>& expected)
  {
    expectedWeightsGradients = expected;
  }

  // ---- Weights --------------------------------------------------------------

  std::shared_ptr<TileTensor> buildWeight(const TTShape& shape,
                                          const DoubleTensor& values,
                                          int chainIndex,
                                          int weightIndex) const;
  /// The chain index at which a weight meets its input after automatic
  /// bootstrapping; multiplied for a multiplication operand.
  int getAdjustedWeightCi(int chainIndex, bool multiplied) const;
  /// The chain index of a weight multiplied into input 0, taken one level
  /// lower when the input is cleared first; the "any" index -1 stays.
  int getMultipliedWeightCiForInput0(bool cleared) const;
  /// One level below a chain index; the "any" index -1 stays.
  static int levelBelow(int chainIndex)
  {
    return chainIndex < 0 ? chainIndex : chainIndex - 1;
  }
  std::shared_ptr<TTEncoder> getEncoder() const;
  /// Writes the weights back into dst as plain tensors.
  void decryptDecode(TcNode& dst) const;
  void addUsedTilesCount(std::map<int, int>& counts,
                         const std::shared_ptr<const TileTensor>& tensor) const;

  // ---- Lazy weights and estimates -------------------------------------------

  void loadWeight(std::shared_ptr<TileTensor>& weight, std::istream& in) const;
  std::string getWeightLazyLoadFile(int weightIndex) const;
  void wakeupWeights(std::shared_ptr<TileTensor> weight) const;
  void sleepWeights(std::shared_ptr<TileTensor> weight) const;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForList(
    std::vector<std::shared_ptr<TileTensor>> tensors,
    bool sum) const;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesAlwaysAwakeLayer()
    const;

  // ---- Running --------------------------------------------------------------

  std::string getMode() const;
  bool isVerbose() const;
  bool isExtraVerbose() const;
  void forwardWrapper(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    CTileTensor& output) const;
  void validateInputs(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  static void validateInputShapeInForward(const TTShape& actual,
                                          const TTShape& expected,
                                          bool modelFixesBatchSize);
  int validateInputChainIndex(int chainIndex) const;
  static void validateInputShapeInInit(const TensorDimensionMapping& layout,
                                       const TTShape& shape,
                                       const NnDataShape& plainShape);

  void resetGradients();
  void updateGradient(int index, const CTileTensor& update);

  // ---- Diagnostics ----------------------------------------------------------

  void printNodeInfo(const std::string& title) const;
  void printInputsInfo(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    bool areGradients) const;
  void printOutputInfo(const CTileTensor& output, bool isGradient) const;
  void printWeightsInfo() const;
  void printWeightsGradientsInfo() const;
  void printTensorMetadata(const std::string& title,
                           const TensorDimensionMapping* mapping,
                           const TTShape& shape,
                           double scale) const;

protected:
  const HeProfile& getProfile() const;
  /// The record of load; load restores the Layer part when it throws.
  std::streamoff loadRecord(std::istream& in);

  const HeContext& he;
  int graphNodeIndex = -1;
  std::vector<std::shared_ptr<HeLayer>> inputLayers;
  std::vector<TTShape> inputTtShapes;
  std::vector<int> inputChainIndexes;
  std::vector<TensorDimensionMapping> inputLayouts;
  std::vector<NnDataShape> inputShapes;
  std::vector<std::shared_ptr<CTileTensor>> gradients;
  std::vector<std::shared_ptr<TileTensor>> weightTensors;
  std::vector<std::string> weightNames;
  std::vector<TensorDimensionMapping> weightLayouts;
  std::vector<double> weightScales;
  TensorDimensionMapping outputLayout;
  std::vector<DoubleTensor> expectedWeightsGradients;
};

} // namespace tilecrypt

#endif
