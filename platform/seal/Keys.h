/*
 * Declares thin wrappers, each owning one engine key object. Each exposes the key's parms id or
 * count, stream save and load against a context, and mutable and const engine() access.
 * KeyGenerator installs new keys through the mutable engine() accessors by plain assignment. That
 * path skips the context check that load performs, so the caller must pair keys with the context
 * they were made for.
 */
#ifndef TILECRYPT_PLATFORM_SEAL_KEYS_H
#define TILECRYPT_PLATFORM_SEAL_KEYS_H

// Key objects. Loading checks the data against the context and replaces the
// key only when it fits (std::logic_error "<Key> data is invalid" otherwise).

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "engine/Keys.h"
#include "engine/ModulusRaiser.h"
#include "platform/seal/Common.h"
#include "platform/seal/SEALContext.h"
#include "platform/seal/Serialization.h"

namespace tilecrypt::seal {

class SecretKey {
 public:
  SecretKey() = default;

  const parms_id_type& parms_id() const { return sk_.parmsId(); }
  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  std::streamoff load(const SEALContext& context, std::istream& in);

  // Assigning through this reference replaces the key without the fit check that load applies.
  engine::SecretKey& engine() { return sk_; }
  const engine::SecretKey& engine() const { return sk_; }

 private:
  engine::SecretKey sk_;
};

class PublicKey {
 public:
  const parms_id_type& parms_id() const { return pk_.parmsId(); }
  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  std::streamoff load(const SEALContext& context, std::istream& in);

  engine::PublicKey& engine() { return pk_; }
  const engine::PublicKey& engine() const { return pk_; }

 private:
  engine::PublicKey pk_;
};

class RelinKeys {
 public:
  // Relinearization keys form a single key-switching key, so the count is only whether one is
  // present.
  size_t size() const { return rk_.empty() ? 0 : 1; }
  const parms_id_type& parms_id() const { return rk_.key().parmsId(); }
  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  std::streamoff load(const SEALContext& context, std::istream& in);

  engine::RelinKeys& engine() { return rk_; }
  const engine::RelinKeys& engine() const { return rk_; }

 private:
  engine::RelinKeys rk_;
};

class GaloisKeys {
 public:
  // Counts the Galois elements that have keys; has_key looks up an element such as one from
  // KeyGenerator::galois_elt_from_step.
  size_t size() const { return gk_.size(); }
  bool has_key(uint32_t galois_elt) const { return gk_.has(galois_elt); }
  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  std::streamoff load(const SEALContext& context, std::istream& in);

  engine::GaloisKeys& engine() { return gk_; }
  const engine::GaloisKeys& engine() const { return gk_; }

 private:
  engine::GaloisKeys gk_;
};

// Extension (not part of SEAL 3.6): the two keys of sparse-secret
// encapsulation with which Evaluator::mod_raise_inplace raises a ciphertext
// from the lowest level (see engine/ModulusRaiser.h).
class EncapsulationKeys {
 public:
  // True until the keys are created by KeyGenerator or loaded.
  bool empty() const { return keys_.empty(); }
  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  std::streamoff load(const SEALContext& context, std::istream& in);

  engine::EncapsulationKeys& engine() { return keys_; }
  const engine::EncapsulationKeys& engine() const { return keys_; }

 private:
  engine::EncapsulationKeys keys_;
};

}  // namespace tilecrypt::seal

#endif
