#ifndef SRC_AI_NN_NEURALNET_H
#define SRC_AI_NN_NEURALNET_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeModel.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/DeviceType.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class HeLayer;
class NeuralNetPlain;
class TcNode;

/// The encrypted form of a neural network: a copy of the plain network's
/// tensor circuit and one encrypted layer per node, at the node's index.
///
/// init copies the circuit, aligns it to the profile's mode, plans every
/// node's tile layout, chain index and scale by simulation on an empty
/// context, builds and initialises the layers and drops the plain weights
/// (kept in debug mode). predictImpl runs the layers in topological order
/// and frees each intermediate output once its last consumer has run.
///
/// Every layer refers to neuralNetContext, which points at tensorCircuit and
/// back at this object: an initialised or loaded network is never copied or
/// moved.
///
/// Saved body (after the model's): the input, leading first and last layer
/// indexes (int32), the input and output scales (double), the network
/// configuration, the circuit, then every layer in index order (as many as
/// the circuit has nodes).
class NeuralNet : public HeModel
{
public:
  /// An empty network with no context (see HeModel()).
  NeuralNet();
  explicit NeuralNet(const HeContext& he);
  ~NeuralNet() override;

  // ---- Layers ---------------------------------------------------------------

  /// One uninitialised layer per circuit node, element i for node i.
  static std::vector<std::shared_ptr<HeLayer>> constructLayers(
    const HeContext& he,
    const NeuralNetContext& nnContext,
    const TensorCircuit& tc);
  /// The layer class of the node's kind; throws "Unknown or unsupported layer
  /// type <n>" for a kind without one.
  static std::shared_ptr<HeLayer> constructLayer(
    const HeContext& he,
    const NeuralNetContext& nnContext,
    const TcNode& node,
    int index);

  // ---- Model operations ---------------------------------------------------

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  CTensors predictImpl(const CTensors& inputs) const override;
  /// One system batch: samples and labels. The layers accumulate their
  /// weight gradients; fitBatchEnd applies them.
  void fitImpl(const CTensors& inputs) override;
  void fitBatchEnd() override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  int64_t getEstimatedModelMemoryUsageBytes() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;
  std::string getClassNameImpl() const override { return "NeuralNet"; }

  // ---- Layouts and modes ----------------------------------------------------

  /// The layout of the network's input under the model's mode.
  TensorDimensionMapping getInputLayout() const;
  static TensorDimensionMapping getRegularLayout(int tileOrder,
                                                 const NnDataShape& shape,
                                                 bool channelsLast);
  static TensorDimensionMapping getConvInternalStrideFlatteningLayout(
    int tileOrder,
    const NnDataShape& shape);
  static TensorDimensionMapping getTransformerMapping();
  static ModelMode buildMode(int tileOrder,
                             const std::string& name,
                             const TensorDimensionMapping& mapping);
  /// The smallest tile order the circuit runs with in the mode; the circuit
  /// is not changed.
  static int getMinApplicableTileOrder(const TensorCircuit& tc,
                                       const std::string& mode);

  // ---- Inference helpers ----------------------------------------------------

  /// Runs the plain twin's node on the decrypted inputs of a layer.
  DoubleTensor forwardWithPlainLayer(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    const std::vector<int>& inputNodeIndices,
    int nodeIndex) const;
  /// Drops the outputs whose last consumer was node.
  void clearRedundantCache(
    std::vector<std::shared_ptr<CTileTensor>>& nodeOutputs,
    std::vector<int>& numConsumers,
    int node) const;
  void removeConfidentialInfo();
  bool isNeuralNetVerbose() const;

  // ---- Training steps -------------------------------------------------------

  void fitForwardPass(std::vector<std::shared_ptr<CTileTensor>>& outputs,
                      const CTileTensor& samples) const;
  /// 2 s (y - l) / (number of label elements), in the output node's tensor.
  std::shared_ptr<CTileTensor> fitComputeLossGradient(
    const std::vector<std::shared_ptr<CTileTensor>>& outputs,
    const CTileTensor& labels) const;
  void fitBackwardPass(
    const std::shared_ptr<CTileTensor>& lossGradient,
    const std::vector<std::shared_ptr<CTileTensor>>& outputs) const;
  void fitUpdateWeights();
  void fitPrintTitle(const std::string& title) const;

  // ---- Debug ----------------------------------------------------------------

  void setPlainModelForDebug(std::shared_ptr<const NeuralNetPlain> plain) const;
  void setExpectedForwardLayersOutputs(
    const std::vector<DoubleTensor>& expected) const
  {
    expectedForwardLayersOutputs = expected;
  }
  void setExpectedBackwardLayersInGradients(
    const std::vector<std::vector<DoubleTensor>>& expected) const
  {
    expectedBackwardLayersInGradients = expected;
  }
  void setExpectedBackwardLayersWeightsGradients(
    const std::vector<std::vector<DoubleTensor>>& expected) const;
  void setDebugCompareTolerance(double t) { debugCompareTolerance = t; }

  // ---- Accessors ------------------------------------------------------------

  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  const NeuralNetContext& getNeuralNetContext() const
  {
    return neuralNetContext;
  }
  const std::vector<std::shared_ptr<HeLayer>>& getLayers() const
  {
    return layers;
  }
  int getInputLayerIndex() const { return inputLayerIndex; }
  int getLeadingFirstLayerIndex() const { return leadingFirstLayerIndex; }
  int getLastLayerIndex() const { return lastLayerIndex; }
  double getInputScale() const { return inputScale; }
  double getOutputScale() const { return outputScale; }
  std::optional<int> getFixedBatchSizeRequirement() const
  {
    return getRequirementForFixedBatchSize();
  }

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:
  void compareInDebug(const CTileTensor& result,
                      const TensorDimensionMapping& layout,
                      double scale,
                      const DoubleTensor& expected,
                      const std::string& title) const;
  void initHeTensorMetadataPhase1();
  void initHeTensorMetadataPhase2();
  void initLayers();
  /// Whether layers are spread over GPU devices ("gpu_mem" scheduling on a
  /// context that is not a mockup).
  bool isSpreadingOverGpus() const;
  /// The GPU of node i of n when spreading.
  static int gpuOfNode(int node, int numNodes);
  /// Creates the lazy-load directory when missing and removes this
  /// network's weight files from it, nothing else.
  void prepareLazyLoadDir() const;

  NeuralNetContext neuralNetContext;
  TensorCircuit tensorCircuit;
  std::vector<std::shared_ptr<HeLayer>> layers;
  int32_t inputLayerIndex = -1;
  int32_t leadingFirstLayerIndex = -1;
  int32_t lastLayerIndex = -1;
  double inputScale = -1.0;
  double outputScale = -1.0;
  double debugCompareTolerance = 0.1;
  mutable std::shared_ptr<const NeuralNetPlain> plainModelForDebug;
  mutable std::vector<DoubleTensor> expectedForwardLayersOutputs;
  mutable std::vector<std::vector<DoubleTensor>>
    expectedBackwardLayersInGradients;
};

/// Restores a context's default device on every exit.
class DefaultDeviceGuard
{
public:
  explicit DefaultDeviceGuard(const HeContext& he);
  ~DefaultDeviceGuard();
  DefaultDeviceGuard(const DefaultDeviceGuard&) = delete;
  DefaultDeviceGuard& operator=(const DefaultDeviceGuard&) = delete;

private:
  HeContext& he;
  std::pair<DeviceType, int> saved;
};

} // namespace tilecrypt

#endif
