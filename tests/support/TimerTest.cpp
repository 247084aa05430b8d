/*
 * Tests the hierarchical section timer and the plain Timer. It covers duration formatting and
 * single summary lines giving a section's sum, mean, spread and CPU share. It also covers the
 * static push/pop stack rooted at TilecryptTimer::top, whose cursor is the atomic
 * TilecryptTimer::current. Tests that use the static tree share it, so they use distinct section
 * names and leave current where they found it. PushAndPop also needs current to sit at top when it
 * starts. Sections built directly as SectionInfo values test printing, long-interval accumulation
 * and recursive merging without touching the global tree.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hebase/utils/MainThreadId.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/Timer.h"

using namespace tilecrypt;
using Section = TilecryptTimer::SectionInfo;

namespace {

// Renders one section's summary line at the given depth into a string. Depth 0 prints no dashes,
// depth 1 prints "---" and depth 2 prints "------" before the name.
std::string lineOf(const Section& s, int depth)
{
  std::ostringstream ss;
  s.printTopMeasureSummary(depth, ss);
  return ss.str();
}

// Counts occurrences that may overlap, since each search restarts one character after the previous
// hit: "aa" is found twice in "aaa".
int countOf(const std::string& text, const std::string& part)
{
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos;
       p = text.find(part, p + 1))
    ++n;
  return n;
}

} // namespace

TEST(TimerTest, DurationText)
{
  struct Case
  {
    int64_t us;
    bool units;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {1234567, false, "1.234"},
           {1234567, true, "1.234 secs"},
           {5000, false, "0.005"},
           {0, false, "0.000"},
           {60999999, true, "60.999 secs"},
           {61000000, false, "1:01.0"},
           {61500000, false, "1:01.5"},
           {61500000, true, "1:01.5 mm:ss ( 61 secs)"}})
    EXPECT_EQ(TilecryptTimer::getDurationAsString(c.us, c.units), c.expected)
        << c.us;
}

// A line gives the sum in seconds, then mean+-deviation X count, then CPU seconds and the CPU
// share of wall time.
TEST(TimerTest, SummaryLine)
{
  Section s;
  s.name = "enc";
  s.sum = 120000;
  s.count = 3;
  // Set to count*(mean^2 + deviation^2) with mean 40000 us and deviation 2000 us, so the line
  // shows 0.040+-0.002. The CPU share is 118000/120000 = 98.33%.
  s.sumOfSquares = 3.0 * (40000.0 * 40000.0 + 2000.0 * 2000.0);
  s.cpuSum = 118000;
  s.multiThreaded = false;
  EXPECT_EQ(lineOf(s, 1),
            "--- enc=0.120 (secs) ( 0.040+-0.002 X 3)   [CPU: 0.118, 98.33%]\n");

  // With one measure the deviation is dropped, and multiThreaded adds the [MT] tag.
  s.count = 1;
  s.sumOfSquares = 120000.0 * 120000.0;
  s.multiThreaded = true;
  EXPECT_EQ(lineOf(s, 0),
            "[MT] enc=0.120 (secs) ( 0.120 X 1)   [CPU: 0.118, 98.33%]\n");

  // A default section has count 0. It prints (0) in place of mean and deviation and is tagged
  // [MT]. Its CPU share comes from 0/0, so the line contains nan.
  Section never;
  never.name = "idle";
  std::string line = lineOf(never, 2);
  // rfind starting at position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(line.rfind("------ [MT] idle=0.000 (secs) (0)   [CPU: 0.000, ", 0),
            0u)
      << line;
  EXPECT_NE(line.find("nan"), std::string::npos) << line;
}

TEST(TimerTest, LongIntervalsDoNotOverflow)
{
  // Two intervals of four hours: their squares exceed a 64-bit integer.
  Section s;
  s.name = "long";
  // Each measure is at least 4*3600*1000000 = 1.44e10 us. Its square, about 2.07e20, is past the
  // int64 maximum of about 9.22e18, so the ratio below stays at 1 only if the squares do not wrap.
  auto start = std::chrono::system_clock::now() - std::chrono::hours(4);
  int64_t cpu = TilecryptTimer::getProcessCPUTime();
  s.addMeasure(start, cpu);
  s.addMeasure(start, cpu);
  EXPECT_EQ(s.count, 2);
  EXPECT_GE(s.sum, 2LL * 4 * 3600 * 1000000);
  double d = s.sum / 2.0;
  // Two nearly equal intervals give sumOfSquares close to 2*d*d, and the printed deviation rounds
  // to 0.000.
  EXPECT_NEAR(s.sumOfSquares / (2 * d * d), 1.0, 1e-9);
  EXPECT_NE(lineOf(s, 0).find("+-0.000 X 2)"), std::string::npos)
      << lineOf(s, 0);
}

TEST(TimerTest, PushAndPop)
{
  // The tree only moves on the main thread, and the root is named "all". Popping it throws, and
  // current must stay at top.
  ASSERT_TRUE(MainThreadId::isMainThread());
  ASSERT_EQ(TilecryptTimer::current.load(), &TilecryptTimer::top);
  try {
    TilecryptTimer::pop();
    FAIL() << "pop at the root must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "already at top. current name=all");
  }

  TilecryptTimer::push("ppA");
  TilecryptTimer::push("ppB");
  EXPECT_EQ(TilecryptTimer::current.load()->name, "ppB");
  TilecryptTimer::pop();
  TilecryptTimer::push("ppB");
  // pop(2) leaves ppB and ppA in one call. pop(0) at the root then does nothing and does not
  // throw.
  TilecryptTimer::pop(2);
  EXPECT_EQ(TilecryptTimer::current.load(), &TilecryptTimer::top);
  TilecryptTimer::pop(0);

  // ppB was entered twice under ppA, so its single node has count 2. Paths are dot-joined names
  // below the root, and the empty path stands for top itself.
  Section* b = TilecryptTimer::top.find("ppA.ppB", "");
  EXPECT_EQ(b->count, 2);
  EXPECT_FALSE(b->multiThreaded);
  EXPECT_EQ(b->parent, TilecryptTimer::top.find("ppA", ""));
  EXPECT_EQ(TilecryptTimer::getSum("ppA.ppB"), b->sum);
  EXPECT_EQ(TilecryptTimer::getSum(""), TilecryptTimer::top.sum);

  // A missing step throws invalid_argument naming the missing name and the path walked so far,
  // with a trailing dot. At the root that path is empty.
  try {
    TilecryptTimer::getSum("ppA.nothere");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "missing nothere in ppA.");
  }
  try {
    TilecryptTimer::getSum("nothere");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "missing nothere in ");
  }
}

// Off the main thread and inside an OpenMP parallel region, push and pop are ignored. Even a
// surplus pop on the worker neither throws nor moves current, and no sections are created.
TEST(TimerTest, PushOffMainThreadOrInParallelIsIgnored)
{
  Section* before = TilecryptTimer::current.load();
  std::thread worker([] {
    TilecryptTimer::push("workerPush");
    TilecryptTimer::pop();
    TilecryptTimer::pop();
  });
  worker.join();
  EXPECT_EQ(TilecryptTimer::current.load(), before);

#pragma omp parallel num_threads(2)
  {
    TilecryptTimer::push("parallelPush");
    TilecryptTimer::pop();
  }
  EXPECT_EQ(TilecryptTimer::current.load(), before);
  EXPECT_EQ(TilecryptTimer::top.findDescendent("workerPush"), nullptr);
  EXPECT_EQ(TilecryptTimer::top.findDescendent("parallelPush"), nullptr);
}

TEST(TimerTest, TimerObjectsOnWorkerThreads)
{
  // Unlike push, TilecryptTimer objects record on any thread. Each attaches to whatever section is
  // current when it is built, which races with the main thread's push/pop loop below.
  TilecryptTimer::push("objOuter");
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([] {
      for (int j = 0; j < 50; ++j) {
        // Each loop pass builds and destroys one timer, giving 4*50 = 200 measures in all.
        TilecryptTimer t("objInner");
      }
    });
  // The main thread keeps moving the current section meanwhile.
  for (int j = 0; j < 50; ++j) {
    TilecryptTimer::push("objSibling");
    TilecryptTimer::pop();
  }
  for (auto& w : workers)
    w.join();
  TilecryptTimer::pop();

  // Each worker's timer lands under the section current when it started:
  // objOuter, or objSibling below it.
  const Section* outer = TilecryptTimer::top.findDescendent("objOuter");
  ASSERT_NE(outer, nullptr);
  // The 200 measures may be split between two places, so only their total is checked. A direct
  // objInner child is flagged multi-threaded.
  int64_t total = 0;
  auto it = outer->subSections.find("objInner");
  if (it != outer->subSections.end()) {
    total += it->second.count;
    EXPECT_TRUE(it->second.multiThreaded);
  }
  const Section* nested =
      outer->subSections.at("objSibling").findDescendent("objInner");
  if (nested != nullptr)
    total += nested->count;
  EXPECT_EQ(total, 200);

  // A default-built timer records nothing until restart names a section. The second stop adds no
  // second measure.
  TilecryptTimer stopped;
  stopped.restart("objRestart");
  stopped.stop();
  stopped.stop();
  EXPECT_EQ(TilecryptTimer::top.find("objRestart", "")->count, 1);
}

TEST(TimerTest, SummariesOfNamedSections)
{
  TilecryptTimer::push("sumA");
  TilecryptTimer::push("sumLeaf");
  TilecryptTimer::pop();
  TilecryptTimer::pop();
  TilecryptTimer::push("sumC");
  TilecryptTimer::push("sumLeaf");
  TilecryptTimer::pop();
  TilecryptTimer::pop();

  // sumLeaf exists under both sumA and sumC. The named summary prints each occurrence, while the
  // flat summary merges them into one line with count 2.
  std::ostringstream named;
  TilecryptTimer::printMeasureSummary("sumLeaf", named, false, 0);
  EXPECT_EQ(countOf(named.str(), "sumLeaf="), 2) << named.str();

  std::ostringstream flat;
  TilecryptTimer::printMeasuresSummaryFlat(flat);
  std::string text = flat.str();
  EXPECT_EQ(text.rfind("Flat summary:\n", 0), 0u);
  size_t p = text.find("sumLeaf=");
  ASSERT_NE(p, std::string::npos);
  EXPECT_NE(text.find(" X 2)", p), std::string::npos) << text;
  EXPECT_EQ(countOf(text, "sumLeaf="), 1);

  std::ostringstream all;
  // The full summary leaves out the root's own "all=" line and prints its children at depth 1.
  TilecryptTimer::printMeasuresSummary(all);
  EXPECT_EQ(all.str().find("all="), std::string::npos);
  EXPECT_NE(all.str().find("--- sumLeaf="), std::string::npos);
}

TEST(TimerTest, UnaccountedTimeAndTreeMerging)
{
  Section root;
  root.name = "r";
  root.sum = 10000;
  root.count = 1;
  root.multiThreaded = false;
  // getSubSection creates the child on first use and points its parent at the caller.
  Section* child = root.getSubSection("c");
  child->sum = 4000;
  child->count = 1;
  child->multiThreaded = false;
  EXPECT_EQ(child->parent, &root);

  std::ostringstream ss;
  // With the unaccounted option, a line at the child depth reports the 10 - 4 = 6 ms that no child
  // covers.
  root.printMeasureSummary("r", ss, true, 1);
  std::string text = ss.str();
  EXPECT_NE(text.find("--- r=0.010"), std::string::npos) << text;
  EXPECT_NE(text.find("------ c=0.004"), std::string::npos) << text;
  EXPECT_NE(text.find("--- Unaccounted=0.006 (secs)\n"), std::string::npos)
      << text;

  Section other;
  other.name = "r";
  other.sum = 1;
  other.getSubSection("c")->sum = 5;
  other.getSubSection("d")->getSubSection("e")->count = 7;
  // addRecursive adds fields of same-named sections and creates missing branches, here d and then
  // e below it. The created nodes get parents inside root's tree, not inside other's.
  root.addRecursive(other);
  EXPECT_EQ(root.sum, 10001);
  EXPECT_EQ(root.subSections.at("c").sum, 4005);
  const Section* e = root.findDescendent("e");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 7);
  EXPECT_EQ(root.subSections.at("d").parent, &root);
  EXPECT_EQ(e->parent, &root.subSections.at("d"));
}

TEST(TimerTest, PlainTimer)
{
  long target = -1;
  {
    // Timer writes the elapsed microseconds into the referenced variable when destroyed, so a 2 ms
    // sleep gives at least 2000.
    Timer t(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(target, 2000);
  long later = -1;
  Timer t(later);
  // An explicit stop writes the value before destruction.
  t.stop();
  EXPECT_GE(later, 0);
}
