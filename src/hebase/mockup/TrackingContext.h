#ifndef SRC_HEBASE_MOCKUP_TRACKINGCONTEXT_H
#define SRC_HEBASE_MOCKUP_TRACKINGCONTEXT_H

#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"

namespace tilecrypt {

/// Base of the contexts that simulate HE instead of performing it. Counts
/// the operations of its ciphertexts and plaintexts into a RunStats between
/// startOperationCountTrack (or resumeOperationCountTrack) and
/// stopOperationCountTrack, keeps a table of estimated costs, and can take
/// over the traits of another context so that a simulation behaves like the
/// backend it stands in for.
///
/// Counting may run from many threads at once. Starting, stopping, resuming,
/// printing and setting measures must not overlap with running operations.
class TrackingContext : public HeContext
{
public:
  TrackingContext();
  ~TrackingContext() override;

  /// 1 for every device type: a simulation behaves as if one device of each
  /// type existed.
  int getNumDevicesOfType(DeviceType type) const override;

  /// A copy of the estimated measures.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  /// Copies every flag of t into this context's traits, then clears
  /// isCircuitRecording.
  virtual void imitateTraits(const HeTraits& t);

  /// Starts a new tracking run with fresh statistics.
  void startOperationCountTrack();

  /// Stops counting; the statistics are kept.
  void stopOperationCountTrack();

  /// Counts again into the current statistics; before any start, starts a
  /// new run.
  void resumeOperationCountTrack();

  /// Counting does nothing unless tracking is on. A chain index of -1 (an
  /// object of a context without explicit chain indexes) is counted as 0.
  void increaseOpCounter(RunStats::OperationType op,
                         int chainIndex,
                         DeviceType device,
                         int count) const;
  void increaseRotationCounter(int rotation,
                               int chainIndex,
                               DeviceType device) const;
  void addChainIndex(int chainIndex) const;

  /// Prints the statistics and zeroes them; tells how to enable tracking
  /// when it was never started.
  void printStatsAndClear(std::ostream& out) const;

  std::shared_ptr<RunStats> getRunStats() const { return runStats; }

  void setEstimatedMeasures(const std::map<std::string, int64_t>& measures);

  bool isTrackingEnabled() const { return trackingEnabled.load(); }

  /// Reads a chain index saved by a simulated ciphertext or plaintext; a
  /// value outside [-1, top chain index] is reported as a corrupt stream.
  int readSavedChainIndex(std::istream& in) const;

private:
  static int countedChainIndex(int chainIndex);

  std::atomic<bool> trackingEnabled{false};
  std::shared_ptr<RunStats> runStats;
  std::map<std::string, int64_t> estimatedMeasures;
};

} // namespace tilecrypt

#endif
