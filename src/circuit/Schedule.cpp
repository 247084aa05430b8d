// Schedules and the recorded schedulers.

#include "circuit/Schedule.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "circuit/Nodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {
namespace circuit {

namespace {

// The loader is registered under the class name while a namespace-scope constant is initialized,
// which happens before main. It creates an empty Schedule and reads the rest of the stream after
// the already-read header.
const bool registered = Saveable::internalRegisterSaveableNoContext(
  "Schedule", [](const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<Schedule>();
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

/// Marks the pre-run lists after the main lists ("PRERUNLS").
constexpr uint64_t PRE_RUN_MARKER = 0x534C4E5552455250ULL;

// Gives n empty lists, one per worker, so that the schedulers can index any worker before pushing
// to it.
std::vector<std::vector<uint64_t>> emptyLists(size_t n)
{
  return std::vector<std::vector<uint64_t>>(n);
}

} // namespace

// ---------------------------------------------------------------------------
// WorkerMetadata

WorkerMetadata::~WorkerMetadata() = default;

// Writes 4 + 4 + 8 = 16 bytes; load must read the fields in this same order.
std::streamoff WorkerMetadata::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(deviceType));
  BinIoUtils::writeInt32(out, deviceId);
  BinIoUtils::writeInt64(out, memoryLimit);
  return 16;
}

std::streamoff WorkerMetadata::load(std::istream& in)
{
  // The device type is range-checked to 0 or 1 before it is cast to DeviceType.
  const int32_t type = BinIoUtils::readInt32Checked(in, 0, 1);
  const int32_t id = BinIoUtils::readInt32(in);
  const int64_t limit = BinIoUtils::readInt64(in);
  // The members are assigned only after all three reads have returned.
  deviceType = static_cast<DeviceType>(type);
  deviceId = id;
  memoryLimit = limit;
  return 16;
}

// ---------------------------------------------------------------------------
// Schedule

Schedule::Schedule() = default;
Schedule::Schedule(const Schedule& other) = default;
Schedule& Schedule::operator=(const Schedule& other) = default;
Schedule::~Schedule() = default;

// Counts only the main lists; the pre-run lists are not included.
std::vector<int> Schedule::getNumberOfAssignedNodes() const
{
  std::vector<int> res;
  for (const std::vector<uint64_t>& l : workerAssignments)
    res.push_back(static_cast<int>(l.size()));
  return res;
}

// The result has the same shape and order as lists, but its nodes are looked up in this schedule's
// own circuit, not in the circuit the schedule was computed from.
std::vector<std::vector<std::shared_ptr<Node>>>
Schedule::convertAssignmentsToPNode(
  const std::vector<std::vector<uint64_t>>& lists) const
{
  std::vector<std::vector<std::shared_ptr<Node>>> res(lists.size());
  for (size_t w = 0; w < lists.size(); ++w) {
    res[w].reserve(lists[w].size());
    for (uint64_t id : lists[w])
      res[w].push_back(circuit.getNodeById(id));
  }
  return res;
}

void Schedule::validate() const
{
  // Both list vectors need exactly one entry per worker, so a stream or scheduler that left a list
  // vector short is refused here.
  if (workerAssignments.size() != workerMetadata.size() ||
      workerPreRunAssignments.size() != workerMetadata.size())
    throw std::runtime_error(
      "Schedule::validate - expecting one main list and one pre-run list per "
      "worker");
  // One seen set spans both kinds of lists, so a node may not sit in a pre-run list and a main
  // list. For example, id 7 in worker 0's pre-run list and in worker 1's main list fails at the
  // second insert.
  std::set<uint64_t> seen;
  for (const auto* lists : {&workerPreRunAssignments, &workerAssignments})
    for (const std::vector<uint64_t>& l : *lists)
      for (uint64_t id : l) {
        if (!circuit.hasNodeWithOutputId(id))
          throw std::runtime_error("Schedule::validate - listed node " +
                                   std::to_string(id) +
                                   " is not a node of the circuit");
        if (!seen.insert(id).second)
          throw std::runtime_error("Schedule::validate - node " +
                                   std::to_string(id) +
                                   " is listed more than once");
      }
  // Acyclic: Kahn's order over the input ids.
  const std::vector<std::shared_ptr<Node>> nodes = circuit.getNodes();
  // unready counts the inputs of each node still unresolved, consumers maps a producer id to the
  // nodes that read it, and ready holds the nodes whose count has reached zero.
  std::map<uint64_t, size_t> unready;
  std::map<uint64_t, std::vector<uint64_t>> consumers;
  std::vector<uint64_t> ready;
  for (const std::shared_ptr<Node>& n : nodes) {
    unready[n->getId()] = n->getInputIds().size();
    // If a node lists the same input twice, it gets two counts and two consumer entries, so the
    // counts still balance.
    for (uint64_t in : n->getInputIds()) {
      if (!circuit.hasNodeWithOutputId(in))
        throw std::runtime_error("Schedule::validate - node " +
                                 std::to_string(n->getId()) +
                                 " consumes a missing node " +
                                 std::to_string(in));
      consumers[in].push_back(n->getId());
    }
    if (n->getInputIds().empty())
      ready.push_back(n->getId());
  }
  size_t ordered = 0;
  // Ready nodes are popped from the back. The order does not matter here, because only the number
  // of nodes reached is compared.
  while (!ready.empty()) {
    const uint64_t id = ready.back();
    ready.pop_back();
    ++ordered;
    for (uint64_t c : consumers[id])
      if (--unready[c] == 0)
        ready.push_back(c);
  }
  // A node on a cycle never reaches zero unresolved inputs. For A→B→A both counts stay at 1,
  // nothing is ordered, and 0 ≠ 2 nodes.
  if (ordered != nodes.size())
    throw std::runtime_error("Schedule::validate - the circuit has a cycle");
}

void Schedule::saveImpl(std::ostream& out) const
{
  circuit.save(out);
  BinIoUtils::writeSizeT(out, workerMetadata.size());
  for (const WorkerMetadata& w : workerMetadata)
    w.save(out);
  // at() throws if a list vector is shorter than the worker vector.
  for (size_t w = 0; w < workerMetadata.size(); ++w)
    BinIoUtils::writeUint64Vector(out, workerAssignments.at(w));
  // The pre-run lists follow the main lists after a marker; streams
  // without it load with empty pre-run lists.
  BinIoUtils::writeUint64(out, PRE_RUN_MARKER);
  for (size_t w = 0; w < workerMetadata.size(); ++w)
    BinIoUtils::writeUint64Vector(out, workerPreRunAssignments.at(w));
}

void Schedule::loadImpl(std::istream& in)
{
  Schedule loaded;
  loaded.circuit.load(in);
  // The worker count is checked against MAX_LOADED_WORKERS before anything is resized.
  const size_t numWorkers =
    BinIoUtils::readSizeTChecked(in, MAX_LOADED_WORKERS);
  loaded.workerMetadata.resize(numWorkers);
  for (WorkerMetadata& w : loaded.workerMetadata)
    w.load(in);
  // Each list read is bounded by the circuit's node count, since validate allows no id twice.
  const int32_t maxLen = loaded.circuit.getNumNodes();
  for (size_t w = 0; w < numWorkers; ++w)
    loaded.workerAssignments.push_back(
      BinIoUtils::readUint64Vector(in, maxLen));
  // The pre-run lists default to one empty list per worker, so streams without the marker still
  // pass validate's size check.
  loaded.workerPreRunAssignments = emptyLists(numWorkers);
  // The position is kept so that a stream without the marker can be rewound to it.
  const std::streampos afterMainLists = in.tellg();
  uint64_t marker = 0;
  in.read(reinterpret_cast<char*>(&marker), sizeof(marker));
  // If the read failed or found another value, the error flags are cleared and the stream seeks
  // back, so the caller's next read starts where the main lists ended.
  if (in && marker == PRE_RUN_MARKER) {
    for (size_t w = 0; w < numWorkers; ++w)
      loaded.workerPreRunAssignments[w] =
        BinIoUtils::readUint64Vector(in, maxLen);
  } else {
    in.clear();
    in.seekg(afterMainLists);
  }
  // The edges are built if the loaded circuit lacks them, the same as compute does.
  if (!loaded.circuit.areEdgesBuilt())
    loaded.circuit.buildEdges();
  loaded.validate();
  // The members are replaced only after validate has passed.
  workerMetadata = std::move(loaded.workerMetadata);
  workerAssignments = std::move(loaded.workerAssignments);
  workerPreRunAssignments = std::move(loaded.workerPreRunAssignments);
  circuit = std::move(loaded.circuit);
}

// ---------------------------------------------------------------------------
// Schedulers

AbstractScheduler::~AbstractScheduler() = default;

void AbstractScheduler::compute(Schedule& schedule,
                                const Circuit& circuit,
                                const std::vector<WorkerMetadata>& workerMetadata)
{
  TilecryptTimer timer("AbstractScheduler::compute");
  // At least one worker is required; the recorded schedulers index worker 0 or look workers up by
  // device.
  always_assert(workerMetadata.size() > 0);
  schedule.circuit = circuit;
  if (!schedule.circuit.areEdgesBuilt())
    schedule.circuit.buildEdges();
  schedule.workerMetadata = workerMetadata;
  schedule.workerAssignments = emptyLists(workerMetadata.size());
  schedule.workerPreRunAssignments = emptyLists(workerMetadata.size());
  computeSchedule(schedule);
}

// Every node goes to worker 0 in topological order, so each input comes before its consumer on the
// single list; the lists of any other workers stay empty.
void SingleThreadRecordedScheduler::computeSchedule(Schedule& schedule)
{
  TilecryptTimer timer("SingleThreadRecordedScheduler::computeSchedule");
  const std::vector<std::shared_ptr<Node>> order =
    schedule.circuit.getNodesInTopologicalOrder();
  std::vector<uint64_t>& list = schedule.workerAssignments.at(0);
  const WorkerMetadata& worker = schedule.workerMetadata.at(0);
  list.reserve(order.size());
  for (const std::shared_ptr<Node>& n : order) {
    list.push_back(n->getId());
    n->setExecutingDevice(worker.getDevice());
  }
}

void DevicePreservingRecordedScheduler::computeSchedule(Schedule& schedule)
{
  TilecryptTimer timer("DevicePreservingRecordedScheduler::computeSchedule");
  // A later worker with the same device overwrites an earlier one. With workers [CPU 0, CPU 0],
  // both nodes and lookups go to index 1, so index 0 gets nothing.
  std::map<Device, size_t> workerByDevice;
  for (size_t w = 0; w < schedule.workerMetadata.size(); ++w)
    workerByDevice[schedule.workerMetadata[w].getDevice()] = w;
  for (const std::shared_ptr<Node>& n :
       schedule.circuit.getNodesInTopologicalOrder()) {
    const Device& dev = n->getDevice();
    auto it = workerByDevice.find(dev);
    // Throws on the first node whose recorded device has no worker, leaving the schedule partly
    // filled.
    if (it == workerByDevice.end())
      throw std::runtime_error(
        "DevicePreservingRecordedScheduler::computeSchedule - there is no "
        "worker with device for node " +
        std::to_string(n->getId()) + "(" + n->getGateListName() +
        "). Required device: " + (dev.first == DEVICE_CPU ? "CPU" : "GPU") +
        std::to_string(dev.second));
    const size_t w = it->second;
    // Only plaintext inputs whose values are of complex type go to the pre-run lists, and only
    // with usePreRun; every other node is appended in topological order, which keeps each list in
    // dependency order.
    const auto* set = dynamic_cast<const InputPtxtNode*>(n.get());
    if (usePreRun && set != nullptr && set->getValues().getType() == LeveledRawValues::TYPE_COMPLEX) {
      // Executed once by the pre-run: its encoding must survive the
      // clearing after every run.
      n->setReusable(true);
      schedule.workerPreRunAssignments[w].push_back(n->getId());
    } else {
      schedule.workerAssignments[w].push_back(n->getId());
    }
    // The device found through the lookup equals the node's recorded device, so the executing
    // device matches it.
    n->setExecutingDevice(schedule.workerMetadata[w].getDevice());
  }
}

} // namespace circuit
} // namespace tilecrypt
