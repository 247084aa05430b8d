#ifndef SRC_CIRCUIT_SCHEDULE_H
#define SRC_CIRCUIT_SCHEDULE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "circuit/Circuit.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {
namespace circuit {

/// One worker of a schedule: the device it computes on and its memory
/// allowance.
class WorkerMetadata : public SaveableBasic
{
public:
  WorkerMetadata() = default;
  WorkerMetadata(DeviceType deviceType, int32_t deviceId, int64_t memoryLimit)
    : deviceType(deviceType), deviceId(deviceId), memoryLimit(memoryLimit)
  {}
  ~WorkerMetadata() override;

  DeviceType deviceType = DEVICE_CPU;
  int32_t deviceId = 0;
  int64_t memoryLimit = 0;

  Device getDevice() const { return Device(deviceType, deviceId); }
  bool operator==(const WorkerMetadata& o) const
  {
    return deviceType == o.deviceType && deviceId == o.deviceId &&
           memoryLimit == o.memoryLimit;
  }
  bool operator!=(const WorkerMetadata& o) const { return !(*this == o); }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

/// Which worker executes which node of a circuit, and in which order. Holds
/// its own copy of the circuit; the lists name nodes of that copy. The main
/// lists run on every run, the pre-run lists once before the runs.
class Schedule : public Saveable
{
public:
  static constexpr size_t MAX_LOADED_WORKERS = 1000;

  Schedule();
  Schedule(const Schedule& other);
  Schedule& operator=(const Schedule& other);
  ~Schedule() override;

  std::vector<WorkerMetadata> workerMetadata;
  std::vector<std::vector<uint64_t>> workerAssignments;
  std::vector<std::vector<uint64_t>> workerPreRunAssignments;
  Circuit circuit;

  /// Length of each main list, in worker order.
  std::vector<int> getNumberOfAssignedNodes() const;
  /// The nodes of this schedule's circuit named by the lists.
  std::vector<std::vector<std::shared_ptr<Node>>> convertAssignmentsToPNode(
    const std::vector<std::vector<uint64_t>>& lists) const;
  /// Refuses a schedule that a run could not complete: one list vector per
  /// worker description, every listed id a node of the circuit, no id
  /// listed twice over all lists, and an acyclic circuit.
  void validate() const;

  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& out) const override;
  /// Reads the circuit, the workers, the main lists and then the pre-run
  /// lists (empty in streams written without them); the loaded schedule is
  /// validated, and on failure this schedule keeps its previous content.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "Schedule"; }
};

/// Fills a schedule for a circuit and its workers.
class AbstractScheduler
{
public:
  virtual ~AbstractScheduler();
  /// Copies the circuit into the schedule, builds its edges, sets the
  /// workers and one empty list of each vector per worker, then calls
  /// computeSchedule.
  void compute(Schedule& schedule,
               const Circuit& circuit,
               const std::vector<WorkerMetadata>& workerMetadata);

protected:
  virtual void computeSchedule(Schedule& schedule) = 0;
};

/// Every node on the first worker, in topological order.
class SingleThreadRecordedScheduler : public AbstractScheduler
{
protected:
  void computeSchedule(Schedule& schedule) override;
};

/// Every node on a worker of the device recorded for it (the last worker of
/// that device). With usePreRun, plaintext inputs whose values are in the
/// complex form go to the pre-run lists and are marked reusable, so that
/// their encodings serve every later run.
class DevicePreservingRecordedScheduler : public AbstractScheduler
{
public:
  explicit DevicePreservingRecordedScheduler(bool usePreRun)
    : usePreRun(usePreRun)
  {}

protected:
  void computeSchedule(Schedule& schedule) override;

private:
  bool usePreRun;
};

} // namespace circuit
} // namespace tilecrypt

#endif
