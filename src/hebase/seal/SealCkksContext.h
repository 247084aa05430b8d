#ifndef SRC_HEBASE_SEAL_SEALCKKSCONTEXT_H
#define SRC_HEBASE_SEAL_SEALCKKSCONTEXT_H

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "platform/seal/Seal.h"

namespace tilecrypt {

/// Real CKKS encryption over the SEAL interface. Initialised from a
/// requirement, it chooses the parameters, derives the secret key from a
/// fresh 64-byte seed, generates the public keys the requirement's public
/// functions ask for, and owns every SEAL object that its encoder,
/// plaintexts and ciphertexts share.
///
/// Chain index c is the SEAL data level holding the primes q_0 .. q_c; the
/// top chain index is the multiplication depth; the key level counts as the
/// chain index above the top.
///
/// Bootstrappable contexts differ from SEAL's layout: their key level ends
/// in several 60-bit special primes (hybrid key switching with few digits,
/// for keys small enough to hold), and they hold the two keys of
/// sparse-secret encapsulation with which remod raises a ciphertext from
/// chain index 0. The secret stays uniform ternary; the sparse secret
/// exists only inside those two keys.
///
/// Registered under the code "SEAL_CKKS".
class SealCkksContext : public HeContext
{
public:
  using Seed = std::array<uint64_t, 8>;

  SealCkksContext();
  ~SealCkksContext() override;

  // Initialisation and feasibility.

  void init(const HeConfigRequirement& req) override;

  /// Records the signature expected for req, then initialises as init; the
  /// parameters built must then produce that signature.
  void initAndSaveOrLoad(const HeConfigRequirement& req);

  /// CKKS parameters of degree polyDegree with the primes
  /// (integerBits + fractionalBits), multiplicationDepth times
  /// fractionalBits, and (integerBits + fractionalBits) again.
  static seal::EncryptionParameters genParams(int polyDegree,
                                              int fractionalBits,
                                              int multiplicationDepth,
                                              int integerBits);

  /// The parameters of a bootstrappable context: the primes of genParams
  /// without its special prime, followed by specialCount special primes of
  /// 60 bits.
  static seal::EncryptionParameters genBootstrappableParams(
    int polyDegree,
    int fractionalBits,
    int multiplicationDepth,
    int integerBits,
    int specialCount);

  /// Key layout of a bootstrappable context: the special-prime count that
  /// makes the keys bootstrapping needs smallest within the modulus bound,
  /// the key-switching digits, and the bytes of one key and of all of them.
  struct BootstrapKeyPlan
  {
    int specialCount = 0;
    int digits = 0;
    long long keyBytes = 0;
    long long totalKeyBytes = 0;
  };
  /// The plan for a requirement's numbers, or none when no layout fits the
  /// modulus bound and the key budget.
  std::optional<BootstrapKeyPlan> planBootstrapKeys(
    const HeConfigRequirement& req) const;
  /// All keys of a bootstrappable context together stay within this many
  /// bytes.
  static constexpr long long BOOTSTRAP_KEY_BUDGET = 6LL << 30;

  /// Builds the SEAL context, the keys and the tools from parms.
  void initHelper(const seal::EncryptionParameters& parms,
                  const PublicFunctions& functions);

  /// The secret key that the seed determines for these parameters.
  static std::shared_ptr<seal::SecretKey> createSecretKey(
    const seal::EncryptionParameters& parms,
    seal::sec_level_type level,
    const Seed& seed);

  /// 64 bytes from the secure random source.
  static Seed getRandomSeed();

  /// Largest total bit count of the coefficient modulus; 2147483647 for
  /// security level 0, 0 for a degree outside the standard's table.
  int getMaxPolyModulusLength(int securityLevel, int polyDegree) const;

  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override { return 512; }
  int getMaxSupportedNumSlots() const override { return 16384; }
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  // Factories.

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;

  /// A new, uninitialised SEAL CKKS context.
  std::shared_ptr<HeContext> clone() const override;

  // Accessors.

  bool hasSecretKey() const override { return secretKey != nullptr; }
  int slotCount() const override;
  int getSecurityLevel() const override { return securityLevel; }
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::string getSignature() const override { return signature; }

  const seal::Encryptor& getEncryptor() const;
  const seal::RelinKeys& getRelinKeys() const;
  const seal::GaloisKeys& getGalKeys() const;
  /// The keys with which remod raises ciphertexts; throws unless the
  /// context is bootstrappable.
  const seal::EncapsulationKeys& getEncapsulationKeys() const;
  const seal::Evaluator& getEvaluator() const;
  const seal::Decryptor& getDecryptor() const;
  const seal::CKKSEncoder& getCkksEncoder() const;
  /// The SEAL context; throws "Context not set" before initialisation.
  const seal::SEALContext& getSealContext() const;
  std::shared_ptr<const seal::SEALContext> getSealContextPtr() const;
  const seal::EncryptionParameters& getParms() const;

  // Chain indexes and scales.

  int getTopChainIndex() const override;
  /// The parameter id of chain index c: c <= 0 gives chain index 0, c up to
  /// the top plus one gives that level (top plus one is the key level);
  /// above, std::invalid_argument "illegal chain index count".
  const seal::parms_id_type& getParmsId(int chainIndex) const;
  /// The chain index of a level's parameter id; throws for an unknown id.
  int getChainIndexOfParmsId(const seal::parms_id_type& id) const;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  int getBitCountAtChainIndex(int chainIndex) const;
  int getTotalBitCountAtChainIndex(int chainIndex) const;

  /// Only before initialisation.
  void setUseAccurateScaling(bool useAccurateScaling);
  bool getUseAccurateScaling() const { return useAccurateScaling; }
  double getAccurateScale(int chainIndex) const override;

  std::vector<double> getMaxAllowedValues() const override;

  /// The cost model read from optimizer/seal.json under the resources
  /// directory.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  BootstrapConfig getBootstrapChainIndexes(
    const HeConfigRequirement& req) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;

  // Printing.

  void print(std::ostream& out) const;
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  void printSignature(std::ostream& out) const override;

  // Persistence.

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  void assertSavePublicFunctionsSupported(
    const PublicFunctions& pf) const override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

private:
  std::optional<Seed> seedArray;
  std::shared_ptr<seal::SEALContext> context;
  std::shared_ptr<seal::KeyGenerator> keyGenerator;
  std::shared_ptr<seal::PublicKey> publicKey;
  std::shared_ptr<seal::SecretKey> secretKey;
  std::shared_ptr<seal::RelinKeys> relinKeys;
  std::shared_ptr<seal::GaloisKeys> galKeys;
  std::shared_ptr<seal::EncapsulationKeys> encapsulationKeys;
  std::shared_ptr<seal::Encryptor> encryptor;
  std::shared_ptr<seal::Evaluator> evaluator;
  std::shared_ptr<seal::Decryptor> decryptor;
  std::shared_ptr<seal::CKKSEncoder> encoder;
  std::shared_ptr<seal::EncryptionParameters> parms;
  int securityLevel = 128;
  std::string signature;
  bool useAccurateScaling = true;
  std::vector<double> accurateScalesTable;
  /// Parameter ids by chain index 0 .. top + 1 (the last is the key level).
  std::vector<seal::parms_id_type> parmsIds;

  void requireContext() const;
  /// Undoes a failed initialisation: the context is uninitialised again,
  /// with no SEAL object, and may be initialised anew.
  void abandonInit(double oldScale, const std::string& oldSignature);
  void buildParmsIds();
  void buildAccurateScalesTable();
  /// The Galois elements step 6 of the initialisation asks for.
  std::vector<uint32_t> chooseGaloisElements(const PublicFunctions& functions) const;
  std::string formSignature() const;
  static int mapSecurityLevel(int requested);
};

} // namespace tilecrypt

#endif
