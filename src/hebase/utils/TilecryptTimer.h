#ifndef SRC_HEBASE_UTILS_TILECRYPTTIMER_H
#define SRC_HEBASE_UTILS_TILECRYPTTIMER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace tilecrypt {

/// Process-wide tree of named timing sections. Sections are entered with
/// push/pop on the main thread, or measured by TilecryptTimer objects on any
/// thread.
class TilecryptTimer
{
public:
  using TimePoint = std::chrono::system_clock::time_point;

  /// One node of the section tree.
  class SectionInfo
  {
  public:
    /// Guards the accumulators and the children of this node.
    mutable std::mutex mutex;
    std::string name;
    /// Total wall-clock time, microseconds.
    int64_t sum = 0;
    /// Sum of the squared interval lengths, square microseconds. Kept in
    /// floating point so that long intervals cannot overflow it.
    double sumOfSquares = 0;
    /// Number of measured intervals.
    int64_t count = 0;
    /// Total process CPU time during the intervals, microseconds.
    int64_t cpuSum = 0;
    /// Set while the section was only measured by timer objects.
    bool multiThreaded = true;
    /// Start of the interval opened by the last push.
    TimePoint startTime;
    /// Process CPU time at that push, nanoseconds.
    int64_t startCpuTime = 0;
    std::map<std::string, SectionInfo> subSections;
    SectionInfo* parent = nullptr;

    SectionInfo();
    /// Copies every field but the mutex.
    SectionInfo(const SectionInfo& other);
    SectionInfo& operator=(const SectionInfo& other);

    /// Adds one interval that began at start (wall clock) and cpuStart
    /// (process CPU time, nanoseconds).
    void addMeasure(const TimePoint& start, int64_t cpuStart);

    /// Adds the other node's accumulators to this node's.
    void add(const SectionInfo& other);

    /// The child of the given name, created when missing.
    SectionInfo* getSubSection(const std::string& name);

    /// The node at a dotted path below this one. Throws
    /// std::invalid_argument naming the missing part.
    SectionInfo* find(const std::string& path, const std::string& prefix);

    /// The first node of the given name below this one (depth first, in
    /// name order), or null.
    const SectionInfo* findDescendent(const std::string& name) const;

    /// Merges another tree into this one.
    void addRecursive(const SectionInfo& other);

    /// Merges the leaves of this subtree into a flat map by name.
    void addToFlat(std::map<std::string, SectionInfo>& flat) const;

    void printTopMeasureSummary(int depth, std::ostream& out) const;
    void printMeasuresSummary(int depth, std::ostream& out) const;
    void printMeasureSummary(const std::string& name,
                             std::ostream& out,
                             bool withSubSections,
                             int depth) const;

  private:
    void relinkChildren();
  };

  /// The root section, named "all".
  static SectionInfo top;
  /// The section that push entered last; read by any thread, written only by
  /// the main thread.
  static std::atomic<SectionInfo*> current;
  static bool multiThreadMode;

  /// A timer that is not running.
  TilecryptTimer();
  /// Starts measuring into the sub-section name of the current section.
  explicit TilecryptTimer(const std::string& name);
  ~TilecryptTimer();

  TilecryptTimer(const TilecryptTimer&) = delete;
  TilecryptTimer& operator=(const TilecryptTimer&) = delete;

  /// Stops, then starts measuring into the sub-section name of the current
  /// section.
  void restart(const std::string& name);

  /// Adds the running interval to its section.
  void stop();

  /// Opens a sub-section of the current section and makes it current. Only
  /// honoured on the main thread outside parallel regions.
  static void push(const std::string& name);

  /// Closes the current section. Only honoured on the main thread outside
  /// parallel regions.
  static void pop();

  /// Calls pop() n times.
  static void pop(int n);

  /// CPU time consumed by the whole process, nanoseconds.
  static int64_t getProcessCPUTime();

  /// "s.mmm" below 61 seconds, "m:ss.t" from then on.
  static std::string getDurationAsString(int64_t microseconds, bool withUnits);

  static void printState(const std::string& text);
  static void printMeasuresSummary(std::ostream& out);
  static void printMeasureSummary(const std::string& name,
                                  std::ostream& out,
                                  bool withSubSections,
                                  int depth);
  static void printMeasuresSummaryFlat(std::ostream& out);
  static void printOverview(std::ostream& out);

  /// The sum, in microseconds, of the section at a dotted path below the
  /// root.
  static int64_t getSum(const std::string& path);

private:
  std::string sectionName;
  SectionInfo* section = nullptr;
  TimePoint sectionStartTime;
  int64_t sectionStartCpuTime = 0;
  bool running = false;
};

} // namespace tilecrypt

#endif
