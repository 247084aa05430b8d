#ifndef TILECRYPT_PLATFORM_SEAL_CIPHERTEXT_H
#define TILECRYPT_PLATFORM_SEAL_CIPHERTEXT_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "engine/Ciphertext.h"
#include "platform/seal/Common.h"
#include "platform/seal/Memory.h"
#include "platform/seal/SEALContext.h"
#include "platform/seal/Serialization.h"

namespace tilecrypt::seal {

// A CKKS ciphertext: two or three polynomials in NTT form at a level, with
// its scale. A new ciphertext is empty (size 0, zero parms_id, scale 1.0).
class Ciphertext {
 public:
  // Throws std::invalid_argument "pool is uninitialized" for a null pool.
  explicit Ciphertext(MemoryPoolHandle pool = MemoryManager::GetPool());

  const parms_id_type& parms_id() const { return ct_.parmsId(); }
  double scale() const { return ct_.scale(); }
  void set_scale(double scale) { ct_.setScale(scale); }
  size_t size() const { return ct_.size(); }
  size_t size_capacity() const { return ct_.size(); }
  size_t poly_modulus_degree() const { return ct_.empty() ? 0 : ct_.poly(0).degree(); }
  size_t coeff_modulus_size() const { return ct_.empty() ? 0 : ct_.poly(0).rows(); }
  bool is_ntt_form() const { return !ct_.empty(); }
  // No data, fewer than two polynomials, or every polynomial after the
  // first is zero.
  bool is_transparent() const;

  // Residue j of coefficient i of polynomial p is at
  // p * N * k + j * N + i (N the degree, k the level's primes).
  size_t data_size() const { return size() * poly_modulus_degree() * coeff_modulus_size(); }
  uint64_t data_at(size_t index) const;
  const uint64_t* data(size_t poly_index) const { return ct_.poly(poly_index).data(); }
  // The whole coefficient array, polynomials one after the other.
  std::vector<uint64_t> data_copy() const;
  MemoryPoolHandle pool() const { return pool_; }

  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  // Replaces this ciphertext only when the data fits the context
  // (std::logic_error "ciphertext data is invalid" otherwise).
  std::streamoff load(const SEALContext& context, std::istream& in);

  engine::Ciphertext& engine() { return ct_; }
  const engine::Ciphertext& engine() const { return ct_; }

 private:
  engine::Ciphertext ct_;
  MemoryPoolHandle pool_;
};

}  // namespace tilecrypt::seal

#endif
