#include "engine/binfhe/ErrorSampler.h"

#include <stdexcept>
#include <string>

#include "engine/SimdAvx2.h"
#include "engine/TargetRegion.h"

namespace tilecrypt::engine::binfhe {

namespace {

// count[i] = #{j : r[i] > high[j]} (high sorted, m >= 1); returns whether
// some r[i] equals some high[j]. len a multiple of 8 for the vector kernel.
#if defined(__x86_64__) && defined(__GNUC__)
TC_TARGET_REGION_BEGIN("avx2")
bool countAboveAvx2(const uint32_t* r, size_t len, const uint32_t* high, size_t m,
                    uint32_t* count) {
  // Unsigned order by signed compares on words with the top bit flipped.
  // The table is sorted: r ties with some threshold exactly when it equals
  // the first threshold not below it, high[count] (none when count = m).
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lastIndex = _mm256_set1_epi32(static_cast<int>(m - 1));
  __m256i ties = _mm256_setzero_si256();
  for (size_t i = 0; i < len; i += 8) {
    const __m256i rv = avx2::load(r + i);
    const __m256i x = _mm256_xor_si256(rv, flip);
    __m256i c = _mm256_setzero_si256();
    for (size_t j = 0; j < m; ++j) {
      const __m256i h = _mm256_set1_epi32(static_cast<int>(high[j] ^ 0x80000000u));
      c = _mm256_sub_epi32(c, _mm256_cmpgt_epi32(x, h));
    }
    const __m256i next = _mm256_i32gather_epi32(reinterpret_cast<const int*>(high),
                                                 _mm256_min_epu32(c, lastIndex), 4);
    ties = _mm256_or_si256(ties, _mm256_cmpeq_epi32(next, rv));
    avx2::store(count + i, c);
  }
  return _mm256_testz_si256(ties, ties) == 0;
}
TC_TARGET_REGION_END
#endif

bool countAbove(const uint32_t* r, size_t len, const uint32_t* high, size_t m, uint32_t* count) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (len % 8 == 0 && useAvx2Kernels()) return countAboveAvx2(r, len, high, m, count);
#endif
  uint32_t ties = 0;
  for (size_t i = 0; i < len; ++i) count[i] = 0;
  for (size_t j = 0; j < m; ++j) {
    const uint32_t h = high[j];
    for (size_t i = 0; i < len; ++i) {
      count[i] += r[i] > h ? 1u : 0u;
      ties |= r[i] == h ? 1u : 0u;
    }
  }
  return ties != 0;
}

}  // namespace

ErrorSampler::ErrorSampler(const DiscreteGaussian& gauss, int highBits)
    : bound_(gauss.bound()), highBits_(highBits) {
  if (highBits < 1 || highBits > 32)
    throw std::invalid_argument("error sampler: high part of " + std::to_string(highBits) +
                                " bits, expected 1 to 32");
  const int lowBits = 63 - highBits;
  const uint64_t lowMask = (uint64_t{1} << lowBits) - 1;
  const uint64_t highMax = (uint64_t{1} << highBits) - 1;
  for (uint64_t c : gauss.cumulative()) {
    if ((c >> lowBits) > highMax) {
      // 2^63: above every r, as (highMax, 2^lowBits) is.
      high_.push_back(static_cast<uint32_t>(highMax));
      low_.push_back(lowMask + 1);
    } else {
      high_.push_back(static_cast<uint32_t>(c >> lowBits));
      low_.push_back(c & lowMask);
    }
  }
}

void ErrorSampler::sample(Prng& prng, int64_t* out, size_t n) const {
  constexpr size_t kChunk = 1024;
  const size_t m = high_.size();
  const uint64_t lowMask = (uint64_t{1} << (63 - highBits_)) - 1;
  uint32_t r[kChunk];
  uint32_t count[kChunk];
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t len = n - start < kChunk ? n - start : kChunk;
    prng.fill(r, len * sizeof(uint32_t));
    for (size_t i = 0; i < len; ++i) r[i] >>= 32 - highBits_;
    // count = #{thresholds <= r} on the upper parts; ties settled below.
    if (m == 0) {
      for (size_t i = 0; i < len; ++i) count[i] = 0;
    } else if (countAbove(r, len, high_.data(), m, count)) {
      for (size_t i = 0; i < len; ++i) {
        bool drawn = false;
        uint64_t low = 0;
        for (size_t j = 0; j < m; ++j) {
          if (r[i] != high_[j]) continue;
          if (!drawn) {
            low = prng.nextU64() & lowMask;
            drawn = true;
          }
          count[i] += low_[j] <= low ? 1u : 0u;
        }
      }
    }
    for (size_t i = 0; i < len; ++i) out[start + i] = static_cast<int64_t>(count[i]) - bound_;
  }
  secureZero(r, sizeof r);
  secureZero(count, sizeof count);
}

}  // namespace tilecrypt::engine::binfhe
