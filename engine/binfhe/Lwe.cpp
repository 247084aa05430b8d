/*
 * Encrypts, decrypts and rounds LWE ciphertexts over power-of-two moduli, and builds and applies a
 * key-switching key of 16-bit words. Encryption and phase share one inner product whose 64-bit
 * wraparound is masked down to the modulus. Key generation fills each source coefficient's rows in
 * a parallel task with its own child generator. apply subtracts the rows picked by the base digits
 * of each a entry.
 */
#include "engine/binfhe/Lwe.h"

#include <stdexcept>
#include <string>

#include "engine/Parallel.h"
#include "engine/Sampling.h"

namespace tilecrypt::engine::binfhe {

LweSecretKey::~LweSecretKey() {
  // An empty key has no buffer, so nothing is wiped.
  if (!s_.empty()) secureZero(s_.data(), s_.size());
}

LweSecretKey lweKeyGen(size_t dimension, Prng& prng) {
  std::vector<int8_t> s(dimension);
  sampleTernary(prng, s.data(), dimension);
  return LweSecretKey(std::move(s));
}

namespace {

// The power-of-two test clears the lowest set bit: 1024 & 1023 is 0, while 48 & 47 is 32.
void checkModulus(uint64_t modulus) {
  if (modulus < 16 || (modulus & (modulus - 1)) != 0)
    throw std::invalid_argument("LWE modulus must be a power of two of at least 16, got " +
                                std::to_string(modulus));
}

// <a, s> mod 2^k, with the wrap of unsigned arithmetic doing the reduction.
uint64_t innerProductPow2(const uint64_t* a, const int8_t* s, size_t n, uint64_t mask) {
  uint64_t acc = 0;
  // A coefficient of -1 becomes 2^64 - 1, so its product adds -a[i] mod 2^64. Since 2^k divides
  // 2^64, masking the wrapped sum gives <a, s> mod 2^k.
  for (size_t i = 0; i < n; ++i) acc += a[i] * static_cast<uint64_t>(static_cast<int64_t>(s[i]));
  return acc & mask;
}

}  // namespace

LweCiphertext lweEncrypt(const LweSecretKey& sk, int64_t m, uint64_t modulus, double sigma,
                         Prng& prng) {
  checkModulus(modulus);
  const size_t n = sk.size();
  const uint64_t mask = modulus - 1;
  LweCiphertext ct;
  ct.modulus = modulus;
  ct.a.resize(n);
  sampleUniformMod(prng, modulus, ct.a.data(), n);
  const DiscreteGaussian gauss(sigma);
  const int64_t e = gauss.sample(prng);
  // m & 3 is m mod 4 even for negative m (-1 gives 3); with modulus 1024 and m = 1, msg is 256. A
  // negative e wraps, and the mask reduces it as well.
  const uint64_t msg = static_cast<uint64_t>(m & 3) * (modulus / 4);
  ct.b = (innerProductPow2(ct.a.data(), sk.coefficients().data(), n, mask) + msg +
          static_cast<uint64_t>(e)) & mask;
  return ct;
}

uint64_t lwePhase(const LweSecretKey& sk, const LweCiphertext& ct) {
  checkModulus(ct.modulus);
  if (ct.a.size() != sk.size())
    throw std::invalid_argument("LWE ciphertext of dimension " + std::to_string(ct.a.size()) +
                                " does not match a key of dimension " + std::to_string(sk.size()));
  const uint64_t mask = ct.modulus - 1;
  return (ct.b - innerProductPow2(ct.a.data(), sk.coefficients().data(), sk.size(), mask)) & mask;
}

int64_t lweDecrypt(const LweSecretKey& sk, const LweCiphertext& ct) {
  const uint64_t phase = lwePhase(sk, ct);
  const uint64_t q = ct.modulus;
  // Rounds 4 * phase / q to the nearest integer and folds 4 back to 0. With q = 1024, phase 250
  // gives 1512 / 1024 = 1, and phase 1000 gives 4512 / 1024 = 4, which is 0.
  return static_cast<int64_t>(((4 * phase + q / 2) / q) & 3);
}

LweCiphertext lweModSwitch(const LweCiphertext& ct, uint64_t newModulus) {
  const uint64_t q = ct.modulus;
  if (q == 0 || newModulus == 0) throw std::invalid_argument("LWE modulus switch: zero modulus");
  LweCiphertext out;
  out.modulus = newModulus;
  out.a.resize(ct.a.size());
  const u128 half = q / 2;
  auto sw = [&](uint64_t x) {
    // The product is formed in 128 bits, so it cannot overflow. A value near q rounds to
    // newModulus and is stored as 0: q = 1024, newModulus = 64 and x = 1020 give 65792 / 1024 =
    // 64.
    uint64_t r = static_cast<uint64_t>((static_cast<u128>(x) * newModulus + half) / q);
    return r == newModulus ? 0 : r;
  };
  for (size_t i = 0; i < ct.a.size(); ++i) out.a[i] = sw(ct.a[i]);
  out.b = sw(ct.b);
  return out;
}

KeySwitchKey KeySwitchKey::generate(const BinFheParams& params, const std::vector<int8_t>& from,
                                    const LweSecretKey& to) {
  KeySwitchKey k;
  k.fromDim_ = from.size();
  k.toDim_ = to.size();
  k.digits_ = params.keySwitchDigits();
  k.base_ = params.keySwitchBase();
  k.modulus_ = params.qKS();
  // Each source coefficient owns digits * (base - 1) rows of n + 1 words, in the order apply
  // indexes them.
  const size_t n = k.toDim_, stride = n + 1, perCoeff = k.digits_ * (k.base_ - 1);
  k.data_.assign(k.fromDim_ * perCoeff * stride, 0);
  const uint64_t mask = k.modulus_ - 1;
  const DiscreteGaussian gauss(params.sigma());
  PrngFactory factory;  // master seed from the OS
  const int8_t* s = to.coefficients().data();
  parallelFor(k.fromDim_, perCoeff * stride, [&](size_t i) {
    Prng prng = factory.child(i);
    uint64_t power = 1;
    for (size_t j = 0; j < k.digits_; ++j) {
      for (size_t d = 1; d < k.base_; ++d) {
        uint16_t* row = &k.data_[((i * k.digits_ + j) * (k.base_ - 1) + d - 1) * stride];
        // qKS <= 2^16 is a power of two: two bytes per uniform word.
        prng.fill(row, n * sizeof(uint16_t));
        uint64_t b = 0;
        for (size_t t = 0; t < n; ++t) {
          row[t] = static_cast<uint16_t>(row[t] & mask);
          b += static_cast<uint64_t>(row[t]) * static_cast<uint64_t>(static_cast<int64_t>(s[t]));
        }
        const int64_t e = gauss.sample(prng);
        // The row's message is d * base^j * z_i; a negative z_i wraps, and the mask reduces it
        // like the error.
        const uint64_t msg = d * power * static_cast<uint64_t>(static_cast<int64_t>(from[i]));
        row[n] = static_cast<uint16_t>((b + msg + static_cast<uint64_t>(e)) & mask);
      }
      power *= k.base_;
    }
  });
  return k;
}

LweCiphertext KeySwitchKey::apply(const LweCiphertext& ct) const {
  if (ct.a.size() != fromDim_ || ct.modulus != modulus_)
    throw std::invalid_argument("key switching: ciphertext of dimension " +
                                std::to_string(ct.a.size()) + " modulo " +
                                std::to_string(ct.modulus) + " does not match the key");
  const size_t n = toDim_, stride = n + 1;
  thread_local std::vector<uint16_t> acc;
  acc.assign(stride, 0);
  // Starts from (0, ..., 0, b); keeping b in 16 bits preserves its value mod qKS.
  acc[n] = static_cast<uint16_t>(ct.b);
  uint16_t* out = acc.data();
  // The rows the digits select, scattered over the key: listed first, so
  // that each one's cache lines are requested a few rows ahead of its use.
  thread_local std::vector<const uint16_t*> rows;
  rows.clear();
  for (size_t i = 0; i < fromDim_; ++i) {
    uint64_t x = ct.a[i];
    // Takes the base digits of a_i from the lowest, skipping zero digits and stopping once the
    // rest is 0. Subtracting the row for digit d at position j lowers the phase by d * base^j *
    // z_i plus that row's error. All rows together therefore remove <a, z> when each a_i is below
    // base^digits.
    for (size_t j = 0; j < digits_ && x != 0; ++j) {
      const size_t d = x % base_;
      x /= base_;
      if (d != 0) rows.push_back(&data_[((i * digits_ + j) * (base_ - 1) + d - 1) * stride]);
    }
  }
  constexpr size_t kAhead = 4;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (k + kAhead < rows.size()) {
      const char* next = reinterpret_cast<const char*>(rows[k + kAhead]);
      for (size_t byte = 0; byte < stride * sizeof(uint16_t); byte += 64)
        __builtin_prefetch(next + byte);
    }
    const uint16_t* row = rows[k];
    // Arithmetic modulo 2^16, which qKS divides.
    for (size_t t = 0; t < stride; ++t) out[t] = static_cast<uint16_t>(out[t] - row[t]);
  }
  LweCiphertext r;
  r.modulus = modulus_;
  r.a.resize(n);
  const uint64_t mask = modulus_ - 1;
  for (size_t t = 0; t < n; ++t) r.a[t] = out[t] & mask;
  r.b = out[n] & mask;
  return r;
}

}  // namespace tilecrypt::engine::binfhe
