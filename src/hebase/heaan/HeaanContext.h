#ifndef SRC_HEBASE_HEAAN_HEAANCONTEXT_H
#define SRC_HEBASE_HEAAN_HEAANCONTEXT_H

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/heaan/HeaanParameters.h"
#include "platform/heaan/HEaaN.h"

namespace tilecrypt {

/// CKKS over the HEaaN interface. Initialised from a requirement, it takes
/// the parameters of a preset (bootstrappable requirements) or computes
/// custom ones, draws a secret key and generates the public keys the
/// requirement's public functions ask for. The HEaaN library's level is the
/// chain index; each level has its own default scale.
///
/// Registered under the code "HEaaN_CKKS".
class HeaanContext : public HeContext
{
public:
  /// Longest library context file carried inside a saved context.
  static constexpr int32_t MAX_CONTEXT_FILE_LENGTH = 1 << 20;

  HeaanContext();
  ~HeaanContext() override;

  // Initialisation and parameter choice.

  void init(const HeConfigRequirement& req) override;
  /// The preset getMostSuitablePreset gives for req.
  void initUsingPresets(const HeConfigRequirement& req);
  /// Custom parameters computed from req; refused, with the context left
  /// uninitialised, when the library rates them below req's security level.
  void initCustom(const HeConfigRequirement& req);

  HeConfigRequirement getConfigRequirementForGenericPacking(
    bool light) const override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  HeConfigRequirement getActualConfigRequirement(
    const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  BootstrapConfig getBootstrapChainIndexes(
    const HeConfigRequirement& req) const override;
  std::optional<heaan::ParameterPreset> getMostSuitablePreset(
    const HeConfigRequirement& req) const;
  int getMaxPolyModulusLength(int securityLevel, int polyDegree) const;

  // Factories.

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractMessage> createAbstractMessage() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;
  /// A new, uninitialised HEaaN context.
  std::shared_ptr<HeContext> clone() const override;

  // Queries.

  bool hasSecretKey() const override { return secretKey != nullptr; }
  int slotCount() const override;
  int getTopChainIndex() const override { return topChainIndex; }
  int getSecurityLevel() const override { return securityLevel; }
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  int getNumDevicesOfType(DeviceType type) const override;
  /// The mean of the library's default scales (the base default before
  /// initialisation).
  double getDefaultScale() const override;
  /// The library's default scale at a chain index; std::out_of_range beyond
  /// the top.
  double getDefaultScale(int chainIndex) const;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::string getSignature() const override;
  void printSignature(std::ostream& out) const override;
  /// The cost model read from optimizer/heaan.json under the resources
  /// directory.
  std::map<std::string, int64_t> getEstimatedMeasures() const override;
  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedBsValue() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  int getMinSupportedNumSlots() const override { return 512; }
  int getMaxSupportedNumSlots() const override { return 65536; }
  /// Every supported set includes encryption.
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;
  void cudaDeviceSynchronize() const override;

  std::string getParameterPresetStr() const;
  HeaanParameterPreset getHeaanParameterPreset() const;
  /// The ids of the GPUs the library context uses: none.
  heaan::DeviceIds getCudaDeviceIds() const { return {}; }

  // Library objects; each accessor asserts the object exists.

  const heaan::Context& getContext() const { return context; }
  const heaan::KeyPack& getKeyPack() const;
  const heaan::EnDecoder& getEndecoder() const;
  const heaan::Encryptor& getEncryptor() const;
  const heaan::HomEvaluator& getEvaluator() const;
  const heaan::Decryptor& getDecryptor() const;
  const heaan::Bootstrapper& getBootstrapper() const;
  /// The secret key for a device: the CPU only.
  const heaan::SecretKey& getSecretKey(DeviceType type, int deviceId) const;

  // Persistence.

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

protected:
  /// Choose presets for every secure requirement; off unless a subclass
  /// switches it on before init.
  bool alwaysUsePresets = false;

private:
  const std::string contextFileName = "context.tmp";
  heaan::Context context;
  std::shared_ptr<heaan::KeyPack> keyPack;
  std::shared_ptr<heaan::SecretKey> secretKey;
  std::shared_ptr<heaan::EnDecoder> endecoder;
  std::shared_ptr<heaan::Encryptor> encryptor;
  std::shared_ptr<heaan::HomEvaluator> evaluator;
  std::shared_ptr<heaan::Decryptor> decryptor;
  std::shared_ptr<heaan::Bootstrapper> bootstrapper;
  heaan::ParameterPreset parameterPreset = heaan::ParameterPreset::CUSTOM;
  int32_t basePrimeSize = 0;
  int32_t quantizePrimeSize = 0;
  int32_t tempPrimeSize = 0;
  int32_t numSwitchingKeyPolynomials = 0;
  int32_t securityLevel = 128;
  int32_t topChainIndex = -1;

  void doInit(const HeConfigRequirement& req,
              heaan::ParameterPreset preset,
              const HeaanCustomParameters* custom);
  /// Drops every library object and puts the own fields back to their
  /// constructed values.
  void resetOwnState();
  /// The bootstrapper of a bootstrappable context, with its constants.
  void buildBootstrapper();
  static std::string getFilePath(const std::string& dir, const std::string& name);
  void saveFileToStream(const std::string& path, std::ostream& out) const;
  void loadFileFromStream(const std::string& path, std::istream& in) const;
};

} // namespace tilecrypt

#endif
