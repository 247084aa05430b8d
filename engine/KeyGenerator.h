#ifndef TILECRYPT_ENGINE_KEYGENERATOR_H
#define TILECRYPT_ENGINE_KEYGENERATOR_H

// Key generation. The secret is uniform ternary (or ternary with a fixed
// Hamming weight when the parameters ask for it); errors are discrete
// Gaussians with sigma 3.2 cut at 6 sigma. Uniform parts are expanded from
// fresh 64-byte seeds, which the keys keep for compact serialization.

#include <cstdint>
#include <vector>

#include "engine/CkksContext.h"
#include "engine/Keys.h"

namespace tilecrypt::engine {

class KeyGenerator {
 public:
  // A fresh secret key.
  explicit KeyGenerator(ContextPtr ctx);
  // An existing secret key (checked against the context).
  KeyGenerator(ContextPtr ctx, const SecretKey& secretKey);

  const SecretKey& secretKey() const { return sk_; }
  PublicKey createPublicKey() const;
  RelinKeys createRelinKeys() const;
  // Keys for the given Galois elements (odd, below 2N).
  GaloisKeys createGaloisKeys(const std::vector<uint32_t>& galoisElements) const;
  // Keys for left rotations by the given steps (negative: right), plus
  // conjugation when asked.
  GaloisKeys createGaloisKeysForSteps(const std::vector<long>& steps, bool conjugation = false) const;
  // Rotations by +-2^i for every power of two below the slot count, and conjugation.
  GaloisKeys createGaloisKeys() const;

  // Key switching key from s' (key basis, NTT form) to the secret key.
  KeySwitchKey createKeySwitchKey(const RnsPoly& newKey) const;

 private:
  ContextPtr ctx_;
  SecretKey sk_;
};

}  // namespace tilecrypt::engine

#endif
