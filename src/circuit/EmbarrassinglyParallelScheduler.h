#ifndef SRC_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H
#define SRC_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "circuit/Schedule.h"

namespace tilecrypt {
namespace circuit {

/// Spreads the blocks that the recorded code marked "embarrassingly
/// parallel" (SchedulerHints) over the workers, one connected component of
/// a block (nodes linked by edges inside the block) at a time, and keeps
/// every other node on worker 0. A component is never split. Each list keeps
/// the topological order; every node gets worker 0's device.
class EmbarrassinglyParallelScheduler : public AbstractScheduler
{
public:
  using Component = std::set<std::shared_ptr<Node>>;

  EmbarrassinglyParallelScheduler();
  ~EmbarrassinglyParallelScheduler() override;

  /// Fills the worker of every node of a parallel component.
  void scheduleParallelBlocks(const Schedule& schedule);
  /// The components of the nodes named by ids, in the order of their
  /// smallest id.
  std::vector<Component> getConnectedComponents(const Circuit& circuit,
                                                const std::set<uint64_t>& ids);
  /// (worker, count of the component's external inputs executed there),
  /// fewest first.
  std::vector<std::pair<int32_t, int32_t>> findWorkerPreference(
    const Schedule& schedule,
    const Component& component);
  /// Refuses a node already given a worker.
  void assignComponentToWorker(const Component& component, int32_t worker);

  const std::map<std::shared_ptr<Node>, int32_t>& getNodeToWorker() const
  {
    return nodeToWorker;
  }

protected:
  /// Starts from an empty placement on every call.
  void computeSchedule(Schedule& schedule) override;

private:
  std::map<std::shared_ptr<Node>, int32_t> nodeToWorker;
};

} // namespace circuit
} // namespace tilecrypt

#endif
