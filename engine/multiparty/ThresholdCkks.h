#ifndef TILECRYPT_ENGINE_MULTIPARTY_THRESHOLDCKKS_H
#define TILECRYPT_ENGINE_MULTIPARTY_THRESHOLDCKKS_H

// Threshold CKKS with additive secret shares: the joint secret is the sum
// s = s_1 + ... + s_k of the parties' ternary secrets, and no party holds it.
//
// - Public key: the first party publishes (b_1 = -a s_1 + e_1, a); every
//   other party answers on the same uniform a with b_i = -a s_i + e_i; the
//   sum (sum b_i, a) is a public key of s.
// - Key switching keys (relinearization, rotations): shares on common
//   uniform parts a_d, b_d^i = -a_d s_i + e + P g_d s'_i, whose sum switches
//   sum s'_i to s. For s^2, each party multiplies the summed key by its share
//   with fresh noise ((b_d s_i + e, a_d s_i + e')); the sum of those is a
//   relinearization key of s (b + a s = P g_d s^2 + small terms).
// - Decryption: the lead party computes c0 + c1 s_1 + E_1, every other party
//   c1 s_i + E_i, and the fusion sums them: m + sum E_i + noise.
//
// Partial decryptions add smudging (noise-flooding) noise E_i: a rounded
// Gaussian of standard deviation `floodingSigma` (kDefaultFloodingBits below
// the ciphertext's scale unless the caller sets it). A partial decryption
// then reveals the share's product c1 s_i only up to that noise: for a
// ciphertext whose own noise is bounded by B, the statistical distance
// between the shares of two secrets of equal decryption is at most about
// B / sigma per coefficient (for a fresh ciphertext at scale 2^40, B is near
// 2^12 and sigma 2^20, so about 2^-8). The noise costs sigma * sqrt(N k) /
// scale of precision in each slot (about 1.5e-4 at N = 2^13 with 3 parties).
//
// All functions validate their inputs first and throw std::invalid_argument
// without side effects.

#include <cstddef>

#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/Keys.h"
#include "engine/Plaintext.h"

namespace tilecrypt::engine::threshold {

// Flooding noise: sigma = scale * 2^-kDefaultFloodingBits.
constexpr int kDefaultFloodingBits = 20;

// b = -a s + e on the uniform part of `earlier` (the first party's key).
PublicKey publicKeyShare(const CkksContext& ctx, const SecretKey& s, const PublicKey& earlier);
// (b_x + b_y, a): both keys on one uniform part.
PublicKey addPublicKeys(const CkksContext& ctx, const PublicKey& x, const PublicKey& y);

// A key switching key share from newKey (key basis, NTT form) to s, on the
// uniform parts of `base` (fresh ones when base is null).
KeySwitchKey keySwitchKeyShare(const CkksContext& ctx, const SecretKey& s, const RnsPoly& newKey,
                               const KeySwitchKey* base);
// b parts added; the uniform parts must be equal.
KeySwitchKey addKeySwitchKeysSameUniform(const CkksContext& ctx, const KeySwitchKey& x, const KeySwitchKey& y);
// Both parts added (the shares of a relinearization key).
KeySwitchKey addKeySwitchKeys(const CkksContext& ctx, const KeySwitchKey& x, const KeySwitchKey& y);
// (b_d s + e, a_d s + e') for every digit of a summed key.
KeySwitchKey multiplyKeySwitchKey(const CkksContext& ctx, const KeySwitchKey& key, const SecretKey& s);

// The share of a 2-polynomial ciphertext: (c0 + c1 s + E, 0) for the lead,
// (c1 s + E, 0) otherwise. floodingSigma <= 0 takes the default. level >= 0
// first drops the ciphertext to that level (every party must use the same):
// a share then costs and reveals only what that level's modulus holds, which
// must still hold the scaled message.
Ciphertext partialDecryption(const CkksContext& ctx, const Ciphertext& ct, const SecretKey& s, bool lead,
                             double floodingSigma = 0, long level = -1);
// The lowest level whose modulus holds the ciphertext's scale times
// 2^integerBits (a hair below counts, as chains are built that tight).
size_t decryptionLevel(const CkksContext& ctx, const Ciphertext& ct, double integerBits);
// The sum of the shares of one ciphertext (same level and scale).
Plaintext fuseDecryptions(const CkksContext& ctx, const std::vector<const Ciphertext*>& shares);

}  // namespace tilecrypt::engine::threshold

#endif
