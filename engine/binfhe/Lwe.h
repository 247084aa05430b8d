#ifndef TILECRYPT_ENGINE_BINFHE_LWE_H
#define TILECRYPT_ENGINE_BINFHE_LWE_H

// LWE ciphertexts and keys of the boolean-gate scheme.
//
// A ciphertext (a, b) modulo q under the secret s has the phase
// b - <a, s> mod q; a bit m is encrypted with phase m * q/4 + e. Ciphertexts
// are values: operations return new ones and never change their inputs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Random.h"
#include "engine/binfhe/BinFheParams.h"

namespace tilecrypt::engine::binfhe {

struct LweCiphertext {
  std::vector<uint64_t> a;
  uint64_t b = 0;
  uint64_t modulus = 0;
};

// A ternary secret; the coefficients are -1, 0 or 1. The destructor wipes it.
class LweSecretKey {
 public:
  LweSecretKey() = default;
  explicit LweSecretKey(std::vector<int8_t> coefficients) : s_(std::move(coefficients)) {}
  LweSecretKey(const LweSecretKey&) = default;
  LweSecretKey& operator=(const LweSecretKey&) = default;
  ~LweSecretKey();

  size_t size() const { return s_.size(); }
  const std::vector<int8_t>& coefficients() const { return s_; }

 private:
  std::vector<int8_t> s_;
};

// A fresh uniform ternary secret of the given dimension.
LweSecretKey lweKeyGen(size_t dimension, Prng& prng);

// Encrypts m (any integer; taken modulo 4) as phase m * modulus/4 + e with a
// Gaussian error of the given sigma. modulus must be a power of two >= 16.
LweCiphertext lweEncrypt(const LweSecretKey& sk, int64_t m, uint64_t modulus, double sigma,
                         Prng& prng);

// round(4 * phase / modulus) mod 4: 0 or 1 for a ciphertext of a bit.
int64_t lweDecrypt(const LweSecretKey& sk, const LweCiphertext& ct);

// The phase b - <a, s> mod the ciphertext's modulus.
uint64_t lwePhase(const LweSecretKey& sk, const LweCiphertext& ct);

// Rounds every entry from ct.modulus to newModulus: round(x * newModulus / modulus).
LweCiphertext lweModSwitch(const LweCiphertext& ct, uint64_t newModulus);

// Key-switching key from an N-dimensional ternary key z to the n-dimensional
// key s, modulo qKS (a power of two <= 2^16): for every coefficient i of z,
// digit position j and digit d in [1, base) an encryption of d * base^j * z_i,
// so that switching adds one fresh error per digit, never a multiple of one.
class KeySwitchKey {
 public:
  static KeySwitchKey generate(const BinFheParams& params, const std::vector<int8_t>& from,
                               const LweSecretKey& to);

  // ct of dimension N modulo qKS, to dimension n modulo qKS.
  LweCiphertext apply(const LweCiphertext& ct) const;

  size_t byteSize() const { return data_.size() * sizeof(uint16_t); }

 private:
  size_t fromDim_ = 0, toDim_ = 0, digits_ = 0, base_ = 0;
  uint64_t modulus_ = 0;
  // ((i * digits + j) * (base - 1) + d - 1) * (n + 1): a_0 .. a_{n-1}, b.
  std::vector<uint16_t> data_;
};

}  // namespace tilecrypt::engine::binfhe

#endif
