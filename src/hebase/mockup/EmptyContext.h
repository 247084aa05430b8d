#ifndef SRC_HEBASE_MOCKUP_EMPTYCONTEXT_H
#define SRC_HEBASE_MOCKUP_EMPTYCONTEXT_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "hebase/mockup/TrackingContext.h"

namespace tilecrypt {

/// The cheapest simulation context. Its ciphertexts and plaintexts hold no
/// slot values: every operation checks and moves chain indexes as a leveled
/// scheme would and counts itself, so that the operation counts, rotations
/// and chain-index range of a whole computation come without keys or
/// encryption. Decoding returns zeros.
///
/// An abort chain index can be armed: a ciphertext or plaintext set to it or
/// below raises the context's abort flag, which the driver of a simulation
/// polls. The context cannot be saved, loaded or cloned.
class EmptyContext : public TrackingContext
{
public:
  EmptyContext();
  ~EmptyContext() override;

  /// Saving and loading are not supported.
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;

  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;

  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::string getSignature() const override;

  /// The configured minimum, or 0 when unset.
  int getMinChainIndexForBootstrapping() const override;

  /// The configured target, or 4 when unset (never above the top chain
  /// index).
  int getChainIndexAfterBootstrapping() const override;

  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

  /// Takes over t, then marks the context as an empty context again.
  void imitateTraits(const HeTraits& t) override;

  void setSupportsChainIndices(bool b);

  /// An offset that a simulation driver stores for later readers; the
  /// context itself never applies it.
  void setChainIndexOffset(int offset) { chainIndexOffset = offset; }
  int getChainIndexOffset() const { return chainIndexOffset; }

  /// Arms the abort at chainIndex (-1 disarms); it must be below the top.
  void setChainIndexToAbort(int chainIndex);
  int getChainIndexToAbort() const { return chainIndexToAbort; }

  /// Arms the abort 50 chain indexes below the top, unless the context
  /// bootstraps automatically.
  void enableAbort();

  /// Takes over the abort chain index of another empty context.
  void followAbortBehaviour(const HeContext& other);

  /// Raises the abort flag when chainIndex is at or below the armed level.
  void checkAbort(int chainIndex) const;

private:
  int32_t chainIndexOffset = 0;
  int32_t chainIndexToAbort = -1;
};

} // namespace tilecrypt

#endif
