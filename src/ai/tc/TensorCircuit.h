#ifndef SRC_AI_TC_TENSORCIRCUIT_H
#define SRC_AI_TC_TENSORCIRCUIT_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class CTileTensor;
class HeContext;
class NeuralNetConfig;

/// The cleartext description of a neural network: a graph whose node ids
/// are the positions of the circuit's nodes, a configuration, non-owning
/// pointers to the HE context and to the owner's network configuration, and
/// flags recording which preparation steps have run.
///
/// The circuit owns its nodes. Used by one thread at a time.
class TensorCircuit : public SaveableBasic
{
public:
  static const std::string FLAG_INIT_ARCH;
  static const std::string FLAG_PLAIN_WEIGHTS;
  static const std::string FLAG_CONFIDENTIAL_INFO_CLEARED;

  static constexpr int MAX_FLAGS = 100000;
  static constexpr int64_t MAX_FLAG_LENGTH = 1024;

  TensorCircuitConfig config;

  explicit TensorCircuit(const TensorCircuitConfig& config);
  /// Same architecture, shapes, scales and flags but no plain weights (the
  /// weights flag is dropped) and no network configuration.
  TensorCircuit(const TensorCircuit& other);
  TensorCircuit& operator=(const TensorCircuit& other);
  ~TensorCircuit() override;

  TcNode& getNode(int index) { return *nodes.at(index); }
  const TcNode& getNode(int index) const { return *nodes.at(index); }
  std::shared_ptr<TcNode> getNodePtr(int index) { return nodes.at(index); }
  std::shared_ptr<const TcNode> getNodePtr(int index) const
  {
    return nodes.at(index);
  }
  int getNumNodes() const { return static_cast<int>(nodes.size()); }
  int getNumNodes(NodeType type) const;
  int getNumNodes(const std::set<NodeType>& types) const;
  int getNumParameters() const;
  bool getChannelsLast() const;
  int getInputNodeIndex() const;
  int getLastNodeIndex() const;
  std::vector<int> getNodesFedByInput() const;
  int getLeadingFirstNodeIndex() const;
  const Graph& getGraph() const { return graph; }

  std::shared_ptr<TcNode> addNode(
    NodeType type,
    const std::vector<std::shared_ptr<const TcNode>>& inputs);
  void connectNodes(int from, int to);
  void connectNodesInternalPointers(int from, int to);
  void connectNodesByGraph();
  /// Moves each flatten node across the polynomial activations next to it,
  /// to sit right after a convolution (afterConvolution) or right before a
  /// fully connected node.
  void alignFlattenNodes(bool afterConvolution);
  /// Folds each slice node into the slice node feeding it when that
  /// producer feeds nothing else and, on every axis both slice, the second
  /// range lies within the first (0 <= start < end <= first's length). A
  /// chain of such slices becomes its first slice.
  void aggregateSliceNodes();
  /// Copies the plain weights of a circuit of the same architecture.
  void copyPlainWeights(const TensorCircuit& other);

  void setHeContext(const HeContext& he) { heContext = &he; }
  const HeContext& getHeContext() const;
  void setNeuralNetConfig(const NeuralNetConfig* c) { neuralNetConfig = c; }
  const NeuralNetConfig& getNeuralNetConfig() const;
  bool isVerbose() const { return config.verbosity > 0; }

  void setFlags(const std::vector<std::string>& names);
  void clearFlags(const std::vector<std::string>& names);
  bool hasFlags(const std::vector<std::string>& names) const;
  void assertHasFlags(const std::vector<std::string>& names,
                      const std::string& context) const;
  void assertNoFlags(const std::vector<std::string>& names,
                     const std::string& context) const;
  std::string getFlagsAsString() const;

  void validateLegalSimpleCircuit() const;
  /// Throws, naming the first offending node, unless every node lies on a
  /// path to the output node (the last of the topological order). Training
  /// needs this: a node off every such path would get no gradient.
  void validateAllNodesLeadToOutput() const;

  std::streamoff save(std::ostream& out) const override;
  /// Reads a saved circuit into a fresh one and takes it over only when it
  /// is whole: the node count bounded and equal to the graph's, the graph
  /// acyclic. The circuit is unchanged on failure; the HE context and the
  /// network configuration stay.
  std::streamoff load(std::istream& in) override;

  void runHe(
    const std::map<std::string, std::shared_ptr<const CTileTensor>>& inputs)
    const;

private:
  void copyFrom(const TensorCircuit& other);

  const NeuralNetConfig* neuralNetConfig = nullptr;
  const HeContext* heContext = nullptr;
  Graph graph;
  std::vector<std::shared_ptr<TcNode>> nodes;
  std::set<std::string> flags;
};

} // namespace tilecrypt

#endif
