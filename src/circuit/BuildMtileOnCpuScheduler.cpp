/*
 * Schedules MTile extraction on CPU workers in round-robin order, and the encodings and all other
 * nodes on the single GPU worker. Each CPU track counts the tiles it has cut that may still await
 * encoding. When that count reaches the track's memory limit, a barrier node makes the worker wait
 * for an earlier encoding. Track state is rebuilt at the start of each computeSchedule call.
 */
#include "circuit/BuildMtileOnCpuScheduler.h"

#include <stdexcept>
#include <string>

#include "circuit/Nodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {
namespace circuit {

// 4096 slots give 4096 * 2 * 8 = 65536.
BuildMtileOnCpuScheduler::BuildMtileOnCpuScheduler(int32_t slotCount)
    : mtileSize(static_cast<uint64_t>(static_cast<uint32_t>(slotCount * 2)) * 8)
{}

BuildMtileOnCpuScheduler::~BuildMtileOnCpuScheduler() = default;

void BuildMtileOnCpuScheduler::computeSchedule(Schedule& schedule)
{
  TilecryptTimer timer("BuildMtileOnCpuScheduler::computeSchedule");
  always_assert(schedule.workerAssignments.size() ==
                schedule.workerMetadata.size());
  initDevicesInfo(schedule);
  initSchedulerConstants(schedule);
  for (const std::shared_ptr<Node>& n :
       schedule.circuit.getNodesInTopologicalOrder()) {
    // ENCODE nodes are skipped because handleMtileNode assigns each one together with the
    // extraction feeding it, and topological order visits that extraction first.
    const std::string g = n->getGateListName();
    if (g == "ENCODE")
      continue;
    if (g == "EXTRACT_MTILE") {
      assignNodeToWorker(schedule, n, getAssignedWorkerId(true));
      handleMtileNode(schedule, n);
    } else {
      assignNodeToWorker(schedule, n, static_cast<uint64_t>(gpuWorkerId));
    }
  }
}

void BuildMtileOnCpuScheduler::initDevicesInfo(const Schedule& schedule)
{
  tracks.clear();
  gpuWorkerId = -1;
  numCpus = 0;
  // Each worker must be CPU or GPU, and the final assertions demand at least one CPU and exactly
  // one GPU.
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const DeviceType type = schedule.workerMetadata[i].deviceType;
    if (type == DEVICE_GPU) {
      gpuWorkerId = static_cast<int64_t>(i);
    } else {
      always_assert(type == DEVICE_CPU);
      CpuWorkerTrack t;
      t.workerId = i;
      tracks.push_back(t);
      ++numCpus;
    }
  }
  always_assert(numCpus > 0);
  always_assert((numCpus + 1) == schedule.workerMetadata.size());
}

void BuildMtileOnCpuScheduler::initSchedulerConstants(const Schedule& schedule)
{
  currentTrack = 0;
  for (CpuWorkerTrack& track : tracks) {
    // The limit is how many tiles fit in memory: 1,048,576 bytes over 65536-byte tiles gives 16.
    // The quota is that count times quotaFactor, rounded down, and must be nonzero because it
    // later divides mtileCount.
    track.mtileLimit =
      static_cast<uint64_t>(schedule.workerMetadata.at(track.workerId).memoryLimit) /
      mtileSize;
    track.mtileQuota =
      static_cast<uint64_t>(static_cast<double>(track.mtileLimit) * quotaFactor);
    always_assert(track.mtileQuota <= track.mtileLimit);
    if (track.mtileQuota == 0)
      throw std::runtime_error(
        "CPU memory size too low for the quota factor, MTile quota size is zero");
  }
}

uint64_t BuildMtileOnCpuScheduler::getAssignedWorkerId(bool isMtile) const
{
  if (isMtile)
    return tracks.at(currentTrack).workerId;
  return static_cast<uint64_t>(gpuWorkerId);
}

void BuildMtileOnCpuScheduler::assignNodeToWorker(Schedule& schedule,
                                                  std::shared_ptr<Node> node,
                                                  uint64_t worker) const
{
  schedule.workerAssignments.at(worker).push_back(node->getId());
  node->setExecutingDevice(schedule.workerMetadata.at(worker).getDevice());
}

void BuildMtileOnCpuScheduler::handleMtileNode(Schedule& schedule,
                                               std::shared_ptr<Node> node)
{
  CpuWorkerTrack& t = tracks.at(currentTrack);
  ++t.mtileCount;
  ++t.mtilesInFlight;
  always_assert(node->getConsumers().size() == 1);
  std::shared_ptr<Node> encodeNode = node->getConsumers()[0];
  always_assert(std::string(encodeNode->getGateListName()) == "ENCODE");
  assignNodeToWorker(schedule, encodeNode, static_cast<uint64_t>(gpuWorkerId));
  // Every quota-th tile of a track marks its encoding to wait for: with quota 8 and limit 16, the
  // encodings of tiles 8 and 16 are marked.
  if (t.mtileCount % t.mtileQuota == 0)
    t.encodesToWaitFor.push_back(encodeNode->getId());
  // In that example, at tile 16 a barrier on the encoding of tile 8 is added, and the in-flight
  // count drops by the quota to 8.
  if (t.mtilesInFlight == t.mtileLimit) {
    // A fresh id; a circuit put together with ids of its own may not have
    // advanced its counter past them.
    uint64_t id = schedule.circuit.drawNodeId();
    while (schedule.circuit.hasNodeWithOutputId(id))
      id = schedule.circuit.drawNodeId();
    auto barrier = std::make_shared<BarrierNode>(id);
    barrier->addInputId(t.encodesToWaitFor.front());
    schedule.circuit.addNode(barrier);
    // The worker that cut the tiles waits here for the oldest noted encoding
    // before it cuts more: the barrier follows its last tile in its list,
    // and the encoding it waits for was listed before (on the GPU worker).
    assignNodeToWorker(schedule, barrier, t.workerId);
    t.encodesToWaitFor.pop_front();
    t.mtilesInFlight -= t.mtileQuota;
  }
  // The next tile goes to the next CPU track, wrapping after the last.
  currentTrack = (currentTrack + 1) % numCpus;
}

} // namespace circuit
} // namespace tilecrypt
