#ifndef TILECRYPT_PLATFORM_SEAL_CKKSENCODER_H
#define TILECRYPT_PLATFORM_SEAL_CKKSENCODER_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/CkksEncoder.h"
#include "platform/seal/Memory.h"
#include "platform/seal/Plaintext.h"
#include "platform/seal/SEALContext.h"

namespace tilecrypt::seal {

// CKKS encoding in the engine's slot order: slot k holds the value at
// zeta^(5^k). Encoding at a level takes that level's parms_id.
class CKKSEncoder {
 public:
  explicit CKKSEncoder(const SEALContext& context);

  size_t slot_count() const { return encoder_.slotCount(); }

  // Values beyond the vector's length are zero; more values than slots are
  // refused ("values has invalid size").
  void encode(const std::vector<double>& values, const parms_id_type& parms_id, double scale,
              Plaintext& destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void encode(const std::vector<std::complex<double>>& values, const parms_id_type& parms_id, double scale,
              Plaintext& destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  // The same value in every slot.
  void encode(double value, const parms_id_type& parms_id, double scale, Plaintext& destination,
              MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void encode(std::complex<double> value, const parms_id_type& parms_id, double scale, Plaintext& destination,
              MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  // An integer in every slot at scale 1.
  void encode(int64_t value, const parms_id_type& parms_id, Plaintext& destination) const;

  void decode(const Plaintext& plain, std::vector<double>& destination,
              MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  void decode(const Plaintext& plain, std::vector<std::complex<double>>& destination,
              MemoryPoolHandle pool = MemoryManager::GetPool()) const;

 private:
  size_t checkTarget(const parms_id_type& parms_id, double scale, const MemoryPoolHandle& pool) const;
  void checkPlain(const Plaintext& plain) const;

  SEALContext context_;
  engine::CkksEncoder encoder_;
};

}  // namespace tilecrypt::seal

#endif
