#ifndef SRC_AI_NN_STEPALIGNCHAININDEXES_H
#define SRC_AI_NN_STEPALIGNCHAININDEXES_H

#include <memory>
#include <string>

namespace tilecrypt {

class CTileTensor;
class HeContext;
class HeLayer;
class NeuralNetContext;
class TensorCircuit;

/// Fixes the chain index every node's output has when the encrypted network
/// runs. It runs the network's layers once on a fresh empty context that
/// follows the real context's chain-index budget, records in each node's
/// output metadata the tile shape, chain index and layout its layer
/// produced, then shifts all chain indexes so that the input sits at the
/// base chain index. A network that would consume more chain indexes than
/// the base chain index leaves is refused before anything is shifted; with
/// automatic bootstrapping nothing is shifted.
///
/// The constructor does the whole work. The mode, base chain index and
/// fixed batch size of the simulated input are the network's (reached
/// through the network context); the mode name is kept for the signature.
class StepAlignChainIndexes
{
public:
  StepAlignChainIndexes(const HeContext& he,
                        const NeuralNetContext& nnContext,
                        TensorCircuit& tensorCircuit,
                        const std::string& modeName,
                        int baseChainIndex);
  ~StepAlignChainIndexes();
  StepAlignChainIndexes(const StepAlignChainIndexes&) = delete;
  StepAlignChainIndexes& operator=(const StepAlignChainIndexes&) = delete;

  std::shared_ptr<HeContext> initContext() const;
  void setupClean();
  std::shared_ptr<CTileTensor> initNeuralNetInput(
    const HeContext& ctx,
    const std::shared_ptr<HeLayer>& layer) const;
  void alignChainIndexesToBase();
  /// The shifting phase on a circuit whose nodes hold their simulated chain
  /// indexes; the circuit's context tells whether it bootstraps.
  static void alignChainIndexesToBase(TensorCircuit& tc, int baseChainIndex);

private:
  const HeContext& he;
  const NeuralNetContext& nnContext;
  TensorCircuit& tensorCircuit;
  const std::string& modeName;
  int baseChainIndex;
};

} // namespace tilecrypt

#endif
