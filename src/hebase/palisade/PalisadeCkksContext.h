#ifndef SRC_HEBASE_PALISADE_PALISADECKKSCONTEXT_H
#define SRC_HEBASE_PALISADE_PALISADECKKSCONTEXT_H

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/palisade/PalisadeCkksConfig.h"
#include "platform/palisade/PalisadeCkks.h"

namespace tilecrypt {

/// CKKS over the PALISADE interface. Initialised from a requirement or from
/// explicit PALISADE parameters, it builds the crypto context and the keys;
/// its plaintexts and ciphertexts hold PALISADE objects bound to that crypto
/// context.
///
/// Chain index c is PALISADE level (top - c), the top chain index being the
/// multiplicative depth; operands of different levels are aligned by the
/// crypto context itself. Relinearization and rotation keys live in
/// PALISADE's process-wide stores under this context's key tag (a random
/// 128-bit value per secret key): clearKeys and clearAllContexts affect every
/// PALISADE context of the process. Initialisation, loading and key clearing
/// are to be run from one thread; evaluation from any number.
///
/// Registered under the code "PALISADE_CKKS".
class PalisadeCkksContext : public HeContext
{
public:
  PalisadeCkksContext();
  ~PalisadeCkksContext() override;

  std::shared_ptr<HeContext> clone() const override;

  // Initialisation.

  void init(const HeConfigRequirement& req) override;
  void init(const PalisadeCkksConfig& conf, const PublicFunctions& publicFunctions);
  void init(const PalisadeCkksConfig& conf);

  /// 0 gives 3 (not set); up to 128 (negative values too) 0; up to 192 1;
  /// up to 256 2; above, "Security level above 256 not supported".
  static int intSecurityToPalisadeSecurity(int securityBits);
  /// integerPartPrecision + fractionalPartPrecision * (depth + 1).
  static int getPolyModulusLength(int multiplicationDepth,
                                  int integerPartPrecision,
                                  int fractionalPartPrecision);
  static PalisadeCkksConfig heConfReqToPalisadeConf(const HeConfigRequirement& req);

  // Feasibility. The modulus a requirement needs counts the special primes
  // of the engine's key switching too (PALISADE's BV switching has none).

  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  /// A fractional precision of 0 or less is refused (std::invalid_argument).
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override { return 512; }
  int getMaxSupportedNumSlots() const override { return 16384; }
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  // Factories.

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  /// Writable utilities create the key-generation protocol; read-only ones
  /// the decryption protocol and messages.
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() override;
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const override;

  // Threshold key operations of a multi-party run (forwarders to the crypto
  // context; nothing changes when they throw).

  /// A fresh key pair; it replaces keys and is returned.
  palisade::LPKeyPair multiPartyKeyGen();
  /// A key pair on the uniform part of an earlier party's public key; it
  /// replaces keys and is returned.
  palisade::LPKeyPair multiPartyKeyGen(const palisade::LPPublicKey& publicKey);
  palisade::LPEvalKey keySwitchGen(const palisade::LPPrivateKey& oldSecretKey,
                                   const palisade::LPPrivateKey& newSecretKey) const;
  palisade::LPEvalKey multiKeySwitchGen(const palisade::LPPrivateKey& oldSecretKey,
                                        const palisade::LPPrivateKey& newSecretKey,
                                        const palisade::LPEvalKey& evalKey) const;
  palisade::LPEvalKey multiAddEvalKeys(const palisade::LPEvalKey& a,
                                       const palisade::LPEvalKey& b,
                                       const std::string& keyTag) const;
  palisade::LPEvalKey multiMultEvalKey(const palisade::LPEvalKey& evalKey,
                                       const palisade::LPPrivateKey& secretKey,
                                       const std::string& keyTag) const;
  palisade::LPEvalKey multiAddEvalMultKeys(const palisade::LPEvalKey& a,
                                           const palisade::LPEvalKey& b,
                                           const std::string& keyTag) const;
  palisade::LPPublicKey multiAddPubKeys(const palisade::LPPublicKey& a,
                                        const palisade::LPPublicKey& b,
                                        const std::string& keyTag) const;
  /// Installs a relinearization key in the process-wide store.
  void insertEvalMultKey(const std::vector<palisade::LPEvalKey>& evalKeys) const;
  /// This party's key pair (the key-generation protocol writes it once the
  /// round has generated everything).
  void setKeys(palisade::LPKeyPair pair) { keys = std::move(pair); }
  /// The joint public key (the key-generation protocol writes it).
  void setCollectivePublicKey(palisade::LPPublicKey key) { collectivePublicKey = std::move(key); }

  // Accessors.

  bool hasSecretKey() const override { return keys.secretKey != nullptr; }
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  std::string getLibraryName() const override { return "PALISADE"; }
  std::string getSchemeName() const override { return "CKKS"; }
  void printSignature(std::ostream& out) const override;
  /// The cost model read from optimizer/palisade.json under the resources
  /// directory, on every call.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  int sealChainIndexToPalisadeLevel(int chainIndex) const;
  int palisadeLevelToSealChainIndex(unsigned int level) const;

  const PalisadeCkksConfig& getConfig() const { return config; }
  /// Throws std::runtime_error before initialisation.
  const palisade::CryptoContext& getCryptoContext() const;
  const palisade::LPKeyPair& getKeys() const { return keys; }
  const palisade::LPPublicKey& getCollectivePublicKey() const { return collectivePublicKey; }
  /// The key under which this context encrypts: the joint key in a
  /// multi-party context, else its own public key (may be null).
  const palisade::LPPublicKey& getEncryptionKey() const;
  /// The tag of the keys this context evaluates with ("" before key generation).
  std::string getKeyTag() const;

  /// Clears PALISADE's process-wide relinearization store when the context's
  /// public functions ask for relinearization, and the rotation store when
  /// they ask for rotations.
  void clearKeys();
  /// Empties PALISADE's process-wide list of crypto contexts.
  static void clearAllContexts();

  // Persistence.

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  void assertSavePublicFunctionsSupported(const PublicFunctions& pf) const override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

private:
  palisade::LPKeyPair keys;
  palisade::CryptoContext cryptoContext;
  PalisadeCkksConfig config;
  palisade::LPPublicKey collectivePublicKey;

  /// Bits of the modulus the requirement needs, special primes included.
  static int neededModulusBits(int multiplicationDepth,
                               int integerPartPrecision,
                               int fractionalPartPrecision);
  /// The largest modulus of ring dimension 2 * numSlots at the level (0 when
  /// the dimension has no entry).
  static int maxModulusBitsFor(int numSlots, int palisadeLevel);
};

} // namespace tilecrypt

#endif
