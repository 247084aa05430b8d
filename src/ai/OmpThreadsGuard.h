#ifndef SRC_AI_OMPTHREADSGUARD_H
#define SRC_AI_OMPTHREADSGUARD_H

#include <omp.h>

namespace tilecrypt {

/// Remembers the calling thread's OpenMP thread count and restores it when
/// the guard goes out of scope, also when an exception passes. Optionally
/// sets a new count at once.
class OmpThreadsGuard
{
public:
  OmpThreadsGuard() : saved(omp_get_max_threads()) {}
  explicit OmpThreadsGuard(int numThreads) : OmpThreadsGuard()
  {
    omp_set_num_threads(numThreads);
  }
  OmpThreadsGuard(const OmpThreadsGuard&) = delete;
  OmpThreadsGuard& operator=(const OmpThreadsGuard&) = delete;
  ~OmpThreadsGuard() { omp_set_num_threads(saved); }

  int getSaved() const { return saved; }

private:
  int saved;
};

} // namespace tilecrypt

#endif
