/*
 * Builds RGSW encryptions of signed monomials in NTT and Montgomery form, splits ring ciphertexts
 * into signed gadget digits transformed to NTT, and multiplies those digits by one RGSW or by a
 * pair weighted with monomial factors. Key rows are a and a * s + e, with the message added to one
 * of the two parts. The last digit's rows are then folded, so products can use the undecomposed
 * NTT of a and b in place of the top digit. Products accumulate 64-bit sums and end with a
 * Montgomery reduction that removes the key's 2^32 factor. AVX2 kernels replace the portable loops
 * when the dimension is a multiple of eight and the CPU supports them.
 */
#include "engine/binfhe/Rgsw.h"

#include <algorithm>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "engine/CpuFeatures.h"
#include "engine/SimdAvx2.h"
#include "engine/TargetRegion.h"
#include "engine/binfhe/ErrorSampler.h"

namespace tilecrypt::engine::binfhe {

namespace {

// floor(w * 2^32 / q), the companion of w for mulShoup; it fits in 32 bits because w < q.
uint32_t shoup(uint64_t w, uint64_t q) { return static_cast<uint32_t>((w << 32) / q); }

// x * w mod q in [0, q), for any 32-bit x, w < q, ws = shoup(w, q).
inline uint32_t mulShoup(uint32_t x, uint32_t w, uint32_t ws, uint32_t q) {
  // hi is at most one below floor(x * w / q), so x * w - hi * q, taken mod 2^32, lies in [0, 2q),
  // and one conditional subtraction finishes.
  const uint32_t hi = static_cast<uint32_t>((static_cast<uint64_t>(x) * ws) >> 32);
  const uint32_t r = x * w - hi * q;
  return r >= q ? r - q : r;
}

// s * 2^-32 mod q in [0, 2q) for s < q * 2^32; qNegInv = -q^-1 mod 2^32.
inline uint32_t redc(uint64_t s, uint32_t q, uint32_t qNegInv) {
  // m makes s + m * q divisible by 2^32. Both terms are below q * 2^32, so the shifted quotient
  // stays below 2q.
  const uint32_t m = static_cast<uint32_t>(s) * qNegInv;
  return static_cast<uint32_t>((s + static_cast<uint64_t>(m) * q) >> 32);
}

inline uint32_t reduceOnce(uint32_t x, uint32_t q) { return x >= q ? x - q : x; }

// Whether a sum of 2 * digitsG products of words below Q stays below Q * 2^32,
// so that one Montgomery reduction ends it.
bool lazySums(const BinFheParams& p) {
  // Each digit-times-key product is below Q^2, so 2 * digitsG of them stay below Q * 2^32 when
  // this holds; for example, Q near 2^27 with 4 digits gives 2^30.
  return uint64_t{2} * p.gadgetDigits() * p.Q() <= (uint64_t{1} << 32);
}

// A sum of products, reduced and out of Montgomery form, in [0, Q).
inline uint32_t reduceSum(uint64_t s, bool lazy, const BinFheParams& p) {
  const uint32_t q = static_cast<uint32_t>(p.Q());
  // Without the lazy bound the sum may exceed Q * 2^32, so it is first reduced modulo Q to meet
  // redc's precondition.
  if (!lazy) s = reduce64(s, p.ringModulus());
  return redc(s, q, p.montgomeryQInv());
}

// Row kernels of the key generation, words in [0, q):
// encryptRow: ra = a (+ gm for part 0), rb = a * s + e (+ gm for part 1);
// scaleRow: x = x * w; subtractScaled: row = row - w * last.
void encryptRowPortable(size_t n, uint32_t q, const uint32_t* a, const uint32_t* s,
                        const uint32_t* sShoup, const uint32_t* e, const uint32_t* gm, int part,
                        uint32_t* ra, uint32_t* rb) {
  for (size_t i = 0; i < n; ++i) {
    // Every word stays in [0, q): mulShoup returns a value below q, and each sum of two reduced
    // words is followed by one subtraction.
    uint32_t b = reduceOnce(mulShoup(a[i], s[i], sShoup[i], q) + e[i], q);
    uint32_t x = a[i];
    if (gm != nullptr) {
      if (part == 0) x = reduceOnce(x + gm[i], q);
      else b = reduceOnce(b + gm[i], q);
    }
    ra[i] = x;
    rb[i] = b;
  }
}

void scaleRowPortable(uint32_t* x, size_t n, uint32_t w, uint32_t ws, uint32_t q) {
  for (size_t i = 0; i < n; ++i) x[i] = mulShoup(x[i], w, ws, q);
}

void subtractScaledPortable(uint32_t* row, const uint32_t* last, size_t n, uint32_t w,
                            uint32_t ws, uint32_t q) {
  // Adding q before subtracting a product below q keeps the difference nonnegative and below 2q.
  for (size_t i = 0; i < n; ++i) row[i] = reduceOnce(row[i] + q - mulShoup(last[i], w, ws, q), q);
}

#if defined(__x86_64__) && defined(__GNUC__)
TC_TARGET_REGION_BEGIN("avx2")
inline __m256i reduced(__m256i x, __m256i q) { return avx2::reduceOnce(x, q); }

void encryptRowAvx2(size_t n, uint32_t qs, const uint32_t* a, const uint32_t* s,
                    const uint32_t* sShoup, const uint32_t* e, const uint32_t* gm, int part,
                    uint32_t* ra, uint32_t* rb) {
  const __m256i q = _mm256_set1_epi32(static_cast<int>(qs));
  for (size_t i = 0; i < n; i += 8) {
    const __m256i av = avx2::load(a + i);
    const __m256i as = reduced(avx2::mulShoupLazy(av, avx2::load(s + i), avx2::load(sShoup + i), q), q);
    __m256i b = reduced(_mm256_add_epi32(as, avx2::load(e + i)), q);
    __m256i x = av;
    if (gm != nullptr) {
      const __m256i g = avx2::load(gm + i);
      if (part == 0) x = reduced(_mm256_add_epi32(x, g), q);
      else b = reduced(_mm256_add_epi32(b, g), q);
    }
    avx2::store(ra + i, x);
    avx2::store(rb + i, b);
  }
}

void scaleRowAvx2(uint32_t* x, size_t n, uint32_t w, uint32_t ws, uint32_t qs) {
  const __m256i q = _mm256_set1_epi32(static_cast<int>(qs));
  const __m256i wv = _mm256_set1_epi32(static_cast<int>(w));
  const __m256i wsv = _mm256_set1_epi32(static_cast<int>(ws));
  for (size_t i = 0; i < n; i += 8)
    avx2::store(x + i, reduced(avx2::mulShoupLazy(avx2::load(x + i), wv, wsv, q), q));
}

void subtractScaledAvx2(uint32_t* row, const uint32_t* last, size_t n, uint32_t w, uint32_t ws,
                        uint32_t qs) {
  const __m256i q = _mm256_set1_epi32(static_cast<int>(qs));
  const __m256i wv = _mm256_set1_epi32(static_cast<int>(w));
  const __m256i wsv = _mm256_set1_epi32(static_cast<int>(ws));
  for (size_t i = 0; i < n; i += 8) {
    const __m256i t = reduced(avx2::mulShoupLazy(avx2::load(last + i), wv, wsv, q), q);
    avx2::store(row + i, reduced(_mm256_sub_epi32(_mm256_add_epi32(avx2::load(row + i), q), t), q));
  }
}
TC_TARGET_REGION_END
#endif

bool avx2Rows(size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The vector kernels work on whole groups of eight words and need the CPU's AVX2 support.
  return n % 8 == 0 && useAvx2Kernels();
#else
  return false;
#endif
}

void encryptRow(size_t n, uint32_t q, const uint32_t* a, const uint32_t* s,
                const uint32_t* sShoup, const uint32_t* e, const uint32_t* gm, int part,
                uint32_t* ra, uint32_t* rb) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2Rows(n)) return encryptRowAvx2(n, q, a, s, sShoup, e, gm, part, ra, rb);
#endif
  encryptRowPortable(n, q, a, s, sShoup, e, gm, part, ra, rb);
}

void scaleRow(uint32_t* x, size_t n, uint32_t w, uint32_t ws, uint32_t q) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2Rows(n)) return scaleRowAvx2(x, n, w, ws, q);
#endif
  scaleRowPortable(x, n, w, ws, q);
}

void subtractScaled(uint32_t* row, const uint32_t* last, size_t n, uint32_t w, uint32_t ws,
                    uint32_t q) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2Rows(n)) return subtractScaledAvx2(row, last, n, w, ws, q);
#endif
  subtractScaledPortable(row, last, n, w, ws, q);
}

}  // namespace

// Keeps the ternary key, its NTT with -1 mapped into [0, Q), and a Shoup companion for each NTT
// entry, used by the row kernels to multiply by s.
RingSecretKey::RingSecretKey(const BinFheParams& p, Prng& prng) {
  const size_t N = p.ringDim();
  s_.resize(N);
  sampleTernary(prng, s_.data(), N);
  sNtt_.resize(N);
  for (size_t i = 0; i < N; ++i)
    sNtt_[i] = static_cast<uint32_t>(fromSigned(s_[i], p.ringModulus()));
  p.ntt().forward(sNtt_.data());
  sNttShoup_.resize(N);
  for (size_t i = 0; i < N; ++i) sNttShoup_[i] = shoup(sNtt_[i], p.Q());
}

RingSecretKey::~RingSecretKey() {
  secureZero(s_.data(), s_.size());
  secureZero(sNtt_.data(), sNtt_.size() * sizeof(uint32_t));
  secureZero(sNttShoup_.data(), sNttShoup_.size() * sizeof(uint32_t));
}

// sign 0 encrypts zero: no monomial is computed, and the rows get no message. The output is 2 *
// digitsG rows of two polynomials, laid out in blocks of eight coefficients.
void rgswEncryptMonomial(const BinFheParams& p, const RingSecretKey& sk, int sign,
                         uint64_t exponent, const DiscreteGaussian& gauss, Prng& prng,
                         uint32_t* out) {
  const size_t N = p.ringDim();
  const Modulus& Qm = p.ringModulus();
  const uint32_t q = static_cast<uint32_t>(Qm.value());
  const uint32_t dg = p.gadgetDigits();
  const uint32_t last = dg - 1;
  const uint64_t twoNMask = 2 * N - 1;
  // Scratch buffers belong to the thread and are reused across calls; only err and e are wiped at
  // the end.
  thread_local std::vector<uint64_t> a;
  thread_local std::vector<uint32_t> a32, mono, gm, e, rowMajor;
  thread_local std::vector<int64_t> err;
  a.resize(N);
  a32.resize(N);
  mono.resize(N);
  gm.resize(N);
  e.resize(N);
  err.resize(N);
  rowMajor.resize(rgswWords(p));
  // The message's NTT in Montgomery form: entry i of the NTT of X^exponent is
  // psi^(exponent * e_i).
  if (sign != 0) {
    for (size_t i = 0; i < N; ++i) {
      // The psi power is indexed mod 2N through the mask: with N = 1024, exponent 3 and e_i = 5
      // the index is 15. Negation keeps 0 at 0, so entries stay in [0, q).
      const uint32_t v = p.psiPowerMont((exponent * p.nttExponent(i)) & twoNMask);
      mono[i] = sign > 0 ? v : (v == 0 ? 0 : q - v);
    }
  }
  // Gaussian errors times 2^32 mod Q, by table.
  const int64_t bound = gauss.bound();
  thread_local std::vector<uint32_t> errorMont;
  errorMont.resize(static_cast<size_t>(2 * bound + 1));
  // Maps each error in [-bound, bound] to v * 2^32 mod Q; with bound 3 the table has 7 entries,
  // and -3 sits at index 0.
  for (int64_t v = -bound; v <= bound; ++v)
    errorMont[static_cast<size_t>(v + bound)] =
        static_cast<uint32_t>(mulMod(fromSigned(v, Qm), p.montgomeryR(), Qm));
  const ErrorSampler errors(gauss);
  const uint32_t* s = sk.ntt().data();
  const uint32_t* sShoup = sk.nttShoup().data();
  uint64_t g = 1;  // B^k mod Q
  for (uint32_t k = 0; k < dg; ++k) {
    if (sign != 0) {
      std::copy(mono.begin(), mono.end(), gm.begin());
      if (k > 0) scaleRow(gm.data(), N, static_cast<uint32_t>(g), shoup(g, q), q);
    }
    for (int part = 0; part < 2; ++part) {
      // Row part * digitsG + k takes 2N words: its a polynomial, then its b polynomial.
      uint32_t* row = rowMajor.data() + (size_t{2} * (part * dg + k)) * N;
      // A uniform polynomial is uniform in NTT form and in Montgomery form
      // too: draw it there.
      sampleUniformMod(prng, q, a.data(), N);
      for (size_t i = 0; i < N; ++i) a32[i] = static_cast<uint32_t>(a[i]);
      // The errors are drawn as integers in the coefficient domain, mapped to Montgomery form and
      // then transformed, while a and s are already in NTT form. Reading the uniform a as
      // Montgomery form keeps a * s + e consistently scaled by 2^32.
      errors.sample(prng, err.data(), N);
      for (size_t i = 0; i < N; ++i) e[i] = errorMont[static_cast<size_t>(err[i] + bound)];
      p.ntt().forward(e.data());
      encryptRow(N, q, a32.data(), s, sShoup, e.data(), sign != 0 ? gm.data() : nullptr, part,
                 row, row + N);
    }
    g = mulMod(g, p.gadgetBase() % q, Qm);
  }
  // Fold the last digit's rows: r'_L = B^-L r_L, r'_k = r_k - B^k r'_L.
  if (last > 0) {
    uint64_t bl = 1;
    for (uint32_t k = 0; k < last; ++k) bl = mulMod(bl, p.gadgetBase() % q, Qm);
    const uint64_t blInv = invMod(bl, Qm);
    for (int part = 0; part < 2; ++part) {
      uint32_t* lastRow = rowMajor.data() + (size_t{2} * (part * dg + last)) * N;
      scaleRow(lastRow, 2 * N, static_cast<uint32_t>(blInv), shoup(blInv, q), q);
      uint64_t bk = 1;
      for (uint32_t k = 0; k < last; ++k) {
        uint32_t* row = rowMajor.data() + (size_t{2} * (part * dg + k)) * N;
        subtractScaled(row, lastRow, 2 * N, static_cast<uint32_t>(bk), shoup(bk, q), q);
        bk = mulMod(bk, p.gadgetBase() % q, Qm);
      }
    }
  }
  // Into blocks of eight coefficients.
  const uint32_t rows = 2 * dg;
  // For coefficients i to i + 7, row r's eight a words are followed by its eight b words, row
  // after row, as multiplyAvx2 reads them at i * 2 * rows + 16 * r; N is copied in whole groups of
  // eight.
  for (uint32_t r = 0; r < rows; ++r)
    for (int part = 0; part < 2; ++part) {
      const uint32_t* src = rowMajor.data() + (size_t{2} * r + part) * N;
      for (size_t i = 0; i < N; i += 8)
        std::copy(src + i, src + i + 8, out + rgswIndex(rows, r, part, i));
    }
  secureZero(err.data(), N * sizeof(int64_t));
  secureZero(e.data(), N * sizeof(uint32_t));
}

// Writes digitsG - 1 signed digit polynomials per part, each transformed to NTT in place inside
// digits. rows receives 2 * digitsG pointers: part p's digit k at p * digitsG + k, with aNtt and
// bNtt as the top entries. Each transform also requests its slice of the prefetch range.
void decomposeToNtt(const BinFheParams& p, const uint32_t* a, const uint32_t* b,
                    const uint32_t* aNtt, const uint32_t* bNtt, uint32_t* digits,
                    const uint32_t** rows, const uint32_t* prefetch, size_t prefetchWords) {
  const size_t N = p.ringDim();
  const int32_t q = static_cast<int32_t>(p.Q());
  const int32_t half = q >> 1;
  const uint32_t dg = p.gadgetDigits();
  const int logB = p.gadgetLogBase();
  const int32_t halfB = int32_t{1} << (logB - 1), maskB = (int32_t{1} << logB) - 1;
  // Branch-free signed digits, one pass per digit so that every loop runs
  // over whole vectors: d = ((x + B/2) mod B) - B/2, x = (x - d) / B. The last
  // digit is not needed (the folded rows take the pair's own NTT instead).
  thread_local std::vector<int32_t> rest;
  rest.resize(N);
  int32_t* __restrict x = rest.data();
  for (int part = 0; part < 2; ++part) {
    const uint32_t* __restrict src = part == 0 ? a : b;
    uint32_t* dst = digits + static_cast<size_t>(part) * dg * N;
    if (dg > 1) {
      for (size_t i = 0; i < N; ++i) {
        const int32_t v = static_cast<int32_t>(src[i]);
        // Centers each coefficient: values above q/2 become v - q, so the digits are taken of a
        // value in (-q/2, q/2].
        x[i] = v - (q & -static_cast<int32_t>(v > half));
      }
    }
    for (uint32_t k = 0; k + 1 < dg; ++k) {
      uint32_t* __restrict out = dst + size_t{k} * N;
      for (size_t i = 0; i < N; ++i) {
        // With B = 128 and x = 200: (264 & 127) - 64 = -56, then (200 + 56) >> 7 = 2, and 2 * 128
        // - 56 = 200. Digits lie in [-B/2, B/2). For a negative d, d >> 31 is all ones, so q is
        // added to store it in [0, q).
        const int32_t d = ((x[i] + halfB) & maskB) - halfB;
        x[i] = (x[i] - d) >> logB;
        out[i] = static_cast<uint32_t>(d + (q & (d >> 31)));
      }
      // The key's lines shared out over the transforms.
      const size_t transforms = 2 * size_t{dg - 1};
      const size_t lines = (prefetchWords * sizeof(uint32_t) + 63) / 64;
      const size_t share = (lines + transforms - 1) / transforms;
      const size_t first = (part * (dg - 1) + k) * share;
      const size_t count = first >= lines ? 0 : std::min(share, lines - first);
      p.ntt().forward(out, count == 0 ? nullptr : reinterpret_cast<const char*>(prefetch) + 64 * first,
                      count);
      rows[part * dg + k] = out;
    }
    rows[part * dg + dg - 1] = part == 0 ? aNtt : bNtt;
  }
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
TC_TARGET_REGION_BEGIN("avx2")
// Eight coefficients per step: even lanes and odd lanes of the 32-bit words
// are multiplied into separate 64-bit sums (the odd ones shifted down), all
// rows summed in registers, then one Montgomery reduction per sum.
struct Avx2Montgomery {
  __m256i q, qNegInv;  // in every 32-bit lane

  Avx2Montgomery(uint32_t modulus, uint32_t negInv)
      : q(_mm256_set1_epi32(static_cast<int>(modulus))),
        qNegInv(_mm256_set1_epi32(static_cast<int>(negInv))) {}

  // s * 2^-32 mod q in [0, 2q), in the upper half of each 64-bit lane.
  __m256i redcHigh(__m256i s) const {
    // mul_epu32 multiplies the low 32 bits of each 64-bit lane, so s * qNegInv is taken mod 2^32,
    // and the sum has a zero low half.
    return _mm256_add_epi64(s, _mm256_mul_epu32(_mm256_mul_epu32(s, qNegInv), q));
  }
  // The same in the lower half.
  __m256i redcLow(__m256i s) const { return _mm256_srli_epi64(redcHigh(s), 32); }
  // Even and odd lanes joined, reduced to [0, q).
  __m256i join(__m256i evenSum, __m256i oddSum) const {
    // Mask 0xAA takes the odd 32-bit lanes from the second operand, where redcHigh left the odd
    // sums; the even lanes come from the shifted even sums.
    const __m256i r = _mm256_blend_epi32(redcLow(evenSum), redcHigh(oddSum), 0xAA);
    return avx2::reduceOnce(r, q);
  }
};

// The odd words of the key come from a load one word further on (cheaper
// than a shift on Zen-class cores), which reads one word past the block.
inline void mac(__m256i d, __m256i dOdd, const uint32_t* k, __m256i& even, __m256i& odd) {
  // Each 64-bit lane accumulates one product per row; these sums stay below Q * 2^32 only because
  // useVectorProducts requires lazySums.
  even = _mm256_add_epi64(even, _mm256_mul_epu32(d, avx2::load(k)));
  odd = _mm256_add_epi64(odd, _mm256_mul_epu32(dOdd, avx2::load(k + 1)));
}

void multiplyAvx2(const uint32_t* const* digits, const uint32_t* rgsw, size_t N, uint32_t rows,
                  uint32_t q, uint32_t qNegInv, uint32_t* out0, uint32_t* out1) {
  const Avx2Montgomery m(q, qNegInv);
  for (size_t i = 0; i < N; i += 8) {
    __m256i e0 = _mm256_setzero_si256(), o0 = e0, e1 = e0, o1 = e0;
    // block + 16 * r holds row r's part-0 words, and block + 16 * r + 8 its part-1 words, for
    // coefficients i to i + 7.
    const uint32_t* block = rgsw + i * 2 * rows;
    for (uint32_t r = 0; r < rows; ++r) {
      const __m256i d = avx2::load(digits[r] + i);
      const __m256i dOdd = _mm256_srli_epi64(d, 32);
      mac(d, dOdd, block + 16 * r, e0, o0);
      mac(d, dOdd, block + 16 * r + 8, e1, o1);
    }
    avx2::store(out0 + i, m.join(e0, o0));
    avx2::store(out1 + i, m.join(e1, o1));
  }
}

// wMinus * plusSum + wPlus * minusSum for one polynomial, reduced.
inline __m256i combine(const Avx2Montgomery& m, __m256i plusEven, __m256i plusOdd,
                       __m256i minusEven, __m256i minusOdd, __m256i wMinus, __m256i wPlus) {
  const __m256i wMinusOdd = _mm256_srli_epi64(wMinus, 32);
  const __m256i wPlusOdd = _mm256_srli_epi64(wPlus, 32);
  // Each plus and minus sum is first brought out of Montgomery form, then multiplied by a weight
  // in Montgomery form, so join's reduction leaves a plain value in [0, q).
  const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(m.redcLow(plusEven), wMinus),
                                        _mm256_mul_epu32(m.redcLow(minusEven), wPlus));
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(m.redcLow(plusOdd), wMinusOdd),
                                       _mm256_mul_epu32(m.redcLow(minusOdd), wPlusOdd));
  return m.join(even, odd);
}

void multiplyPairAvx2(const uint32_t* const* digits, const uint32_t* plus, const uint32_t* minus,
                      size_t N, uint32_t rows, uint32_t q, uint32_t qNegInv, uint32_t shift,
                      const uint32_t* expo, const uint32_t* mono, uint32_t* out0,
                      uint32_t* out1) {
  const Avx2Montgomery m(q, qNegInv);
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(2 * N - 1));
  const __m256i twoN = _mm256_set1_epi32(static_cast<int>(2 * N));
  const __m256i sh = _mm256_set1_epi32(static_cast<int>(shift));
  const int* monoI = reinterpret_cast<const int*>(mono);
  for (size_t i = 0; i < N; i += 8) {
    __m256i pe0 = _mm256_setzero_si256(), po0 = pe0, pe1 = pe0, po1 = pe0;
    __m256i me0 = pe0, mo0 = pe0, me1 = pe0, mo1 = pe0;
    const size_t block = i * 2 * rows;
    for (uint32_t r = 0; r < rows; ++r) {
      const __m256i d = avx2::load(digits[r] + i);
      const __m256i dOdd = _mm256_srli_epi64(d, 32);
      const size_t off = block + 16 * r;
      mac(d, dOdd, plus + off, pe0, po0);
      mac(d, dOdd, plus + off + 8, pe1, po1);
      mac(d, dOdd, minus + off, me0, mo0);
      mac(d, dOdd, minus + off + 8, me1, mo1);
    }
    // Entry i of the NTT of X^shift - 1 is monomial entry shift * e_i mod 2N.
    const __m256i t = _mm256_and_si256(_mm256_mullo_epi32(sh, avx2::load(expo + i)), mask);
    const __m256i tm = _mm256_and_si256(_mm256_sub_epi32(twoN, t), mask);
    const __m256i wPlus = _mm256_i32gather_epi32(monoI, t, 4);
    const __m256i wMinus = _mm256_i32gather_epi32(monoI, tm, 4);
    avx2::store(out0 + i, combine(m, pe0, po0, me0, mo0, wMinus, wPlus));
    avx2::store(out1 + i, combine(m, pe1, po1, me1, mo1, wMinus, wPlus));
  }
}
TC_TARGET_REGION_END

bool useVectorProducts(const BinFheParams& p) {
  // The vector kernels never reduce a sum before redc, so they run only when lazySums bounds the
  // 64-bit lane sums.
  return p.ringDim() % 8 == 0 && lazySums(p) && useAvx2Kernels();
}

#endif

}  // namespace

void multiplyByRgsw(const BinFheParams& p, const uint32_t* const* digits, const uint32_t* rgsw,
                    uint32_t* out0, uint32_t* out1) {
  const size_t N = p.ringDim();
  const uint32_t rows = 2 * p.gadgetDigits();
#if defined(__x86_64__) && defined(__GNUC__)
  if (useVectorProducts(p)) {
    multiplyAvx2(digits, rgsw, N, rows, static_cast<uint32_t>(p.Q()), p.montgomeryQInv(), out0,
                 out1);
    return;
  }
#endif
  const uint32_t q = static_cast<uint32_t>(p.Q());
  const bool lazy = lazySums(p);
  for (size_t i = 0; i < N; ++i) {
    uint64_t s0 = 0, s1 = 0;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint64_t d = digits[r][i];
      // Digits are plain and key words are in Montgomery form, so reduceSum's redc yields the
      // plain product.
      s0 += d * rgsw[rgswIndex(rows, r, 0, i)];
      s1 += d * rgsw[rgswIndex(rows, r, 1, i)];
    }
    out0[i] = reduceOnce(reduceSum(s0, lazy, p), q);
    out1[i] = reduceOnce(reduceSum(s1, lazy, p), q);
  }
}

void multiplyByRgswPair(const BinFheParams& p, const uint32_t* const* digits,
                        const uint32_t* plus, const uint32_t* minus, uint64_t shift,
                        uint32_t* out0, uint32_t* out1) {
  const size_t N = p.ringDim();
  const uint32_t rows = 2 * p.gadgetDigits();
  const uint32_t* expo = p.nttExponents();
  const uint32_t* mono = p.monomialMinusOneMont();
#if defined(__x86_64__) && defined(__GNUC__)
  if (useVectorProducts(p)) {
    multiplyPairAvx2(digits, plus, minus, N, rows, static_cast<uint32_t>(p.Q()),
                     p.montgomeryQInv(), static_cast<uint32_t>(shift), expo, mono, out0, out1);
    return;
  }
#endif
  const uint32_t q = static_cast<uint32_t>(p.Q()), qNegInv = p.montgomeryQInv();
  const bool lazy = lazySums(p);
  const uint64_t twoN = 2 * uint64_t{N}, mask = twoN - 1;
  for (size_t i = 0; i < N; ++i) {
    uint64_t sp[2] = {0, 0}, sm[2] = {0, 0};
    for (uint32_t r = 0; r < rows; ++r) {
      const uint64_t d = digits[r][i];
      const size_t off0 = rgswIndex(rows, r, 0, i), off1 = rgswIndex(rows, r, 1, i);
      sp[0] += d * plus[off0];
      sp[1] += d * plus[off1];
      sm[0] += d * minus[off0];
      sm[1] += d * minus[off1];
    }
    // Same weights as the vector path: with N = 1024, shift 3 and e_i = 5, wPlus is mono[15] and
    // wMinus is mono[2033].
    const uint64_t t = (shift * expo[i]) & mask;
    const uint64_t wPlus = mono[t], wMinus = mono[(twoN - t) & mask];
    uint32_t* out[2] = {out0, out1};
    for (int j = 0; j < 2; ++j) {
      // Output j is wMinus * (digits . plus) + wPlus * (digits . minus). reduceSum gives plain
      // values and the weights are in Montgomery form, so one more redc returns a plain result.
      const uint64_t x = wMinus * reduceSum(sp[j], lazy, p) + wPlus * reduceSum(sm[j], lazy, p);
      out[j][i] = reduceOnce(redc(x, q, qNegInv), q);
    }
  }
}

}  // namespace tilecrypt::engine::binfhe
