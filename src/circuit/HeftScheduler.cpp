#include "circuit/HeftScheduler.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {
namespace circuit {

namespace {

constexpr int64_t END_OF_TIME = std::numeric_limits<int64_t>::max();

/// The operation types of a gate and whether they run one chain index above
/// the node's (before a rescale lowers it).
struct Pricing
{
  std::vector<RunStats::OperationType> ops;
  bool above;
};

const std::map<std::string, Pricing>& pricingTable()
{
  using R = RunStats;
  static const std::map<std::string, Pricing> table = {
    {"READ", {{}, false}},
    {"SET_CI", {{}, false}},
    {"SELECTOR", {{}, false}},
    {"EXTRACT_MTILE", {{}, false}},
    {"OUTPUT", {{}, false}},
    {"BARRIER", {{}, false}},
    {"SET", {{R::ENCODE}, false}},
    {"ENCODE", {{R::ENCODE}, false}},
    {"ADD", {{R::ADD_RAW}, false}},
    {"ADD_RAW", {{R::ADD_RAW}, false}},
    {"SUB", {{R::SUB_RAW}, false}},
    {"SUB_RAW", {{R::SUB_RAW}, false}},
    {"PADD", {{R::ADD_PLAIN_RAW}, false}},
    {"PADD_RAW", {{R::ADD_PLAIN_RAW}, false}},
    {"ADD_SCALAR_INT", {{R::ADD_PLAIN_RAW}, false}},
    {"ADD_SCALAR_DOUBLE", {{R::ADD_PLAIN_RAW}, false}},
    {"ADD_SCALAR_COMPLEX", {{R::ADD_PLAIN_RAW}, false}},
    {"PSUB", {{R::SUB_PLAIN_RAW}, false}},
    {"PSUB_RAW", {{R::SUB_PLAIN_RAW}, false}},
    {"NEG", {{R::NEGATE}, false}},
    {"RELIN", {{R::RELINEARIZE}, false}},
    {"ROTATE", {{R::ROTATE}, false}},
    {"MUL", {{R::MULTIPLY_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
    {"MUL_RAW", {{R::MULTIPLY_RAW}, false}},
    {"PMUL", {{R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, true}},
    {"PMUL_RAW", {{R::MULTIPLY_PLAIN_RAW}, false}},
    {"MUL_SCALAR_INT", {{R::MULTIPLY_PLAIN_RAW}, false}},
    {"MUL_SCALAR_DOUBLE", {{R::MULTIPLY_PLAIN_RAW}, false}},
    {"MUL_SCALAR_COMPLEX", {{R::MULTIPLY_PLAIN_RAW}, false}},
    {"SQ", {{R::SQUARE_RAW, R::RELINEARIZE, R::RESCALE_RAW}, true}},
    {"SQ_RAW", {{R::SQUARE_RAW}, false}},
    {"RESC", {{R::RESCALE_RAW}, true}},
    {"RESC_RAW", {{R::RESCALE_RAW}, true}},
    {"BOOTSTRAP", {{R::BOOTSTRAP}, false}},
    {"BOOTSTRAPREAL", {{R::BOOTSTRAP_REAL}, false}},
    {"CONJ", {{R::CONJUGATE}, false}},
    {"CONJ_RAW", {{R::CONJUGATE}, false}},
    {"MUL_IMAGINARY_UNIT", {{R::MULTIPLY_IMAGINARY_UNIT}, false}},
    {"TO_DEVICE", {{R::TO_DEVICE}, false}},
    {"NULLIFY_IMAGINARY_PART",
     {{R::CONJUGATE, R::ADD_RAW, R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW}, true}},
  };
  return table;
}

} // namespace

HeftScheduler::HeftScheduler(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity), measures(he.getEstimatedMeasures())
{}

HeftScheduler::~HeftScheduler() = default;

int64_t HeftScheduler::getNodeEstimatedDuration(
  const std::shared_ptr<Node>& node,
  const WorkerMetadata& worker) const
{
  const std::string gate = node->getGateListName();
  const auto& table = pricingTable();
  auto it = table.find(gate);
  if (it == table.end())
    throw std::runtime_error(
      "HeftScheduler::getNodeEstimatedDuration - unrecognized node gate list "
      "name: " +
      gate);
  std::vector<RunStats::OperationType> ops = it->second.ops;
  bool above = it->second.above;
  // Two kinds cost more than the table says when they lower the chain
  // index; priced at zero or as a bare product, they would be piled onto one
  // worker as if they were free. A scalar product that consumes a level is
  // rescaled. SEAL with accurate scaling lowers the chain index by a product
  // with one and a rescale (landing on the target's scale), not by dropping
  // primes.
  const std::vector<std::shared_ptr<Node>>& inputs = node->getInputs();
  const bool lowers = !inputs.empty() &&
                      node->getChainIndex() < inputs[0]->getChainIndex();
  if (lowers && (gate == "MUL_SCALAR_DOUBLE" || gate == "MUL_SCALAR_COMPLEX")) {
    ops.push_back(RunStats::RESCALE_RAW);
    above = true;
  } else if (lowers && gate == "SET_CI") {
    const auto* seal = dynamic_cast<const SealCkksContext*>(&he);
    if (seal != nullptr && seal->getUseAccurateScaling()) {
      ops = {RunStats::MULTIPLY_PLAIN_RAW, RunStats::RESCALE_RAW};
      above = true;
    }
  }
  const int chainIndex = node->getChainIndex() + (above ? 1 : 0);
  int64_t total = 0;
  for (RunStats::OperationType op : ops)
    total += RunStats::getOperationTime(
      measures, op, chainIndex, he.slotCount(), worker.deviceType);
  return total;
}

int64_t HeftScheduler::getEstimatedCommunicationDuration(
  const std::shared_ptr<Node>& node,
  const WorkerMetadata& from,
  const WorkerMetadata& to) const
{
  if (from == to ||
      (from.deviceType == DEVICE_CPU && to.deviceType == DEVICE_CPU))
    return 0;
  const int64_t t =
    RunStats::getOperationTime(measures, RunStats::TO_DEVICE,
                               node->getChainIndex(), he.slotCount(), DEVICE_GPU);
  return from.deviceType == to.deviceType ? 2 * t : t;
}

void HeftScheduler::assignNodeToWorker(
  std::shared_ptr<Node> node,
  Schedule& schedule,
  std::vector<Timeline>& timelines,
  std::map<uint64_t, int32_t>& placement) const
{
  int64_t bestFinish = END_OF_TIME;
  int64_t bestStart = 0;
  int32_t bestWorker = -1;
  Interval chosen;
  for (size_t w = 0; w < timelines.size(); ++w) {
    const WorkerMetadata& worker = schedule.workerMetadata.at(w);
    int64_t ready = 0;
    for (const std::shared_ptr<Node>& in : node->getInputs()) {
      const int32_t q = placement.at(in->getId());
      ready = std::max(
        ready, in->getExpectedExecutionEnd() +
                 getEstimatedCommunicationDuration(
                   in, schedule.workerMetadata.at(q), worker));
    }
    const int64_t d = getNodeEstimatedDuration(node, worker);
    for (const Interval& gap : timelines[w]) {
      if (gap.second < ready)
        continue;
      const int64_t s = std::max(gap.first, ready);
      if (s + d < std::min(gap.second, bestFinish)) {
        bestFinish = s + d;
        bestStart = s;
        bestWorker = static_cast<int32_t>(w);
        chosen = gap;
        break;
      }
    }
  }
  if (bestWorker < 0)
    throw std::runtime_error("HeftScheduler::computeSchedule - unexpected error");
  placement[node->getId()] = bestWorker;
  Timeline& t = timelines[bestWorker];
  t.erase(chosen);
  t.insert(Interval(bestFinish, chosen.second));
  if (chosen.first != bestStart)
    t.insert(Interval(chosen.first, bestStart));
  schedule.workerAssignments.at(bestWorker).push_back(node->getId());
  const WorkerMetadata& worker = schedule.workerMetadata.at(bestWorker);
  node->setExecutingDevice(
    Device(worker.deviceType, worker.deviceType == DEVICE_GPU ? worker.deviceId : 0));
  node->setExpectedExecutionWindow(bestStart, bestFinish);
}

void HeftScheduler::computeSchedule(Schedule& schedule)
{
  TilecryptTimer timer("HeftScheduler::computeSchedule");
  const std::vector<std::shared_ptr<Node>> order =
    schedule.circuit.getNodesInTopologicalOrder();
  std::vector<Timeline> timelines(schedule.workerMetadata.size(),
                                  Timeline{Interval(0, END_OF_TIME)});
  std::map<uint64_t, int32_t> placement;
  for (const std::shared_ptr<Node>& n : order)
    assignNodeToWorker(n, schedule, timelines, placement);
  // A node placed into an idle gap was appended behind nodes planned after
  // it; run in that order, it would start late and hold up its consumers on
  // other workers. Each list is therefore put in the order of the planned
  // starts (ties in topological order). That is still one topological order
  // for all lists: a node starts no earlier than its inputs end, and an
  // input of no duration that starts with it comes first in the tie.
  std::map<uint64_t, size_t> position;
  for (size_t i = 0; i < order.size(); ++i)
    position[order[i]->getId()] = i;
  for (std::vector<uint64_t>& list : schedule.workerAssignments) {
    std::vector<std::pair<std::pair<int64_t, size_t>, uint64_t>> keyed;
    keyed.reserve(list.size());
    for (uint64_t id : list)
      keyed.push_back(
        {{schedule.circuit.getNodeById(id)->getExpectedExecutionStart(),
          position.at(id)},
         id});
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < list.size(); ++i)
      list[i] = keyed[i].second;
  }
  if (verbosity >= VERBOSITY_LOW && !order.empty()) {
    const int64_t end = order.back()->getExpectedExecutionEnd();
    std::cout << "HeftScheduler estimated circuit runtime: "
              << TilecryptTimer::getDurationAsString(end, true) << " ("
              << end / 1000 << " ms)" << std::endl;
  }
}

} // namespace circuit
} // namespace tilecrypt
