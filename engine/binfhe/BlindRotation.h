#ifndef TILECRYPT_ENGINE_BINFHE_BLINDROTATION_H
#define TILECRYPT_ENGINE_BINFHE_BLINDROTATION_H

// Blind rotation: given an LWE ciphertext (a, b) whose entries are already
// scaled to Z_2N, turns an RLWE accumulator encrypting f(X) into one
// encrypting X^(-sum a_i s_i) f(X), using RGSW encryptions of the LWE secret s.
//
// AP: for every coefficient i, digit position j < digitsR and digit
// d in [1, B_r), an RGSW encryption of X^(d * B_r^j * (2N/q) * s_i); each
// nonzero base-B_r digit of -a_i costs one external product.
// GINX: for every coefficient i, RGSW encryptions of [s_i = 1] and
// [s_i = -1]; one decomposition and two products per coefficient:
// acc += (X^-a - 1)(acc x C+) + (X^a - 1)(acc x C-).
//
// The key is immutable once generated; rotate may run on many threads at once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/binfhe/BinFheParams.h"
#include "engine/binfhe/Lwe.h"
#include "engine/binfhe/Rgsw.h"

namespace tilecrypt::engine::binfhe {

class BlindRotationKey {
 public:
  // Draws its randomness from the OS (one child generator per coefficient,
  // generated in parallel).
  static BlindRotationKey generate(const BinFheParams& params, const RingSecretKey& ringKey,
                                   const LweSecretKey& lweKey);

  // acc = (a, b), coefficient form, rotated in place by the LWE ciphertext ct
  // (dimension n, modulus q).
  void rotate(const BinFheParams& params, const LweCiphertext& ct, uint32_t* a,
              uint32_t* b) const;

  BlindRotationMethod method() const { return method_; }
  size_t byteSize() const { return data_.size() * sizeof(uint32_t); }

 private:
  BlindRotationMethod method_ = BlindRotationMethod::AP;
  size_t n_ = 0;
  std::vector<uint32_t> data_;
};

}  // namespace tilecrypt::engine::binfhe

#endif
