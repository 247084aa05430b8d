#include "circuit/HeftScheduler.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"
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
  const int chainIndex = node->getChainIndex() + (it->second.above ? 1 : 0);
  int64_t total = 0;
  for (RunStats::OperationType op : it->second.ops)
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
  if (verbosity >= VERBOSITY_LOW && !order.empty()) {
    const int64_t end = order.back()->getExpectedExecutionEnd();
    std::cout << "HeftScheduler estimated circuit runtime: "
              << TilecryptTimer::getDurationAsString(end, true) << " ("
              << end / 1000 << " ms)" << std::endl;
  }
}

} // namespace circuit
} // namespace tilecrypt
