#ifndef TILECRYPT_PLATFORM_SEAL_PLAINTEXT_H
#define TILECRYPT_PLATFORM_SEAL_PLAINTEXT_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "engine/Plaintext.h"
#include "platform/seal/Common.h"
#include "platform/seal/Memory.h"
#include "platform/seal/SEALContext.h"
#include "platform/seal/Serialization.h"

namespace tilecrypt::seal {

// A CKKS plaintext: one polynomial in NTT form at a level, with its scale.
// A new plaintext is empty: zero parms_id, no coefficients, scale 1.0.
class Plaintext {
 public:
  explicit Plaintext(MemoryPoolHandle pool = MemoryManager::GetPool());

  const parms_id_type& parms_id() const { return pt_.parmsId(); }
  double scale() const { return pt_.scale(); }
  void set_scale(double scale) { pt_.setScale(scale); }
  // Number of stored residues (polynomial degree times the level's primes).
  size_t coeff_count() const { return pt_.poly().wordCount(); }
  bool is_ntt_form() const { return parms_id() != parms_id_zero; }
  // True with no coefficients or when every residue is 0.
  bool is_zero() const;

  const uint64_t* data() const { return pt_.poly().data(); }
  uint64_t* data() { return pt_.poly().data(); }
  DynArray<uint64_t> dyn_array() const { return DynArray<uint64_t>(data(), coeff_count(), coeff_count()); }
  MemoryPoolHandle pool() const { return pool_; }

  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  // Replaces this plaintext only when the data fits the context.
  std::streamoff load(const SEALContext& context, std::istream& in);

  engine::Plaintext& engine() { return pt_; }
  const engine::Plaintext& engine() const { return pt_; }

 private:
  engine::Plaintext pt_;
  MemoryPoolHandle pool_;
};

}  // namespace tilecrypt::seal

#endif
