#ifndef TILECRYPT_ENGINE_SCRATCH_H
#define TILECRYPT_ENGINE_SCRATCH_H

// Per-thread scratch buffers reused across calls, so that hot loops do not
// allocate (and fault in) fresh pages every time. Each slot is one buffer; a
// function must not hold a slot while calling code that uses the same slot.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/RnsPoly.h"

namespace tilecrypt::engine {

constexpr int kScratchSlots = 10;

// `count` values of type T in slot `slot` (each type has its own slots).
template <class T>
inline T* threadScratchOf(int slot, size_t count) {
  thread_local std::vector<T> buffers[kScratchSlots];
  std::vector<T>& b = buffers[slot];
  if (b.size() < count) b.resize(count);
  return b.data();
}

inline uint64_t* threadScratch(int slot, size_t words) { return threadScratchOf<uint64_t>(slot, words); }

// Storage of a polynomial kept by the thread for the next one it makes: a
// multiplication's third polynomial comes from here, and relinearization
// gives it back.
inline RnsPoly& threadSparePoly() {
  thread_local RnsPoly spare;
  return spare;
}

}  // namespace tilecrypt::engine

#endif
