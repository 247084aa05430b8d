#ifndef TILECRYPT_ENGINE_BINFHE_BINFHE_H
#define TILECRYPT_ENGINE_BINFHE_BINFHE_H

// Boolean gates over LWE-encrypted bits, each bootstrapped.
//
// A gate adds its two inputs (doubled for XOR and XNOR) and a gate constant,
// so that the result's phase lies in [q/2, q) exactly when the gate's output
// is 1, at a distance of at least q/8 from the borders 0 and q/2 for inputs
// of noise well below q/16. The bootstrapping then computes that sign into a
// fresh encryption of the output bit: blind rotation of the test polynomial
// -Q/8 + Q/8 (X + ... + X^(N-1)), sample extraction of the constant
// coefficient, + Q/8, modulus switching to qKS, key switching to dimension n
// and modulus switching to q. NOT needs no bootstrapping: (-a, q/4 - b).
//
// BootstrapKey is immutable once generated; every function here may be
// called from any number of threads at once.

#include <cstddef>
#include <memory>

#include "engine/binfhe/BinFheParams.h"
#include "engine/binfhe/BlindRotation.h"
#include "engine/binfhe/Lwe.h"

namespace tilecrypt::engine::binfhe {

struct BootstrapKey {
  BlindRotationKey blindRotation;
  KeySwitchKey keySwitch;

  size_t byteSize() const { return blindRotation.byteSize() + keySwitch.byteSize(); }
};

// Draws a ring secret and generates the blind-rotation and key-switching keys
// for the LWE secret sk, with randomness from the OS. The ring secret is
// wiped before returning.
std::shared_ptr<const BootstrapKey> generateBootstrapKey(const BinFheParams& params,
                                                         const LweSecretKey& sk);

// A fresh encryption of bit m (taken modulo 4) under sk at modulus q.
LweCiphertext encryptBit(const BinFheParams& params, const LweSecretKey& sk, int64_t m);

// The bit of ct refreshed: a bootstrapped encryption of the same value.
LweCiphertext bootstrap(const BinFheParams& params, const BootstrapKey& key,
                        const LweCiphertext& ct);

LweCiphertext evalBinGate(const BinFheParams& params, const BootstrapKey& key, BinGate gate,
                          const LweCiphertext& ct1, const LweCiphertext& ct2);

LweCiphertext evalNot(const BinFheParams& params, const LweCiphertext& ct);

}  // namespace tilecrypt::engine::binfhe

#endif
