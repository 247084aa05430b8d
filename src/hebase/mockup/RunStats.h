#ifndef SRC_HEBASE_MOCKUP_RUNSTATS_H
#define SRC_HEBASE_MOCKUP_RUNSTATS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

/// A size the table of measured costs does not hold: the table cannot price
/// a computation that needs it.
class MissingMeasureError : public std::out_of_range
{
public:
  using std::out_of_range::out_of_range;
};

/// Counts of the HE operations a simulated computation executed, by device
/// type, operation type and chain index, with the rotation offsets used and
/// the range of chain indexes visited. Estimates CPU time and object sizes
/// from a table of measured costs.
///
/// Counting is safe from many threads at once. Each counter is an atomic
/// integer, so an update is a single lock-free increment; only the set of
/// rotation offsets is guarded by a mutex.
class RunStats : public Printable
{
public:
  enum OperationType
  {
    ENCODE = 0,
    ENCRYPT,
    DECODE_DOUBLE,
    DECRYPT,
    C_COPY,
    ADD_RAW,
    SUB_RAW,
    ADD_PLAIN_RAW,
    SUB_PLAIN_RAW,
    NEGATE,
    RELINEARIZE,
    ROTATE,
    MULTIPLY_RAW,
    MULTIPLY_PLAIN_RAW,
    SQUARE_RAW,
    RESCALE_RAW,
    BOOTSTRAP,
    BOOTSTRAP_REAL,
    CONJUGATE,
    MULTIPLY_IMAGINARY_UNIT,
    C_SAVE,
    C_LOAD,
    P_SAVE,
    P_LOAD,
    TO_DEVICE
  };

  enum ObjectType
  {
    CONTEXT = 0,
    CONTEXT_BS,
    CONTEXT_BS_DEFAULT_ROT,
    ROTATION_KEY,
    ROTATION_KEY_BS,
    CTILE,
    PTILE
  };

  static constexpr int NUM_OPERATION_TYPES = 25;
  static constexpr int NUM_OBJECT_TYPES = 7;
  static constexpr int NUM_DEVICE_TYPES = 2;
  static constexpr int MAX_COUNTED_CHAIN_INDEX = 100;

  /// Names of the operation and object types, as they appear in the keys
  /// of the measures tables.
  static const std::string operationTypeStrs[NUM_OPERATION_TYPES];
  static const std::string objectTypeStrs[NUM_OBJECT_TYPES];

  /// numSlots is part of every measure key; availableRotations are the
  /// offsets for which rotation keys exist. Rotations are composed with the
  /// shared mapper of these slots and offsets.
  RunStats(int numSlots, const std::vector<int>& availableRotations);
  ~RunStats() override;

  RunStats(const RunStats&) = delete;
  RunStats& operator=(const RunStats&) = delete;

  /// Zeroes every counter, forgets the rotations and the chain-index range.
  void resetAll();

  /// Adds count to the counter of (device, op, chainIndex). Throws
  /// std::out_of_range for an index outside the counters.
  void increaseOpCounter(OperationType op,
                         int chainIndex,
                         DeviceType device,
                         int count);

  /// Counts a rotation as the number of key rotations that compose it, and
  /// records its offset.
  void increaseRotationCounter(int rotation, int chainIndex, DeviceType device);

  /// Widens the range of chain indexes visited.
  void addChainIndex(int chainIndex);

  /// Bounds of the chain indexes recorded by addChainIndex; -1 when none.
  int getMinChainIndex() const;
  int getMaxChainIndex() const;

  /// Count of op at chainIndex over both device types.
  int getOperationCount(OperationType op, int chainIndex) const;

  /// Count of op over both device types and every chain index.
  int getOperationCount(OperationType op) const;

  /// Every rotation offset counted, in increasing order.
  std::vector<int> getRotations() const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// "time" or "time_gpu", ".", operation name, ".", slots, ".", chain index.
  static std::string getTimeKey(OperationType op,
                                int chainIndex,
                                int numSlots,
                                DeviceType device);

  /// "size.", object name, ".", slots, ".", chain index.
  static std::string getSizeKey(ObjectType type, int chainIndex, int numSlots);

  /// Cost of one operation; throws std::runtime_error for a missing key.
  static int64_t getOperationTime(const std::map<std::string, int64_t>& measures,
                                  OperationType op,
                                  int chainIndex,
                                  int numSlots,
                                  DeviceType device);

  /// Size of an object; throws MissingMeasureError for a missing key.
  static int64_t getObjectSize(const std::map<std::string, int64_t>& measures,
                               ObjectType type,
                               int chainIndex,
                               int numSlots);

  /// Total cost of every counted op, each priced at its chain index minus
  /// chainIndexOffset. Returns -1 when the measures know the operation at
  /// chain index 1 but not at the chain index needed.
  int64_t getOperationTotalCpuTime(
      const std::map<std::string, int64_t>& measures,
      OperationType op,
      int chainIndexOffset) const;

  /// Sum of getOperationTotalCpuTime over all operation types; -1 as soon
  /// as one of them is -1.
  int64_t getTotalCpuTime(const std::map<std::string, int64_t>& measures,
                          int chainIndexOffset) const;

private:
  static constexpr int NUM_CHAIN_INDEXES = MAX_COUNTED_CHAIN_INDEX + 1;
  static constexpr int NUM_COUNTERS =
      NUM_DEVICE_TYPES * NUM_OPERATION_TYPES * NUM_CHAIN_INDEXES;

  /// Index of a counter; throws std::out_of_range when any part is outside.
  static size_t counterIndex(int device, int op, int chainIndex);

  std::shared_ptr<const RotateDependencyMapper> rotateDependencyMapper;
  int numSlots;
  std::array<std::atomic<int>, NUM_COUNTERS> counters;

  mutable std::mutex rotationsMutex;
  std::set<int> rotationOffsets;

  std::atomic<int> minChainIndex;
  std::atomic<int> maxChainIndex;
};

} // namespace tilecrypt

#endif
