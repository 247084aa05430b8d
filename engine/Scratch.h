#ifndef TILECRYPT_ENGINE_SCRATCH_H
#define TILECRYPT_ENGINE_SCRATCH_H

// Per-thread scratch buffers reused across calls, so that hot loops do not
// allocate (and fault in) fresh pages every time. Each slot is one buffer; a
// function must not hold a slot while calling code that uses the same slot.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilecrypt::engine {

constexpr int kScratchSlots = 10;

inline uint64_t* threadScratch(int slot, size_t words) {
  thread_local std::vector<uint64_t> buffers[kScratchSlots];
  std::vector<uint64_t>& b = buffers[slot];
  if (b.size() < words) b.resize(words);
  return b.data();
}

}  // namespace tilecrypt::engine

#endif
