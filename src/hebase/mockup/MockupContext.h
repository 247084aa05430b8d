#ifndef SRC_HEBASE_MOCKUP_MOCKUPCONTEXT_H
#define SRC_HEBASE_MOCKUP_MOCKUPCONTEXT_H

#include <complex>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hebase/mockup/TrackingContext.h"

namespace tilecrypt {

class AbstractCiphertext;

/// A complete HE context that performs no encryption. Its ciphertexts and
/// plaintexts hold their slot values in the clear and compute on them
/// exactly, while the context keeps the bookkeeping of a real CKKS context:
/// slot count, top chain index, explicit chain indexes, bootstrapping to a
/// target chain index, a secret key, and saving and loading. It counts the
/// operations executed (as a TrackingContext) and can record the largest
/// magnitudes produced per chain index and entering bootstrapping.
///
/// Registered under the code "Mockup_Mockup".
class MockupContext : public TrackingContext
{
public:
  MockupContext();
  ~MockupContext() override;

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;

  /// Accepts only requirements of security level 0.
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  /// A new MockupMultiPartyUtils bound to this context for modification (it
  /// can create initialisation protocols).
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() override;

  /// A new MockupMultiPartyUtils bound to this context for reading only.
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;

  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(
    const std::shared_ptr<std::vector<uint64_t>>& chain) override;

  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;

  /// Scheme name, "_DEG", twice the slot count, "_D", top chain index.
  std::string getSignature() const override;

  /// The bounds set by setMaxAllowedValues, or 100.0 per chain index.
  std::vector<double> getMaxAllowedValues() const override;

  /// The bound set by setMaxAllowedBsValue, or 1.0.
  double getMaxAllowedBsValue() const override;

  /// A new, default-constructed mockup context.
  std::shared_ptr<HeContext> clone() const override;

  /// The default scale, whatever the chain index.
  double getAccurateScale(int chainIndex) const override;

  /// The configured minimum, or 0 when unset.
  int getMinChainIndexForBootstrapping() const override;

  /// The configured target, or 4 when unset (never above the top chain
  /// index).
  int getChainIndexAfterBootstrapping() const override;

  /// For a bootstrappable requirement without its own configuration: the
  /// defaults above, minimum 0 and target 4 (never above the top).
  BootstrapConfig getBootstrapChainIndexes(
    const HeConfigRequirement& req) const override;

  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// Takes over t, then marks the context as a mockup.
  void imitateTraits(const HeTraits& t) override;

  /// Switches the simulation of chain indexes on or off, with the traits
  /// that follow it.
  void setSupportsChainIndices(bool b);

  /// One bound per chain index 0..top; switches tracking of the largest
  /// values seen on.
  void setMaxAllowedValues(const std::vector<double>& maxValues);

  /// Bound for values entering bootstrapping; switches their tracking on.
  void setMaxAllowedBsValue(double v);

  /// Records the largest magnitude of vals at chainIndex (when tracking).
  void updateSeenValues(const std::vector<std::complex<long double>>& vals,
                        int chainIndex) const;

  /// Records the largest magnitude of the slots of c, a MockupCiphertext,
  /// as a value entering bootstrapping (when tracking).
  void updateBsSeenValues(const AbstractCiphertext& c) const;

  const std::vector<double>& getMaxValuesSeen() const;

  /// The largest ratio of a seen value to its chain index's bound; -1 when
  /// nothing was seen.
  double getHighestSeenToMaxRatio() const;

  /// The largest value seen entering bootstrapping divided by its bound; -1
  /// when nothing was seen.
  double getHighestBsSeenToMaxRatio() const;

  /// Restarts the observation of seen values; bounds and tracking stay.
  void clearMaxValuesSeen();

private:
  bool secretKeyExists = false;
  bool supportsChainIndices = true;
  std::vector<uint64_t> modulusChain;
  bool trackingMaxValues = false;
  std::vector<double> maxAllowedValues;
  mutable std::vector<double> maxValuesSeen;
  bool trackingMaxBsValues = false;
  double maxAllowedBsValue = -1;
  mutable double maxBsValueSeen = -1;

  /// Sets the traits that follow the simulation of chain indexes.
  void applyChainIndexTraits(bool b);

  static long double maxMagnitude(
    const std::vector<std::complex<long double>>& vals);
};

} // namespace tilecrypt

#endif
