#ifndef SRC_CIRCUIT_CIRCUITOPTIMIZER_H
#define SRC_CIRCUIT_CIRCUITOPTIMIZER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "circuit/Circuit.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;

namespace circuit {

/// A rewrite pass over a recorded circuit whose edges are built. Passes run
/// on one thread, on a circuit no other thread uses, and keep no pointer to
/// the circuit between calls. A failure leaves the circuit partly rewritten.
class CircuitOptimizer
{
public:
  explicit CircuitOptimizer(Verbosity verbosity) : verbosity(verbosity) {}
  virtual ~CircuitOptimizer();

  virtual void optimize(Circuit& circuit) = 0;

  /// The number of chain indexes the node consumes, as recorded: the
  /// smallest input chain index minus its own (0 for bootstraps, SET_CI and
  /// inputs).
  int getNodeDepthConsumption(const std::shared_ptr<Node>& node);
  /// The largest need over the node's consumers, 0 without consumers.
  int getMaxConsumerNeeds(const std::shared_ptr<Node>& node,
                          std::map<uint64_t, int32_t>& needs);

protected:
  /// Builds the circuit's edges when missing and prints the pass's banner
  /// at VERBOSITY_DETAILED.
  void beginPass(Circuit& circuit, const char* banner) const;

  Verbosity verbosity;
};

/// Lowers every ciphertext to the lowest chain index its consumers still
/// need, right after it is produced: removes recorded SET_CI nodes and
/// unneeded bootstraps, lowers plaintext inputs and encodings, and inserts
/// SET_CI nodes where a consumer needs less than its input delivers.
class CircuitOptimizerMoveSetCI : public CircuitOptimizer
{
public:
  using NamedCounters = std::map<std::string, int32_t>;

  CircuitOptimizerMoveSetCI(const HeContext& he, Verbosity verbosity);
  ~CircuitOptimizerMoveSetCI() override;

  void optimize(Circuit& circuit) override;
  void upwardPass(Circuit& circuit,
                  std::map<uint64_t, int32_t>& needs,
                  std::map<uint64_t, int32_t>& depth,
                  NamedCounters& counters);
  void downwardPass(Circuit& circuit,
                    std::map<uint64_t, int32_t>& needs,
                    std::map<uint64_t, int32_t>& depth,
                    NamedCounters& counters);
  std::shared_ptr<Node> addSetCINode(Circuit& circuit,
                                     const std::shared_ptr<Node>& source,
                                     const std::shared_ptr<Node>& consumer,
                                     int32_t ci);

private:
  int32_t minChainIndexForBootstrapping = 0;
};

/// Merges nodes that compute the same operation on the same operands.
class CircuitOptimizerMergeNodes : public CircuitOptimizer
{
public:
  CircuitOptimizerMergeNodes(Verbosity verbosity,
                             bool plainContentSignatures = false)
      : CircuitOptimizer(verbosity),
        plainContentSignatures(plainContentSignatures)
  {}
  ~CircuitOptimizerMergeNodes() override;

  void optimize(Circuit& circuit) override;
  /// Empty for kinds that are never merged.
  std::string getNodeSignature(std::shared_ptr<Node> node, Circuit& circuit);
  /// Whether two nodes of equal signature are the same operation; operations
  /// with a plaintext operand compare the plaintexts exactly.
  bool areNodesWithEqualSignaturesActuallyDuplicates(
    std::shared_ptr<Node> kept,
    std::shared_ptr<Node> candidate,
    Circuit& circuit);
  static bool isBootstrapRealNode(std::shared_ptr<Node> node);
  static bool isSwapBootstrapRealDeadNode(std::shared_ptr<Node> kept,
                                          std::shared_ptr<Node> duplicate);
  static void checkExecutionIndex(std::shared_ptr<Node> consumer,
                                  std::shared_ptr<Node> oldInput,
                                  std::shared_ptr<Node> newInput);
  static void removeNode(std::shared_ptr<Node>& node,
                         Circuit& circuit,
                         int& removedCount,
                         std::map<std::string, int>& removedByName);

private:
  void rewireBootstrapReal(const std::shared_ptr<Node>& kept,
                           const std::shared_ptr<Node>& duplicate,
                           Circuit& circuit,
                           int& removedCount,
                           std::map<std::string, int>& removedByName);

  bool plainContentSignatures;
};

/// Chains the rotations of a node rotated by three or more offsets: a
/// rotation is computed from another rotated copy by one power-of-two step
/// where a breadth-first search finds a way.
class CircuitOptimizerRotationDependency : public CircuitOptimizer
{
public:
  struct RotationInfo
  {
    int32_t source = 0;
    int32_t step = 0;
  };
  using DependencyMap = std::map<int, RotationInfo>;

  explicit CircuitOptimizerRotationDependency(Verbosity verbosity)
      : CircuitOptimizer(verbosity)
  {}
  ~CircuitOptimizerRotationDependency() override;

  void optimize(Circuit& circuit) override;
  DependencyMap& createRotationDependencyMap(
    std::map<int, std::shared_ptr<Node>>& rotations);
  void searchForDependencyPathsStartingAt(int start,
                                          std::set<int>& targets,
                                          DependencyMap& dependencies);
  void setSupportedOffsets();
  std::string getRotationSetSignature(
    std::map<int, std::shared_ptr<Node>>& rotations) const;
  void printRotationDependencyMap();
  const std::set<int>& getSupportedOffsets() const { return supportedOffsets; }

private:
  int32_t slotCount = 0;
  /// The slot count supportedOffsets and the cached maps were made for.
  int32_t cachedSlotCount = 0;
  std::set<int> supportedOffsets;
  std::map<std::string, DependencyMap> dependencyMapsBySignature;
};

/// Replaces MUL(x, x) by SQ(x).
class CircuitOptimizerReplaceMulWithSqr : public CircuitOptimizer
{
public:
  using CircuitOptimizer::CircuitOptimizer;
  ~CircuitOptimizerReplaceMulWithSqr() override;
  static bool isMulNode(std::shared_ptr<Node> node);
  void optimize(Circuit& circuit) override;
};

/// Removes additions of the scalar 0.
class CircuitOptimizerAddScalar0 : public CircuitOptimizer
{
public:
  using CircuitOptimizer::CircuitOptimizer;
  ~CircuitOptimizerAddScalar0() override;
  static bool isAddScalar0(std::shared_ptr<Node> node);
  void optimize(Circuit& circuit) override;
};

} // namespace circuit
} // namespace tilecrypt

#endif
