#ifndef BENCH_THREADCPUTIMES_H
#define BENCH_THREADCPUTIMES_H

// CPU time of each thread of the process around a benchmarked call. On a
// machine shared with other work the wall time of a multi-threaded run says
// little; the busiest thread's CPU time is the wall time the split would take
// with a core per thread. Threads are told apart by their kernel id
// (/proc/self/task), not by their OpenMP number: the runtime may hand a
// number to another pooled thread when teams of other sizes ran between.

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace tilecrypt {
namespace bench {

/// CPU time (s) of every thread of the process, by kernel thread id.
inline std::map<long, double> processThreadCpu()
{
  std::map<long, double> res;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return res;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name +
                     "/schedstat");
    double ns = 0;
    if (in >> ns)
      res[std::stol(e->d_name)] = 1e-9 * ns;
  }
  closedir(dir);
  return res;
}

/// The CPU time each thread spent between two snapshots (threads that
/// ended in between are left out), busiest first.
inline std::vector<double> threadCpuDeltas(const std::map<long, double>& before,
                                           const std::map<long, double>& after)
{
  std::vector<double> res;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const double d = t - (it == before.end() ? 0 : it->second);
    if (d > 0)
      res.push_back(d);
  }
  std::sort(res.rbegin(), res.rend());
  return res;
}

/// Adds up the CPU time of each thread of a team over the measured calls
/// and sets the counters "cpu_s" (all threads), and on more than one thread
/// "busiest_thread_s", "parallelism" (total over busiest) and, once the
/// one-thread run of the same name was reported, "speedup_bound" (its CPU
/// time over the busiest thread's). With TC_BENCH_VERBOSE set, each
/// thread's CPU time is printed to stderr.
class ThreadCpuMeter
{
public:
  explicit ThreadCpuMeter(int threads) : threads(threads) {}

  void start() { before = processThreadCpu(); }
  void stop()
  {
    for (const auto& [tid, t] : processThreadCpu()) {
      auto it = before.find(tid);
      cpu[tid] += t - (it == before.end() ? 0 : it->second);
    }
  }

  void report(benchmark::State& st, const std::string& name) const
  {
    static std::map<std::string, double> oneThreadCpu;
    double busiest = 0;
    double total = 0;
    for (const auto& [tid, c] : cpu) {
      busiest = std::max(busiest, c);
      total += c;
    }
    if (std::getenv("TC_BENCH_VERBOSE") != nullptr) {
      std::cerr << "thread CPU (s):";
      for (const auto& [tid, c] : cpu)
        std::cerr << " " << c;
      std::cerr << "\n";
    }
    if (threads == 1) {
      oneThreadCpu[name] = total;
    } else {
      st.counters["busiest_thread_s"] = busiest;
      st.counters["parallelism"] = total / busiest;
      if (oneThreadCpu.count(name) > 0)
        st.counters["speedup_bound"] = oneThreadCpu[name] / busiest;
    }
    st.counters["cpu_s"] = total;
  }

private:
  int threads;
  std::map<long, double> cpu;
  std::map<long, double> before;
};

} // namespace bench
} // namespace tilecrypt

#endif
