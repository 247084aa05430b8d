#ifndef TILECRYPT_ENGINE_BINFHE_RGSW_H
#define TILECRYPT_ENGINE_BINFHE_RGSW_H

// RLWE and RGSW over Z_Q[X]/(X^N + 1) for blind rotation.
//
// An RLWE pair (a, b) under the ring secret s has the phase b - a*s. An RGSW
// encryption of m has 2 * digitsG rows, each an RLWE pair in NTT form:
// row k < digitsG is (a + m*B^k, a*s + e) and row digitsG + k is
// (a, a*s + e + m*B^k), B the gadget base. The external product of a pair with
// it decomposes a and b into signed base-B digits and sums digit times row,
// which gives a pair whose phase is m times the old one plus a small error.
// Rows are stored as 32-bit words (Q < 2^29): 2 * digitsG rows of two
// polynomials of N words each, rows one after the other.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Random.h"
#include "engine/Sampling.h"
#include "engine/binfhe/BinFheParams.h"

namespace tilecrypt::engine::binfhe {

// The ring secret: ternary coefficients and their NTT. The destructor wipes both.
class RingSecretKey {
 public:
  RingSecretKey(const BinFheParams& params, Prng& prng);
  ~RingSecretKey();
  RingSecretKey(const RingSecretKey&) = delete;
  RingSecretKey& operator=(const RingSecretKey&) = delete;

  const std::vector<int8_t>& coefficients() const { return s_; }
  const std::vector<uint32_t>& ntt() const { return sNtt_; }

 private:
  std::vector<int8_t> s_;
  std::vector<uint32_t> sNtt_;
};

// Words of one RGSW ciphertext.
inline size_t rgswWords(const BinFheParams& p) { return size_t{4} * p.gadgetDigits() * p.ringDim(); }

// Writes an RGSW encryption of sign * X^exponent (exponent in [0, 2N), sign
// +1 or -1), or of 0 when sign is 0, into out (rgswWords words).
void rgswEncryptMonomial(const BinFheParams& p, const RingSecretKey& sk, int sign,
                         uint64_t exponent, const DiscreteGaussian& gauss, Prng& prng,
                         uint32_t* out);

// Decomposes the pair (a, b) (coefficients in [0, Q)) into 2 * digitsG digit
// polynomials in NTT form (digits of a first), written to digits.
void decomposeToNtt(const BinFheParams& p, const uint32_t* a, const uint32_t* b, uint32_t* digits);

// out0/out1 (NTT form, reduced) = sum over rows of digit times row; acc0 and
// acc1 are N words of working memory each.
void multiplyByRgsw(const BinFheParams& p, const uint32_t* digits, const uint32_t* rgsw,
                    uint64_t* acc0, uint64_t* acc1, uint32_t* out0, uint32_t* out1);

}  // namespace tilecrypt::engine::binfhe

#endif
