#ifndef SRC_HEBASE_PALISADE_PALISADETFHECONTEXT_H
#define SRC_HEBASE_PALISADE_PALISADETFHECONTEXT_H

#include <cstdint>
#include <memory>
#include <ostream>

#include "hebase/HeContext.h"
#include "platform/palisade/BinFHEContext.h"

namespace tilecrypt {

/// Configuration of the boolean TFHE backend.
struct PalisadeTfheConfig
{
  /// Bootstrapping method (palisade::BINFHEMETHOD): 0 AP, 1 GINX.
  int32_t bootstrapMethod = palisade::AP;
  /// Parameter set number (palisade::BINFHEPARAMSET), not a count of bits:
  /// 0 TOY (no security, tests only), 1 MEDIUM (below 128 bits),
  /// 2 STD128_AP (default), 3 STD128_APOPT, 4 STD128, 5 STD128_OPT.
  int32_t securityLevel = palisade::STD128_AP;
  /// Bits of every encrypted integer, 1 to 31.
  int32_t numBits = 8;
};

/// The boolean TFHE backend: integers of numBits bits, each bit one LWE
/// ciphertext, every gate bootstrapped. Created by the default constructor
/// and initialised once with init(const PalisadeTfheConfig&); it is not
/// registered, cannot be saved, loaded or cloned, and its requirement-based
/// init refuses.
///
/// Thread safety: after init, the const operations (creating objects, the
/// encoder, the evaluator, getContext, getKey) may run on any number of
/// threads at once; init must not run concurrently with anything else.
class PalisadeTfheContext : public HeContext
{
public:
  PalisadeTfheContext();
  ~PalisadeTfheContext() override;

  /// Refuses numBits outside 1 to 31 and unsupported sets or methods before
  /// anything changes; a failure while generating keys leaves the context
  /// uninitialised.
  void init(const PalisadeTfheConfig& config);

  int getNumBits() const { return numBits; }

  /// Copies of the binfhe context and of the secret-key handle (shared
  /// handles only). Both refuse on a context that was never initialised.
  palisade::BinFHEContext getContext() const;
  palisade::LWEPrivateKey getKey() const;

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator()
    const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::shared_ptr<HeContext> clone() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

private:
  int32_t numBits = 8;
  palisade::BinFHEContext binFheContext;
  palisade::LWEPrivateKey secretKey;
  PalisadeTfheConfig config;
};

} // namespace tilecrypt

#endif
