/*
 * Assigns every circuit node to a worker's list. computeSchedule clears the nodeToWorker placement
 * and lets scheduleParallelBlocks place each connected component of each embarrassingly parallel
 * group on one worker. It then walks the topological order, appending each node to its placed
 * worker or to worker 0. Preference comes from the devices recorded on a component's external
 * inputs, and assignComponentToWorker refuses a node placed twice.
 */
#include "circuit/EmbarrassinglyParallelScheduler.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

#include "circuit/CircuitBootstrapEvaluator.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {
namespace circuit {

EmbarrassinglyParallelScheduler::EmbarrassinglyParallelScheduler() = default;

EmbarrassinglyParallelScheduler::~EmbarrassinglyParallelScheduler() = default;

void EmbarrassinglyParallelScheduler::computeSchedule(Schedule& schedule)
{
  TilecryptTimer timer("EmbarrassinglyParallelScheduler::computeSchedule");
  nodeToWorker.clear();
  scheduleParallelBlocks(schedule);
  const std::vector<std::shared_ptr<Node>> order =
    schedule.circuit.getNodesInTopologicalOrder();
  // Every node, placed or not, gets worker 0's device.
  const WorkerMetadata& first = schedule.workerMetadata.at(0);
  for (const std::shared_ptr<Node>& n : order) {
    auto it = nodeToWorker.find(n);
    const int32_t w = it == nodeToWorker.end() ? 0 : it->second;
    schedule.workerAssignments.at(w).push_back(n->getId());
    n->setExecutingDevice(first.getDevice());
  }
}

void EmbarrassinglyParallelScheduler::scheduleParallelBlocks(
  const Schedule& schedule)
{
  std::vector<int32_t> eligible;
  for (size_t w = 0; w < schedule.workerMetadata.size(); ++w) {
    const WorkerMetadata& m = schedule.workerMetadata[w];
    if (!(m.deviceType == DEVICE_GPU && m.deviceId == 0))
      eligible.push_back(static_cast<int32_t>(w));
  }
  // Only the GPU with id 0 is left out; with fewer than two eligible workers nothing is placed.
  if (eligible.size() < 2)
    return;
  const std::map<std::string, std::set<uint64_t>> groups =
    schedule.circuit.getGroupsToNodes();
  for (const auto& [name, ids] : groups) {
    if (!SchedulerHints::isBlock(name, SchedulerHints::EMBARRASSINGLY_PARALLEL))
      continue;
    std::set<uint64_t> blockIds = ids;
    const std::vector<Component> components =
      getConnectedComponents(schedule.circuit, blockIds);
    // Eligible workers repeat until there is at least one entry per component, and each placement
    // uses one, which spreads components round-robin. Example: eligible {1, 2} and three
    // components give pool {1, 2, 1, 2}.
    std::vector<int32_t> pool;
    while (pool.size() < components.size())
      pool.insert(pool.end(), eligible.begin(), eligible.end());
    std::vector<bool> placed(components.size(), false);
    for (size_t c = 0; c < components.size(); ++c) {
      for (const auto& [worker, count] :
           findWorkerPreference(schedule, components[c])) {
        (void)count;
        // Preferred workers missing from the pool, such as GPU 0 or used-up ones, are passed over.
        auto it = std::find(pool.begin(), pool.end(), worker);
        if (it == pool.end())
          continue;
        assignComponentToWorker(components[c], worker);
        pool.erase(it);
        placed[c] = true;
        break;
      }
    }
    // Placed components are known by the placement itself, not by the
    // devices a schedule made earlier left on their nodes.
    for (size_t c = 0; c < components.size(); ++c) {
      if (placed[c])
        continue;
      // Never empty: the pool had at least one entry per component and each component removed
      // exactly one.
      const int32_t worker = pool.at(0);
      pool.erase(pool.begin());
      assignComponentToWorker(components[c], worker);
    }
  }
}

std::vector<EmbarrassinglyParallelScheduler::Component>
EmbarrassinglyParallelScheduler::getConnectedComponents(
  const Circuit& circuit,
  const std::set<uint64_t>& ids)
{
  std::set<std::shared_ptr<Node>> block;
  std::map<uint64_t, std::shared_ptr<Node>> byId;
  for (uint64_t id : ids) {
    std::shared_ptr<Node> n = circuit.getNodeById(id);
    block.insert(n);
    byId.emplace(id, n);
  }
  std::set<std::shared_ptr<Node>> visited;
  std::vector<Component> res;
  for (const auto& [id, start] : byId) {
    (void)id;
    if (visited.count(start) > 0)
      continue;
    Component component;
    std::deque<std::shared_ptr<Node>> queue{start};
    while (!queue.empty()) {
      std::shared_ptr<Node> n = queue.front();
      queue.pop_front();
      if (!visited.insert(n).second)
        continue;
      component.insert(n);
      // Follows both consumers and inputs but only into block nodes; a node queued twice is
      // skipped above.
      for (const auto* list : {&n->getConsumers(), &n->getInputs()})
        for (const std::shared_ptr<Node>& m : *list)
          if (visited.count(m) == 0 && block.count(m) > 0)
            queue.push_back(m);
    }
    res.push_back(std::move(component));
  }
  return res;
}

std::vector<std::pair<int32_t, int32_t>>
EmbarrassinglyParallelScheduler::findWorkerPreference(
  const Schedule& schedule,
  const Component& component)
{
  std::set<std::shared_ptr<Node>> external;
  for (const std::shared_ptr<Node>& n : component)
    for (const std::shared_ptr<Node>& in : n->getInputs())
      if (component.count(in) == 0)
        external.insert(in);
  std::map<int32_t, int32_t> counts;
  // Each external input counts once; one without a recorded device is skipped. computeSchedule
  // sets devices only after placement, so these are devices recorded before this call.
  for (const std::shared_ptr<Node>& in : external) {
    const std::optional<Device>& dev = in->getExecutingDevice();
    if (!dev.has_value())
      continue;
    int32_t found = -1;
    for (size_t w = 0; w < schedule.workerMetadata.size(); ++w)
      if (schedule.workerMetadata[w].getDevice() == *dev) {
        found = static_cast<int32_t>(w);
        break;
      }
    if (found < 0)
      throw std::runtime_error("EmbarrassinglyParallelScheduler: invalid worker");
    ++counts[found];
  }
  std::vector<std::pair<int32_t, int32_t>> res(counts.begin(), counts.end());
  // Ties keep the lower worker first. Example: inputs on workers 2, 2 and 1 give [(1, 1), (2, 2)].
  std::stable_sort(res.begin(), res.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  return res;
}

void EmbarrassinglyParallelScheduler::assignComponentToWorker(
  const Component& component,
  int32_t worker)
{
  for (const std::shared_ptr<Node>& n : component) {
    // A throw leaves the component's earlier nodes placed; components of one group are disjoint,
    // so only a node in two groups is refused.
    if (nodeToWorker.count(n) > 0)
      throw std::runtime_error("Node " + std::to_string(n->getId()) +
                               " appears in 2 embarrassingly parallel groups");
    nodeToWorker.emplace(n, worker);
  }
}

} // namespace circuit
} // namespace tilecrypt
