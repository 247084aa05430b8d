/*
 * Measures the wall-clock and process CPU time of named program sections and keeps the totals in a
 * tree whose static root is named "all". A TilecryptTimer object measures from restart until stop
 * or destruction into a child of the current section. The static push and pop move the shared
 * current pointer down and up the tree and record each section when it is popped; they act only on
 * the main thread outside OpenMP parallel regions. Each SectionInfo adds up count, time, squared
 * time and CPU time under its own mutex, and the print functions walk the tree to report totals,
 * mean and deviation, CPU share and unaccounted time.
 */
#include "hebase/utils/TilecryptTimer.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <omp.h>

#include "hebase/utils/MainThreadId.h"

namespace tilecrypt {

namespace {

// The root is left without a parent, and pop relies on that null parent to detect the top.
TilecryptTimer::SectionInfo makeRoot()
{
  TilecryptTimer::SectionInfo root;
  root.name = "all";
  return root;
}

int64_t microsecondsSince(const TilecryptTimer::TimePoint& start)
{
  // The difference is taken in nanoseconds and then truncated to whole microseconds.
  auto now = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
             .count() /
         1000;
}

bool mayMoveCurrent()
{
  // Outside the main thread, or inside a parallel region, push and pop do nothing, so only the
  // main thread moves current.
  return !omp_in_parallel() && MainThreadId::isMainThread();
}

// Example: depth 2 gives "------ ", and depth 0 gives an empty prefix.
std::string depthPrefix(int depth)
{
  std::string res;
  for (int i = 0; i < depth; ++i)
    res += "---";
  if (depth > 0)
    res += " ";
  return res;
}

} // namespace

TilecryptTimer::SectionInfo TilecryptTimer::top = makeRoot();
std::atomic<TilecryptTimer::SectionInfo*> TilecryptTimer::current{
    &TilecryptTimer::top};
bool TilecryptTimer::multiThreadMode = false;

// ---------------------------------------------------------------------------
// SectionInfo

TilecryptTimer::SectionInfo::SectionInfo() {}

TilecryptTimer::SectionInfo::SectionInfo(const SectionInfo& other)
    : name(other.name),
      sum(other.sum),
      sumOfSquares(other.sumOfSquares),
      count(other.count),
      cpuSum(other.cpuSum),
      multiThreaded(other.multiThreaded),
      startTime(other.startTime),
      startCpuTime(other.startCpuTime),
      subSections(other.subSections),
      parent(other.parent)
{
  // The copied map's children were built by this same copy constructor, which already relinked the
  // grandchildren; only the direct children still point at other and need to be relinked. The
  // mutex is not copied, so each section keeps its own.
  relinkChildren();
}

TilecryptTimer::SectionInfo& TilecryptTimer::SectionInfo::operator=(
    const SectionInfo& other)
{
  // This guard keeps self-assignment from copying a map onto itself and then relinking it.
  if (this == &other)
    return *this;
  name = other.name;
  sum = other.sum;
  sumOfSquares = other.sumOfSquares;
  count = other.count;
  cpuSum = other.cpuSum;
  multiThreaded = other.multiThreaded;
  startTime = other.startTime;
  startCpuTime = other.startCpuTime;
  subSections = other.subSections;
  parent = other.parent;
  relinkChildren();
  return *this;
}

void TilecryptTimer::SectionInfo::relinkChildren()
{
  // Copied children must refer to their new parent, not the original's.
  for (auto& entry : subSections)
    entry.second.parent = this;
}

void TilecryptTimer::SectionInfo::addMeasure(const TimePoint& start,
                                             int64_t cpuStart)
{
  int64_t d = microsecondsSince(start);
  // CPU time is read in nanoseconds and divided by 1000 to match the microseconds of d.
  int64_t c = (getProcessCPUTime() - cpuStart) / 1000;
  // The lock is taken after both clocks are read, so time spent waiting for the lock is not
  // counted. Concurrent timers on the same section add their values under it.
  std::lock_guard<std::mutex> lock(mutex);
  sum += d;
  count += 1;
  // The square is taken in double because a measure of 1e10 µs (about 2.8 hours) squares to 1e20,
  // which is larger than int64 can hold.
  sumOfSquares += static_cast<double>(d) * static_cast<double>(d);
  cpuSum += c;
}

void TilecryptTimer::SectionInfo::add(const SectionInfo& other)
{
  std::lock_guard<std::mutex> lock(mutex);
  count += other.count;
  sum += other.sum;
  sumOfSquares += other.sumOfSquares;
  cpuSum += other.cpuSum;
}

TilecryptTimer::SectionInfo*
TilecryptTimer::SectionInfo::getSubSection(const std::string& subName)
{
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] creates a default child on first use, and its null parent marks it as new, so the
  // name and parent are set only once. The returned pointer stays valid because std::map nodes do
  // not move when other entries are inserted.
  SectionInfo& child = subSections[subName];
  if (child.parent == nullptr) {
    child.parent = this;
    child.name = subName;
  }
  return &child;
}

TilecryptTimer::SectionInfo*
TilecryptTimer::SectionInfo::find(const std::string& path,
                                  const std::string& prefix)
{
  // Example: find("a.b", "") takes head "a" and rest "b", then recurses into "a" with prefix "a.";
  // an empty rest returns that section. A missing "b" throws "missing b in a.".
  if (path.empty())
    return this;
  std::string head = path;
  std::string rest;
  size_t pos = path.find('.');
  if (pos != std::string::npos) {
    head = path.substr(0, pos);
    rest = path.substr(pos + 1);
  }
  auto it = subSections.find(head);
  if (it == subSections.end())
    throw std::invalid_argument("missing " + head + " in " + prefix);
  return it->second.find(rest, prefix + head + ".");
}

const TilecryptTimer::SectionInfo*
TilecryptTimer::SectionInfo::findDescendent(const std::string& target) const
{
  // Direct children are checked before any deeper level, and then each child's subtree is searched
  // in name order.
  auto it = subSections.find(target);
  if (it != subSections.end())
    return &it->second;
  for (const auto& entry : subSections) {
    const SectionInfo* res = entry.second.findDescendent(target);
    if (res != nullptr)
      return res;
  }
  return nullptr;
}

void TilecryptTimer::SectionInfo::addRecursive(const SectionInfo& other)
{
  // add takes and releases the mutex before it is locked again below, so this section's mutex is
  // never held twice.
  add(other);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : other.subSections) {
    auto it = subSections.find(entry.first);
    if (it != subSections.end()) {
      it->second.addRecursive(entry.second);
    } else {
      // The inserted copy kept other's parent pointer, so it is pointed back at this section.
      auto inserted = subSections.emplace(entry.first, entry.second).first;
      inserted->second.parent = this;
    }
  }
}

void TilecryptTimer::SectionInfo::addToFlat(
    std::map<std::string, SectionInfo>& flat) const
{
  // Only leaves are collected, keyed by name alone, so leaves with the same name in different
  // branches are merged, and inner sections' own totals are left out.
  if (!subSections.empty()) {
    for (const auto& entry : subSections)
      entry.second.addToFlat(flat);
    return;
  }
  auto it = flat.find(name);
  if (it != flat.end())
    it->second.add(*this);
  else
    flat.emplace(name, *this);
}

void TilecryptTimer::SectionInfo::printTopMeasureSummary(
    int depth,
    std::ostream& out) const
{
  out << depthPrefix(depth);
  if (multiThreaded)
    out << "[MT] ";
  out << name << "=" << getDurationAsString(sum, false) << " (secs)";
  if (count != 0) {
    double mean = static_cast<double>(sum) / static_cast<double>(count);
    out << " ( " << getDurationAsString(static_cast<int64_t>(mean), false);
    if (count > 1) {
      // Variance is computed as the mean of the squares minus the square of the mean; rounding can
      // make it slightly negative, hence the clamp. Example: measures of 1 and 3 µs give mean 2,
      // mean square 5, variance 1 and deviation 1.
      double variance = sumOfSquares / static_cast<double>(count) - mean * mean;
      double stdDev = variance > 0 ? std::sqrt(variance) : 0;
      out << "+-" << getDurationAsString(static_cast<int64_t>(stdDev), false);
    }
    out << " X " << count << ")";
  } else {
    out << " (0)";
  }
  // CPU time is shown as a percentage of wall time, which can exceed 100% when several threads
  // were busy.
  out << "   [CPU: " << getDurationAsString(cpuSum, false) << ", "
      << std::fixed << std::setprecision(2)
      << static_cast<double>(cpuSum) / static_cast<double>(sum) * 100 << "%]"
      << std::endl;
}

void TilecryptTimer::SectionInfo::printMeasuresSummary(int depth,
                                                       std::ostream& out) const
{
  // A depth of -1 skips the root's own line, so the root's children print at depth 0.
  if (depth >= 0)
    printTopMeasureSummary(depth, out);
  for (const auto& entry : subSections)
    entry.second.printMeasuresSummary(depth + 1, out);
}

void TilecryptTimer::SectionInfo::printMeasureSummary(
    const std::string& target,
    std::ostream& out,
    bool withSubSections,
    int depth) const
{
  // An empty target matches every section. After a match with withSubSections, the children are
  // printed with an empty target, which prints the whole subtree one level deeper; otherwise they
  // keep searching for the same target at the same depth.
  bool matches = target.empty() || target == name;
  std::string childTarget = target;
  int childDepth = depth;
  if (matches) {
    printTopMeasureSummary(depth, out);
    if (withSubSections) {
      childTarget = "";
      childDepth = depth + 1;
    }
  }
  bool anyMultiThreaded = multiThreaded;
  // The remainder is this section's time minus its children's. It is reported only when no section
  // here is multithreaded and it exceeds 100 µs.
  int64_t remainder = sum;
  for (const auto& entry : subSections) {
    anyMultiThreaded = anyMultiThreaded || entry.second.multiThreaded;
    remainder -= entry.second.sum;
    entry.second.printMeasureSummary(childTarget, out, withSubSections,
                                     childDepth);
  }
  if (matches && !anyMultiThreaded && remainder > 100) {
    out << depthPrefix(depth) << "Unaccounted="
        << getDurationAsString(remainder, false) << " (secs)" << std::endl;
  }
}

// ---------------------------------------------------------------------------
// TilecryptTimer

TilecryptTimer::TilecryptTimer() {}

TilecryptTimer::TilecryptTimer(const std::string& name) { restart(name); }

TilecryptTimer::~TilecryptTimer()
{
  try {
    // stop can throw through getProcessCPUTime when clock_gettime fails.
    stop();
  } catch (...) {
    // A destructor must not throw; a lost measure is the lesser harm.
  }
}

void TilecryptTimer::restart(const std::string& name)
{
  // Any measure still running is recorded before the timer moves to the new name.
  stop();
  sectionName = name;
  sectionStartTime = std::chrono::system_clock::now();
  sectionStartCpuTime = getProcessCPUTime();
  running = true;
  // The section is taken under whatever section is current at restart; a later push or pop does
  // not move a timer that is already running.
  section = current.load()->getSubSection(sectionName);
}

void TilecryptTimer::stop()
{
  if (running)
    section->addMeasure(sectionStartTime, sectionStartCpuTime);
  running = false;
  section = nullptr;
}

void TilecryptTimer::push(const std::string& name)
{
  // Because calls from other threads are ignored, push and pop must be paired on the main thread
  // for the tree path to stay consistent.
  if (!mayMoveCurrent())
    return;
  SectionInfo* s = current.load()->getSubSection(name);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->multiThreaded = false;
  }
  current.store(s);
  s->startTime = std::chrono::system_clock::now();
  s->startCpuTime = getProcessCPUTime();
}

void TilecryptTimer::pop()
{
  if (!mayMoveCurrent())
    return;
  SectionInfo* cur = current.load();
  if (cur->parent == nullptr)
    throw std::runtime_error("already at top. current name=" + cur->name);
  // The measure runs from the start times that push stored in this section.
  cur->addMeasure(cur->startTime, cur->startCpuTime);
  current.store(cur->parent);
}

void TilecryptTimer::pop(int n)
{
  for (int i = 0; i < n; ++i)
    pop();
}

int64_t TilecryptTimer::getProcessCPUTime()
{
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    throw std::runtime_error("clock_gettime failed, errno=" +
                             std::to_string(errno));
  // The result is in nanoseconds, and callers divide it by 1000.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL +
         static_cast<int64_t>(ts.tv_nsec);
}

std::string TilecryptTimer::getDurationAsString(int64_t microseconds,
                                                bool withUnits)
{
  int64_t s = microseconds / 1000000;
  int64_t r = microseconds % 1000000;
  std::ostringstream ss;
  // Below 61 s the format is s.mmm, so 1234567 µs gives "1.234". From 61 s it is m:ss.d, so
  // 61500000 µs gives s=61, r=500000 and "1:01.5".
  if (microseconds < 61000000) {
    ss << s << "." << std::setw(3) << std::setfill('0') << r / 1000;
    if (withUnits)
      ss << " secs";
  } else {
    ss << s / 60 << ":" << std::setw(2) << std::setfill('0') << s % 60 << "."
       << r / 100000;
    if (withUnits)
      ss << " mm:ss ( " << s << " secs)";
  }
  return ss.str();
}

void TilecryptTimer::printState(const std::string& text)
{
  std::cout << "TilecryptTimer state: " << text << std::endl;
  if (multiThreadMode)
    std::cout << "**MULTITHREADMODE**" << std::endl;
  // The loop prints the path from the current section up to the root, one name per line.
  for (const SectionInfo* s = current.load(); s != nullptr; s = s->parent)
    std::cout << s->name << std::endl;
}

void TilecryptTimer::printMeasuresSummary(std::ostream& out)
{
  top.printMeasuresSummary(-1, out);
}

void TilecryptTimer::printMeasureSummary(const std::string& name,
                                         std::ostream& out,
                                         bool withSubSections,
                                         int depth)
{
  top.printMeasureSummary(name, out, withSubSections, depth);
}

void TilecryptTimer::printMeasuresSummaryFlat(std::ostream& out)
{
  out << "Flat summary:" << std::endl;
  std::map<std::string, SectionInfo> flat;
  top.addToFlat(flat);
  // Flattened leaves have no subsections, so each entry prints a single line at depth 0.
  for (const auto& entry : flat)
    entry.second.printMeasuresSummary(0, out);
}

void TilecryptTimer::printOverview(std::ostream& out)
{
  out << "Timing statistics overview:" << std::endl;
  // Each name is searched through the whole tree and printed at depth 0 without its subsections; a
  // name that was never measured prints nothing.
  for (const char* n : {"context-init", "model-encrypt", "data-encrypt",
                        "model-predict", "data-decrypt"})
    printMeasureSummary(n, out, false, 0);
}

int64_t TilecryptTimer::getSum(const std::string& path)
{
  // The path is dotted and starts below the root, as in "a.b". An empty path gives the root's own
  // sum, and an unknown name throws invalid_argument.
  return top.find(path, "")->sum;
}

} // namespace tilecrypt
