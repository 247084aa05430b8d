#ifndef SRC_AI_NN_NEURALNETBUILDER_H
#define SRC_AI_NN_NEURALNETBUILDER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/TensorDimensionMapping.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/TTShape.h"

namespace tilecrypt {

class CTileTensor;
class HeContext;
class HeLayer;
class NeuralNet;
class TensorCircuit;

/// Plans an encrypted network before its real layers are built: which nodes
/// push their per-feature scales where, which flatten and dense nodes
/// flatten, which convolution and dense nodes run interleaved, and the
/// interleaved external sizes the tile layout needs. Then it runs one
/// throw-away layer per node on an empty context over an all-zero input and
/// writes every node's output tile layout, mapping, chain index and scale
/// into the circuit. The circuit stays attached to the simulation context;
/// the caller attaches it back.
///
/// A builder lives for one initialisation of one network.
class NeuralNetBuilder
{
public:
  NeuralNetBuilder(const NeuralNet& nn,
                   TensorCircuit& tensorCircuit,
                   const TTShape& tileLayout);

  /// The whole planning and simulation; false when no tile layout with the
  /// required external sizes exists.
  bool deduceInfo();

  std::optional<TTShape> getTileLayoutWithRequiredExternalSizes() const;
  std::optional<int> calculateRequiredExternalSize(const std::string& mode,
                                                   int tileSize,
                                                   bool isHeight) const;
  std::optional<int> calculateRequiredExternalSizePlan(int tileSize,
                                                       bool isHeight) const;

  static bool shouldPerformOrigTensorFlatteningByFlatten(
    const TensorCircuit& tc,
    const std::string& mode,
    int node);
  static bool shouldPerformTileFlatteningByFc(
    const TensorCircuit& tc,
    int node,
    const TensorDimensionMapping& inputMapping);
  static bool shouldPerformFlatten(const TensorCircuit& tc,
                                   const std::string& mode,
                                   int node,
                                   const TensorDimensionMapping& inputMapping);
  void fillNodePerformFlatten(int node) const;
  static void markInterleavedNodes(TensorCircuit& tc, const std::string& mode);

  bool isPerFeatureScalesPropagationPossible(int node, bool forward) const;
  void calcPerFeatureScalesPropagations();

  void initNnInput(const std::shared_ptr<HeLayer>& firstLayer);
  void runLayerSimulation(int node);

  const TTShape& getTileLayout() const { return tileLayout; }

  /// The all-zero input of a simulation: the first layer's encoding shape,
  /// with the batch dimension of the network's mode set to the fixed batch
  /// size (else the tile size), encrypted on ctx at chainIndex.
  static std::shared_ptr<CTileTensor> makeSimulatedInput(
    const HeContext& ctx,
    const NeuralNet& nn,
    const HeLayer& firstLayer,
    int chainIndex);

private:
  const NeuralNet& nn;
  TTShape tileLayout;
  TensorCircuit& tensorCircuit;
  std::shared_ptr<EmptyContext> simContext;
  std::vector<std::shared_ptr<HeLayer>> simLayers;
  std::vector<std::shared_ptr<CTileTensor>> simOutputs;
  int simChainIndex = -1;
};

} // namespace tilecrypt

#endif
