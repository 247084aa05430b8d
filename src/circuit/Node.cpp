/*
 * Implements the base node of a recorded circuit: edge bookkeeping between input ids, input nodes
 * and consumers, the run protocol, text and profiling output, and binary save and load. In a run,
 * execute() brings the operands, runs executeOp, keeps the working operand as the result, and
 * releases the read-only operands through reduceConsumer. setReady() then lowers each consumer's
 * unready count, and the call that reaches zero makes that consumer RIPE. resetRunState restores
 * the counters both before a run (prepareForCircuitRun) and after one (clearAfterCircuitRun).
 * loadImpl reads everything into locals and a staging clone before it changes any field.
 */
#include "circuit/Node.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace circuit {

std::atomic<int64_t> Node::Timestamps::startTime{Node::Timestamps::now()};

int64_t Node::Timestamps::now()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

namespace {

/// Largest node id: ids are drawn from a 32-bit counter, which continues
/// one above the largest loaded id.
constexpr uint64_t MAX_NODE_ID = 0x7FFFFFFEULL;

// Reads the device type through readInt32Checked, bounded from DEVICE_CPU to DEVICE_GPU, before
// casting the int into DeviceType.
DeviceType readDeviceType(std::istream& in)
{
  return static_cast<DeviceType>(
    BinIoUtils::readInt32Checked(in, DEVICE_CPU, DEVICE_GPU));
}

} // namespace

// The execution index starts as the id cut to 32 bits, which is exact for any id up to
// MAX_NODE_ID.
Node::Node(const uint64_t& id)
    : id(id), executionIndex(static_cast<int32_t>(id))
{}

// Edges, atomic counters, timestamps and run values are not copied, so the copy starts with its
// default run state and no edges.
Node::Node(const Node& other)
    : Saveable(other),
      id(other.id),
      executionIndex(other.executionIndex),
      reusable(other.reusable),
      chainIndex(other.chainIndex),
      device(other.device),
      inputIds(other.inputIds),
      executingDevice(other.executingDevice),
      expectedExecutionStart(other.expectedExecutionStart),
      expectedExecutionEnd(other.expectedExecutionEnd),
      groups(other.groups),
      eraIndex(other.eraIndex)
{
  validateNoRuntimeInformation();
}

// The source keeps its other metadata but loses its ids, groups and edge pointers, which releases
// the cycles it took part in.
Node::Node(Node&& other) : Node(static_cast<const Node&>(other))
{
  // The ids and groups are taken over from the source.
  other.inputIds.clear();
  other.groups.clear();
  other.clearEdges();
}

Node::~Node() = default;

// ---------------------------------------------------------------------------
// Edges

void Node::addInputId(const uint64_t& inputId)
{
  // Ids may only be added before edges are built; otherwise inputIds and inputNodes could fall out
  // of step.
  validateNoEdgesInformation();
  inputIds.push_back(inputId);
}

void Node::addConsumer(const std::shared_ptr<Node>& consumer)
{
  consumers.push_back(consumer);
}

void Node::appendInputNode(const std::shared_ptr<Node>& input)
{
  // Input nodes are appended in the order of inputIds; the assert stops more nodes than ids.
  always_assert(inputNodes.size() < inputIds.size());
  inputNodes.push_back(input);
}

void Node::removeConsumer(uint64_t consumerId)
{
  auto it = std::find_if(
    consumers.begin(), consumers.end(),
    [&](const std::shared_ptr<Node>& c) { return c->getId() == consumerId; });
  // A consumer that is not listed is ignored without error.
  if (it != consumers.end())
    consumers.erase(it);
}

void Node::replaceInputs(std::shared_ptr<Node> consumer,
                         std::shared_ptr<Node> oldInput,
                         std::shared_ptr<Node> newInput)
{
  consumer->validateEdgesInformation();
  // The loop keeps the last matching position: if node 7 sits at positions 0 and 1, only position
  // 1 moves to newInput.
  int pos = -1;
  for (size_t i = 0; i < consumer->inputIds.size(); ++i) {
    if (consumer->inputIds[i] == oldInput->getId()) {
      always_assert(consumer->inputNodes[i] == oldInput);
      pos = static_cast<int>(i);
    }
  }
  if (pos < 0)
    throw std::runtime_error(
      "Node::replaceInputs - given oldInputId is not an input of this node.");
  // Both parallel vectors change at the same position, then one consumer entry moves from oldInput
  // to newInput.
  consumer->inputIds[pos] = newInput->getId();
  consumer->inputNodes[pos] = newInput;
  oldInput->removeConsumer(consumer->getId());
  newInput->addConsumer(consumer);
}

void Node::clearEdges()
{
  inputNodes.clear();
  consumers.clear();
}

void Node::validateNoEdgesInformation() const
{
  if (!inputNodes.empty() || !consumers.empty())
    throw std::runtime_error("Node::validateNoEdgesInformation failed");
}

void Node::validateEdgesInformation() const
{
  // A node with no input ids passes even when no edges were built.
  if (inputIds.empty())
    return;
  if (inputNodes.empty())
    throw std::runtime_error("This node has no edges information. Edges "
                             "information is expected at this step.");
  if (inputNodes.size() != inputIds.size())
    throw std::runtime_error("Inconsistent edge information");
}

void Node::validateNoRuntimeInformation() const
{
  if (state.load() != PENDING || !inputs.empty() || !outputs.empty())
    throw std::runtime_error("Node::validateNoRuntimeInformation failed");
}

void Node::copyMetadata(const std::shared_ptr<Node>& other)
{
  executionIndex = other->executionIndex;
  groups = other->groups;
  device = other->device;
  chainIndex = other->chainIndex;
}

// ---------------------------------------------------------------------------
// Run

void Node::resetRunState(int32_t unreadyInputs)
{
  // One empty operand slot per input id and one empty result slot; the consumer count is taken
  // from the consumer list.
  state.exchange(PENDING);
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  numUnreadyInputs.exchange(unreadyInputs);
  numRemainingConsumers.exchange(static_cast<int32_t>(consumers.size()));
}

void Node::prepareForCircuitRun(const HeContext& he,
                                const TensorRepository& repository)
{
  // Every input counts as unready at the start of a run, and the timestamps go back to 0.
  resetRunState(static_cast<int32_t>(inputIds.size()));
  timestamps = Timestamps();
}

void Node::clearAfterCircuitRun()
{
  // A reusable node keeps its state, result and counters, so its value survives into the next run.
  // Example: with a reusable READY input A and a plain input B, the unready count becomes 1.
  if (reusable)
    return;
  // A reusable input that is already ready keeps its result and is not
  // executed again, so it is not waited for; one that never became ready
  // (a run that failed before it) still is.
  int32_t unready = 0;
  for (const std::shared_ptr<Node>& in : inputNodes)
    if (!in->isReusable() || in->getState() != READY)
      ++unready;
  resetRunState(unready);
}

void Node::execute()
{
  bringInputs();
  timestamps.finishedFetchingPhase = Timestamps::now();
  executeOp();
  // executeOp changed the working operand in place, so it becomes the single result; its slot is
  // emptied so the node holds no second reference.
  outputs.assign(1, inputs.at(0));
  inputs.at(0).reset();
  // Slot 0's input was already released in bringExclusiveInputCopy; the read-only inputs are
  // released only after the operation has used them.
  for (size_t i = 1; i < inputIds.size(); ++i) {
    inputs.at(i).reset();
    inputNodes.at(i)->reduceConsumer();
  }
  // The state is READY before consumers are notified, so a consumer ripened by this call finds
  // this input ready.
  setReady();
}

void Node::bringInputs()
{
  // The read-only operands are brought before the working operand in slot 0.
  for (size_t n = 1; n < inputNodes.size(); ++n)
    inputs.at(n) = bringInputShareOrCopy(static_cast<int>(n));
  inputs.at(0) = bringExclusiveInputCopy(0);
}

const Node& Node::readyInput(size_t n, const char* notReadyMessage) const
{
  const Node& in = *inputNodes.at(n);
  if (in.getState() != READY)
    throw std::runtime_error(notReadyMessage);
  return in;
}

std::shared_ptr<Tile> Node::bringExclusiveInputCopy(int n) const
{
  Node& in = *inputNodes.at(n);
  // Only the readiness check is wanted here; the returned reference is unused.
  readyInput(n, "Node::bringExclusiveInputCopy - input node is not ready.");
  // The value of a reusable input is kept for later runs: it is always
  // copied, since the operation changes its working operand in place.
  std::shared_ptr<Tile> res;
  if (!in.isReusable() && in.getNumRemainingConsumers() == 1)
    res = in.getOutput();
  else
    res = in.getOutput()->cloneSharedPtr();
  // value() throws std::bad_optional_access when no scheduler set the executing device.
  const Device& dev = executingDevice.value();
  res->toDevice(dev.first, dev.second);
  // If this was the input's last consumer, the input retires and drops its result, but res still
  // holds the tile.
  in.reduceConsumer();
  return res;
}

std::shared_ptr<Tile> Node::bringInputShareOrCopy(int n) const
{
  const Node& in =
    readyInput(n, "Node::bringInputShareOrCopy - input node is not ready.");
  const Device& dev = executingDevice.value();
  std::shared_ptr<Tile> res;
  // The input's own tile is used when no device move is needed, or when no other consumer remains
  // to read it; otherwise toDevice acts on a copy.
  if (in.executingDevice.value() == dev || in.getNumRemainingConsumers() == 1)
    res = in.getOutput();
  else
    res = in.getOutput()->cloneSharedPtr();
  res->toDevice(dev.first, dev.second);
  return res;
}

std::shared_ptr<Tile> Node::bringInputFromOutputsVector(int i) const
{
  if (inputNodes.size() != 1)
    throw std::runtime_error("Node::bringInputFromOutputsVector - the node "
                             "has multiple input nodes.");
  Node& in = *inputNodes[0];
  readyInput(0, "Node::bringInputFromOutputsVector - input node is not ready.");
  // The input must hold two or more results (getOutputs throws otherwise), and at(i) throws when i
  // is out of range.
  std::shared_ptr<Tile> res = in.getOutputs().at(i);
  const Device& dev = executingDevice.value();
  res->toDevice(dev.first, dev.second);
  in.reduceConsumer();
  return res;
}

std::shared_ptr<Tile> Node::getOutput() const
{
  // Throws unless exactly one result is held, so a retired node, whose outputs were cleared, also
  // throws here.
  if (outputs.size() != 1)
    throw std::runtime_error(
      "Node::getOutput - node has more than a single output.");
  return outputs[0];
}

std::vector<std::shared_ptr<Tile>> Node::getOutputs() const
{
  if (outputs.size() <= 1)
    throw std::runtime_error("Node::getOutputs - node has " +
                             std::to_string(outputs.size()) + " output.");
  return outputs;
}

void Node::reduceInputs()
{
  // Only the last input to become ready ripens the node.
  if (numUnreadyInputs.fetch_sub(1) == 1) {
    state.exchange(RIPE);
    timestamps.ripened = Timestamps::now();
  }
}

void Node::reduceConsumer()
{
  const int32_t old = numRemainingConsumers.fetch_sub(1);
  // A reusable node never drops its result here, whatever the count reaches.
  if (old == 1 && !reusable) {
    outputs.clear();
    state.exchange(RETIRED);
    timestamps.retired = Timestamps::now();
  }
}

void Node::setReady()
{
  state.exchange(READY);
  updateConsumers();
}

void Node::updateConsumers() const
{
  for (const std::shared_ptr<Node>& c : consumers)
    c->reduceInputs();
}

// ---------------------------------------------------------------------------
// Text and profiling

void Node::printGateListParameters(std::ostream& out) const
{
  for (uint64_t in : inputIds)
    out << " " << in;
}

void Node::writeGateListString(std::ostream& out) const
{
  out << getGateListName() << " (" << id << ")";
  printGateListParameters(out);
}

void Node::debugPrint(const std::string& prefix,
                      Verbosity verbosity,
                      std::ostream& out) const
{
  // Nothing is printed at VERBOSITY_NONE; below VERBOSITY_DETAILED only the gate-list line is
  // printed.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!prefix.empty())
    out << prefix << "\t";
  writeGateListString(out);
  if (verbosity < VERBOSITY_DETAILED) {
    out << std::endl;
    return;
  }
  out << " ";
  const std::pair<const char*, int64_t> times[] = {
    {"ripened", timestamps.ripened},
    {"startedExecuting", timestamps.startedExecuting},
    {"finishedFetchingPhase", timestamps.finishedFetchingPhase},
    {"finishedExecuting", timestamps.finishedExecuting},
    {"retired", timestamps.retired}};
  // Nanoseconds are printed in microseconds, and values under 1000, including unset zeros, are
  // skipped. Example: 12,345,678 ns prints "12345".
  for (const auto& [label, value] : times)
    if (value > 999)
      out << label << ":" << value / 1000 << " ";
}

std::string Node::getProfilingCsvHeader()
{
  return "Node id,Gate Name,Ripened,Started Executing,Finished Fetching "
         "Phase,Finished Executing,Retired,Executing Worker,(optional) "
         "Expected Execution Window";
}

std::string Node::getProfilingCsvData() const
{
  const int64_t start = Timestamps::startTime.load();
  // Times are microseconds after startTime, and an unset 0 stays "0". Example: start plus
  // 2,500,000 ns gives "2500".
  auto time = [&](int64_t t) {
    return t == 0 ? std::string("0") : std::to_string((t - start) / 1000);
  };
  std::ostringstream row;
  row << id << "," << getGateListName() << "," << time(timestamps.ripened)
      << "," << time(timestamps.startedExecuting) << ","
      << time(timestamps.finishedFetchingPhase) << ","
      << time(timestamps.finishedExecuting) << "," << time(timestamps.retired)
      << ",";
  const Device& dev = executingDevice.value();
  if (dev.first == DEVICE_CPU)
    row << "CPU";
  else if (dev.first == DEVICE_GPU)
    row << "GPU";
  else
    throw std::runtime_error("unknown device type");
  // The worker column joins the type and index, e.g. "GPU1".
  row << dev.second << ",";
  // The default window of -1 prints "-", marking a node that was never given an expected window.
  if (expectedExecutionStart < 0)
    row << "-";
  else
    row << expectedExecutionStart << "-" << expectedExecutionEnd;
  return row.str();
}

// ---------------------------------------------------------------------------
// Saving

void Node::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeUint64(out, id);
  // The execution index is sign-extended to 64 bits (-1 is written as all ones); loadImpl narrows
  // it back the same way.
  BinIoUtils::writeUint64(out, static_cast<uint64_t>(
                                 static_cast<int64_t>(executionIndex)));
  BinIoUtils::writeBool(out, reusable);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeInt32(out, device.first);
  BinIoUtils::writeInt32(out, device.second);
  BinIoUtils::writeUint64Vector(out, inputIds);
  // A 1 or 0 flag says whether the executing device pair follows. Fields are written in the order
  // loadImpl reads them.
  BinIoUtils::writeInt32(out, executingDevice.has_value() ? 1 : 0);
  if (executingDevice) {
    BinIoUtils::writeInt32(out, executingDevice->first);
    BinIoUtils::writeInt32(out, executingDevice->second);
  }
  BinIoUtils::writeInt64(out, expectedExecutionStart);
  BinIoUtils::writeInt64(out, expectedExecutionEnd);
  BinIoUtils::writeInt64(out, eraIndex);
  saveParams(out);
}

void Node::loadImpl(std::istream& in)
{
  validateNoRuntimeInformation();
  const uint64_t newId = BinIoUtils::readUint64(in);
  // Ids outside 1 to MAX_NODE_ID are rejected, which keeps the 32-bit id counter and the
  // id-to-index cast in range.
  if (newId == 0 || newId > MAX_NODE_ID)
    throw std::runtime_error("Node: id " + std::to_string(newId) +
                             " outside 1 to 2^31 - 2");
  const int32_t newIndex =
    static_cast<int32_t>(static_cast<int64_t>(BinIoUtils::readUint64(in)));
  const bool newReusable = BinIoUtils::readBool(in);
  const int32_t newChainIndex = BinIoUtils::readInt32(in);
  Device newDevice;
  newDevice.first = readDeviceType(in);
  newDevice.second = BinIoUtils::readInt32(in);
  std::vector<uint64_t> newInputIds =
    BinIoUtils::readUint64Vector(in, MAX_LOADED_INPUT_IDS);
  std::optional<Device> newExecuting;
  if (BinIoUtils::readInt32Checked(in, 0, 1) == 1) {
    Device d;
    d.first = readDeviceType(in);
    d.second = BinIoUtils::readInt32(in);
    newExecuting = d;
  }
  const int64_t newStart = BinIoUtils::readInt64(in);
  const int64_t newEnd = BinIoUtils::readInt64(in);
  const int64_t newEra = BinIoUtils::readInt64(in);
  if (newEra < 0 || newEra > INT32_MAX)
    throw std::runtime_error("Node: era index out of range");
  // The kind's parameters go into a fresh clone, so a throw anywhere before the assignments below
  // leaves this node unchanged.
  std::shared_ptr<Node> staging = clone();
  staging->loadParams(in);

  id = newId;
  executionIndex = newIndex;
  reusable = newReusable;
  chainIndex = newChainIndex;
  device = newDevice;
  inputIds.swap(newInputIds);
  executingDevice = newExecuting;
  expectedExecutionStart = newStart;
  expectedExecutionEnd = newEnd;
  eraIndex = static_cast<int32_t>(newEra);
  assignParams(*staging);
}

} // namespace circuit
} // namespace tilecrypt
