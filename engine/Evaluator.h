#ifndef TILECRYPT_ENGINE_EVALUATOR_H
#define TILECRYPT_ENGINE_EVALUATOR_H

// Homomorphic operations on CKKS ciphertexts. The evaluator is stateless:
// one instance may serve any number of threads at once. Operations work in
// place on their first argument; on a validation failure they throw
// std::invalid_argument and leave it unchanged.
//
// Operands of binary operations must be at the same level; additions need
// equal scales (relative difference below 1e-9), multiplications multiply
// the scales. rescale() divides by the last prime of the level and divides
// the scale by exactly that prime.
//
// Key switching (relinearization, rotation, conjugation) is hybrid: the
// polynomial to switch is split into digits of `alpha` primes, each digit is
// raised to the primes of the level plus the special primes, multiplied by
// the key, summed, and divided by the special product P.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/Keys.h"
#include "engine/Plaintext.h"

namespace tilecrypt::engine {

// p (NTT form, the rows of `level`) with rows for the special primes
// appended: its integer coefficients are recovered from the two top primes of
// the level and, when the level has a third prime, checked against it.
// std::invalid_argument when they do not fit (level 0, primes too small, or
// coefficients beyond the two primes).
RnsPoly extendToSpecialPrimes(const CkksContext& c, const RnsPoly& p, size_t level);

class Evaluator {
 public:
  explicit Evaluator(ContextPtr ctx);
  const ContextPtr& context() const { return ctx_; }

  void add(Ciphertext& a, const Ciphertext& b) const;
  void sub(Ciphertext& a, const Ciphertext& b) const;
  void negate(Ciphertext& a) const;
  void addPlain(Ciphertext& a, const Plaintext& p) const;
  void subPlain(Ciphertext& a, const Plaintext& p) const;
  void multiplyPlain(Ciphertext& a, const Plaintext& p) const;
  // Adds round(value * scale of a) to every slot.
  void addScalar(Ciphertext& a, double value) const;
  // Multiplies by round(value * scale); the result's scale is a.scale() * scale.
  void multiplyScalar(Ciphertext& a, double value, double scale) const;
  // Multiplies by an integer; the scale is unchanged.
  void multiplyInteger(Ciphertext& a, int64_t value) const;

  // Tensor product: two 2-polynomial ciphertexts give a 3-polynomial one.
  void multiply(Ciphertext& a, const Ciphertext& b) const;
  void square(Ciphertext& a) const;
  void relinearize(Ciphertext& a, const RelinKeys& keys) const;
  // multiply + relinearize + rescale.
  void multiplyRelinRescale(Ciphertext& a, const Ciphertext& b, const RelinKeys& keys) const;

  void rescale(Ciphertext& a) const;
  // Modulus switch to a lower level, keeping the message and the scale.
  void dropToLevel(Ciphertext& a, size_t level) const;
  void dropToLevel(Plaintext& p, size_t level) const;
  // Lifts a level-0 ciphertext to `level`: it then decrypts to the old
  // message plus q_0 * I(X) for a small integer polynomial I.
  void raiseModulus(Ciphertext& a, size_t level) const;

  // Left rotation of the slots by `steps` (negative: right). Uses the key of
  // the step when present, otherwise composes keys of powers of two.
  void rotate(Ciphertext& a, long steps, const GaloisKeys& keys) const;
  void conjugate(Ciphertext& a, const GaloisKeys& keys) const;
  void applyGalois(Ciphertext& a, uint32_t galoisElement, const GaloisKeys& keys) const;
  // Rotations of one ciphertext by several steps that share one
  // decomposition of c1 (hoisting): out[i] is `a` rotated by steps[i]. Steps
  // without a key of their own are composed as in rotate(). `out` is replaced
  // only on success.
  void rotateHoisted(const Ciphertext& a, const std::vector<long>& steps, const GaloisKeys& keys,
                     std::vector<Ciphertext>& out) const;

  // One term of a hoisted product: the baby rotation it multiplies and a
  // plaintext in NTT form holding the rows of the ciphertext's level followed
  // by the special primes.
  struct HoistedTerm {
    size_t baby = 0;
    const RnsPoly* plain = nullptr;
  };
  // Baby-step/giant-step product with double hoisting: `out` becomes
  //   sum over g of rot(giantSteps[g], sum over terms[g] of plain * rot(babySteps[baby], a))
  // at a's level with scale `scale`, not rescaled. The baby rotations share
  // one decomposition of a and stay, as the giant sums do, in the extended
  // basis (times P): a giant sum is divided by P only to decompose its c1 for
  // its rotation, the result once at the end. Every nonzero step needs a key
  // of its own; std::invalid_argument otherwise, `out` unchanged.
  void rotateSumHoisted(const Ciphertext& a, const std::vector<long>& babySteps, const std::vector<long>& giantSteps,
                        const std::vector<std::vector<HoistedTerm>>& terms, const GaloisKeys& keys, double scale,
                        Ciphertext& out) const;

  // Baby-step/giant-step products that need the keys of power-of-two steps
  // only. An input is a ciphertext and its baby rotations: node 0 is the
  // ciphertext, node i + 1 is node parents[i] rotated left by steps[i]
  // (parents[i] <= i), so the babies follow a graph of the steps at hand.
  struct TreeInput {
    const Ciphertext* ciphertext = nullptr;
    std::vector<size_t> parents;
    std::vector<long> steps;
  };
  // A plaintext times a node of an input: `plain` in NTT form holds (at
  // least) the rows of the inputs' level, `special` its rows for the special
  // primes (see extendToSpecialPrimes).
  struct TreeTerm {
    size_t input = 0;
    size_t node = 0;
    const RnsPoly* plain = nullptr;
    const RnsPoly* special = nullptr;
  };
  // One output: sum over groups g of rot(g * giantStep, S_g) plus sum over
  // negativeGroups g of rot(-(g + 1) * giantStep, S'_g), S the sums of the
  // groups' terms, each list combined pairwise (groups 2k and 2k + 1 at round
  // t, the odd one rotated by giantStep * 2^t, or by its negative). Empty
  // groups add nothing.
  struct TreeOutput {
    std::vector<std::vector<TreeTerm>> groups;
    std::vector<std::vector<TreeTerm>> negativeGroups;
    long giantStep = 0;
    double scale = 1;
  };
  // out[o] becomes output o at the inputs' (common) level with scale
  // outputs[o].scale, not rescaled. The babies of every input share one
  // decomposition per parent and stay in the extended basis of the key
  // switching (times P), as do the group sums and the pairwise combination:
  // a baby with children and a rotated group sum are divided by P in c1
  // alone, to be decomposed, and each output once at the end. Every nonzero
  // step needs a key; std::invalid_argument otherwise, `out` unchanged.
  void rotateSumTrees(const std::vector<TreeInput>& inputs, const std::vector<TreeOutput>& outputs,
                      const GaloisKeys& keys, std::vector<Ciphertext>& out) const;

  // Key switching of one NTT-form polynomial d at `level`: out0 + out1 * s
  // approximates d * s' where the key switches s' to s. Outputs are resized.
  void keySwitch(const RnsPoly& d, size_t level, const KeySwitchKey& key, RnsPoly& out0, RnsPoly& out1) const;

 private:
  // Public-key encryption divides its noise by the special product (modDown).
  friend class Encryptor;

  void checkSameLevel(const Ciphertext& a, const Ciphertext& b) const;
  void checkScaleInBounds(double scale, size_t level) const;
  void applyGaloisUnchecked(Ciphertext& a, uint32_t galoisElement, const KeySwitchKey& key) const;
  // Key switching of the rows d[0..level] into out0/out1 (added to them when
  // add0/add1). The outputs may not alias the input.
  void keySwitchCore(const uint64_t* const* d, size_t level, const KeySwitchKey& key, uint64_t* const* out0,
                     uint64_t* const* out1, bool add0, bool add1) const;
  // The digits of d[0..level] raised to the extended basis (level primes,
  // then special primes), NTT form: raised[(digit * rows + row) * N].
  void decompose(const uint64_t* const* d, size_t level, uint64_t* raised) const;
  // Key switching from a decomposition, its columns permuted by `perm`
  // (NTT positions of a Galois automorphism) unless null.
  void keySwitchDecomposed(const uint64_t* raised, const uint32_t* perm, size_t level, const KeySwitchKey& key,
                           uint64_t* const* out0, uint64_t* const* out1, bool add0, bool add1) const;
  // The same, left in the extended basis (ext0/ext1 hold level + 1 +
  // specialCount() rows each), before the division by P.
  void keySwitchDecomposedExtended(const uint64_t* raised, const uint32_t* perm, size_t level,
                                   const KeySwitchKey& key, uint64_t* ext0, uint64_t* ext1) const;
  // Division of an extended-basis pair by the special product into out0/out1
  // (of ext0 into out0 alone when ext1 is null).
  void modDown(const uint64_t* ext0, const uint64_t* ext1, size_t level, uint64_t* const* out0,
               uint64_t* const* out1, bool add0, bool add1) const;

  ContextPtr ctx_;
};

}  // namespace tilecrypt::engine

#endif
