#ifndef TILECRYPT_ENGINE_SLOTTRANSFORM_H
#define TILECRYPT_ENGINE_SLOTTRANSFORM_H

// Linear maps of the slot vector, in cleartext and under encryption.
//
// A DiagonalMatrix holds the nonzero generalized diagonals of an n x n
// matrix: out[i] = sum over offsets r of d_r[i] * v[(i + r) mod n]. The
// canonical embedding (slots from coefficients, full slots) factors into
// log2(n) butterfly stages of three diagonals each: with the coefficient
// vector w = m_lo + i*m_hi (n complex values from the N real coefficients),
// the slots are z = U0 * w with U0[k][j] = zeta^(5^k * j), and
//
//   U0 = B_n * ... * B_4 * B_2 * bitrev,
//
// where B_len combines blocks of len slots: for k < len/2 in a block,
// out[k] = v[k] + t_k v[k + len/2] and out[k + len/2] = v[k] - t_k v[k + len/2],
// t_k = exp(2 pi i 5^k / (4 len)). Without the bit reversal, "slot to
// coefficient" is B_n ... B_2 and "coefficient to slot" is its inverse: the
// bit-reversed order they leave in between does not matter to slot-wise
// steps, and the two transforms cancel it.
//
// A LinearTransform evaluates one DiagonalMatrix on a ciphertext by the
// baby-step/giant-step method: the diagonals' offsets are j*u for a unit u,
// j = j0 + g*bs + b; the baby rotations by b*u share one decomposition
// (hoisting), each giant group sum_b rot(d_j, -G_g) * rot(v, b*u) is rotated
// once by G_g = (j0 + g*bs)*u. Baby rotations and giant sums stay in the
// extended basis of the key switching (double hoisting): a baby rotation costs
// no NTT, a giant rotation one division by P and one decomposition, and the
// whole product one division by P at the end. The plaintexts (diagonals
// pre-rotated and encoded at the level's prime as scale, so the ciphertext's
// scale is kept; rows for the level's primes and the special primes) are
// made once at construction. One level is consumed.

#include <complex>
#include <cstddef>
#include <map>
#include <vector>

#include "engine/CkksContext.h"
#include "engine/CkksEncoder.h"
#include "engine/Evaluator.h"
#include "engine/Keys.h"
#include "engine/Plaintext.h"

namespace tilecrypt::engine {

using ComplexVector = std::vector<std::complex<double>>;

class DiagonalMatrix {
 public:
  DiagonalMatrix() = default;
  explicit DiagonalMatrix(size_t slots) : slots_(slots) {}
  // The identity times `value`.
  static DiagonalMatrix scalar(size_t slots, std::complex<double> value);

  size_t slots() const { return slots_; }
  const std::map<size_t, ComplexVector>& diagonals() const { return diagonals_; }
  // The diagonal at offset r (mod slots), created as zeros when absent.
  ComplexVector& diagonal(long offset);

  // this * rhs (rhs applied first).
  DiagonalMatrix operator*(const DiagonalMatrix& rhs) const;
  ComplexVector apply(const ComplexVector& v) const;

 private:
  size_t slots_ = 0;
  std::map<size_t, ComplexVector> diagonals_;
};

// The butterfly stages B_2 .. B_n of the embedding for `slots` slots (a power
// of two), in the order they apply; `inverse` gives B_2^-1 .. B_n^-1 in that
// same order of len (the caller applies them from B_n^-1 down).
std::vector<DiagonalMatrix> embeddingStages(size_t slots, bool inverse);

// The products of consecutive stages, `layers` groups as even as possible
// (stages given in application order; each result applies its group).
std::vector<DiagonalMatrix> mergeStages(const std::vector<DiagonalMatrix>& stages, size_t layers);

class LinearTransform {
 public:
  LinearTransform() = default;
  // Encodes the diagonals for ciphertexts at `level` (>= 1). With a
  // divisor d > 1 the plaintexts are encoded at q_level / d and the result's
  // scale is the input's divided by d (the ciphertext may then run at a
  // larger scale, above the noise of its rotations).
  LinearTransform(const CkksEncoder& encoder, const DiagonalMatrix& m, size_t level, double divisor = 1);

  size_t level() const { return level_; }
  // Rotation steps (left, in [1, slots)) the transform uses.
  std::vector<long> rotationSteps() const;
  // The same for a matrix, without encoding it.
  static std::vector<long> stepsOf(const DiagonalMatrix& m);
  size_t plaintextCount() const;
  size_t byteSize() const;

  // a (at level() or above, dropped to level()) becomes M * a at level() - 1
  // with its scale divided by the divisor.
  void apply(const Evaluator& eval, Ciphertext& a, const GaloisKeys& keys) const;

 private:
  // Offsets r = j * unit, j = j0 + g * bs + b.
  struct Layout {
    long unit = 1, j0 = 0, bs = 1;
    std::vector<long> js;           // j of each diagonal, in the matrix's order
    std::map<long, size_t> babies;  // b -> index
    std::map<long, size_t> giants;  // g -> index
  };
  static Layout layout(const DiagonalMatrix& m);

  size_t level_ = 0;
  size_t slots_ = 0;
  double divisor_ = 1;
  std::vector<long> babySteps_;  // b*u for the used b, 0 first
  std::vector<long> giantSteps_;
  // plaintexts_[g] pairs (baby index, plaintext over the level's primes and
  // the special primes).
  std::vector<std::vector<std::pair<size_t, RnsPoly>>> plaintexts_;
};

}  // namespace tilecrypt::engine

#endif
