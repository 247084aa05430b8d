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
//
// Rows are kept in the form the product wants (32-bit words, Q < 2^30):
// - Montgomery form, every word times 2^32 mod Q, so that one Montgomery
//   reduction ends a sum of products;
// - the last digit folded away: the digits of x satisfy
//   x = sum_(k<L) B^k d_k + B^L d_L (L = digitsG - 1), so with the stored rows
//   r'_L = B^-L r_L and r'_k = r_k - B^k r'_L (k < L) in each half,
//   sum_(k<L) d_k r'_k + x r'_L = sum_(k<=L) d_k r_k. The product takes the
//   NTT of the accumulator itself in place of the last digit's, one forward
//   transform fewer per half.
// Layout: blocks of eight coefficients, each holding for every row its two
// polynomials' eight words (row 0 a, row 0 b, row 1 a, ...), so that the
// product reads one RGSW ciphertext as a single sequential stream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Random.h"
#include "engine/Sampling.h"
#include "engine/binfhe/BinFheParams.h"

namespace tilecrypt::engine::binfhe {

// The ring secret: ternary coefficients, their NTT and the NTT's Shoup
// constants. The destructor wipes all three.
class RingSecretKey {
 public:
  RingSecretKey(const BinFheParams& params, Prng& prng);
  ~RingSecretKey();
  RingSecretKey(const RingSecretKey&) = delete;
  RingSecretKey& operator=(const RingSecretKey&) = delete;

  const std::vector<int8_t>& coefficients() const { return s_; }
  const std::vector<uint32_t>& ntt() const { return sNtt_; }
  const std::vector<uint32_t>& nttShoup() const { return sNttShoup_; }

 private:
  std::vector<int8_t> s_;
  std::vector<uint32_t> sNtt_, sNttShoup_;
};

constexpr size_t kRgswPadding = 8;

// Words of one RGSW ciphertext.
inline size_t rgswWords(const BinFheParams& p) { return size_t{4} * p.gadgetDigits() * p.ringDim(); }

// Position of coefficient i of row r, polynomial part (0: a, 1: b), in an
// RGSW ciphertext of rows rows (N is a multiple of 8).
inline size_t rgswIndex(uint32_t rows, uint32_t r, int part, size_t i) {
  return (((i >> 3) * rows + r) * 2 + static_cast<size_t>(part)) * 8 + (i & 7);
}

// Writes an RGSW encryption of sign * X^exponent (exponent in [0, 2N), sign
// +1 or -1), or of 0 when sign is 0, into out (rgswWords words).
void rgswEncryptMonomial(const BinFheParams& p, const RingSecretKey& sk, int sign,
                         uint64_t exponent, const DiscreteGaussian& gauss, Prng& prng,
                         uint32_t* out);

// Working memory of the product's digits: 2 * digitsG polynomials of N words.
inline size_t digitWords(const BinFheParams& p) { return size_t{2} * p.gadgetDigits() * p.ringDim(); }

// The digit polynomials of the pair (a, b) (coefficients in [0, Q)) in NTT
// form, as the folded rows take them: for each half, the first digitsG - 1
// digits are written to digits, the last slot points to aNtt / bNtt (the pair
// in NTT form). rows receives the 2 * digitsG pointers. The transforms pull
// prefetchWords words from prefetch (the key the product reads next) into the
// L2 cache on the way.
void decomposeToNtt(const BinFheParams& p, const uint32_t* a, const uint32_t* b,
                    const uint32_t* aNtt, const uint32_t* bNtt, uint32_t* digits,
                    const uint32_t** rows, const uint32_t* prefetch = nullptr,
                    size_t prefetchWords = 0);

// out0/out1 (NTT form, reduced) = sum over rows of digit times row. The
// vector kernels read one word past an RGSW ciphertext: arrays of them end
// with kRgswPadding spare words.
void multiplyByRgsw(const BinFheParams& p, const uint32_t* const* digits, const uint32_t* rgsw,
                    uint32_t* out0, uint32_t* out1);

// The step of a ternary CMux: out_j = (X^-shift - 1) (digits x plus)_j +
// (X^shift - 1) (digits x minus)_j for j = 0, 1, NTT form, reduced; shift in
// [0, 2N).
void multiplyByRgswPair(const BinFheParams& p, const uint32_t* const* digits,
                        const uint32_t* plus, const uint32_t* minus, uint64_t shift,
                        uint32_t* out0, uint32_t* out1);

}  // namespace tilecrypt::engine::binfhe

#endif
