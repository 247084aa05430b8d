#ifndef SRC_HEBASE_LATTIGO_LATTIGOCONTEXT_H
#define SRC_HEBASE_LATTIGO_LATTIGOCONTEXT_H

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gobridge/GoBridge.h"
#include "hebase/HeContext.h"

namespace tilecrypt {

/// One row of the Lattigo backend's preset table.
struct LattigoPreset
{
  std::string name;
  std::optional<int32_t> defaultParamsIndex;
  std::optional<int32_t> bootstrappingParamsIndex;
  int32_t numSlots = 0;
  int32_t mulDepth = 0;
  int32_t securityLevel = 0;
  double fractionalPartPrecision = 0;
  int32_t integerPartPrecision = 0;
  bool bootstrappable = false;
  int32_t chainIndexAfterBootstrapping = -1;

  bool satisfiesRequirement(const HeConfigRequirement& req) const;
};

/// CKKS over the Lattigo library, reached through the gobridge layer. The
/// context owns every library object its ciphertexts, plaintexts and
/// encoders use, each through a reference-counted handle. Parameters come
/// from one of five paths: a preset, a bootstrappable preset, an insecure
/// set built from the requirement, and the two hierarchical pairs (rotation
/// keys derived on demand from keys of a larger parameter set).
///
/// Registered under the code "Lattigo_CKKS".
class LattigoContext : public HeContext
{
public:
  using Params = gobridge::GoHandle<gobridge::GoType::Parameters>;

  LattigoContext();
  ~LattigoContext() override;

  /// The nine presets, in table order (ties go to the earlier row).
  static const std::vector<LattigoPreset> presets;

  // Negotiation.
  std::optional<LattigoPreset> getMostSuitablePreset(const HeConfigRequirement& req) const;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  HeConfigRequirement getActualConfigRequirement(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override { return 512; }
  int getMaxSupportedNumSlots() const override { return 32768; }
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  // Initialisation. A failed init leaves the context uninitialised.
  void init(const HeConfigRequirement& req) override;
  void genRotKeysFromHierarchicalKeys() override;

  // Factories.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;
  std::shared_ptr<HeContext> clone() const override;

  // Library objects (copies of the handles; encoders, encryptors and
  // decryptors are new on every call).
  Params getParameters() const { return params; }
  gobridge::GoHandle<gobridge::GoType::BootstrappingParameters> getBootstrapParameters() const
  {
    return bootstrapParams;
  }
  gobridge::GoHandle<gobridge::GoType::BootstrappingKey> getBootstrappingKey() const { return bootstrappingKey; }
  gobridge::GoHandle<gobridge::GoType::Encoder> getLattigoEncoder() const;
  gobridge::GoHandle<gobridge::GoType::Encryptor> getLattigoEncryptor() const;
  /// Throws "Can't create a decryptor as there is no secret key in the
  /// context." without a secret key.
  gobridge::GoHandle<gobridge::GoType::Decryptor> getLattigoDecryptor() const;
  /// The calling thread's evaluator, made on its first call and kept while
  /// the context lives.
  const gobridge::GoHandle<gobridge::GoType::Evaluator>& getEvaluator() const;
  /// Number of evaluators made so far (one per thread that asked).
  size_t evaluatorCount() const;

  // Accessors.
  bool hasSecretKey() const override { return secretKeyPresent; }
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return securityLevel; }
  std::string getLibraryName() const override { return "Lattigo"; }
  std::string getSchemeName() const override { return "CKKS"; }
  std::vector<double> getMaxAllowedValues() const override;
  int getMinChainIndexForBootstrapping() const override { return 1; }
  int getChainIndexAfterBootstrapping() const override { return chainIndexAfterBootstrapping; }
  bool isRotationExist(int rot) const override;
  void printSignature(std::ostream& out) const override;
  double getScaleBits() const { return scale; }
  int getFractionalPartPrecision() const { return fractionalPartPrecision; }
  int getIntegerPartPrecision() const { return integerPartPrecision; }
  const std::vector<int>& getRotationSteps() const { return rotationSteps; }

  /// The cost model read from optimizer/lattigo.json under the resources
  /// directory.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;

  // Persistence. A failed load leaves the context as it was.
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

  /// Reads len bytes (already bounded by the caller), allocating only as
  /// they arrive; a stream that ends early is a corrupt stream.
  static std::string readBytes(std::istream& in, int64_t len, const char* what);
  /// Largest frame accepted when a saved context is read.
  static constexpr int64_t MAX_FRAME_BYTES = int64_t(16) << 30;

private:
  const int32_t insecureMaxMulDepth = 33;
  const int32_t insecureMaxTotalPrecision = 60;
  const int32_t insecureMinFractionalPrecision = 16;

  // Every library object and setting of an initialised context; init and
  // load build one aside and install it only when they succeed.
  struct State
  {
    Params params;
    Params largeParams;
    gobridge::GoHandle<gobridge::GoType::KeyGenerator> keyGenerator;
    gobridge::GoHandle<gobridge::GoType::SecretKey> secretKey;
    gobridge::GoHandle<gobridge::GoType::PublicKey> publicKey;
    gobridge::GoHandle<gobridge::GoType::RelinearizationKey> relinKey;
    gobridge::GoHandle<gobridge::GoType::RotationKeys> rotationKeys;
    gobridge::GoHandle<gobridge::GoType::RotationKeys> largeRotationKeys;
    gobridge::GoHandle<gobridge::GoType::RotationKeys> btsRotationKeys;
    gobridge::GoHandle<gobridge::GoType::RotationKeys> btsLargeRotationKeys;
    gobridge::GoHandle<gobridge::GoType::SwitchingKey> btsSwitchingKey1;
    gobridge::GoHandle<gobridge::GoType::SwitchingKey> btsSwitchingKey2;
    gobridge::GoHandle<gobridge::GoType::EvaluationKey> evaluationKey;
    gobridge::GoHandle<gobridge::GoType::BootstrappingParameters> bootstrapParams;
    gobridge::GoHandle<gobridge::GoType::BootstrappingKey> bootstrappingKey;
    bool secretKeyPresent = false;
    std::vector<int> rotationSteps;
    int32_t securityLevel = 0;
    double scale = 0;
    int32_t fractionalPartPrecision = 0;
    int32_t integerPartPrecision = 0;
    int32_t chainIndexAfterBootstrapping = -1;
  };
  void install(State&& s);

  bool isHierarchical(const HeConfigRequirement& req) const
  {
    return req.publicFunctions.useHierarchicalRotationKeys;
  }
  bool isHierarchical() const { return isHierarchical(getHeConfigRequirement()); }

  void initClassicContext(const HeConfigRequirement& req);
  void initBootstrappableContext(const HeConfigRequirement& req);
  void initHierarchicalContext(const HeConfigRequirement& req);
  void initHierarchicalBootstrappableContext(const HeConfigRequirement& req);
  void initInsecureContext(const HeConfigRequirement& req);
  void initParamsConfig(const Params& p, const HeConfigRequirement& req);
  void commonInit();

  void generateKeys(const HeConfigRequirement& req);
  void buildRotationSteps(const HeConfigRequirement& req);
  void buildRotationKeys();
  void buildHierarchicalRotationKeys(const HeConfigRequirement& req);
  void buildHierarchicalBootstrappingKeys();
  void genBootstrappingKeysFromHierarchicalKeys();

  // The members, in the order their handles are released (last first).
  Params params;
  Params largeParams;
  gobridge::GoHandle<gobridge::GoType::KeyGenerator> keyGenerator;
  gobridge::GoHandle<gobridge::GoType::SecretKey> secretKey;
  gobridge::GoHandle<gobridge::GoType::PublicKey> publicKey;
  gobridge::GoHandle<gobridge::GoType::RelinearizationKey> relinKey;
  gobridge::GoHandle<gobridge::GoType::RotationKeys> rotationKeys;
  gobridge::GoHandle<gobridge::GoType::RotationKeys> largeRotationKeys;
  gobridge::GoHandle<gobridge::GoType::RotationKeys> btsRotationKeys;
  gobridge::GoHandle<gobridge::GoType::RotationKeys> btsLargeRotationKeys;
  gobridge::GoHandle<gobridge::GoType::SwitchingKey> btsSwitchingKey1;
  gobridge::GoHandle<gobridge::GoType::SwitchingKey> btsSwitchingKey2;
  gobridge::GoHandle<gobridge::GoType::EvaluationKey> evaluationKey;
  mutable std::mutex evaluatorsMutex;
  gobridge::GoHandle<gobridge::GoType::BootstrappingParameters> bootstrapParams;
  mutable std::map<std::thread::id, std::unique_ptr<gobridge::GoHandle<gobridge::GoType::Evaluator>>> evaluators;
  bool secretKeyPresent = false;
  std::vector<int> rotationSteps;
  gobridge::GoHandle<gobridge::GoType::BootstrappingKey> bootstrappingKey;
  int32_t securityLevel = 0;
  double scale = 0;
  int32_t fractionalPartPrecision = 0;
  int32_t integerPartPrecision = 0;
  int32_t chainIndexAfterBootstrapping = -1;
};

} // namespace tilecrypt

#endif
