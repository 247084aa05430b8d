#ifndef SRC_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H
#define SRC_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "circuit/Schedule.h"

namespace tilecrypt {
namespace circuit {

/// For one GPU worker and one or more CPU workers: everything runs on the
/// GPU worker except the cutting of message tiles ("EXTRACT_MTILE"), which
/// the CPU workers take in turn; the "ENCODE" node of each tile goes to the
/// GPU worker. Tiles cut and not yet encoded wait in memory, so each CPU
/// worker's tiles in flight are bounded by its memory limit: every quota of
/// tiles an encode node is noted, and when the limit is reached a barrier
/// node on the oldest noted encode node enters that CPU worker's list, so
/// the worker waits for it before cutting further tiles.
class BuildMtileOnCpuScheduler : public AbstractScheduler
{
public:
  /// Share of a worker's tile limit that one noted encode node stands for.
  static constexpr double quotaFactor = 0.1;

  struct CpuWorkerTrack
  {
    uint64_t workerId = 0;
    uint64_t mtileCount = 0;
    uint64_t mtilesInFlight = 0;
    std::deque<uint64_t> encodesToWaitFor;
    uint64_t mtileLimit = 0;
    uint64_t mtileQuota = 0;
  };

  explicit BuildMtileOnCpuScheduler(int32_t slotCount);
  ~BuildMtileOnCpuScheduler() override;

  void initDevicesInfo(const Schedule& schedule);
  void initSchedulerConstants(const Schedule& schedule);
  /// The current track's worker for a tile, else the GPU worker.
  uint64_t getAssignedWorkerId(bool isMtile) const;
  void assignNodeToWorker(Schedule& schedule,
                          std::shared_ptr<Node> node,
                          uint64_t worker) const;
  /// Accounts a tile just placed on the current track, places its encode
  /// node, adds a barrier when the track is full and moves to the next
  /// track.
  void handleMtileNode(Schedule& schedule, std::shared_ptr<Node> node);

  const std::vector<CpuWorkerTrack>& getTracks() const { return tracks; }
  int64_t getGpuWorkerId() const { return gpuWorkerId; }

protected:
  void computeSchedule(Schedule& schedule) override;

private:
  int64_t gpuWorkerId = -1;
  uint64_t numCpus = 0;
  uint64_t currentTrack = 0;
  std::vector<CpuWorkerTrack> tracks;
  uint64_t mtileSize;
};

} // namespace circuit
} // namespace tilecrypt

#endif
