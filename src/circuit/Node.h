#ifndef SRC_CIRCUIT_NODE_H
#define SRC_CIRCUIT_NODE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hebase/Tile.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class HeContext;

namespace circuit {

class TensorRepository;

/// Run state of a node.
enum NodeState : int32_t
{
  PENDING = 1,
  RIPE = 2,
  READY = 4,
  RETIRED = 5
};

/// What a node kind takes as operands.
enum NodeInputType : int32_t
{
  BINARY_CTXT = 1,
  BINARY_PTXT = 2,
  UNARY = 3,
  NO_INPUT = 4,
  BOOTSTRAP_REAL = 5,
  BARRIER = 6
};

using Device = std::pair<DeviceType, int>;

/// One HE operation of a recorded circuit: its id, the ids of the nodes whose
/// results it consumes, what the recorder noted about its result, what a
/// scheduler decided for it, and its run-time state.
///
/// Run protocol: the read-only operands are brought first (shared when on
/// this node's device or when this node is their last consumer, else
/// copied), then the working operand (taken without a copy only when this
/// node is its last consumer and it is not reusable). The operation changes
/// the working operand in place and it becomes the result. Workers coordinate
/// only through the atomic state and counters; a node's execute() runs on one
/// thread. Outside a run a node holds no run-time information.
///
/// Nodes are held by shared pointers; once edges are built, inputs and
/// consumers point at each other, and only clearEdges() breaks these cycles.
class Node : public Saveable
{
public:
  /// Profiling times: system clock, nanoseconds since the epoch; 0 when the
  /// event has not happened in this run.
  struct Timestamps
  {
    int64_t ripened = 0;
    int64_t finishedFetchingPhase = 0;
    int64_t startedExecuting = 0;
    int64_t finishedExecuting = 0;
    int64_t retired = 0;

    /// Origin of the profiling rows: set when the library is loaded and
    /// again when a run starts.
    static std::atomic<int64_t> startTime;
    static int64_t now();
  };

  /// Largest number of input ids accepted when loading.
  static constexpr int32_t MAX_LOADED_INPUT_IDS = 100000;

  Node(const Node& other);
  Node(Node&& other);
  Node& operator=(const Node&) = delete;
  Node& operator=(Node&&) = delete;
  ~Node() override;

  // ---- Kind interface ------------------------------------------------------

  /// Performs the node's operation on the brought operands.
  virtual void executeOp() = 0;
  /// " <id>" for each input id; kinds append their parameters.
  virtual void printGateListParameters(std::ostream& out) const;
  /// Readies the node for runs on the given context; kinds that encode or
  /// cut tiles keep the context and the run circuit's tensor repository.
  virtual void prepareForCircuitRun(const HeContext& he,
                                    const TensorRepository& repository);
  /// Readies the node for the next run; a reusable node keeps its result.
  virtual void clearAfterCircuitRun();
  /// Brings the operands, runs the operation and publishes the result.
  virtual void execute();
  virtual const char* getGateListName() const = 0;
  virtual bool isCommutative() const { return false; }
  virtual NodeInputType getNodeInputType() const = 0;
  /// A new node of the same kind without edges and run-time state.
  virtual std::shared_ptr<Node> clone() const = 0;

  // ---- Edges ---------------------------------------------------------------

  void addInputId(const uint64_t& id);
  void addConsumer(const std::shared_ptr<Node>& consumer);
  /// Appends the input node of the next input id while edges are built.
  void appendInputNode(const std::shared_ptr<Node>& input);
  /// Removes the first consumer entry with this id, if any.
  void removeConsumer(uint64_t consumerId);
  /// Moves the last use of oldInput by consumer to newInput.
  static void replaceInputs(std::shared_ptr<Node> consumer,
                            std::shared_ptr<Node> oldInput,
                            std::shared_ptr<Node> newInput);
  void clearEdges();
  void validateNoEdgesInformation() const;
  void validateEdgesInformation() const;
  void validateNoRuntimeInformation() const;
  /// Takes executionIndex, groups, device and chainIndex from other.
  void copyMetadata(const std::shared_ptr<Node>& other);

  // ---- Accessors -------------------------------------------------------------

  uint64_t getId() const { return id; }
  int32_t getExecutionIndex() const { return executionIndex; }
  void setExecutionIndex(int32_t v) { executionIndex = v; }
  bool isReusable() const { return reusable; }
  void setReusable(bool v) { reusable = v; }
  int32_t getChainIndex() const { return chainIndex; }
  void setChainIndex(int32_t v) { chainIndex = v; }
  const Device& getDevice() const { return device; }
  void setDevice(const Device& d) { device = d; }
  const std::vector<uint64_t>& getInputIds() const { return inputIds; }
  const std::optional<Device>& getExecutingDevice() const
  {
    return executingDevice;
  }
  void setExecutingDevice(const std::optional<Device>& d)
  {
    executingDevice = d;
  }
  int64_t getExpectedExecutionStart() const { return expectedExecutionStart; }
  int64_t getExpectedExecutionEnd() const { return expectedExecutionEnd; }
  void setExpectedExecutionWindow(int64_t start, int64_t end)
  {
    expectedExecutionStart = start;
    expectedExecutionEnd = end;
  }
  const std::vector<std::shared_ptr<Node>>& getInputs() const
  {
    return inputNodes;
  }
  const std::vector<std::shared_ptr<Node>>& getConsumers() const
  {
    return consumers;
  }
  const std::vector<std::string>& getGroups() const { return groups; }
  std::vector<std::string>& getGroupsRef() { return groups; }
  int32_t getEraIndex() const { return eraIndex; }
  void setEraIndex(int32_t v) { eraIndex = v; }
  NodeState getState() const { return state.load(); }
  const Timestamps& getTimestamps() const { return timestamps; }
  Timestamps& getTimestampsRef() { return timestamps; }
  int32_t getNumUnreadyInputs() const { return numUnreadyInputs.load(); }
  void setNumUnreadyInputs(int32_t v) { numUnreadyInputs.store(v); }
  int32_t getNumRemainingConsumers() const
  {
    return numRemainingConsumers.load();
  }

  // ---- Run -------------------------------------------------------------------

  void bringInputs();
  std::shared_ptr<Tile> bringInputShareOrCopy(int n) const;
  std::shared_ptr<Tile> bringExclusiveInputCopy(int n) const;
  std::shared_ptr<Tile> bringInputFromOutputsVector(int i) const;
  /// The single result.
  std::shared_ptr<Tile> getOutput() const;
  /// A copy of the results of a kind with more than one.
  std::vector<std::shared_ptr<Tile>> getOutputs() const;
  void reduceInputs();
  void reduceConsumer();
  void setReady();
  void updateConsumers() const;

  // ---- Text and profiling ------------------------------------------------------

  /// "<GATE> (<id>)" followed by the parameters.
  void writeGateListString(std::ostream& out) const;
  void debugPrint(const std::string& prefix,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  static std::string getProfilingCsvHeader();
  std::string getProfilingCsvData() const;

  // ---- Saveable ----------------------------------------------------------------

  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& out) const override;
  /// Reads the base body and then the kind's parameters (loadParams); on
  /// failure the node keeps its previous content.
  void loadImpl(std::istream& in) override;

protected:
  explicit Node(const uint64_t& id);

  /// The kind's parameters, after the base body.
  virtual void saveParams(std::ostream& out) const {}
  /// Reads the kind's parameters into a staging node (a clone) so that a
  /// failed load changes nothing.
  virtual void loadParams(std::istream& in) {}
  /// Takes the kind's parameters from a node of the same kind.
  virtual void assignParams(const Node& other) {}

  void setOutputs(std::vector<std::shared_ptr<Tile>> v) { outputs = std::move(v); }
  std::vector<std::shared_ptr<Tile>>& getInputValues() { return inputs; }
  std::vector<std::shared_ptr<Tile>>& getOutputValues() { return outputs; }
  void resetRunState(int32_t unreadyInputs);
  const Node& readyInput(size_t n, const char* notReadyMessage) const;

private:
  uint64_t id;
  int32_t executionIndex;
  bool reusable = false;
  int32_t chainIndex = 0;
  Device device{DEVICE_CPU, 0};
  std::vector<uint64_t> inputIds;
  std::optional<Device> executingDevice;
  int64_t expectedExecutionStart = -1;
  int64_t expectedExecutionEnd = -1;
  std::vector<std::shared_ptr<Node>> inputNodes;
  std::vector<std::shared_ptr<Node>> consumers;
  std::vector<std::string> groups;
  int32_t eraIndex = 0;
  std::atomic<NodeState> state{PENDING};
  Timestamps timestamps;
  std::atomic<int32_t> numUnreadyInputs{0};
  std::atomic<int32_t> numRemainingConsumers{0};
  std::vector<std::shared_ptr<Tile>> inputs;
  std::vector<std::shared_ptr<Tile>> outputs;
};

} // namespace circuit
} // namespace tilecrypt

#endif
