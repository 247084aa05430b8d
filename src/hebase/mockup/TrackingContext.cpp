/*
 * Counts operations for simulated HE contexts instead of running them. startOperationCountTrack
 * builds a fresh RunStats from the configured slot count and rotation policy, then turns on the
 * atomic flag. Stop and resume only toggle that flag, and the increase and add methods forward to
 * RunStats only while it is set. Simulated ciphertexts and plaintexts call those counters with
 * their own chain index and device type, and printStatsAndClear reports and zeroes the totals.
 */
#include "hebase/mockup/TrackingContext.h"

#include <stdexcept>

#include "hebase/HeUtils.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

TrackingContext::TrackingContext() = default;

TrackingContext::~TrackingContext() = default;

int TrackingContext::getNumDevicesOfType(DeviceType) const { return 1; }

std::map<std::string, int64_t> TrackingContext::getEstimatedMeasures() const
{
  return estimatedMeasures;
}

void TrackingContext::imitateTraits(const HeTraits& t)
{
  traits = t;
  // Cleared after the copy, so it overrides whatever t carried while every other flag stays as in
  // t.
  traits.setIsCircuitRecording(false);
}

void TrackingContext::startOperationCountTrack()
{
  // Needs an initialised context: the slot count and public functions come from its configuration
  // requirement.
  validateInit();
  int numSlots = getHeConfigRequirement().numSlots;
  const PublicFunctions& pf = getHeConfigRequirement().publicFunctions;
  std::vector<int> rotations;
  // The rotation set given to RunStats follows the same policy a real backend uses for its keys:
  // none, the powers of two of numSlots, or the configured steps.
  switch (pf.rotate) {
  case NO_ROTATIONS:
    break;
  case DEFAULT_ROTATIONS:
    rotations = HeUtils::getPowerOf2Rotations(numSlots);
    break;
  case CUSTOM_ROTATIONS:
    rotations = pf.rotationSteps;
    break;
  default:
    throw std::runtime_error("Unknown rotation policy " +
                             std::to_string(static_cast<int>(pf.rotate)));
  }
  // A start always replaces the statistics, so the counts of an earlier run are dropped;
  // resumeOperationCountTrack keeps them.
  runStats = std::make_shared<RunStats>(numSlots, rotations);
  trackingEnabled = true;
}

void TrackingContext::stopOperationCountTrack() { trackingEnabled = false; }

void TrackingContext::resumeOperationCountTrack()
{
  // Resume before any start behaves like start, so trackingEnabled is never set while runStats is
  // null.
  if (runStats == nullptr) {
    startOperationCountTrack();
    return;
  }
  trackingEnabled = true;
}

int TrackingContext::countedChainIndex(int chainIndex)
{
  // Objects of a context without explicit chain indexes report -1; their
  // operations are counted at chain index 0.
  return chainIndex == -1 ? 0 : chainIndex;
}

void TrackingContext::increaseOpCounter(RunStats::OperationType op,
                                        int chainIndex,
                                        DeviceType device,
                                        int count) const
{
  // The flag is only ever set after runStats exists, so the dereference needs no null check; the
  // relaxed load only decides whether to count.
  if (trackingEnabled.load(std::memory_order_relaxed))
    runStats->increaseOpCounter(op, countedChainIndex(chainIndex), device,
                                count);
}

void TrackingContext::increaseRotationCounter(int rotation,
                                              int chainIndex,
                                              DeviceType device) const
{
  if (trackingEnabled.load(std::memory_order_relaxed))
    runStats->increaseRotationCounter(rotation, countedChainIndex(chainIndex),
                                      device);
}

void TrackingContext::addChainIndex(int chainIndex) const
{
  if (trackingEnabled.load(std::memory_order_relaxed))
    runStats->addChainIndex(chainIndex);
}

void TrackingContext::printStatsAndClear(std::ostream& out) const
{
  // runStats is null only before the first start; a stopped run still prints its statistics.
  if (runStats == nullptr) {
    out << "Performance tracking is disabled." << std::endl;
    out << "Call startOperationCountTrack() (Python: "
           "start_operation_count_track()) to enable tracking."
        << std::endl;
    return;
  }
  runStats->debugPrint("", VERBOSITY_LOW, out);
  // If tracking is still on, counting continues into the zeroed statistics.
  runStats->resetAll();
}

void TrackingContext::setEstimatedMeasures(
    const std::map<std::string, int64_t>& measures)
{
  estimatedMeasures = measures;
}

int TrackingContext::readSavedChainIndex(std::istream& in) const
{
  int ci = BinIoUtils::readInt32(in);
  int top = getTopChainIndex();
  // For example, with a top chain index of 5, the values -1 through 5 are accepted and 6 or -2
  // throw.
  if (ci < -1 || ci > top)
    throw std::runtime_error("Corrupt stream: saved chain index " +
                             std::to_string(ci) + " is outside [-1, " +
                             std::to_string(top) + "]");
  return ci;
}

} // namespace tilecrypt
