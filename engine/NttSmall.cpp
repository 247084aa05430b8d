/*
 * A 32-bit negacyclic NTT for primes below 2^30. The constructor builds the same bit-reversed psi
 * tables as the 64-bit one and, for n >= 16, three extra twiddle tables for butterfly distances 4,
 * 2 and 1, reordered to match AVX2 register lanes. forward and inverse take the AVX2 kernels when
 * they are compiled in, n >= 16 and useAvx2Kernels() is true; otherwise they take the portable
 * kernels. The AVX2 forward runs the wide stages (t >= 8) with broadcast twiddles, then the three
 * narrow stages, then a final reduction; inverse runs the same stages in reverse order.
 */
#include "engine/NttSmall.h"

#include <stdexcept>
#include <string>

#include "engine/CpuFeatures.h"

#include "engine/SimdAvx2.h"
#include "engine/TargetRegion.h"
#include "engine/Ntt.h"
#include "engine/Primes.h"

namespace tilecrypt::engine {

namespace {

// Gives the included portable kernels a Portable suffix; forward and inverse below call them as
// forwardPortable and inversePortable.
#define TC_SMALL_NTT(name) name##Portable
#include "engine/NttSmallKernels.inc"
#undef TC_SMALL_NTT

#if defined(__x86_64__) && defined(__GNUC__)
// Code in this region is built for AVX2 and is reached only after useAvx2Kernels() succeeds.
TC_TARGET_REGION_BEGIN("avx2")
#define TC_HAVE_AVX2_SMALL_NTT 1

// Eight butterflies per register. Stages whose blocks span at least eight
// words load x and y halves directly; the stages with blocks of four, two and
// one word pairs gather two, four or eight blocks per register pair, with
// their twiddles laid out to match (tables built by the constructor).
using avx2::load;
using avx2::store;

inline __m256i mulShoupLazy8(__m256i x, __m256i w, __m256i ws, __m256i q) {
  return avx2::mulShoupLazy(x, w, ws, q);
}

inline __m256i reduceOnce8(__m256i x, __m256i m) { return avx2::reduceOnce(x, m); }

// Splits 16 words holding butterfly pairs at distance t (4, 2 or 1) into the
// x and y registers, and joins them back.
template <int T>
inline void splitPairs(__m256i v1, __m256i v2, __m256i& x, __m256i& y) {
  // For t = 4, the low 128 bits of v1 and v2 (four x words each) go to x and the high halves
  // (their y words) go to y.
  if (T == 4) {
    x = _mm256_permute2x128_si256(v1, v2, 0x20);
    y = _mm256_permute2x128_si256(v1, v2, 0x31);
  } else if (T == 2) {
    // For t = 2, each 128-bit lane holds [x x y y]. unpacklo pairs v1's x pair with v2's, so x's
    // lanes come from blocks 0, 2, 1, 3 of the 16 words.
    x = _mm256_unpacklo_epi64(v1, v2);
    y = _mm256_unpackhi_epi64(v1, v2);
  } else {
    // For t = 1, the even words of v1 and v2 are the x words and the odd words are the y words,
    // taken two at a time from each 128-bit lane.
    const __m256 a = _mm256_castsi256_ps(v1), b = _mm256_castsi256_ps(v2);
    x = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    y = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

template <int T>
inline void joinPairs(__m256i x, __m256i y, __m256i& v1, __m256i& v2) {
  if (T == 4) {
    v1 = _mm256_permute2x128_si256(x, y, 0x20);
    v2 = _mm256_permute2x128_si256(x, y, 0x31);
  } else if (T == 2) {
    v1 = _mm256_unpacklo_epi64(x, y);
    v2 = _mm256_unpackhi_epi64(x, y);
  } else {
    // These interleaves invert the split above; for example, v1 gets back [a0 .. a7] from x = [a0,
    // a2, b0, b2 | a4, a6, b4, b6] and the matching y.
    v1 = _mm256_unpacklo_epi32(x, y);
    v2 = _mm256_unpackhi_epi32(x, y);
  }
}

template <int T>
void forwardNarrowStage(uint32_t* a, size_t n, const uint32_t* w, const uint32_t* ws, __m256i qv,
                        __m256i q2v) {
  // Takes 16 words (8 butterflies) per step, so n must be a multiple of 16.
  for (size_t k = 0; k < n; k += 16) {
    __m256i x, y, v1, v2;
    splitPairs<T>(load(a + k), load(a + k + 8), x, y);
    const __m256i u = reduceOnce8(x, q2v);
    // The register-order table has n/2 entries, eight per 16 words, hence index k/2.
    const __m256i v = mulShoupLazy8(y, load(w + k / 2), load(ws + k / 2), qv);
    // Same lazy ranges as the 64-bit transform; with q < 2^30, 4q < 2^32, so 32-bit adds do not
    // wrap.
    joinPairs<T>(_mm256_add_epi32(u, v), _mm256_add_epi32(_mm256_sub_epi32(u, v), q2v), v1, v2);
    store(a + k, v1);
    store(a + k + 8, v2);
  }
}

template <int T>
void inverseNarrowStage(uint32_t* a, size_t n, const uint32_t* w, const uint32_t* ws, __m256i qv,
                        __m256i q2v) {
  for (size_t k = 0; k < n; k += 16) {
    __m256i u, v, v1, v2;
    splitPairs<T>(load(a + k), load(a + k + 8), u, v);
    const __m256i x = reduceOnce8(_mm256_add_epi32(u, v), q2v);
    const __m256i y = mulShoupLazy8(_mm256_add_epi32(_mm256_sub_epi32(u, v), q2v),
                                    load(w + k / 2), load(ws + k / 2), qv);
    joinPairs<T>(x, y, v1, v2);
    store(a + k, v1);
    store(a + k + 8, v2);
  }
}

// narrow[s] (s = 0, 1, 2 for t = 4, 2, 1): twiddles and Shoup constants in
// register order, n/2 each.
void forwardAvx2(uint32_t* a, size_t n, uint32_t q, const uint32_t* fw, const uint32_t* fwShoup,
                 const uint32_t* const* narrow, const uint32_t* const* narrowShoup,
                 const char* prefetch, size_t prefetchLines) {
  const __m256i qv = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i q2v = _mm256_set1_epi32(static_cast<int>(2 * q));
  size_t t = n >> 1;
  // Only stages whose half-blocks span at least eight words run here; for n = 16 that is just t =
  // 8.
  for (size_t m = 1; t >= 8; m <<= 1, t >>= 1) {
    for (size_t i = 0; i < m; ++i) {
      const __m256i w = _mm256_set1_epi32(static_cast<int>(fw[m + i]));
      const __m256i ws = _mm256_set1_epi32(static_cast<int>(fwShoup[m + i]));
      uint32_t* x = a + 2 * i * t;
      uint32_t* y = x + t;
      for (size_t j = 0; j < t; j += 8) {
        // One line per butterfly group, spread over the transform.
        if (prefetchLines != 0) {
          _mm_prefetch(prefetch, _MM_HINT_T1);
          prefetch += 64;
          --prefetchLines;
        }
        const __m256i u = reduceOnce8(load(x + j), q2v);
        const __m256i v = mulShoupLazy8(load(y + j), w, ws, qv);
        store(x + j, _mm256_add_epi32(u, v));
        store(y + j, _mm256_add_epi32(_mm256_sub_epi32(u, v), q2v));
      }
    }
  }
  forwardNarrowStage<4>(a, n, narrow[0], narrowShoup[0], qv, q2v);
  forwardNarrowStage<2>(a, n, narrow[1], narrowShoup[1], qv, q2v);
  forwardNarrowStage<1>(a, n, narrow[2], narrowShoup[2], qv, q2v);
  // Two conditional subtractions bring [0, 4q) down to [0, q).
  for (size_t j = 0; j < n; j += 8) store(a + j, reduceOnce8(reduceOnce8(load(a + j), q2v), qv));
}

void inverseAvx2(uint32_t* a, size_t n, uint32_t q, const uint32_t* inv, const uint32_t* invShoup,
                 const uint32_t* const* narrow, const uint32_t* const* narrowShoup, uint32_t nInv,
                 uint32_t nInvShoup, uint32_t lastInv, uint32_t lastInvShoup) {
  const __m256i qv = _mm256_set1_epi32(static_cast<int>(q));
  const __m256i q2v = _mm256_set1_epi32(static_cast<int>(2 * q));
  // The inverse runs the narrow stages first, in reverse order (t = 1, 2, 4), with the inverse
  // tables.
  inverseNarrowStage<1>(a, n, narrow[2], narrowShoup[2], qv, q2v);
  inverseNarrowStage<2>(a, n, narrow[1], narrowShoup[1], qv, q2v);
  inverseNarrowStage<4>(a, n, narrow[0], narrowShoup[0], qv, q2v);
  // The stage with distance t uses h = n/(2t), so at t = 8, m starts at n/8; for n = 16 the loop
  // is skipped and the final stage uses t = 8.
  size_t t = 8;
  for (size_t m = n / 8; m > 2; m >>= 1, t <<= 1) {
    const size_t h = m >> 1;
    for (size_t i = 0; i < h; ++i) {
      const __m256i w = _mm256_set1_epi32(static_cast<int>(inv[h + i]));
      const __m256i ws = _mm256_set1_epi32(static_cast<int>(invShoup[h + i]));
      uint32_t* x = a + 2 * i * t;
      uint32_t* y = x + t;
      for (size_t j = 0; j < t; j += 8) {
        const __m256i u = load(x + j), v = load(y + j);
        store(x + j, reduceOnce8(_mm256_add_epi32(u, v), q2v));
        store(y + j, mulShoupLazy8(_mm256_add_epi32(_mm256_sub_epi32(u, v), q2v), w, ws, qv));
      }
    }
  }
  const __m256i ni = _mm256_set1_epi32(static_cast<int>(nInv));
  const __m256i nis = _mm256_set1_epi32(static_cast<int>(nInvShoup));
  const __m256i li = _mm256_set1_epi32(static_cast<int>(lastInv));
  const __m256i lis = _mm256_set1_epi32(static_cast<int>(lastInvShoup));
  uint32_t* x = a;
  uint32_t* y = a + t;
  // The last stage is merged with the 1/n scaling; a lazy multiply plus one reduceOnce gives
  // results in [0, q).
  for (size_t j = 0; j < t; j += 8) {
    const __m256i u = load(x + j), v = load(y + j);
    store(x + j, reduceOnce8(mulShoupLazy8(_mm256_add_epi32(u, v), ni, nis, qv), qv));
    store(y + j, reduceOnce8(mulShoupLazy8(_mm256_add_epi32(_mm256_sub_epi32(u, v), q2v), li,
                                            lis, qv),
                              qv));
  }
}
TC_TARGET_REGION_END
#endif

uint32_t shoup32(uint64_t w, uint64_t q) {
  // floor(w * 2^32 / q); with w < q < 2^30, w << 32 fits in 64 bits and the quotient stays below
  // 2^32.
  return static_cast<uint32_t>((w << 32) / q);
}

}  // namespace

SmallNttTables::SmallNttTables(size_t n, const Modulus& q) : n_(n), mod_(q) {
  if (n < 2 || (n & (n - 1)))
    throw std::invalid_argument("NTT size " + std::to_string(n) + " is not a power of two >= 2");
  if (q.value() >= kMaxModulus)
    throw std::invalid_argument("32-bit NTT: modulus " + std::to_string(q.value()) +
                                " is not below 2^30");
  while ((size_t{1} << logn_) < n) ++logn_;
  const uint64_t qv = q.value();
  psi_ = minimalPrimitiveRoot(2 * n, q);
  const uint64_t psiInv = invMod(psi_, q);
  fw_.resize(n);
  fwShoup_.resize(n);
  inv_.resize(n);
  invShoup_.resize(n);
  uint64_t p = 1, pi = 1;
  for (size_t k = 0; k < n; ++k) {
    const size_t r = bitReverse(k, logn_);
    // The powers are below q < 2^30, so the narrowing keeps them exact.
    fw_[r] = static_cast<uint32_t>(p);
    inv_[r] = static_cast<uint32_t>(pi);
    p = mulMod(p, psi_, q);
    pi = mulMod(pi, psiInv, q);
  }
  for (size_t k = 0; k < n; ++k) {
    fwShoup_[k] = shoup32(fw_[k], qv);
    invShoup_[k] = shoup32(inv_[k], qv);
  }
  const uint64_t ninv = invMod(n % qv, q);
  nInv_ = static_cast<uint32_t>(ninv);
  nInvShoup_ = shoup32(ninv, qv);
  // Folds inv_[1] into 1/n, as in NttTables.
  lastInv_ = static_cast<uint32_t>(mulMod(ninv, inv_[1], q));
  lastInvShoup_ = shoup32(lastInv_, qv);

  // Register-order twiddles of the stages with t = 4, 2, 1 (see the AVX2 kernels).
  if (n >= 16) {
    for (int s = 0; s < 3; ++s) {
      // For n = 16 and t = 4: m = 2 and perVector = 2, so one group of 8 lanes fills the 8-entry
      // table.
      const size_t t = size_t{4} >> s;  // butterfly distance
      const size_t m = n / (2 * t);     // first table index of the stage
      const size_t perVector = 8 / t;   // blocks per register
      auto& w = narrow_[s];
      auto& wi = narrowInv_[s];
      w.resize(n / 2);
      wi.resize(n / 2);
      for (size_t base = 0; base < m; base += perVector) {
        for (size_t lane = 0; lane < 8; ++lane) {
          // Block of this lane within the group, by the split order above.
          size_t block;
          // Lane-to-block map of splitPairs; for t = 2, lanes 2-3 take block 2 because unpacklo
          // places the second register's first pair there.
          if (t == 4) block = lane / 4;
          else if (t == 2) block = (lane % 4) / 2 * 2 + lane / 4;
          else block = (lane % 4) / 2 * 4 + (lane / 4) * 2 + lane % 2;
          const size_t out = base / perVector * 8 + lane;
          w[out] = fw_[m + base + block];
          // The inverse stage of distance t uses inv_[h + i] with h = n/(2t).
          wi[out] = inv_[m + base + block];
        }
      }
      narrowShoup_[s].resize(n / 2);
      narrowInvShoup_[s].resize(n / 2);
      // Shoup constants are taken after reordering so they line up lane for lane with w and wi.
      for (size_t k = 0; k < n / 2; ++k) {
        narrowShoup_[s][k] = shoup32(w[k], qv);
        narrowInvShoup_[s][k] = shoup32(wi[k], qv);
      }
    }
  }
}

uint64_t SmallNttTables::exponentOfIndex(size_t i) const {
  return 2 * static_cast<uint64_t>(bitReverse(i, logn_)) + 1;
}

namespace {

}  // namespace

// The CPU is queried once, in a static initializer; vectorKernelsEnabled() is still checked on
// every call. Without the AVX2 helpers the answer is always false.
bool useAvx2Kernels() {
#ifdef TILECRYPT_HAVE_AVX2_HELPERS
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has && vectorKernelsEnabled();
#else
  return false;
#endif
}

void SmallNttTables::forward(uint32_t* a, const void* prefetch, size_t prefetchLines) const {
  const uint32_t q = static_cast<uint32_t>(mod_.value());
#ifdef TC_HAVE_AVX2_SMALL_NTT
  // The narrow tables exist only for n >= 16, and the kernels step 16 words at a time.
  if (n_ >= 16 && useAvx2Kernels()) {
    const uint32_t* w[3] = {narrow_[0].data(), narrow_[1].data(), narrow_[2].data()};
    const uint32_t* ws[3] = {narrowShoup_[0].data(), narrowShoup_[1].data(),
                             narrowShoup_[2].data()};
    forwardAvx2(a, n_, q, fw_.data(), fwShoup_.data(), w, ws,
                static_cast<const char*>(prefetch), prefetchLines);
    return;
  }
#endif
  // The portable path ignores prefetch and prefetchLines.
  forwardPortable(a, n_, q, fw_.data(), fwShoup_.data());
}

void SmallNttTables::inverse(uint32_t* a) const {
  const uint32_t q = static_cast<uint32_t>(mod_.value());
#ifdef TC_HAVE_AVX2_SMALL_NTT
  if (n_ >= 16 && useAvx2Kernels()) {
    const uint32_t* w[3] = {narrowInv_[0].data(), narrowInv_[1].data(), narrowInv_[2].data()};
    const uint32_t* ws[3] = {narrowInvShoup_[0].data(), narrowInvShoup_[1].data(),
                             narrowInvShoup_[2].data()};
    inverseAvx2(a, n_, q, inv_.data(), invShoup_.data(), w, ws, nInv_, nInvShoup_, lastInv_,
                lastInvShoup_);
    return;
  }
#endif
  inversePortable(a, n_, q, inv_.data(), invShoup_.data(), nInv_, nInvShoup_, lastInv_,
                  lastInvShoup_);
}

}  // namespace tilecrypt::engine
