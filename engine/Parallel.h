#ifndef TILECRYPT_ENGINE_PARALLEL_H
#define TILECRYPT_ENGINE_PARALLEL_H

// OpenMP helpers. Work is split over threads only when the caller is not
// already inside a parallel region and the work is large enough; exceptions
// never leave the parallel region (the first one is rethrown after it).

#include <omp.h>

#include <cstddef>
#include <exception>
#include <mutex>

namespace tilecrypt::engine {

// Below this many elementary operations a loop runs on the calling thread.
constexpr size_t kParallelMinWork = size_t{1} << 17;

inline bool shouldParallelize(size_t items, size_t workPerItem) {
  return items > 1 && items * workPerItem >= kParallelMinWork && !omp_in_parallel() &&
         omp_get_max_threads() > 1;
}

template <class F>
void parallelFor(size_t count, size_t workPerItem, F&& body) {
  if (!shouldParallelize(count, workPerItem)) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::exception_ptr error;
  std::mutex errorMutex;
  const long long total = static_cast<long long>(count);
#pragma omp parallel for schedule(dynamic, 1)
  for (long long i = 0; i < total; ++i) {
    try {
      body(static_cast<size_t>(i));
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace tilecrypt::engine

#endif
