#ifndef SRC_MATH_IMPL_TILELOOP_H
#define SRC_MATH_IMPL_TILELOOP_H

#include <algorithm>
#include <exception>

#include <omp.h>

namespace tilecrypt {

/// The loop over the tiles of a tile tensor: one OpenMP parallel region in
/// which thread t of the first T = min(n, team size) threads takes one
/// contiguous block of the n work items (the first n mod T threads take
/// n / T + 1 items, the others n / T); the other threads have none. With
/// parallel false, or one item, or one thread, the items run in order on the
/// calling thread without a parallel region.
///
/// An exception thrown by an item stops that thread's block; the other
/// threads finish theirs, and the first exception caught is rethrown on the
/// calling thread after the region (on the calling thread alone, it leaves
/// the loop at once).
class TileLoop
{
public:
  TileLoop() = delete;

  template <typename F>
  static void run(int n, bool parallel, F&& body)
  {
    if (n <= 0)
      return;
    // One item or one thread: the items run on the caller, outside any
    // parallel region: even a region of one thread would nest
    // the parallel loops of the operations it calls, and a nested team is
    // not taken from the thread pool but started afresh (new threads, with
    // cold stacks and scratch buffers) on every loop.
    const int requested = parallel ? std::min(n, omp_get_max_threads()) : 1;
    if (requested <= 1) {
      for (int i = 0; i < n; ++i)
        body(i);
      return;
    }
    // The team always has the default size, threads past the items idle: a
    // smaller team would end the pool's surplus threads, and the next full
    // team would start them afresh (cold stacks and scratch buffers).
    std::exception_ptr error;
#pragma omp parallel
    {
      const int numThreads = std::min(n, omp_get_num_threads());
      const int t = omp_get_thread_num();
      const int q = n / numThreads;
      const int r = n % numThreads;
      const int start = t < r ? t * (q + 1) : r + t * q;
      const int count = t >= numThreads ? 0 : t < r ? q + 1 : q;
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
