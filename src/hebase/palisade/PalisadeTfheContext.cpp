/*
 * Implements the boolean TFHE context. init validates a PalisadeTfheConfig, generates a binfhe
 * context, a secret key and bootstrapping keys, and stores them with numBits. The ciphertexts and
 * encoders created here hold a reference to this context and read the binfhe context and key
 * through getContext and getKey, so init must come before their use. Persistence, cloning and
 * requirement-based initialisation throw.
 */
#include "hebase/palisade/PalisadeTfheContext.h"

#include <stdexcept>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/palisade/PalisadeTfheCiphertext.h"
#include "hebase/palisade/PalisadeTfheEncoder.h"
#include "hebase/palisade/PalisadeTfheEvaluator.h"
#include "hebase/palisade/PalisadeTfhePlaintext.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

PalisadeTfheContext::PalisadeTfheContext()
{
  // Declares the traits this backend reports: chain indices managed automatically and bitwise
  // operations supported.
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setSupportsBitwiseOperations(true);
}

PalisadeTfheContext::~PalisadeTfheContext() = default;

void PalisadeTfheContext::init(const PalisadeTfheConfig& cfg)
{
  TilecryptTimer timer("PalisadeTfheContext::init");
  // The range 1 to 31 keeps every encoded value inside a non-negative int, which encode and
  // decodeInt rely on.
  if (cfg.numBits < 1 || cfg.numBits > 31)
    throw std::invalid_argument(
      "PalisadeTfheContext::init: numBits must be between 1 and 31, got " +
      std::to_string(cfg.numBits));
  // Refuses unknown sets and methods before the context changes.
  palisade::binFheParamSet(cfg.securityLevel, cfg.bootstrapMethod);

  // The base state is saved before HeContext::init changes it; a throw during key generation
  // restores it and is rethrown.
  const BaseState old = saveBaseState();
  HeContext::init(HeConfigRequirement());
  try {
    // The context and keys are built in locals and assigned to members only after every step
    // succeeds, so a failure leaves the previous context, key and config in place. BTKeyGen stores
    // in cc the bootstrapping keys that gate evaluation needs.
    palisade::BinFHEContext cc;
    cc.GenerateBinFHEContext(
      static_cast<palisade::BINFHEPARAMSET>(cfg.securityLevel),
      static_cast<palisade::BINFHEMETHOD>(cfg.bootstrapMethod));
    palisade::LWEPrivateKey sk = cc.KeyGen();
    cc.BTKeyGen(sk);
    config = cfg;
    binFheContext = cc;
    secretKey = sk;
    numBits = cfg.numBits;
  } catch (...) {
    restoreBaseState(old);
    throw;
  }
}

palisade::BinFHEContext PalisadeTfheContext::getContext() const
{
  // Returns by value, so each caller gets its own copy to work on.
  if (!isInitialized())
    throw std::runtime_error(
      "PalisadeTfheContext: the context is not initialized; call init first");
  return binFheContext;
}

palisade::LWEPrivateKey PalisadeTfheContext::getKey() const
{
  // Besides the initialised flag, a null key handle is also refused.
  if (!isInitialized() || !secretKey)
    throw std::runtime_error(
      "PalisadeTfheContext: the context is not initialized; call init first");
  return secretKey;
}

void PalisadeTfheContext::saveImpl(std::ostream&, const PublicFunctions&) const
{
  throw std::runtime_error("save not yet implemented");
}

void PalisadeTfheContext::loadImpl(std::istream&)
{
  throw std::runtime_error("loadImpl not yet implemented");
}

void PalisadeTfheContext::init(const HeConfigRequirement&)
{
  throw std::runtime_error("init not implemented");
}

bool PalisadeTfheContext::isConfigRequirementFeasible(
  const HeConfigRequirement&) const
{
  throw std::runtime_error("isConfigRequirementFeasible not implemented");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheContext::createAbstractCipher()
  const
{
  return std::make_shared<PalisadeTfheCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> PalisadeTfheContext::createAbstractPlain()
  const
{
  return std::make_shared<PalisadeTfhePlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> PalisadeTfheContext::getEncoder() const
{
  return std::make_shared<PalisadeTfheEncoder>(*this);
}

std::shared_ptr<AbstractBitwiseEvaluator>
PalisadeTfheContext::getBitwiseEvaluator() const
{
  return std::make_shared<PalisadeTfheEvaluator>(*this);
}

// Reports true unconditionally, even before init.
bool PalisadeTfheContext::hasSecretKey() const { return true; }

// Each ciphertext encrypts one integer, hence one slot.
int PalisadeTfheContext::slotCount() const { return 1; }

// -1, the same value PalisadeTfheCiphertext::getChainIndex returns.
int PalisadeTfheContext::getTopChainIndex() const { return -1; }

// The parameter-set number from the config, not a count of bits.
int PalisadeTfheContext::getSecurityLevel() const
{
  return config.securityLevel;
}

void PalisadeTfheContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // Before init only the base signature is printed, since config still holds its defaults.
  if (!isInitialized())
    return;
  out << "Palisade-TFHE.bootstrap_method: " << config.bootstrapMethod
      << std::endl;
  out << "Palisade-TFHE.numBits: " << config.numBits << std::endl;
  out << "Palisade-TFHE.securityLevel: " << config.securityLevel << std::endl;
}

void PalisadeTfheContext::saveSecretKey(std::ostream&, bool)
{
  throw std::runtime_error("saveSecretKey not yet implemented");
}

void PalisadeTfheContext::loadSecretKey(std::istream&, bool)
{
  throw std::runtime_error("loadSecretKey not yet implemented");
}

std::string PalisadeTfheContext::getLibraryName() const
{
  return PALISADE_LIBRARY_NAME;
}

std::string PalisadeTfheContext::getSchemeName() const
{
  return TFHE_SCHEME_NAME;
}

std::shared_ptr<HeContext> PalisadeTfheContext::clone() const
{
  throw std::runtime_error("clone not yet implemented");
}

bool PalisadeTfheContext::publicFunctionsSupported(
  const PublicFunctions& pf) const
{
  // Only the default public-functions setting is accepted.
  return pf.isDefault();
}

} // namespace tilecrypt
