#include "engine/binfhe/BlindRotation.h"

#include <stdexcept>
#include <string>

#include "engine/Parallel.h"
#include "engine/Random.h"
#include "engine/SimdAvx2.h"

namespace tilecrypt::engine::binfhe {

namespace {

// Per-thread working memory of one rotation, kept across calls so that gates
// do not allocate.
struct RotationWorkspace {
  std::vector<uint32_t> digits, p0, p1, m0, m1;
  std::vector<uint64_t> acc0, acc1;

  void reserve(const BinFheParams& p) {
    const size_t N = p.ringDim();
    digits.resize(size_t{2} * p.gadgetDigits() * N);
    p0.resize(N);
    p1.resize(N);
    m0.resize(N);
    m1.resize(N);
    acc0.resize(N);
    acc1.resize(N);
  }
};

RotationWorkspace& workspace(const BinFheParams& p) {
  thread_local RotationWorkspace ws;
  ws.reserve(p);
  return ws;
}

// p0/p1 = (X^-a - 1) p + (X^a - 1) m in NTT form, a = shift: the factors of
// entry k are entries t and 2N - t of the monomial tables, t = shift * e_k.
void combineScalar(const BinFheParams& p, uint64_t shift, RotationWorkspace& ws) {
  const size_t N = p.ringDim();
  const uint64_t twoN = 2 * uint64_t{N}, mask = twoN - 1;
  const Modulus& Qm = p.ringModulus();
  const uint32_t* mono = p.monomialMinusOne();
  const uint32_t* expo = p.nttExponents();
  for (size_t k = 0; k < N; ++k) {
    const uint64_t t = (shift * expo[k]) & mask;
    const uint64_t wPlus = mono[t];                   // X^a - 1
    const uint64_t wMinus = mono[(twoN - t) & mask];  // X^-a - 1
    ws.p0[k] = static_cast<uint32_t>(reduce64(wMinus * ws.p0[k] + wPlus * ws.m0[k], Qm));
    ws.p1[k] = static_cast<uint32_t>(reduce64(wMinus * ws.p1[k] + wPlus * ws.m1[k], Qm));
  }
}

#ifdef TILECRYPT_HAVE_AVX2_HELPERS
__attribute__((target("avx2"))) void combineAvx2(const BinFheParams& p, uint64_t shift,
                                                 RotationWorkspace& ws) {
  const size_t N = p.ringDim();
  const uint32_t twoN = static_cast<uint32_t>(2 * N);
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(twoN - 1));
  const __m256i twoNv = _mm256_set1_epi32(static_cast<int>(twoN));
  const __m256i sh = _mm256_set1_epi32(static_cast<int>(shift));
  const __m256i q = _mm256_set1_epi32(static_cast<int>(p.Q()));
  const __m256i q2 = _mm256_set1_epi32(static_cast<int>(2 * p.Q()));
  const int* mono = reinterpret_cast<const int*>(p.monomialMinusOne());
  const int* monoShoup = reinterpret_cast<const int*>(p.monomialMinusOneShoup());
  const uint32_t* expo = p.nttExponents();
  for (size_t k = 0; k < N; k += 8) {
    const __m256i t = _mm256_and_si256(_mm256_mullo_epi32(sh, avx2::load(expo + k)), mask);
    const __m256i tm = _mm256_and_si256(_mm256_sub_epi32(twoNv, t), mask);
    const __m256i wPlus = _mm256_i32gather_epi32(mono, t, 4);
    const __m256i wPlusS = _mm256_i32gather_epi32(monoShoup, t, 4);
    const __m256i wMinus = _mm256_i32gather_epi32(mono, tm, 4);
    const __m256i wMinusS = _mm256_i32gather_epi32(monoShoup, tm, 4);
    for (int poly = 0; poly < 2; ++poly) {
      uint32_t* pp = poly == 0 ? ws.p0.data() : ws.p1.data();
      const uint32_t* mm = poly == 0 ? ws.m0.data() : ws.m1.data();
      const __m256i x = avx2::mulShoupLazy(avx2::load(pp + k), wMinus, wMinusS, q);
      const __m256i y = avx2::mulShoupLazy(avx2::load(mm + k), wPlus, wPlusS, q);
      const __m256i s = avx2::reduceOnce(_mm256_add_epi32(x, y), q2);
      avx2::store(pp + k, avx2::reduceOnce(s, q));
    }
  }
}
#endif

size_t apIndex(const BinFheParams& p, size_t i, size_t j, size_t d) {
  return (i * p.refreshDigits() + j) * (p.refreshBase() - 1) + d - 1;
}

}  // namespace

BlindRotationKey BlindRotationKey::generate(const BinFheParams& p, const RingSecretKey& ringKey,
                                            const LweSecretKey& lweKey) {
  if (lweKey.size() != p.n())
    throw std::invalid_argument("blind-rotation key: LWE key of dimension " +
                                std::to_string(lweKey.size()) + ", parameters need " +
                                std::to_string(p.n()));
  BlindRotationKey k;
  k.method_ = p.method();
  k.n_ = p.n();
  const size_t words = rgswWords(p);
  const size_t perCoeff = k.method_ == BlindRotationMethod::AP
                              ? size_t{p.refreshDigits()} * (p.refreshBase() - 1)
                              : 2;
  k.data_.resize(k.n_ * perCoeff * words);
  const uint64_t twoN = 2 * uint64_t{p.ringDim()};
  const uint64_t scale = twoN / p.q();
  const DiscreteGaussian gauss(p.sigma());
  PrngFactory factory;  // master seed from the OS
  const std::vector<int8_t>& s = lweKey.coefficients();
  parallelFor(k.n_, perCoeff * words * 8, [&](size_t i) {
    Prng prng = factory.child(i);
    if (k.method_ == BlindRotationMethod::AP) {
      const int64_t si = s[i];
      uint64_t power = 1;
      for (size_t j = 0; j < p.refreshDigits(); ++j) {
        for (size_t d = 1; d < p.refreshBase(); ++d) {
          // X^(d * B_r^j * (2N/q) * s_i), exponent taken modulo 2N.
          uint64_t e = (d * power % twoN) * scale % twoN;
          if (si < 0) e = (twoN - e) % twoN;
          if (si == 0) e = 0;
          rgswEncryptMonomial(p, ringKey, 1, e, gauss, prng, &k.data_[apIndex(p, i, j, d) * words]);
        }
        power = power * p.refreshBase() % twoN;
      }
    } else {
      rgswEncryptMonomial(p, ringKey, s[i] == 1 ? 1 : 0, 0, gauss, prng,
                          &k.data_[(2 * i) * words]);
      rgswEncryptMonomial(p, ringKey, s[i] == -1 ? 1 : 0, 0, gauss, prng,
                          &k.data_[(2 * i + 1) * words]);
    }
  });
  return k;
}

void BlindRotationKey::rotate(const BinFheParams& p, const LweCiphertext& ct, uint32_t* a,
                              uint32_t* b) const {
  if (ct.a.size() != n_ || ct.modulus != p.q())
    throw std::invalid_argument("blind rotation: ciphertext of dimension " +
                                std::to_string(ct.a.size()) + " modulo " +
                                std::to_string(ct.modulus) + " does not match the key");
  const size_t N = p.ringDim();
  const size_t words = rgswWords(p);
  const uint64_t q = p.q();
  const SmallNttTables& ntt = p.ntt();
  RotationWorkspace& ws = workspace(p);
  if (method_ == BlindRotationMethod::AP) {
    const uint32_t base = p.refreshBase();
    for (size_t i = 0; i < n_; ++i) {
      uint64_t c = (q - ct.a[i]) & (q - 1);
      for (size_t j = 0; j < p.refreshDigits() && c != 0; ++j) {
        const size_t d = c % base;
        c /= base;
        if (d == 0) continue;
        decomposeToNtt(p, a, b, ws.digits.data());
        multiplyByRgsw(p, ws.digits.data(), &data_[apIndex(p, i, j, d) * words], ws.acc0.data(),
                       ws.acc1.data(), a, b);
        ntt.inverse(a);
        ntt.inverse(b);
      }
    }
    return;
  }
  const uint64_t twoN = 2 * uint64_t{N}, mask = twoN - 1, scale = twoN / q;
  const uint64_t Q = p.Q();
  for (size_t i = 0; i < n_; ++i) {
    const uint64_t shift = (ct.a[i] * scale) & mask;
    if (shift == 0) continue;
    decomposeToNtt(p, a, b, ws.digits.data());
    multiplyByRgsw(p, ws.digits.data(), &data_[(2 * i) * words], ws.acc0.data(), ws.acc1.data(),
                   ws.p0.data(), ws.p1.data());
    multiplyByRgsw(p, ws.digits.data(), &data_[(2 * i + 1) * words], ws.acc0.data(),
                   ws.acc1.data(), ws.m0.data(), ws.m1.data());
#ifdef TILECRYPT_HAVE_AVX2_HELPERS
    if (N % 8 == 0 && useAvx2Kernels())
      combineAvx2(p, shift, ws);
    else
#endif
      combineScalar(p, shift, ws);
    ntt.inverse(ws.p0.data());
    ntt.inverse(ws.p1.data());
    for (size_t k = 0; k < N; ++k) {
      a[k] = static_cast<uint32_t>(addMod(a[k], ws.p0[k], Q));
      b[k] = static_cast<uint32_t>(addMod(b[k], ws.p1[k], Q));
    }
  }
}

}  // namespace tilecrypt::engine::binfhe
