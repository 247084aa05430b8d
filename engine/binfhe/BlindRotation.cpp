/*
 * Generates and applies the blind-rotation key. generate fills one flat array of RGSW ciphertexts,
 * rgswWords(p) words each, in parallel over the LWE coefficients. AP keys are addressed by
 * apIndex, and GINX keys sit in pairs at 2i and 2i + 1. rotate keeps the accumulator both in
 * coefficient form, in the caller's a and b, and in NTT form in a per-thread workspace. Every
 * external product decomposes the accumulator, multiplies it by a key in NTT form and refreshes
 * both forms.
 */
#include "engine/binfhe/BlindRotation.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/Parallel.h"
#include "engine/Random.h"

namespace tilecrypt::engine::binfhe {

namespace {

// Per-thread working memory of one rotation, kept across calls so that gates
// do not allocate. aNtt/bNtt hold the accumulator in NTT form, out0/out1 the
// product.
struct RotationWorkspace {
  std::vector<uint32_t> digits, aNtt, bNtt, out0, out1;
  std::vector<const uint32_t*> rows;

  void reserve(const BinFheParams& p) {
    const size_t N = p.ringDim();
    digits.resize(digitWords(p));
    aNtt.resize(N);
    bNtt.resize(N);
    out0.resize(N);
    out1.resize(N);
    rows.resize(size_t{2} * p.gadgetDigits());
  }
};

RotationWorkspace& workspace(const BinFheParams& p) {
  // One workspace per thread, so concurrent rotations never share buffers; reserve resizes it to
  // the parameters of each call.
  thread_local RotationWorkspace ws;
  ws.reserve(p);
  return ws;
}

// acc = inverse NTT of accNtt.
void toCoefficients(const SmallNttTables& ntt, const std::vector<uint32_t>& accNtt, uint32_t* acc) {
  std::copy(accNtt.begin(), accNtt.end(), acc);
  ntt.inverse(acc);
}

size_t apIndex(const BinFheParams& p, size_t i, size_t j, size_t d) {
  // Digit d in [1, B_r) takes slot d - 1; e.g. B_r = 32, i = 0, j = 1, d = 3 gives 1 * 31 + 2 =
  // 33.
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
  // E.g. q = 512, B_r = 32: two digits of 31 nonzero values each, so 62 keys per coefficient.
  const size_t perCoeff = k.method_ == BlindRotationMethod::AP
                              ? size_t{p.refreshDigits()} * (p.refreshBase() - 1)
                              : 2;
  k.data_.resize(k.n_ * perCoeff * words + kRgswPadding);
  const uint64_t twoN = 2 * uint64_t{p.ringDim()};
  const uint64_t scale = twoN / p.q();
  const DiscreteGaussian gauss(p.sigma());
  PrngFactory factory;  // master seed from the OS
  const std::vector<int8_t>& s = lweKey.coefficients();
  parallelFor(k.n_, perCoeff * words * 8, [&](size_t i) {
    // A child generator per index, so threads share no generator state.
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
  std::copy(a, a + N, ws.aNtt.begin());
  std::copy(b, b + N, ws.bNtt.begin());
  ntt.forward(ws.aNtt.data());
  ntt.forward(ws.bNtt.data());
  if (method_ == BlindRotationMethod::AP) {
    const uint32_t base = p.refreshBase();
    for (size_t i = 0; i < n_; ++i) {
      // c = -a_i mod q. The loop ends once c has no digits left, and zero digits are skipped
      // because the key table holds no entry for d = 0.
      uint64_t c = (q - ct.a[i]) & (q - 1);
      for (size_t j = 0; j < p.refreshDigits() && c != 0; ++j) {
        const size_t d = c % base;
        c /= base;
        if (d == 0) continue;
        const uint32_t* key = &data_[apIndex(p, i, j, d) * words];
        decomposeToNtt(p, a, b, ws.aNtt.data(), ws.bNtt.data(), ws.digits.data(), ws.rows.data(),
                       key, words);
        multiplyByRgsw(p, ws.rows.data(), key, ws.out0.data(), ws.out1.data());
        // Swapping makes the product the new NTT accumulator without copying.
        ws.aNtt.swap(ws.out0);
        ws.bNtt.swap(ws.out1);
        // The coefficient form is refreshed because the next decomposition reads a and b, and the
        // caller receives them.
        toCoefficients(ntt, ws.aNtt, a);
        toCoefficients(ntt, ws.bNtt, b);
      }
    }
    return;
  }
  const uint64_t twoN = 2 * uint64_t{N}, mask = twoN - 1, scale = twoN / q;
  const uint32_t Q = static_cast<uint32_t>(p.Q());
  for (size_t i = 0; i < n_; ++i) {
    const uint64_t shift = (ct.a[i] * scale) & mask;
    // X^0 - 1 = 0 makes both terms vanish, so no product is needed.
    if (shift == 0) continue;
    decomposeToNtt(p, a, b, ws.aNtt.data(), ws.bNtt.data(), ws.digits.data(), ws.rows.data(),
                   &data_[(2 * i) * words], 2 * words);
    multiplyByRgswPair(p, ws.rows.data(), &data_[(2 * i) * words], &data_[(2 * i + 1) * words],
                       shift, ws.out0.data(), ws.out1.data());
    // With entries below Q < 2^29, the uint32 sum cannot overflow, and one conditional subtraction
    // reduces it.
    for (size_t k = 0; k < N; ++k) {
      const uint32_t x = ws.aNtt[k] + ws.out0[k], y = ws.bNtt[k] + ws.out1[k];
      ws.aNtt[k] = x >= Q ? x - Q : x;
      ws.bNtt[k] = y >= Q ? y - Q : y;
    }
    toCoefficients(ntt, ws.aNtt, a);
    toCoefficients(ntt, ws.bNtt, b);
  }
}

}  // namespace tilecrypt::engine::binfhe
