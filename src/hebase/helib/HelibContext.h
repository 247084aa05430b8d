#ifndef SRC_HEBASE_HELIB_HELIBCONTEXT_H
#define SRC_HEBASE_HELIB_HELIBCONTEXT_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "hebase/HeContext.h"
#include "platform/helib/Helib.h"

namespace tilecrypt {

/// HElib presets; the number in a name is the slot count.
enum HelibPreset
{
  HELIB_NOT_SECURE_CKKS_512_FAST = 0,
  HELIB_CKKS_8192 = 1,
  HELIB_CKKS_16384 = 2,
  HELIB_CKKS_32768 = 3,
  HELIB_NOT_SECURE_BGV_24 = 4,
};

/// HElib parameters. p = -1 selects CKKS.
struct HelibConfig
{
  uint64_t m = 0;
  uint64_t r = 0;
  uint64_t L = 0;
  int64_t p = -1;
  uint64_t c = 2;
  bool enableConjugate = false;

  /// Sets m, r, L, p and c from a preset (m = 0, L = 0, p = -1, c = 2 and
  /// std::invalid_argument "Unknown preset" for an unknown one).
  void initPreset(HelibPreset preset);
  /// m, r, L and c as four little-endian 64-bit words (32 bytes).
  void save(std::ostream& out) const;
  void load(std::istream& in);
};

/// Writes "m=.. r=.. L=.. c=..".
std::ostream& operator<<(std::ostream& out, const HelibConfig& config);

/// The common part of the HElib BGV and CKKS contexts: configuration,
/// library context and keys, persistence and signature. A context is built
/// by a scheme's init from a HelibConfig (never from a requirement) or
/// loaded; a loaded context has no secret key until loadSecretKey.
class HelibContext : public HeContext
{
public:
  HelibContext();
  ~HelibContext() override;

  /// A ready context for a preset (presets 0 to 3 are CKKS, 4 is BGV).
  static std::shared_ptr<HelibContext> create(HelibPreset preset);
  void initPreset(HelibPreset preset);
  /// Scheme-specific; the base refuses ("not implemented").
  virtual void init(const HelibConfig& config);

  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;
  bool hasSecretKey() const override { return secretKey != nullptr; }
  int slotCount() const override { return static_cast<int>(numSlots); }
  int getTopChainIndex() const override { return -1; }
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;
  std::string getLibraryName() const override { return "HELIB"; }
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  const HelibConfig& getConfig() const { return config; }
  bool getReverseSlotOrder() const { return reverseSlotOrder; }
  const helib::Context& getHelibContext() const;
  const helib::PubKey& getPublicKey() const;
  /// The secret key; std::runtime_error when there is none.
  const helib::SecKey& getSecretKey() const;

protected:
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  /// Builds the library context and the keys (secret, public,
  /// relinearization, the one-dimensional rotations with bound 50, and
  /// conjugation when asked); changes nothing when it fails.
  void generateKeys(bool conjugation);
  /// Refuses init on an initialised context, before anything changes.
  void requireNotInitialized() const;
  /// Whether this context's scheme is CKKS (a loaded library context must
  /// be of the same scheme).
  virtual bool isCkksScheme() const = 0;
  /// Refuses use before init or load.
  void requireReady() const;

  HelibConfig config;
  std::shared_ptr<helib::Context> context;
  std::shared_ptr<helib::SecKey> secretKey;
  std::shared_ptr<helib::PubKey> publicKey;
  int64_t numSlots = 0;
  bool reverseSlotOrder = false;
};

/// BGV over HElib: slots hold integers modulo p.
class HelibBgvContext : public HelibContext
{
public:
  HelibBgvContext();
  ~HelibBgvContext() override;

  using HelibContext::init;
  /// Refuses p below 2 or not prime, and an initialised context, before
  /// building anything.
  void init(const HelibConfig& conf) override;
  void init(uint64_t p, uint64_t m, uint64_t r, uint64_t L);

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator() override;
  std::shared_ptr<HeContext> clone() const override;
  std::string getSchemeName() const override { return "BGV"; }
  int getMinFeasibleNumSlots(const HeConfigRequirement& req) const override;

  virtual const helib::EncryptedArray* getEncryptedArray() const;

protected:
  void loadImpl(std::istream& in) override;
  bool isCkksScheme() const override { return false; }

private:
  void initCommon();
  void refresh();

  const helib::EncryptedArray* encryptedArray = nullptr;
};

/// CKKS over HElib: slots hold complex numbers, approximately. Conjugation
/// needs a context initialised with enableConjugate (a loaded context
/// takes the flag from the keys it holds).
class HelibCkksContext : public HelibContext
{
public:
  HelibCkksContext();
  ~HelibCkksContext() override;

  using HelibContext::init;
  /// p must be -1; an initialised context is refused before anything
  /// changes.
  void init(const HelibConfig& conf) override;
  void init(uint64_t m, uint64_t r, uint64_t L, uint64_t c, bool enableConjugate);

  bool getEnableConjugate() const { return config.enableConjugate; }
  const helib::EncryptedArrayCx* getEncryptedArrayCx() const
  {
    return encryptedArrayCx;
  }

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<HeContext> clone() const override;
  std::string getSchemeName() const override { return "CKKS"; }

protected:
  void loadImpl(std::istream& in) override;
  bool isCkksScheme() const override { return true; }

private:
  void refresh();

  const helib::EncryptedArrayCx* encryptedArrayCx = nullptr;
};

} // namespace tilecrypt

#endif
