#ifndef SRC_MATH_IMPL_TILELOOP_H
#define SRC_MATH_IMPL_TILELOOP_H

#include <algorithm>
#include <exception>

#include <omp.h>

namespace tilecrypt {

/// The loop over the tiles of a tile tensor: one OpenMP parallel region of at
/// most n threads in which thread t of T takes one contiguous block of the n
/// work items (the first n mod T threads take n / T + 1 items, the others
/// n / T). With parallel false the region runs on one thread.
///
/// An exception thrown by an item stops that thread's block; the other
/// threads finish theirs, and the first exception caught is rethrown on the
/// calling thread after the region.
class TileLoop
{
public:
  TileLoop() = delete;

  template <typename F>
  static void run(int n, bool parallel, F&& body)
  {
    if (n <= 0)
      return;
    std::exception_ptr error;
    // No more threads than items: a lone item then runs outside any active
    // parallel region, so the operations it calls may use the cores.
    const int requested = parallel ? std::min(n, omp_get_max_threads()) : 1;
#pragma omp parallel num_threads(requested)
    {
      const int numThreads = omp_get_num_threads();
      const int t = omp_get_thread_num();
      const int q = n / numThreads;
      const int r = n % numThreads;
      const int start = t < r ? t * (q + 1) : r + t * q;
      const int count = t < r ? q + 1 : q;
      try {
        for (int i = start; i < start + count; ++i)
          body(i);
      } catch (...) {
#pragma omp critical(tilecrypt_tile_loop_error)
        {
          if (!error)
            error = std::current_exception();
        }
      }
    }
    if (error)
      std::rethrow_exception(error);
  }
};

} // namespace tilecrypt

#endif
