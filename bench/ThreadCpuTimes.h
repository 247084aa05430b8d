#ifndef BENCH_THREADCPUTIMES_H
#define BENCH_THREADCPUTIMES_H

// CPU time of each OpenMP thread around a benchmarked call. On a machine
// shared with other work the wall time of a multi-threaded run says little;
// the busiest thread's CPU time is the wall time the split would take with
// a core per thread.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tilecrypt {
namespace bench {

/// CPU time (s) of every thread of a team of the given size; OpenMP keeps
/// the same threads from one region of that size to the next.
inline std::vector<double> threadCpuTimes(int threads)
{
  std::vector<double> res(threads, 0);
#pragma omp parallel num_threads(threads)
  {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    res[omp_get_thread_num()] = static_cast<double>(ts.tv_sec) +
                                1e-9 * static_cast<double>(ts.tv_nsec);
  }
  return res;
}

/// Adds up the CPU time of each thread of a team over the measured calls
/// and sets the counters "cpu_s" (all threads), and on more than one thread
/// "busiest_thread_s", "parallelism" (total over busiest) and, once the
/// one-thread run of the same name was reported, "speedup_bound" (its CPU
/// time over the busiest thread's).
class ThreadCpuMeter
{
public:
  explicit ThreadCpuMeter(int threads) : threads(threads), cpu(threads, 0) {}

  void start() { before = threadCpuTimes(threads); }
  void stop()
  {
    const std::vector<double> after = threadCpuTimes(threads);
    for (int t = 0; t < threads; ++t)
      cpu[t] += after[t] - before[t];
  }

  void report(benchmark::State& st, const std::string& name) const
  {
    static std::map<std::string, double> oneThreadCpu;
    const double busiest = *std::max_element(cpu.begin(), cpu.end());
    double total = 0;
    for (double c : cpu)
      total += c;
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
  std::vector<double> cpu;
  std::vector<double> before;
};

} // namespace bench
} // namespace tilecrypt

#endif
