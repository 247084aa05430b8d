// "--threads=T" of the benchmarks that print one thread and all threads.

#ifndef BENCH_THREADSARG_H
#define BENCH_THREADSARG_H

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tilecrypt {
namespace bench {

/// Sets the OpenMP thread count from "--threads=T" (default 1, at least 1)
/// and returns it. Every other argument, argv[0] first, goes to rest, for
/// Google Benchmark.
inline int applyThreadsArg(int argc, char** argv, std::vector<char*>& rest)
{
  int threads = 1;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0)
      threads = std::max(1, std::atoi(argv[i] + 10));
    else
      rest.push_back(argv[i]);
  }
  omp_set_num_threads(threads);
  return threads;
}

} // namespace bench
} // namespace tilecrypt

#endif
