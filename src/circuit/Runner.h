#ifndef SRC_CIRCUIT_RUNNER_H
#define SRC_CIRCUIT_RUNNER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "circuit/Schedule.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;
class CTile;
class CTileTensor;

namespace circuit {

class CtxtCache;
class Runner;

/// Executes one list of nodes strictly in order on its own thread, waiting
/// at each node until its inputs are ready.
class Worker : public Printable
{
public:
  Worker(Runner* runner,
         const WorkerMetadata& metadata,
         const std::vector<std::shared_ptr<Node>>& nodes);
  ~Worker() override;

  /// The worker loop. A failure of a node is handed to the runner, which
  /// stops the run; nothing escapes the thread.
  void start();
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override
  {}

private:
  Runner* runner;
  WorkerMetadata metadata;
  const std::vector<std::shared_ptr<Node>>& nodes;
};

/// Runs a schedule on a real context, one thread per worker, while the
/// calling thread watches the time limit and reports progress. Inputs are
/// set and outputs read by label on the runner's own copy of the circuit.
/// The worker threads are started on the first run and kept until the
/// runner is destroyed, so that what they keep per thread (the engine's
/// scratch buffers, their OpenMP teams) stays ready from one prediction to
/// the next.
///
/// A run ends when its last node is done, when a node fails (the first
/// failure is rethrown by run/preRun after every worker has stopped and
/// automatic bootstrapping is restored), or when the time limit passes (a
/// runtime_error naming the nodes not run). After clearAfterRun the runner
/// works again.
class Runner
{
public:
  /// When set, a run is ended after more than that many whole seconds, and
  /// the time statistics are written after every run.
  static std::optional<int> profilingTime;
  /// File for the per-node time statistics; empty: standard output.
  static std::string timeStatsFile;

  Runner(const HeContext& he, const Schedule& schedule);
  Runner(const HeContext& he, const Circuit& circuit);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  Verbosity verbosity = VERBOSITY_NONE;

  void preRun();
  void run();
  void runAssignments(const std::vector<std::vector<std::shared_ptr<Node>>>& lists);
  /// Hands the cache's ciphertexts to the input nodes of the same ids
  /// (shared, not copied).
  void fillUnlabeledData(CtxtCache& cache);
  /// Resets every node that is not reusable for the next run.
  void clearAfterRun();

  CTile getCTileByLabel(const std::string& label) const;
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;
  void setByLabelCopy(const std::string& label, const CTileTensor& value);
  void setByLabelCopy(const std::string& label, const CTile& value);

  void outputTimeStats(std::ostream& out) const;
  void outputTimeStatsPerOpType(std::ostream& out) const;

  const Schedule& getSchedule() const { return schedule; }
  uint64_t getTotalNodes() const { return totalNodes; }
  uint64_t getComputedNodes() const { return computedNodes.load(); }

private:
  friend class Worker;

  void init();
  /// Records the first failure of a run and stops it.
  void reportFailure(std::exception_ptr e);
  /// Wakes the workers waiting for inputs.
  void notifyProgress();
  /// Starts pool threads until there are count of them.
  void growPool(size_t count);
  /// The loop of pool thread index: runs its worker's list once per run.
  void poolLoop(size_t index, uint64_t runsSeen);
  /// Waits on the calling thread until every pool thread has ended its
  /// list, ending the run when the time limit passes and printing progress.
  void superviseRun();
  void stopPool();
  int64_t elapsedNanos() const;

  const HeContext& he;
  Schedule schedule;
  std::vector<std::vector<std::shared_ptr<Node>>> nodes;
  std::vector<std::vector<std::shared_ptr<Node>>> preRunNodes;
  std::vector<std::shared_ptr<Worker>> workers;
  std::atomic<bool> stop{false};
  uint64_t totalNodes = 0;
  std::atomic<uint64_t> computedNodes{0};
  std::atomic<uint64_t> executingWorkers{0};
  std::atomic<uint64_t> idleWorkers{0};
  std::chrono::system_clock::time_point runStartTime{};
  /// Workers waiting for inputs sleep on progressCv.
  std::mutex progressMutex;
  std::condition_variable progressCv;
  /// Only taken on the failure path.
  std::mutex failureMutex;
  std::exception_ptr firstFailure;

  /// The worker threads and their hand-over: a run sets workers, bumps
  /// poolRuns and waits on poolDoneCv until poolPending is back to 0.
  std::vector<std::thread> pool;
  std::mutex poolMutex;
  std::condition_variable poolCv;
  std::condition_variable poolDoneCv;
  uint64_t poolRuns = 0;
  size_t poolPending = 0;
  bool poolShutdown = false;
  int poolThreadsPerWorker = 1;
};

} // namespace circuit
} // namespace tilecrypt

#endif
