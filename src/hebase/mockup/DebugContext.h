#ifndef SRC_HEBASE_MOCKUP_DEBUGCONTEXT_H
#define SRC_HEBASE_MOCKUP_DEBUGCONTEXT_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hebase/HeContext.h"

namespace tilecrypt {

/// Runs a computation on two contexts at once and compares them after every
/// ciphertext operation. Every ciphertext holds one ciphertext of each inner
/// context, every plaintext one plaintext of each. Questions about the
/// scheme are answered by the first context; the second only follows.
/// Operations that change configuration or keys go to the debug context's
/// own base (where it keeps that state), then to the first, then to the
/// second context.
///
/// The two inner contexts are not owned and must outlive the debug context.
class DebugContext : public HeContext
{
public:
  /// A negative tolerance switches the comparison off. With verbose set,
  /// every comparison also prints value profiles.
  double diffThreshold;

  /// h1 and h2 must be both initialised (the debug context is then
  /// initialised at once) or both not.
  DebugContext(HeContext& h1, HeContext& h2, double diffThreshold,
               bool verbose);
  ~DebugContext() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;

  /// A new DebugEncoder on every call.
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;

  /// The first context's key, then the second's, in one stream.
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

  void setDefaultDevice(DeviceType type, int id, bool hybrid) override;
  double getDefaultScale() const override;
  void setDefaultScale(double scale) override;

  /// "DEBUG:" + first + ":" + second.
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;

  /// "DEBUG_" + the first context's signature.
  std::string getSignature() const override;

  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedValueByRange(int highChainIndex,
                                   int lowChainIndex) const override;
  double getMaxAllowedValue(int chainIndex) const override;
  double getMaxAllowedBsValue() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(
    const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  HeContext& getH1() const { return h1; }
  HeContext& getH2() const { return h2; }
  bool isVerbose() const { return verbose; }

private:
  HeContext& h1;
  HeContext& h2;
  bool verbose;
};

} // namespace tilecrypt

#endif
