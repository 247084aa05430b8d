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
