// The runner: one kept thread per worker; the calling thread watches the
// time limit and prints progress.

#include "circuit/Runner.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>

#include <omp.h>

#include "circuit/CtxtCache.h"
#include "circuit/Nodes.h"
#include "hebase/CTile.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "math/CTileTensor.h"

namespace tilecrypt {
namespace circuit {

// When set, this is the run's time limit in whole seconds, checked by superviseRun, and it also
// makes runAssignments write the per-node timing table after each run.
std::optional<int> Runner::profilingTime;
// If this path is set to empty, the per-node timing table goes to std::cout instead of a file.
std::string Runner::timeStatsFile =
  getBaseTempDir() + "/circuit_time_stats.out";

// ---------------------------------------------------------------------------
// Worker

Worker::Worker(Runner* runner,
               const WorkerMetadata& metadata,
               const std::vector<std::shared_ptr<Node>>& nodes)
  : runner(runner), metadata(metadata), nodes(nodes)
{}

Worker::~Worker() = default;

// Runs this worker's list strictly in order: a node whose inputs are not ready holds the worker on
// it, and later nodes are never started ahead of it. Any exception is handed to the runner rather
// than escaping the pool thread.
void Worker::start()
{
  try {
    TilecryptTimer timer("worker::start");
    size_t i = 0;
    // The loop also ends once the runner's stop flag is set, by a time-out or another worker's
    // failure. Nodes left unrun are then not counted, which is how runAssignments tells a time-out
    // apart from a finished run.
    while (i < nodes.size() && !runner->stop.load()) {
      Node& node = *nodes[i];
      // A reusable node keeps its result between runs: once ready, it
      // counts as computed and is not executed (its consumers no longer
      // wait for it).
      if (node.isReusable() && node.getState() == READY) {
        runner->computedNodes.fetch_add(1);
        ++i;
        continue;
      }
      if (node.getNumUnreadyInputs() != 0) {
        // Woken as soon as another worker finishes a node; the timeout only
        // bounds the wait should a wake-up be missed.
        runner->idleWorkers.fetch_add(1);
        {
          std::unique_lock<std::mutex> lock(runner->progressMutex);
          runner->progressCv.wait_for(lock, std::chrono::milliseconds(1), [&] {
            return node.getNumUnreadyInputs() == 0 || runner->stop.load();
          });
        }
        runner->idleWorkers.fetch_sub(1);
        // Goes back to the same node whether it was woken, timed out or stopped; the loop
        // condition handles the stop case.
        continue;
      }
      runner->executingWorkers.fetch_add(1);
      node.getTimestampsRef().startedExecuting = Node::Timestamps::now();
      try {
        node.execute();
      } catch (...) {
        // Keeps the executing count balanced before the outer catch reports the failure.
        runner->executingWorkers.fetch_sub(1);
        throw;
      }
      node.getTimestampsRef().finishedExecuting = Node::Timestamps::now();
      runner->executingWorkers.fetch_sub(1);
      runner->computedNodes.fetch_add(1);
      // Wakes every waiting worker so that each rechecks the inputs of the node it is stuck on.
      runner->notifyProgress();
      ++i;
    }
  } catch (...) {
    // Records the failure and stops the other workers; this worker's remaining nodes are left
    // unrun.
    runner->reportFailure(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// Runner

Runner::Runner(const HeContext& he, const Schedule& schedule)
  : he(he), schedule(schedule)
{
  TilecryptTimer timer("Runner::Runner(schedule)");
  init();
}

Runner::Runner(const HeContext& he, const Circuit& circuit) : he(he)
{
  TilecryptTimer timer("Runner::Runner(circuit)");
  // With no schedule given, one is computed for a single CPU worker, index 0, that receives every
  // node.
  SingleThreadRecordedScheduler().compute(
    schedule, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1000000000)});
  init();
}

// Stopping the pool joins its threads; a thread busy with a worker finishes that worker first,
// since poolLoop only checks for shutdown while it waits.
Runner::~Runner() { stopPool(); }

// Builds the edges if needed, validates the schedule and prepares each node for the run. Any node
// without an executing device is refused before any work starts.
void Runner::init()
{
  TilecryptTimer timer("Runner::init");
  // The base temporary directory is shared with the rest of the process and
  // with other processes: the runner never empties it.
  if (!schedule.circuit.areEdgesBuilt())
    schedule.circuit.buildEdges();
  schedule.validate();
  for (const std::shared_ptr<Node>& n : schedule.circuit.getNodes()) {
    if (!n->getExecutingDevice().has_value())
      throw std::runtime_error("Runner::init - node " +
                               std::to_string(n->getId()) +
                               " has no executing device");
    n->prepareForCircuitRun(he, *schedule.circuit.getTensorRepository());
  }
  // One node list per worker, for the main run and for the pre-run.
  nodes = schedule.convertAssignmentsToPNode(schedule.workerAssignments);
  preRunNodes =
    schedule.convertAssignmentsToPNode(schedule.workerPreRunAssignments);
  // A node to run on a GPU the context does not have is refused here;
  // otherwise the context would quietly compute it elsewhere. (CPU workers
  // all compute on the one CPU, whatever their index.)
  for (const auto* lists : {&nodes, &preRunNodes})
    for (const auto& list : *lists)
      for (const std::shared_ptr<Node>& n : list) {
        const Device& dev = *n->getExecutingDevice();
        if (dev.first == DEVICE_CPU)
          continue;
        const int available = he.getNumDevicesOfType(dev.first);
        // Device indices must lie in [0, available). For example, with 2 GPUs of that type,
        // indices 0 and 1 pass and index 2 throws.
        if (dev.second < 0 || dev.second >= available)
          throw std::runtime_error(
            "Runner::init - node " + std::to_string(n->getId()) +
            " is to run on GPU " + std::to_string(dev.second) + ", a device this context does not "
            "have (it has " + std::to_string(available) + " of that type)");
      }
}

// The pre-run goes through the same pool and supervision as run(), using the pre-run assignments.
void Runner::preRun()
{
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Starting circuit pre-run" << std::endl;
  runAssignments(preRunNodes);
}

void Runner::run()
{
  TilecryptTimer timer("Runner::run");
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Starting circuit run" << std::endl;
  runAssignments(nodes);
}

// Only the first failure is kept and later ones are dropped. Stop is set before the wake-up so
// that waiting workers see it at once.
void Runner::reportFailure(std::exception_ptr e)
{
  {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!firstFailure)
      firstFailure = e;
  }
  stop.exchange(true);
  notifyProgress();
}

void Runner::notifyProgress()
{
  // Taking the lock orders this wake-up after a waiter's check of its
  // inputs, so that the waiter cannot miss it.
  { std::lock_guard<std::mutex> lock(progressMutex); }
  progressCv.notify_all();
}

// Measured with system_clock from runStartTime, which runAssignments sets just before handing work
// to the pool.
int64_t Runner::elapsedNanos() const
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now() - runStartTime)
    .count();
}

// Threads are only ever added, so the pool keeps the largest worker count seen so far.
void Runner::growPool(size_t count)
{
  while (pool.size() < count) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      // A new thread starts with the current run count as already seen, so it waits for the
      // increment that runAssignments makes right after this call.
      seen = poolRuns;
    }
    const size_t index = pool.size();
    pool.emplace_back([this, index, seen] { poolLoop(index, seen); });
  }
}

// Each thread sleeps until the run count changes, then takes the worker at its own index, if there
// is one. Every thread decrements poolPending once per run, including threads with no worker,
// because runAssignments sets poolPending to the whole pool size.
void Runner::poolLoop(size_t index, uint64_t runsSeen)
{
  for (;;) {
    std::shared_ptr<Worker> w;
    int threads = 1;
    {
      std::unique_lock<std::mutex> lock(poolMutex);
      poolCv.wait(lock,
                  [&] { return poolShutdown || poolRuns != runsSeen; });
      if (poolShutdown)
        return;
      runsSeen = poolRuns;
      if (index < workers.size())
        w = workers[index];
      threads = poolThreadsPerWorker;
    }
    if (w != nullptr) {
      // Sets this thread's OpenMP thread count for the parallel regions the worker's nodes open.
      omp_set_num_threads(threads);
      w->start();
    }
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      --poolPending;
    }
    poolDoneCv.notify_all();
  }
}

// Sets shutdown, wakes the idle threads so they return, and joins them all.
void Runner::stopPool()
{
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    poolShutdown = true;
  }
  poolCv.notify_all();
  for (std::thread& t : pool)
    if (t.joinable())
      t.join();
  pool.clear();
}

// Waits until every pool thread has finished the run. poolMutex is held except while waiting, so
// poolPending is only read under the lock.
void Runner::superviseRun()
{
  // Wakes at least every millisecond: the time limit is checked every
  // 10 ms, the progress lines are printed every second.
  const bool verbose = verbosity > VERBOSITY_NONE;
  auto nextReport = std::chrono::steady_clock::now();
  int ticks = 0;
  std::unique_lock<std::mutex> lock(poolMutex);
  while (poolPending != 0) {
    poolDoneCv.wait_for(lock, std::chrono::milliseconds(1));
    if (poolPending == 0)
      break;
    if (++ticks % 10 == 0 && !stop.load()) {
      const std::optional<int> limit = profilingTime;
      // Integer division to whole seconds means a limit of 5 stops the run only once 6 seconds
      // have elapsed.
      if (limit.has_value() && elapsedNanos() / 1000000000 > *limit) {
        stop.exchange(true);
        // poolMutex is released while notifyProgress takes progressMutex, so the supervisor never
        // holds both locks.
        lock.unlock();
        notifyProgress();
        lock.lock();
      }
    }
    if (verbose && std::chrono::steady_clock::now() >= nextReport) {
      const uint64_t computed = computedNodes.load();
      const int64_t elapsedMicros = elapsedNanos() / 1000;
      std::cout << "Computed " << computed << " / " << totalNodes
                << " nodes. Workers: " << executingWorkers.load()
                << " executing " << idleWorkers.load() << " idle."
                << std::endl;
      std::cout << "Elapsed time "
                << TilecryptTimer::getDurationAsString(elapsedMicros, true)
                << std::endl;
      // The estimate is skipped until more than 10 nodes are done. For example, 2,000,000 µs for
      // 20 of 100 nodes gives an estimated total of 10,000,000 µs.
      if (computed > 10) {
        const double est = static_cast<double>(elapsedMicros) / computed *
                             static_cast<double>(totalNodes) +
                           0.5;
        std::cout << "Estimated total "
                  << TilecryptTimer::getDurationAsString(
                       static_cast<int64_t>(est), true)
                  << std::endl;
      }
      // Advances from the previous report time rather than from now, keeping the reports on a
      // one-second grid.
      nextReport += std::chrono::seconds(1);
    }
  }
}

void Runner::runAssignments(
  const std::vector<std::vector<std::shared_ptr<Node>>>& lists)
{
  // Automatic bootstrapping is turned off for the run and restored afterwards, even when the run
  // fails.
  HeContext& ctx = const_cast<HeContext&>(he);
  const bool autoBootstrap = he.getAutomaticBootstrapping();
  if (autoBootstrap)
    ctx.setAutomaticBootstrapping(false);

  totalNodes = 0;
  for (const auto& l : lists)
    totalNodes += l.size();
  computedNodes.exchange(0);
  executingWorkers.exchange(0);
  idleWorkers.exchange(0);
  firstFailure = nullptr;
  Node::Timestamps::startTime.store(Node::Timestamps::now());
  if (verbosity > VERBOSITY_NONE) {
    std::cout << "#Nodes on workers: ";
    PrintUtils::printArray(std::cout, schedule.getNumberOfAssignedNodes());
    std::cout << std::endl;
  }
  stop.exchange(false);
  runStartTime = std::chrono::system_clock::now();

  // The workers share the caller's OpenMP threads: each worker's own
  // parallel loops use an equal part of them, so the workers together do not
  // oversubscribe the cores.
  const int threadsPerWorker = std::max(
    1, omp_get_max_threads() / std::max(1, static_cast<int>(lists.size())));
  try {
    std::vector<std::shared_ptr<Worker>> next(lists.size());
    for (size_t n = 0; n < lists.size(); ++n)
      next[n] = std::make_shared<Worker>(this, schedule.workerMetadata.at(n),
                                         lists.at(n));
    growPool(lists.size());
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      workers = std::move(next);
      poolThreadsPerWorker = threadsPerWorker;
      // Set to the pool size rather than the list count. A pool of 4 left from an earlier run,
      // with 2 lists now, expects 4 decrements, two of them from threads that have no worker.
      poolPending = pool.size();
      ++poolRuns;
    }
    poolCv.notify_all();
    superviseRun();
  } catch (...) {
    // No thread could be started (nothing was handed over), or waiting
    // failed: stop the workers and wait for them before leaving.
    reportFailure(std::current_exception());
    std::unique_lock<std::mutex> lock(poolMutex);
    poolDoneCv.wait(lock, [&] { return poolPending == 0; });
  }
  // Reusable nodes that were skipped still count as computed, so only nodes actually left unrun by
  // the stop flag make this a time-out.
  const bool timedOut = !firstFailure && computedNodes.load() < totalNodes;
  stop.exchange(true);

  try {
    if (verbosity > VERBOSITY_NONE) {
      std::cout << "Completed execution of " << totalNodes << " outputs."
                << std::endl;
      outputTimeStatsPerOpType(std::cout);
    }
    if (profilingTime.has_value()) {
      if (!timeStatsFile.empty()) {
        std::ofstream out = FileUtils::openOfstream(
          timeStatsFile, std::ios::binary, std::ios::failbit | std::ios::badbit);
        outputTimeStats(out);
        out.close();
      } else {
        outputTimeStats(std::cout);
      }
    }
  } catch (...) {
    // A failure while printing or writing statistics is kept only if the run itself did not fail,
    // so the first failure wins.
    if (!firstFailure)
      firstFailure = std::current_exception();
  }
  try {
    if (autoBootstrap)
      ctx.setAutomaticBootstrapping(true);
  } catch (...) {
    if (!firstFailure)
      firstFailure = std::current_exception();
  }
  // A failure is rethrown before the time-out check; timedOut is already false whenever a failure
  // was recorded.
  if (firstFailure)
    std::rethrow_exception(firstFailure);
  if (timedOut)
    throw std::runtime_error(
      "Runner - the time limit of " + std::to_string(profilingTime.value_or(0)) +
      " seconds passed; " + std::to_string(totalNodes - computedNodes.load()) +
      " of " + std::to_string(totalNodes) + " nodes were not run");
}

// Each ciphertext in the cache goes to the node with the same id. That node must be an
// InputCtxtNode, otherwise the reference dynamic_cast throws std::bad_cast.
void Runner::fillUnlabeledData(CtxtCache& cache)
{
  TilecryptTimer timer("Runner::fillUnlabeledData");
  for (uint64_t id : cache.getCtxtIdsInMemory()) {
    std::shared_ptr<CTile> tile;
    cache.getCtxtById(tile, id);
    InputCtxtNode& node =
      dynamic_cast<InputCtxtNode&>(*schedule.circuit.getNodeById(id));
    node.initOutput(tile);
  }
}

void Runner::clearAfterRun()
{
  for (const std::shared_ptr<Node>& n : schedule.circuit.getNodes())
    n->clearAfterCircuitRun();
}

// Returns a copy of the labelled ciphertext and throws if the circuit has none for that label.
CTile Runner::getCTileByLabel(const std::string& label) const
{
  std::shared_ptr<CTile> t = schedule.circuit.getCTileByLabel(label);
  if (t == nullptr)
    throw std::runtime_error("Runner::getCTileByLabel - no ciphertext for "
                             "label " + label);
  return *t;
}

void Runner::getCTileTensorByLabel(const std::string& label,
                                   CTileTensor& out) const
{
  schedule.circuit.getCTileTensorByLabel(label, out);
}

void Runner::setByLabelCopy(const std::string& label, const CTileTensor& value)
{
  schedule.circuit.setByLabelCopy(label, value);
}

void Runner::setByLabelCopy(const std::string& label, const CTile& value)
{
  schedule.circuit.setByLabelCopy(label, value);
}

void Runner::outputTimeStats(std::ostream& out) const
{
  out << Node::getProfilingCsvHeader() << std::endl;
  // One CSV row for every node of the circuit, not only the nodes assigned in the last run.
  for (const std::shared_ptr<Node>& n : schedule.circuit.getNodes())
    out << n->getProfilingCsvData() << std::endl;
}

void Runner::outputTimeStatsPerOpType(std::ostream& out) const
{
  std::map<std::string, uint64_t> totals;
  for (const std::shared_ptr<Node>& n : schedule.circuit.getNodes()) {
    const Node::Timestamps& t = n->getTimestamps();
    // Each node's execution span is divided by 1000 and then summed per gate name; std::map prints
    // the names in sorted order.
    totals[n->getGateListName()] +=
      static_cast<uint64_t>((t.finishedExecuting - t.startedExecuting) / 1000);
  }
  out << "Time statistics per operation type:" << std::endl;
  for (const auto& [name, total] : totals)
    out << name << " " << total << std::endl;
}

} // namespace circuit
} // namespace tilecrypt
