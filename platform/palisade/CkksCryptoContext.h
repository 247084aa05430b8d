#ifndef TILECRYPT_PLATFORM_PALISADE_CKKSCRYPTOCONTEXT_H
#define TILECRYPT_PLATFORM_PALISADE_CKKSCRYPTOCONTEXT_H

// The PALISADE CKKS crypto context over the engine.
//
// Parameters: the chain is a first prime of `firstModSize` bits and
// `multiplicativeDepth` primes near 2^scaleFactorBits chosen so that each
// level has one exact scale (engine/LevelScales.h): the top level's is
// 2^scaleFactorBits. This is exact rescaling whatever `rescalingTechnique`
// says. Key switching is the engine's hybrid method whatever
// `keySwitchTechnique`, `numLargeDigits`, `relinWindow` and `maxDepth` say:
// they are kept (and saved), and `numLargeDigits` chooses the number of
// digits (0: one prime per digit under BV and GHS, three under HYBRID). The
// special primes cover the largest digit and count towards the security
// check. The security level is
// checked against the engine's table for ternary secrets; HEStd_NotSet is
// explicitly insecure. A batch size below half the ring dimension packs the
// values repeated across the slots, so that rotations stay cyclic within it.
//
// Operands of different levels or depths are aligned inside EvalAdd, EvalSub
// and EvalMult: the higher-level operand is brought down to the other's level
// and scale; multiplication first rescales an operand with a pending rescale
// and then works at the lower level's scale. Plaintexts are re-encoded at the
// ciphertext's level when they sit elsewhere.
//
// Crypto contexts with equal parameters are one object: the factory keeps a
// process-wide list (ReleaseAllContexts empties it). Evaluation and rotation
// keys live in process-wide stores keyed by the key tag, behind a
// reader-writer lock; evaluation may run from any number of threads.

#include <atomic>
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/CkksEncoder.h"
#include "engine/CkksContext.h"
#include "engine/Evaluator.h"
#include "engine/LevelScales.h"
#include "platform/palisade/CkksObjects.h"
#include "platform/palisade/PkeConstants.h"

namespace tilecrypt::palisade {

// The twelve parameters of genCryptoContextCKKS.
struct CkksParameters {
  usint multiplicativeDepth = 0;
  usint scaleFactorBits = 0;
  usint batchSize = 0;
  SecurityLevel securityLevel = HEStd_128_classic;
  usint ringDimension = 0;
  RescalingTechnique rescalingTechnique = EXACTRESCALE;
  KeySwitchTechnique keySwitchTechnique = HYBRID;
  uint32_t numLargeDigits = 0;
  int32_t maxDepth = 1;
  usint firstModSize = 60;
  usint relinWindow = 10;
  MODE mode = OPTIMIZED;

  bool operator==(const CkksParameters& o) const;
  bool operator!=(const CkksParameters& o) const { return !(*this == o); }

  template <class Archive>
  void serialize(Archive& ar) {
    ar(multiplicativeDepth, scaleFactorBits, batchSize, securityLevel, ringDimension, rescalingTechnique,
       keySwitchTechnique, numLargeDigits, maxDepth, firstModSize, relinWindow, mode);
  }
};

class CryptoContextImpl;

// The CKKS scheme's operations without the crypto context's operand checks
// (the context's own Eval* functions check first).
class LPPublicKeyEncryptionSchemeCKKS {
 public:
  explicit LPPublicKeyEncryptionSchemeCKKS(const CryptoContextImpl& cc) : cc_(cc) {}

  Ciphertext EvalAdd(const Ciphertext& a, const Ciphertext& b) const;
  Ciphertext EvalSub(const Ciphertext& a, const Ciphertext& b) const;
  // Without relinearization: two 2-element operands give 3 elements.
  Ciphertext EvalMult(const Ciphertext& a, const Ciphertext& b) const;
  Ciphertext EvalAdd(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalSub(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalMult(const Ciphertext& a, const Plaintext& p) const;
  // `levels` rescalings.
  Ciphertext ModReduceInternal(const Ciphertext& a, size_t levels) const;
  // The ciphertext at a higher PALISADE level (lower chain position) at that
  // level's scaling factor.
  Ciphertext AdjustLevelWithRescale(const Ciphertext& a, size_t targetLevel) const;

 private:
  const CryptoContextImpl& cc_;
};

class CryptoContextImpl : public std::enable_shared_from_this<CryptoContextImpl> {
 public:
  // Builds the engine context; std::invalid_argument for unusable parameters.
  explicit CryptoContextImpl(const CkksParameters& params);

  const CkksParameters& GetCryptoParameters() const { return params_; }
  usint GetRingDimension() const { return static_cast<usint>(engine_->polyDegree()); }
  usint GetCyclotomicOrder() const { return 2 * GetRingDimension(); }
  usint GetBatchSize() const { return batchSize_; }
  // Scaling factor of a fresh encoding at a PALISADE level.
  double GetScalingFactorOfLevel(size_t level) const;

  void Enable(uint32_t features);
  bool IsEnabled(uint32_t feature) const;
  uint32_t GetEnabledFeatures() const;

  LPKeyPair KeyGen() const;
  void EvalMultKeyGen(const LPPrivateKey& sk) const;
  // Keys for left rotations by each index (negative: right) of the list.
  void EvalAtIndexKeyGen(const LPPrivateKey& sk, const std::vector<int32_t>& indexList,
                         const LPPublicKey& pk = nullptr) const;

  // At most GetBatchSize() values; depth >= 1 and level <= the
  // multiplicative depth.
  Plaintext MakeCKKSPackedPlaintext(const std::vector<double>& values, size_t depth = 1, usint level = 0) const;
  Plaintext MakeCKKSPackedPlaintext(const std::vector<std::complex<double>>& values, size_t depth = 1,
                                    usint level = 0) const;

  Ciphertext Encrypt(const LPPublicKey& pk, const Plaintext& p) const;
  // Fills *result with the decrypted values; errors throw.
  DecryptResult Decrypt(const LPPrivateKey& sk, const Ciphertext& ct, Plaintext* result) const;

  Ciphertext EvalAdd(const Ciphertext& a, const Ciphertext& b) const;
  Ciphertext EvalSub(const Ciphertext& a, const Ciphertext& b) const;
  // With relinearization.
  Ciphertext EvalMult(const Ciphertext& a, const Ciphertext& b) const;
  Ciphertext EvalAdd(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalSub(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalMult(const Ciphertext& a, const Plaintext& p) const;
  Ciphertext EvalAdd(const Ciphertext& a, double value) const;
  Ciphertext EvalSub(const Ciphertext& a, double value) const;
  // The constant is encoded at the level's scaling factor; rescaling is the
  // caller's (ModReduce).
  Ciphertext EvalMult(const Ciphertext& a, double value) const;
  Ciphertext EvalNegate(const Ciphertext& a) const;
  Ciphertext Relinearize(const Ciphertext& a) const;
  Ciphertext EvalAtIndex(const Ciphertext& a, int32_t index) const;
  Ciphertext ModReduce(const Ciphertext& a) const;

  // Threshold operations on additive secret shares (engine/multiparty).
  // A key pair whose public key shares the uniform part of `pk` (an earlier
  // party's key); the new pair gets a tag of its own.
  LPKeyPair MultipartyKeyGen(const LPPublicKey& pk, bool makeSparse = false, bool fresh = false) const;
  // The key switching key from oldSk to newSk, on fresh uniform parts.
  LPEvalKey KeySwitchGen(const LPPrivateKey& oldSk, const LPPrivateKey& newSk) const;
  // The same on the uniform parts of an earlier party's key.
  LPEvalKey MultiKeySwitchGen(const LPPrivateKey& oldSk, const LPPrivateKey& newSk, const LPEvalKey& evalKey) const;
  LPEvalKey MultiAddEvalKeys(const LPEvalKey& a, const LPEvalKey& b, const std::string& keyTag) const;
  // The joint s -> s key times this share, with fresh noise.
  LPEvalKey MultiMultEvalKey(const LPEvalKey& evalKey, const LPPrivateKey& sk, const std::string& keyTag) const;
  LPEvalKey MultiAddEvalMultKeys(const LPEvalKey& a, const LPEvalKey& b, const std::string& keyTag) const;
  LPPublicKey MultiAddPubKeys(const LPPublicKey& a, const LPPublicKey& b, const std::string& keyTag) const;
  using EvalKeyMap = std::map<usint, LPEvalKey>;
  // Rotation key shares of sk on the uniform parts of an earlier party's keys.
  std::shared_ptr<EvalKeyMap> MultiEvalAtIndexKeyGen(const LPPrivateKey& sk, const std::shared_ptr<EvalKeyMap>& base,
                                                     const std::vector<int32_t>& indexList,
                                                     const std::string& keyTag) const;
  std::shared_ptr<EvalKeyMap> MultiAddEvalAutomorphismKeys(const std::shared_ptr<EvalKeyMap>& a,
                                                           const std::shared_ptr<EvalKeyMap>& b,
                                                           const std::string& keyTag) const;
  // Partial decryptions with noise flooding (engine/multiparty/ThresholdCkks.h)
  // and their fusion into the plaintext.
  std::vector<Ciphertext> MultipartyDecryptLead(const LPPrivateKey& sk, const std::vector<Ciphertext>& cts) const;
  std::vector<Ciphertext> MultipartyDecryptMain(const LPPrivateKey& sk, const std::vector<Ciphertext>& cts) const;
  DecryptResult MultipartyDecryptFusion(const std::vector<Ciphertext>& parts, Plaintext* result) const;

  // Operand checks: non-null, non-empty, of this crypto context and (two
  // ciphertexts) encrypted under the same key. std::invalid_argument.
  void TypeCheck(const Ciphertext& a, const Ciphertext& b) const;
  void TypeCheck(const Ciphertext& a, const Plaintext& p) const;
  void CheckCiphertext(const Ciphertext& a) const;

  std::shared_ptr<const LPPublicKeyEncryptionSchemeCKKS> GetEncryptionAlgorithm() const;

  // Process-wide key stores.
  static void ClearEvalMultKeys();
  static void ClearEvalMultKeys(const std::string& keyTag);
  static void ClearEvalAutomorphismKeys();
  static void ClearEvalAutomorphismKeys(const std::string& keyTag);
  static std::vector<LPEvalKey> GetEvalMultKeyVector(const std::string& keyTag);
  static std::map<usint, LPEvalKey> GetEvalAutomorphismKeyMap(const std::string& keyTag);
  static void InsertEvalMultKey(const std::vector<LPEvalKey>& keys);
  static void InsertEvalAutomorphismKey(const std::map<usint, LPEvalKey>& keys);
  // An empty tag writes the keys of every tag.
  static bool SerializeEvalMultKey(std::ostream& out, SerType type, const std::string& keyTag = "");
  static bool SerializeEvalAutomorphismKey(std::ostream& out, SerType type, const std::string& keyTag = "");
  // Every tag whose keys belong to a crypto context with cc's parameters.
  static bool SerializeEvalAutomorphismKey(std::ostream& out, SerType type, const CryptoContext& cc);
  // Install the keys read (replacing those of the same tags); nothing is
  // installed when the stream is corrupt (std::runtime_error).
  static bool DeserializeEvalMultKey(std::istream& in, SerType type);
  static bool DeserializeEvalAutomorphismKey(std::istream& in, SerType type);

  // Engine access for the stand-in's own objects.
  const engine::ContextPtr& engineContext() const { return engine_; }
  const engine::Evaluator& evaluator() const { return evaluator_; }
  const engine::LevelScales& scales() const { return scales_; }
  size_t engineLevel(size_t palisadeLevel) const;
  size_t palisadeLevel(size_t engineLevel) const { return engine_->topLevel() - engineLevel; }
  // Engine encoding of values at an engine level and scale (repeated to fill
  // the slots when the batch is smaller).
  engine::Plaintext encode(const std::vector<std::complex<double>>& values, size_t engineLevel,
                           double scale) const;
  // The first GetBatchSize() slots of an engine plaintext.
  std::vector<std::complex<double>> decode(const engine::Plaintext& p) const;
  // Bounds for serialized engine objects of this context.
  size_t maxCiphertextBytes() const;
  size_t maxKeyBytes() const;

 private:
  void require(uint32_t feature, const char* what) const;
  const engine::RelinKeys& relinKeysFor(const std::string& keyTag,
                                        std::shared_ptr<const engine::RelinKeys>& holder) const;

  CkksParameters params_;
  usint batchSize_ = 0;
  engine::ContextPtr engine_;
  engine::CkksEncoder encoder_;
  engine::Evaluator evaluator_;
  engine::LevelScales scales_;
  LPPublicKeyEncryptionSchemeCKKS scheme_;
  mutable std::atomic<uint32_t> features_{0};
};

namespace detail {
// 128 random bits from the operating system as 32 hex digits.
std::string randomKeyTag();
}  // namespace detail

class CryptoContextFactory {
 public:
  // The crypto context of these parameters: the listed one with equal
  // parameters, or a new one added to the list.
  static CryptoContext genCryptoContextCKKS(usint multiplicativeDepth, usint scaleFactorBits, usint batchSize,
                                            SecurityLevel securityLevel = HEStd_128_classic,
                                            usint ringDimension = 0,
                                            RescalingTechnique rescalingTechnique = EXACTRESCALE,
                                            KeySwitchTechnique keySwitchTechnique = HYBRID,
                                            uint32_t numLargeDigits = 0, int32_t maxDepth = 1,
                                            usint firstModSize = 60, usint relinWindow = 10,
                                            MODE mode = OPTIMIZED);
  static CryptoContext GetContext(const CkksParameters& params);
  // Bits of the special primes the engine's key switching adds to the
  // modulus of these parameters (std::invalid_argument when out of range).
  static usint GetSpecialModulusBits(const CkksParameters& params);
  static void ReleaseAllContexts();
  static size_t GetContextCount();
};

}  // namespace tilecrypt::palisade

#endif
