#ifndef SRC_HEBASE_HECONTEXT_H
#define SRC_HEBASE_HECONTEXT_H

#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeTraits.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace tilecrypt {

class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;
class AbstractEncoder;
class AbstractFunctionEvaluator;
class AbstractBitwiseEvaluator;
class AbstractBootstrapEvaluator;
class BootstrapEvaluator;
class MultiPartyUtils;
class CTile;

/// The abstract base of every homomorphic-encryption backend. It owns what
/// all backends share (the requirement the context was initialised with, the
/// context id, the default device and scale, the bootstrap evaluator, the
/// rotation composition map, the traits and an abort flag), declares the
/// operations that ciphertexts, plaintexts, encoders and the upper layers
/// call, and is the factory of backend objects.
///
/// It also keeps a process-wide registry of prototype contexts, one per
/// backend, keyed by library name + "_" + scheme name.
class HeContext : public Printable
{
public:
  /// Saves and loads the header of a secret key; registered nowhere.
  class KeySaver : public Saveable
  {
  public:
    explicit KeySaver(const HeContext& he);
    ~KeySaver() override;

    int getContextId() const override;
    void saveImpl(std::ostream& out) const override;
    void loadImpl(std::istream& in) override;
    std::string getClassNameImpl() const override;
    bool allowsStorage() const override;

  private:
    const HeContext& he;
  };

  /// Longest code accepted when a saved context is read.
  static constexpr int MAX_CODE_LENGTH = 10240;

  /// Largest slot count times rotation offset count accepted when a saved
  /// context is read: building the rotation map takes a step for each pair.
  static constexpr int64_t MAX_LOADED_ROTATION_MAP_WORK = int64_t(1) << 27;

  /// Lowest security level a context read by load() may declare by default.
  /// A saved context comes without its secret key, so nothing vouches for a
  /// weaker level, and an insecure one may also ask for any ring.
  static constexpr int DEFAULT_MIN_LOADED_SECURITY_LEVEL = 128;

  HeContext();
  HeContext(const HeContext&) = delete;
  HeContext& operator=(const HeContext&) = delete;
  ~HeContext() override;

  /// Writes title (when not empty) and the signature; nothing at
  /// VERBOSITY_NONE.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Writes the common part of a saved context; backends call it first.
  virtual void saveImpl(std::ostream& out, const PublicFunctions& pf) const;

  /// Reads the common part of a saved context; backends call it first.
  virtual void loadImpl(std::istream& in);

  /// Base initialisation; backends override it, call it first and then build
  /// their keys.
  virtual void init(const HeConfigRequirement& req);

  virtual HeConfigRequirement getConfigRequirementForGenericPacking(
    bool light) const;
  virtual bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const = 0;

  /// A copy of req; a bootstrappable req without a bootstrap configuration
  /// gets getBootstrapChainIndexes(req).
  virtual HeConfigRequirement getActualConfigRequirement(
    const HeConfigRequirement& req) const;

  virtual int getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const;
  virtual int getBestFeasibleMulDepth(const HeConfigRequirement& req) const;

  /// The smallest slot count from 4 to 65536 for which req is feasible, or -1.
  virtual int getMinFeasibleNumSlots(const HeConfigRequirement& req) const;

  virtual std::shared_ptr<AbstractCiphertext> createAbstractCipher() const = 0;
  virtual std::shared_ptr<AbstractPlaintext> createAbstractPlain() const = 0;

  /// A new VectorMessage bound to this context.
  virtual std::shared_ptr<AbstractMessage> createAbstractMessage() const;

  virtual std::shared_ptr<AbstractEncoder> getEncoder() const = 0;

  /// A new AbstractFunctionEvaluator (whose operations throw).
  virtual std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator();

  virtual std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator()
    const;

  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils();
  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const;

  virtual std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const;

  virtual bool hasSecretKey() const = 0;
  virtual int slotCount() const = 0;
  virtual int getTopChainIndex() const = 0;
  virtual int getSecurityLevel() const = 0;

  /// Version line, then library and scheme name, context id and state.
  virtual void printSignature(std::ostream& out) const;

  virtual std::shared_ptr<std::vector<uint64_t>> getModulusChain() const;
  virtual void setModulusChain(
    const std::shared_ptr<std::vector<uint64_t>>& chain);

  /// Writes the "SECRETKEY" header and the seed-only flag; backends call it
  /// first and then write the key or its seed.
  virtual void saveSecretKey(std::ostream& out, bool seedOnly);

  /// Reads and checks what saveSecretKey wrote; backends call it first.
  virtual void loadSecretKey(std::istream& in, bool seedOnly);

  /// 1 for DEVICE_CPU, 0 for any other type.
  virtual int getNumDevicesOfType(DeviceType type) const;
  virtual std::pair<DeviceType, int> getDefaultDevice() const;

  /// Stores the default device and the hybrid device utilization. Hybrid
  /// utilization needs the CPU as default device and at least one GPU.
  virtual void setDefaultDevice(DeviceType type, int id, bool hybrid);

  virtual double getDefaultScale() const;
  virtual void setDefaultScale(double scale);

  virtual std::string getLibraryName() const = 0;
  virtual std::string getSchemeName() const = 0;

  /// getSchemeName() by default.
  virtual std::string getSignature() const;

  virtual std::map<std::string, int64_t> getEstimatedMeasures() const;
  virtual std::vector<double> getMaxAllowedValues() const;

  /// The largest allowed value over the chain indexes low to high - 1 (entry
  /// low when low equals high).
  virtual double getMaxAllowedValueByRange(int highChainIndex,
                                           int lowChainIndex) const;
  virtual double getMaxAllowedValue(int chainIndex) const;
  virtual double getMaxAllowedBsValue() const;

  /// A new, default-constructed context of the same backend.
  virtual std::shared_ptr<HeContext> clone() const;

  virtual double getAccurateScale(int chainIndex) const;
  virtual int getMinChainIndexForBootstrapping() const;
  virtual int getChainIndexAfterBootstrapping() const;
  virtual BootstrapConfig getBootstrapChainIndexes(
    const HeConfigRequirement& req) const;
  virtual int getMinSupportedNumSlots() const;
  virtual int getMaxSupportedNumSlots() const;
  virtual bool isRotationExist(int rotation) const;
  virtual bool publicFunctionsSupported(const PublicFunctions& pf) const = 0;

  /// pf must be supported by the backend and a subset of the context's own
  /// public functions.
  virtual void assertSavePublicFunctionsSupported(
    const PublicFunctions& pf) const;

  virtual void genRotKeysFromHierarchicalKeys();
  virtual void cudaDeviceSynchronize() const;

  // Lifecycle.
  void validateInit() const;
  void validateNotInit() const;
  void initForGenericPacking(bool light);

  /// Completes the bootstrap configuration and creates the bootstrap
  /// evaluator; called by the backends' init for bootstrappable requirements.
  void initBootstrap();

  /// Creates the bootstrap evaluator of a bootstrappable context; called by
  /// the backends' loadImpl.
  void initBootstrapEvaluator();

  const BootstrapEvaluator& getBootstrapEvaluator() const;
  const BootstrapConfig& getBootstrapConfig() const;

  /// Rebuilds the rotation map over the given offsets (the public functions'
  /// rotation steps when the list is empty).
  void initRotateDependencyMapper(const std::vector<int>& rotations);

  /// The base fields that init and load set, kept to be put back when the
  /// backend's part fails.
  struct BaseState
  {
    int32_t contextId;
    double defaultScale;
    DeviceType defaultDevice;
    int32_t defaultDeviceId;
    bool hybridDeviceUtilization;
    HeConfigRequirement heConfigRequirement;
    RotateDependencyMapper rotateDependencyMapper;
    std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
    HeTraits traits;
  };
  BaseState saveBaseState() const;
  /// Puts the fields back and marks the context uninitialised.
  void restoreBaseState(const BaseState& state);
  bool composeRotate(int rotation, std::vector<int>& steps) const;
  bool canComposeRotate(int rotation) const;
  const RotateDependencyMapper& getRotateDependencyMapper() const
  {
    return rotateDependencyMapper;
  }

  void raiseAbortFlag() const;
  bool wasAbortFlagRaised() const;

  /// getLibraryName() + "_" + getSchemeName().
  std::string getContextFileHeaderCode() const;

  // Accessors.
  const HeConfigRequirement& getHeConfigRequirement() const
  {
    return heConfigRequirement;
  }
  const PublicFunctions& getPublicFunctions() const
  {
    return heConfigRequirement.publicFunctions;
  }
  const HeTraits& getTraits() const { return traits; }
  bool getAutomaticBootstrapping() const
  {
    return heConfigRequirement.automaticBootstrapping;
  }
  void setAutomaticBootstrapping(bool v);
  bool getBootstrappable() const { return heConfigRequirement.bootstrappable; }
  bool isMultiParty() const
  {
    return heConfigRequirement.multiPartyConfig.has_value();
  }
  bool isInitialized() const { return initialized; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }
  int getContextId() const { return contextId; }

  // Saving and loading.

  /// Writes the saved context with pf as its public functions; returns the
  /// bytes written. Nothing is written when the context cannot be saved with
  /// pf.
  std::streamoff save(std::ostream& out, const PublicFunctions& pf) const;
  std::streamoff save(std::ostream& out) const;

  /// Reads a saved context into this uninitialised context of the matching
  /// backend; returns the bytes read. A context declaring a security level
  /// below getMinLoadedSecurityLevel() is refused before its keys are read.
  std::streamoff load(std::istream& in);

  /// Lowers (or raises) the security level load() accepts; 0 accepts
  /// insecure contexts, for test and demonstration contexts known to be so.
  void setMinLoadedSecurityLevel(int level);
  int getMinLoadedSecurityLevel() const { return minLoadedSecurityLevel; }

  /// The file is written under a temporary name and renamed into place only
  /// when the whole save succeeded.
  std::streamoff saveToFile(const std::string& fileName,
                            const PublicFunctions& pf) const;
  std::streamoff saveToFile(const std::string& fileName) const;
  std::streamoff loadFromFile(const std::string& fileName);

  /// The key file is created readable and writable by its owner only.
  void saveSecretKeyToFile(const std::string& fileName, bool seedOnly);
  void loadSecretKeyFromFile(const std::string& fileName, bool seedOnly);

  void saveHeader(std::ostream& out) const;
  static void verifyHeader(const SaveableHeader& header);

  // Registry.
  using RegistryMap = std::map<std::string, std::shared_ptr<HeContext>>;

  static RegistryMap& getRegisteredHeContextMap();

  /// Takes ownership of the prototype and files it under its code; a second
  /// prototype with the same code is refused.
  static bool internalRegisterContext(const HeContext* prototype);
  static bool isRegisteredHeContext(const std::string& code);

  /// A new, uninitialised context of the registered backend.
  static std::shared_ptr<HeContext> getRegisteredHeContext(
    const std::string& code);

  /// A new context of the registered backend, initialised with req.
  static std::shared_ptr<HeContext> create(const std::string& code,
                                           const HeConfigRequirement& req);

  /// A new, uninitialised context of the first registered code.
  static std::shared_ptr<HeContext> create(
    const std::vector<std::string>& codes);

protected:
  /// The multi-party initialisation protocol installs the id the parties
  /// agreed on.
  friend class AbstractInitProtocol;

  void setContextId(int32_t id) { contextId = id; }

  DeviceType defaultDevice = DEVICE_CPU;
  int32_t defaultDeviceId = 0;
  bool hybridDeviceUtilization = false;
  double defaultScale = 1.0;
  int32_t contextId = 0;
  std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
  HeConfigRequirement heConfigRequirement;
  RotateDependencyMapper rotateDependencyMapper;
  mutable std::atomic<bool> abortFlag{false};
  HeTraits traits;
  bool initialized = false;
  int minLoadedSecurityLevel = DEFAULT_MIN_LOADED_SECURITY_LEVEL;

  /// Throws std::runtime_error when a loaded context declares a level below
  /// the minimum; backends call it before building anything from the stream.
  void checkLoadedSecurityLevel(int level) const;

  /// The rotation offsets the stored public functions provide keys for:
  /// none, the powers of two of the default set, or the custom steps.
  std::vector<int> getRotationsOfPublicFunctions() const;

  /// A context id drawn from the system's secure random source, in
  /// [0, 2^31 - 1].
  static int32_t drawContextId();
};

/// Loads a context of any registered backend from the stream, starting at
/// the stream's current position, accepting security levels from
/// minSecurityLevel up.
std::shared_ptr<HeContext> loadHeContext(
  std::istream& in,
  int minSecurityLevel = HeContext::DEFAULT_MIN_LOADED_SECURITY_LEVEL);
std::shared_ptr<HeContext> loadHeContextFromFile(
  const std::string& fileName,
  int minSecurityLevel = HeContext::DEFAULT_MIN_LOADED_SECURITY_LEVEL);

} // namespace tilecrypt

#endif
