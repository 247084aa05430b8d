#ifndef TILECRYPT_PLATFORM_PALISADE_BINFHECONTEXT_H
#define TILECRYPT_PLATFORM_PALISADE_BINFHECONTEXT_H

// The boolean-gate (binfhe) part of the PALISADE-compatible layer over the
// lattice engine: a context holding parameters and bootstrapping keys, LWE
// secret keys and LWE ciphertexts of single bits, and bootstrapped gates.
//
// Parameter sets (BINFHEPARAMSET), as PALISADE 1.11 numbers them. Sets 0 to 5
// are available; the others are refused.
//   0 TOY          NO SECURITY: for tests and examples only (n = 64, N = 512).
//   1 MEDIUM       below 128-bit security (n = 422, N = 1024).
//   2 STD128_AP    about 128 bits, tuned for AP (the default).
//   3 STD128_APOPT about 128 bits, n = 502, tuned for AP.
//   4 STD128       about 128 bits, tuned for GINX (gadget base 2^7).
//   5 STD128_OPT   about 128 bits, n = 502, tuned for GINX.
// Sets 2 to 5 use n = 512 (or 502), N = 1024, q = 1024, a 27-bit prime Q,
// key switching modulo 2^14 in base 2^7, sigma = 3.19, B_r = 32, gadget base
// 2^9 (AP sets) or 2^7.
//
// Handles: a BinFHEContext holds shared pointers to immutable parameters and
// keys, so copies are cheap and share them; LWECiphertext and LWEPrivateKey
// are shared pointers to immutable objects. Every const operation may be
// called from any number of threads at once; GenerateBinFHEContext and
// BTKeyGen replace the context's own handles and must not run concurrently
// with other uses of the same context object.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/binfhe/BinFhe.h"

namespace tilecrypt::palisade {

enum BINFHEPARAMSET {
  TOY = 0,
  MEDIUM = 1,
  STD128_AP = 2,
  STD128_APOPT = 3,
  STD128 = 4,
  STD128_OPT = 5,
  STD192 = 6,
  STD192_OPT = 7,
  STD256 = 8,
  STD256_OPT = 9,
};

enum BINFHEMETHOD { AP = 0, GINX = 1 };

// FRESH: a plain LWE encryption; BOOTSTRAPPED: refreshed by one bootstrapping,
// so that it carries the noise of a gate output.
enum BINFHEOUTPUT { FRESH = 0, BOOTSTRAPPED = 1 };

// XOR_FAST and XNOR_FAST are evaluated with the same single bootstrapping as
// XOR and XNOR.
enum BINGATE { OR = 0, AND = 1, NOR = 2, NAND = 3, XOR_FAST = 4, XNOR_FAST = 5, XOR = 6, XNOR = 7 };

using LWEPlaintext = int64_t;

class LWECiphertextImpl {
 public:
  explicit LWECiphertextImpl(engine::binfhe::LweCiphertext ct) : ct_(std::move(ct)) {}
  const engine::binfhe::LweCiphertext& GetElement() const { return ct_; }
  uint64_t GetModulus() const { return ct_.modulus; }
  size_t GetLength() const { return ct_.a.size(); }

 private:
  engine::binfhe::LweCiphertext ct_;
};

class LWEPrivateKeyImpl {
 public:
  explicit LWEPrivateKeyImpl(engine::binfhe::LweSecretKey sk) : sk_(std::move(sk)) {}
  const engine::binfhe::LweSecretKey& GetElement() const { return sk_; }
  size_t GetLength() const { return sk_.size(); }

 private:
  engine::binfhe::LweSecretKey sk_;
};

using LWECiphertext = std::shared_ptr<LWECiphertextImpl>;
using ConstLWECiphertext = std::shared_ptr<const LWECiphertextImpl>;
using LWEPrivateKey = std::shared_ptr<LWEPrivateKeyImpl>;
using ConstLWEPrivateKey = std::shared_ptr<const LWEPrivateKeyImpl>;

class BinFHEContext {
 public:
  BinFHEContext() = default;

  // Builds the parameters of a set (0 to 5) for a method (0 AP, 1 GINX);
  // throws std::invalid_argument for other numbers. Drops any earlier keys.
  void GenerateBinFHEContext(BINFHEPARAMSET set, BINFHEMETHOD method = AP);

  // A fresh LWE secret key of the context's dimension, from the OS random source.
  LWEPrivateKey KeyGen() const;

  // Generates the bootstrapping keys (blind rotation and key switching) for sk.
  void BTKeyGen(ConstLWEPrivateKey sk);

  LWECiphertext Encrypt(ConstLWEPrivateKey sk, const LWEPlaintext& m,
                        BINFHEOUTPUT output = BOOTSTRAPPED) const;
  void Decrypt(ConstLWEPrivateKey sk, ConstLWECiphertext ct, LWEPlaintext* result) const;

  LWECiphertext EvalBinGate(BINGATE gate, ConstLWECiphertext ct1, ConstLWECiphertext ct2) const;
  LWECiphertext EvalNOT(ConstLWECiphertext ct) const;
  LWECiphertext Bootstrap(ConstLWECiphertext ct) const;

  std::shared_ptr<const engine::binfhe::BinFheParams> GetParams() const { return params_; }
  // The bootstrapping keys; empty before BTKeyGen.
  std::shared_ptr<const engine::binfhe::BootstrapKey> GetRefreshKey() const { return btKey_; }

 private:
  const engine::binfhe::BinFheParams& params() const;
  const engine::binfhe::BootstrapKey& bootstrapKey() const;

  std::shared_ptr<const engine::binfhe::BinFheParams> params_;
  std::shared_ptr<const engine::binfhe::BootstrapKey> btKey_;
};

// The parameters of a set and method, unchecked (GenerateBinFHEContext
// validates them); throws std::invalid_argument for unknown numbers.
engine::binfhe::BinFheParamsLiteral binFheParamSet(int set, int method);

}  // namespace tilecrypt::palisade

#endif
