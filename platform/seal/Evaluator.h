#ifndef TILECRYPT_PLATFORM_SEAL_EVALUATOR_H
#define TILECRYPT_PLATFORM_SEAL_EVALUATOR_H

#include <cstdint>
#include <vector>

#include "engine/Evaluator.h"
#include "platform/seal/Ciphertext.h"
#include "platform/seal/Keys.h"
#include "platform/seal/Memory.h"
#include "platform/seal/Plaintext.h"
#include "platform/seal/SEALContext.h"

namespace tilecrypt::seal {

// Extension (not part of SEAL 3.6): the rows for the special primes of a
// plaintext, which products with ciphertexts held in the key-switching basis
// need (see Evaluator::transform_to_extended). It is used together with the
// plaintext it was made from.
class ExtendedPlaintext {
 public:
  ExtendedPlaintext() = default;
  const parms_id_type& parms_id() const { return parms_id_; }
  double scale() const { return scale_; }
  bool empty() const { return poly_.rows() == 0; }
  // Bytes held.
  size_t byte_count() const { return poly_.wordCount() * sizeof(uint64_t); }

 private:
  friend class Evaluator;
  parms_id_type parms_id_ = parms_id_zero;
  double scale_ = 1.0;
  engine::RnsPoly poly_;
};

// Homomorphic operations. Each validates its operands first and throws
// std::invalid_argument leaving them unchanged; one evaluator may serve
// many threads at once.
class Evaluator {
 public:
  explicit Evaluator(const SEALContext& context);

  void negate_inplace(Ciphertext& encrypted) const;
  void add_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const;
  void sub_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const;
  // Both operands of two polynomials; the result has three.
  void multiply_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2,
                        MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void square_inplace(Ciphertext& encrypted, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void relinearize_inplace(Ciphertext& encrypted, const RelinKeys& relin_keys,
                           MemoryPoolHandle pool = MemoryManager::GetPool()) const;

  void mod_switch_to_next(const Ciphertext& encrypted, Ciphertext& destination,
                          MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void mod_switch_to_next_inplace(Ciphertext& encrypted, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void mod_switch_to_inplace(Ciphertext& encrypted, const parms_id_type& parms_id,
                             MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void mod_switch_to_next_inplace(Plaintext& plain) const;
  void mod_switch_to_inplace(Plaintext& plain, const parms_id_type& parms_id) const;

  // Divides by the last prime of the level and moves one level down.
  void rescale_to_next(const Ciphertext& encrypted, Ciphertext& destination,
                       MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void rescale_to_next_inplace(Ciphertext& encrypted, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

  void add_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const;
  void sub_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const;
  void multiply_plain_inplace(Ciphertext& encrypted, const Plaintext& plain,
                              MemoryPoolHandle pool = MemoryManager::GetPool()) const;

  void apply_galois_inplace(Ciphertext& encrypted, uint32_t galois_elt, const GaloisKeys& galois_keys,
                            MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  // Left rotation by steps (negative: right), composed from the keys present
  // when the step has no key of its own.
  void rotate_vector(const Ciphertext& encrypted, int steps, const GaloisKeys& galois_keys,
                     Ciphertext& destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void rotate_vector_inplace(Ciphertext& encrypted, int steps, const GaloisKeys& galois_keys,
                             MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void complex_conjugate_inplace(Ciphertext& encrypted, const GaloisKeys& galois_keys,
                                 MemoryPoolHandle pool = MemoryManager::GetPool()) const;

  // Extensions (not part of SEAL 3.6).

  // Rotations of one ciphertext by several steps sharing one decomposition
  // (hoisting); destinations[i] receives the rotation by steps[i]. The
  // destinations are replaced only on success.
  void rotate_vector_hoisted(const Ciphertext& encrypted, const std::vector<int>& steps,
                             const GaloisKeys& galois_keys, std::vector<Ciphertext>& destinations,
                             MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  // The rows of plain (NTT form, above the lowest level) for the special
  // primes, for multiply_plain_rotate_sum. Its coefficients must be recoverable from
  // the two top primes of its level (they are checked against a third);
  // std::invalid_argument otherwise, destination unchanged.
  void transform_to_extended(const Plaintext& plain, ExtendedPlaintext& destination) const;

  // An input of multiply_plain_rotate_sum and its baby rotations: baby 0 is
  // the ciphertext, baby i + 1 is baby parents[i] rotated left by steps[i]
  // (parents[i] <= i; each step needs a Galois key of its own).
  struct BabyRotations {
    const Ciphertext* encrypted = nullptr;
    std::vector<size_t> parents;
    std::vector<int> steps;
  };
  // A product term: the plaintext (with its rows for the special primes,
  // made from it) times baby `baby` of input `input`.
  struct ProductTerm {
    size_t input = 0;
    size_t baby = 0;
    const Plaintext* plain = nullptr;
    const ExtendedPlaintext* extension = nullptr;
  };
  // One result: sum over groups g of the rotation by g * giant_step of the
  // sum of the group's products, plus sum over negative_groups g of the
  // rotation by -(g + 1) * giant_step of theirs; each list combined pairwise
  // (rotations by giant_step * 2^t or by their negatives, whose keys are
  // needed).
  struct GiantSums {
    std::vector<std::vector<ProductTerm>> groups;
    std::vector<std::vector<ProductTerm>> negative_groups;
    int giant_step = 0;
  };
  // Baby-step/giant-step products with the baby rotations, the products and
  // the giant combination kept in the key-switching basis (one division by
  // the special primes per result and per baby or giant that is rotated
  // further). Every input at one level with one scale, every plaintext at
  // that level with one scale; destinations[i] receives result i (scale the
  // product of the two, not rescaled). The destinations are replaced only on
  // success.
  void multiply_plain_rotate_sum(const std::vector<BabyRotations>& inputs, const std::vector<GiantSums>& results,
                                 const GaloisKeys& galois_keys, std::vector<Ciphertext>& destinations,
                                 MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  // Raises a ciphertext at the lowest level to the level of parms_id by
  // sparse-secret encapsulation, keeping its scale: it then decrypts to the
  // old message plus q_0 * I for a small integer polynomial I.
  void mod_raise_inplace(Ciphertext& encrypted, const parms_id_type& parms_id,
                         const EncapsulationKeys& encapsulation_keys) const;

 private:
  size_t levelOf(const Ciphertext& encrypted, const char* name) const;
  size_t levelOf(const Plaintext& plain) const;
  void checkScale(double scale, size_t level) const;

  SEALContext context_;
  engine::Evaluator eval_;
};

}  // namespace tilecrypt::seal

#endif
