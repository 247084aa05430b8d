/*
 * Counts simulated HE operations in one flat array of atomic counters indexed by device, operation
 * type and chain index, and prices these counts from a map of measured costs. Counting uses
 * relaxed atomic additions. Only the set of rotation offsets takes a mutex, while the chain-index
 * bounds are widened by compare-and-swap loops. Measure keys are built from the name tables below,
 * so each table must follow the order of its enum. getTotalCpuTime sums getOperationTotalCpuTime,
 * which looks up one measure for each nonzero counter.
 */
#include "hebase/mockup/RunStats.h"

#include <iomanip>
#include <stdexcept>
#include <string>

#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

// The index of a name is its OperationType value, so a new operation needs the same position here
// and in the enum.
const std::string RunStats::operationTypeStrs[RunStats::NUM_OPERATION_TYPES] = {
    "encode",      "encrypt",          "decodeDouble",
    "decrypt",     "cCopy",            "addRaw",
    "subRaw",      "addPlainRaw",      "subPlainRaw",
    "negate",      "relinearize",      "rotate",
    "multiplyRaw", "multiplyPlainRaw", "squareRaw",
    "rescaleRaw",  "bootstrap",        "bootstrapReal",
    "conjugate",   "multiplyImaginaryUnit", "cSave",
    "cLoad",       "pSave",            "pLoad",
    "toDevice"};

// The index of a name is its ObjectType value.
const std::string RunStats::objectTypeStrs[RunStats::NUM_OBJECT_TYPES] = {
    "context",     "contextBs", "contextBsDefaultRot", "rotationKey",
    "rotationKeyBs", "ctile",   "ptile"};

RunStats::RunStats(int numSlots, const std::vector<int>& availableRotations)
    : rotateDependencyMapper(
          RotateDependencyMapper::getShared(numSlots, availableRotations)),
      numSlots(numSlots), minChainIndex(-1), maxChainIndex(-1)
{
  // Stores zeros in every counter, which default construction of the atomics does not guarantee,
  // and sets both chain-index bounds to -1.
  resetAll();
}

RunStats::~RunStats() = default;

void RunStats::resetAll()
{
  for (auto& c : counters)
    c.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(rotationsMutex);
    rotationOffsets.clear();
  }
  minChainIndex.store(-1);
  maxChainIndex.store(-1);
}

size_t RunStats::counterIndex(int device, int op, int chainIndex)
{
  if (device < 0 || device >= NUM_DEVICE_TYPES)
    throw std::out_of_range("RunStats: device type out of range: " +
                            std::to_string(device));
  if (op < 0 || op >= NUM_OPERATION_TYPES)
    throw std::out_of_range("RunStats: operation type out of range: " +
                            std::to_string(op));
  if (chainIndex < 0 || chainIndex > MAX_COUNTED_CHAIN_INDEX)
    throw std::out_of_range("RunStats: chain index out of range: " +
                            std::to_string(chainIndex));
  // The layout is device-major. Device 1, ROTATE (11) and chain index 3 give (1 * 25 + 11) * 101 +
  // 3 = 3639. The last index is (1 * 25 + 24) * 101 + 100 = 5049, one below NUM_COUNTERS.
  return (static_cast<size_t>(device) * NUM_OPERATION_TYPES + op) *
             NUM_CHAIN_INDEXES +
         chainIndex;
}

void RunStats::increaseOpCounter(OperationType op,
                                 int chainIndex,
                                 DeviceType device,
                                 int count)
{
  counters[counterIndex(device, op, chainIndex)].fetch_add(
      count, std::memory_order_relaxed);
}

void RunStats::increaseRotationCounter(int rotation,
                                       int chainIndex,
                                       DeviceType device)
{
  int n = rotateDependencyMapper->getNumComposedRotations(rotation);
  // The index is computed before the offset is recorded, so an out-of-range chain index or device
  // throws without adding the offset to the set.
  size_t idx = counterIndex(device, ROTATE, chainIndex);
  {
    std::lock_guard<std::mutex> lock(rotationsMutex);
    rotationOffsets.insert(rotation);
  }
  counters[idx].fetch_add(n, std::memory_order_relaxed);
}

void RunStats::addChainIndex(int chainIndex)
{
  int cur = minChainIndex.load();
  // -1 marks an unset bound. On failure compare_exchange_weak reloads cur, so the loop retries
  // until the bound already covers chainIndex or the swap succeeds. Starting from -1, adding 5
  // gives 5, then 3 gives 3, then 7 leaves 3.
  while ((cur == -1 || cur > chainIndex) &&
         !minChainIndex.compare_exchange_weak(cur, chainIndex)) {
  }
  cur = maxChainIndex.load();
  while ((cur == -1 || cur < chainIndex) &&
         !maxChainIndex.compare_exchange_weak(cur, chainIndex)) {
  }
}

int RunStats::getMinChainIndex() const { return minChainIndex.load(); }

int RunStats::getMaxChainIndex() const { return maxChainIndex.load(); }

int RunStats::getOperationCount(OperationType op, int chainIndex) const
{
  int res = 0;
  // counterIndex throws std::out_of_range for a chain index outside 0 to MAX_COUNTED_CHAIN_INDEX.
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    res += counters[counterIndex(d, op, chainIndex)].load(
        std::memory_order_relaxed);
  return res;
}

int RunStats::getOperationCount(OperationType op) const
{
  int res = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    for (int c = 0; c <= MAX_COUNTED_CHAIN_INDEX; ++c)
      res += counters[counterIndex(d, op, c)].load(std::memory_order_relaxed);
  return res;
}

std::vector<int> RunStats::getRotations() const
{
  std::lock_guard<std::mutex> lock(rotationsMutex);
  return std::vector<int>(rotationOffsets.begin(), rotationOffsets.end());
}

void RunStats::debugPrint(const std::string& title,
                          Verbosity verbosity,
                          std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Run stats", title);
  out << std::endl;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    int count = getOperationCount(static_cast<OperationType>(op));
    if (count == 0)
      continue;
    std::string name = operationTypeStrs[op];
    const std::string raw = "Raw";
    // Drops a trailing Raw and renames cCopy, so multiplyPlainRaw prints as multiplyPlain and
    // cCopy prints as copy.
    if (name.size() >= raw.size() &&
        name.compare(name.size() - raw.size(), raw.size(), raw) == 0)
      name.erase(name.size() - raw.size());
    if (name == "cCopy")
      name = "copy";
    out << std::left << std::setw(15) << name << std::right << ": "
        << std::setw(4) << count << std::endl;
  }
}

std::string RunStats::getTimeKey(OperationType op,
                                 int chainIndex,
                                 int numSlots,
                                 DeviceType device)
{
  if (op < 0 || op >= NUM_OPERATION_TYPES)
    throw std::out_of_range("RunStats: operation type out of range: " +
                            std::to_string(op));
  // Any device other than DEVICE_GPU gets the plain time prefix. ROTATE at chain index 3 with
  // 16384 slots on the CPU gives time.rotate.16384.3.
  return std::string(device == DEVICE_GPU ? "time_gpu" : "time") + "." +
         operationTypeStrs[op] + "." + std::to_string(numSlots) + "." +
         std::to_string(chainIndex);
}

std::string RunStats::getSizeKey(ObjectType type, int chainIndex, int numSlots)
{
  if (type < 0 || type >= NUM_OBJECT_TYPES)
    throw std::out_of_range("RunStats: object type out of range: " +
                            std::to_string(type));
  // CTILE at chain index 2 with 16384 slots gives size.ctile.16384.2.
  return "size." + objectTypeStrs[type] + "." + std::to_string(numSlots) +
         "." + std::to_string(chainIndex);
}

int64_t RunStats::getOperationTime(
    const std::map<std::string, int64_t>& measures,
    OperationType op,
    int chainIndex,
    int numSlots,
    DeviceType device)
{
  std::string key = getTimeKey(op, chainIndex, numSlots, device);
  auto it = measures.find(key);
  if (it == measures.end())
    throw std::runtime_error(
        "RunStats::getOperationTime - key doesn't exists. Key: " + key);
  return it->second;
}

int64_t RunStats::getObjectSize(const std::map<std::string, int64_t>& measures,
                                ObjectType type,
                                int chainIndex,
                                int numSlots)
{
  const std::string key = getSizeKey(type, chainIndex, numSlots);
  const auto it = measures.find(key);
  // The message names the slots and chain index. The distinct type lets callers tell a missing
  // size apart from other errors.
  if (it == measures.end())
    throw MissingMeasureError("The cost model has no measure \"" + key +
                              "\" (" + std::to_string(numSlots) +
                              " slots, chain index " +
                              std::to_string(chainIndex) + ")");
  return it->second;
}

int64_t RunStats::getOperationTotalCpuTime(
    const std::map<std::string, int64_t>& measures,
    OperationType op,
    int chainIndexOffset) const
{
  int64_t total = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d) {
    DeviceType device = static_cast<DeviceType>(d);
    for (int c = 0; c <= MAX_COUNTED_CHAIN_INDEX; ++c) {
      int k = counters[counterIndex(d, op, c)].load(std::memory_order_relaxed);
      // Zero counts skip the lookup, so the measures need keys only for the operations and chain
      // indexes actually counted.
      if (k <= 0)
        continue;
      // Each count is priced at its chain index minus the offset: 4 rotations at chain index 5
      // with offset 2 cost 4 times the measure at chain index 3.
      int e = c - chainIndexOffset;
      if (e < 0)
        throw std::runtime_error(
            "The given chain index offset " + std::to_string(chainIndexOffset) +
            " is too large. Some operations have been executed with a chain "
            "index " +
            std::to_string(c) +
            " which is smaller than this chain index offset.");
      auto it = measures.find(getTimeKey(op, e, numSlots, device));
      if (it != measures.end()) {
        // The count is widened to int64_t before multiplying, so a large product does not overflow
        // int.
        total += static_cast<int64_t>(k) * it->second;
        continue;
      }
      // If a measure exists at chain index 1 for this op and device, the table lacks only this
      // chain index, and the result is -1. If that measure is missing too, the method throws.
      std::string fallbackKey = getTimeKey(op, 1, numSlots, device);
      if (measures.count(fallbackKey) > 0)
        return -1;
      throw std::runtime_error("Error retrieving CPU time for key " +
                               fallbackKey);
    }
  }
  return total;
}

int64_t RunStats::getTotalCpuTime(
    const std::map<std::string, int64_t>& measures,
    int chainIndexOffset) const
{
  int64_t total = 0;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    int64_t t = getOperationTotalCpuTime(
        measures, static_cast<OperationType>(op), chainIndexOffset);
    // A -1 ends the sum at once instead of being added to the total.
    if (t == -1)
      return -1;
    total += t;
  }
  return total;
}

} // namespace tilecrypt
