#ifndef TILECRYPT_ENGINE_BGV_BGVSCHEME_H
#define TILECRYPT_ENGINE_BGV_BGVSCHEME_H

// BGV plaintexts, ciphertexts and keys, with key generation, encryption,
// decryption, slot encoding and bounded serialization.
//
// BgvPlaintext: a polynomial of Z_t[X]/Phi_m in the power basis (n
//   coefficients in [0, t)).
// BgvCiphertext: 2 or 3 polynomials in evaluation form over the first
//   `level` chain primes. It decrypts to factor * message + t * error, so
//   the message is the decryption times factor^-1 modulo t (modulus
//   switching multiplies the factor by q^-1). `noise` is the log2 estimate
//   of the decryption's largest evaluation.
// BgvSecretKey: a uniform ternary s sampled in the power basis, kept as
//   coefficients and in evaluation form over every prime (chain and special).
// BgvPublicKey: (b, a) = (-a*s + t*e, a) over the chain.
// BgvKeySwitchKey: per digit j of the chain, (b_j, a_j) over every prime with
//   b_j = -a_j*s + t*e_j + P*s' modulo the primes of digit j and
//   b_j = -a_j*s + t*e_j modulo the others.
// BgvEvalKeys: the relinearization key (s' = s^2) and the automorphism keys
//   (s' = s(X^g)) by Galois element g.
//
// Saved forms are engine object frames (tags 0x401 to 0x405) whose bodies
// start with the parameters (m, p, r, bits, c); loading checks them against
// the context, bounds every count and checks every residue. Secret keys are
// saved only on request, and the caller writes them to owner-only files.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <vector>

#include "engine/Random.h"
#include "engine/RnsPoly.h"
#include "engine/Serialization.h"
#include "engine/bgv/BgvContext.h"

namespace tilecrypt::engine::bgv {

enum class BgvObjectType : uint16_t {
  Ciphertext = 0x401,
  SecretKey = 0x402,
  PublicKey = 0x403,
  EvalKeys = 0x404,
  Plaintext = 0x405,
};

struct BgvPlaintext {
  std::vector<uint64_t> coeffs;

  void save(std::ostream& out, const BgvContext& ctx) const;
  static BgvPlaintext load(std::istream& in, const BgvContext& ctx);
};

struct BgvCiphertext {
  std::vector<RnsPoly> parts;
  size_t level = 0;
  uint64_t factor = 1;
  double noise = 0;

  size_t size() const { return parts.size(); }
  bool empty() const { return parts.empty(); }
  void checkValid(const BgvContext& ctx) const;

  void save(std::ostream& out, const BgvContext& ctx) const;
  static BgvCiphertext load(std::istream& in, const BgvContext& ctx);
};

class BgvSecretKey {
 public:
  BgvSecretKey() = default;
  BgvSecretKey(const BgvSecretKey&) = default;
  BgvSecretKey& operator=(const BgvSecretKey&) = default;
  ~BgvSecretKey();

  bool empty() const { return coeffs_.empty(); }
  const std::vector<int8_t>& coeffs() const { return coeffs_; }
  const RnsPoly& eval() const { return eval_; }

  static BgvSecretKey generate(const BgvContext& ctx, Prng& prng);
  static BgvSecretKey fromCoefficients(const BgvContext& ctx, std::vector<int8_t> coeffs);

  void save(std::ostream& out, const BgvContext& ctx) const;
  static BgvSecretKey load(std::istream& in, const BgvContext& ctx);

 private:
  std::vector<int8_t> coeffs_;
  RnsPoly eval_;
};

struct BgvPublicKey {
  RnsPoly b, a;
  bool empty() const { return b.rows() == 0; }
  void save(std::ostream& out, const BgvContext& ctx) const;
  static BgvPublicKey load(std::istream& in, const BgvContext& ctx);
};

struct BgvKeySwitchKey {
  std::vector<RnsPoly> b, a;
  size_t digits() const { return b.size(); }
};

struct BgvEvalKeys {
  std::shared_ptr<const BgvKeySwitchKey> relin;
  std::map<uint64_t, std::shared_ptr<const BgvKeySwitchKey>> galois;

  bool hasGalois(uint64_t g) const { return galois.count(g) != 0; }
  void save(std::ostream& out, const BgvContext& ctx) const;
  static BgvEvalKeys load(std::istream& in, const BgvContext& ctx);
};

constexpr size_t kFrobeniusAllPowers = 50;
size_t frobeniusStep(size_t ordP);

// Key generation. Keys are independent of each other; automorphism keys can
// be added at any time.
class BgvKeyGenerator {
 public:
  BgvKeyGenerator(BgvContextPtr ctx, const BgvSecretKey& sk);

  BgvPublicKey publicKey(Prng& prng) const;
  std::shared_ptr<const BgvKeySwitchKey> relinKey(Prng& prng) const;
  std::shared_ptr<const BgvKeySwitchKey> galoisKey(uint64_t g, Prng& prng) const;
  // Keys for X -> X^(g_i^j) in every dimension i: all j in [1, n_i) when
  // n_i <= bound, otherwise the baby steps j < s and giant steps j = s*k,
  // s = ceil(sqrt(n_i)). When the slot group has at most `bound` elements,
  // also keys for all its elements (products of generator powers), so that
  // any rotation is one hoisted key switch. Keys already present are kept.
  void addSome1DMatrices(BgvEvalKeys& keys, size_t bound, Prng& prng) const;
  // Keys for the Frobenius powers X -> X^(p^j), j in [1, d), d = ord_m(p):
  // all of them when d <= kFrobeniusAllPowers, otherwise baby steps j < s
  // and giant steps j = s*k with s = frobeniusStep(d) = ceil(sqrt(d)).
  void addFrbMatrices(BgvEvalKeys& keys, Prng& prng) const;

 private:
  std::shared_ptr<const BgvKeySwitchKey> makeKey(const RnsPoly& target, Prng& prng) const;

  BgvContextPtr ctx_;
  const BgvSecretKey& sk_;
};

// Slot encoding: slotCount() integers modulo t.
class BgvEncoder {
 public:
  explicit BgvEncoder(BgvContextPtr ctx) : ctx_(std::move(ctx)) {}
  // Values are reduced modulo t (negative values count from t).
  BgvPlaintext encode(const std::vector<int64_t>& slots) const;
  std::vector<uint64_t> decode(const BgvPlaintext& pt) const;
  // A plaintext holding the integer k in every slot (the constant k).
  BgvPlaintext constant(int64_t k) const;

 private:
  BgvContextPtr ctx_;
};

BgvCiphertext encrypt(const BgvContext& ctx, const BgvPublicKey& pk, const BgvPlaintext& pt, Prng& prng);
BgvCiphertext encryptSymmetric(const BgvContext& ctx, const BgvSecretKey& sk, const BgvPlaintext& pt, Prng& prng);
BgvPlaintext decrypt(const BgvContext& ctx, const BgvSecretKey& sk, const BgvCiphertext& ct);
// log2 of the largest coefficient of the decryption before reduction modulo t
// (the actual noise, for diagnostics and tests).
double measureNoise(const BgvContext& ctx, const BgvSecretKey& sk, const BgvCiphertext& ct);

}  // namespace tilecrypt::engine::bgv

#endif
