/*
 * The PALISADE CKKS context turns a configuration requirement into a PalisadeCkksConfig and builds
 * the crypto context and keys from it. It answers feasibility questions from PALISADE's standard
 * lattice tables and creates the objects that use it. Initialisation runs from requirement to
 * configuration, crypto context, key pair, relinearization key and rotation keys, and any failure
 * undoes all of it. Persistence writes the base context, configuration, crypto context, public key
 * and evaluation keys under this context's key tag; loading reads them in that order and checks
 * that they belong together.
 */
#include "hebase/palisade/PalisadeCkksContext.h"

#include <climits>
#include <fstream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/palisade/PalisadeCkksCiphertext.h"
#include "hebase/palisade/PalisadeCkksEncoder.h"
#include "hebase/palisade/PalisadeCkksPlaintext.h"
#include "hebase/palisade/PalisadeMultiPartyUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

namespace {

// The PALISADE CKKS backend registers itself when the library is loaded.
const bool palisadeCkksRegistered =
  HeContext::internalRegisterContext(new PalisadeCkksContext());

palisade::SerType BINARY = palisade::SerType::BINARY;

} // namespace

PalisadeCkksContext::PalisadeCkksContext()
{
  // The ciphertext's setChainIndex and getChainIndex map these chain indexes onto PALISADE levels.
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setSupportsChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
}

PalisadeCkksContext::~PalisadeCkksContext() = default;

std::shared_ptr<HeContext> PalisadeCkksContext::clone() const
{
  // Returns a new uninitialised context; neither keys nor configuration are carried over.
  return std::make_shared<PalisadeCkksContext>();
}

// ---------------------------------------------------------------------------
// Requirement to configuration

int PalisadeCkksContext::intSecurityToPalisadeSecurity(int securityBits)
{
  // 0 asks for no security standard. Any other value is rounded up to the next of 128, 192 and
  // 256, so 100 becomes 128 and 150 becomes 192.
  if (securityBits == 0)
    return palisade::HEStd_NotSet;
  if (securityBits <= 128)
    return palisade::HEStd_128_classic;
  if (securityBits <= 192)
    return palisade::HEStd_192_classic;
  if (securityBits <= 256)
    return palisade::HEStd_256_classic;
  throw std::runtime_error("Security level above 256 not supported");
}

int PalisadeCkksContext::getPolyModulusLength(int multiplicationDepth,
                                              int integerPartPrecision,
                                              int fractionalPartPrecision)
{
  // The first prime carries integer plus fractional bits, and each level adds another fractional
  // share. For example, depth 3 with 10 integer and 40 fractional bits gives 10 + 40 × 4 = 170.
  return integerPartPrecision +
         fractionalPartPrecision * (multiplicationDepth + 1);
}

PalisadeCkksConfig PalisadeCkksContext::heConfReqToPalisadeConf(
  const HeConfigRequirement& req)
{
  PalisadeCkksConfig c;
  c.securityLevel = intSecurityToPalisadeSecurity(req.securityLevel);
  c.multiplicativeDepth = static_cast<uint32_t>(req.multiplicationDepth);
  c.multiParty = req.multiPartyConfig.has_value();
  c.scalingFactorBits = static_cast<uint32_t>(req.fractionalPartPrecision);
  c.batchSize = static_cast<uint32_t>(req.numSlots);
  // The ring dimension is twice the slot count: 4096 slots give ring 8192, and slotCount halves it
  // back.
  c.ringDimension = static_cast<uint32_t>(2 * req.numSlots);
  c.rescalingTechnique = 1;
  c.keySwitchTechnique = 0;
  c.numLargeDigits = 0;
  c.maxDepth = 1;
  // The first modulus holds both parts of the value. With 10 integer and 40 fractional bits it is
  // 50 bits, and feasibility refuses totals above 60.
  c.firstModulusBits =
    static_cast<uint32_t>(req.fractionalPartPrecision + req.integerPartPrecision);
  c.relinWindow = 10;
  c.mode = 1;
  const std::vector<int>& steps = req.publicFunctions.rotationSteps;
  // Custom steps are copied first; under DEFAULT_ROTATIONS, supportPowerOf2Rotations replaces them
  // with the power-of-two set.
  c.rotations.assign(steps.begin(), steps.end());
  if (req.publicFunctions.rotate == DEFAULT_ROTATIONS)
    c.supportPowerOf2Rotations(req.numSlots);
  return c;
}

// ---------------------------------------------------------------------------
// Feasibility

int PalisadeCkksContext::neededModulusBits(int multiplicationDepth,
                                           int integerPartPrecision,
                                           int fractionalPartPrecision)
{
  // Starts from the data primes and adds the special primes PALISADE adds for key switching with
  // these parameters.
  int bits = getPolyModulusLength(
    multiplicationDepth, integerPartPrecision, fractionalPartPrecision);
  palisade::CkksParameters p;
  p.multiplicativeDepth = static_cast<palisade::usint>(multiplicationDepth);
  p.scaleFactorBits = static_cast<palisade::usint>(fractionalPartPrecision);
  p.firstModSize = static_cast<palisade::usint>(
    fractionalPartPrecision + integerPartPrecision);
  p.keySwitchTechnique = palisade::BV;
  try {
    // One more bit: the scaled primes sit a hair around 2^b.
    bits += static_cast<int>(palisade::CryptoContextFactory::GetSpecialModulusBits(p)) + 1;
  } catch (const std::invalid_argument&) {
    // Parameters that PALISADE rejects count as needing more bits than any ring offers, so callers
    // treat them as infeasible.
    return INT_MAX;
  }
  return bits;
}

int PalisadeCkksContext::maxModulusBitsFor(int numSlots, int palisadeLevel)
{
  // The lattice tables are filled on first use.
  if (!palisade::StdLatticeParm::initialized)
    palisade::StdLatticeParm::initializeLookups();
  // Slot counts outside 1 to 2^29 get 0 bits, which makes every depth and precision infeasible.
  if (numSlots <= 0 || numSlots > (1 << 29))
    return 0;
  // The largest modulus size allowed for ternary secrets at this security level and ring dimension
  // 2 × numSlots.
  return static_cast<int>(palisade::StdLatticeParm::FindMaxQ(
    palisade::HEStd_ternary,
    static_cast<palisade::SecurityLevel>(palisadeLevel),
    static_cast<palisade::usint>(2 * numSlots)));
}

bool PalisadeCkksContext::isConfigRequirementFeasible(
  const HeConfigRequirement& req) const
{
  // This backend never offers bootstrapping.
  if (req.bootstrappable)
    return false;
  // The first modulus must fit in 60 bits.
  if (req.integerPartPrecision + req.fractionalPartPrecision > 60)
    return false;
  // Without a security standard, any ring dimension is accepted.
  if (req.securityLevel == 0)
    return true;
  const int needed = neededModulusBits(req.multiplicationDepth,
                                       req.integerPartPrecision,
                                       req.fractionalPartPrecision);
  const int level = intSecurityToPalisadeSecurity(req.securityLevel);
  if (!palisade::StdLatticeParm::initialized)
    palisade::StdLatticeParm::initializeLookups();
  // The first table entry whose modulus reaches the need, the previous one
  // falling short; 65536 when there is none.
  int64_t minRing = 65536;
  int64_t previous = 0;
  // Stops at the first entry whose maxQ reaches the need while the previous entry fell short. For
  // example, with entries of 100, 200 and 400 bits for rings 4096, 8192 and 16384, a need of 170
  // picks 8192.
  for (const auto& [maxQ, entry] :
       palisade::StdLatticeParm::byLogQ[palisade::HEStd_ternary][level]) {
    if (static_cast<int64_t>(maxQ) >= needed && previous < needed) {
      minRing = entry->getRingDim();
      break;
    }
    previous = maxQ;
  }
  // Feasible when the ring given by the slot count is at least that ring: 4096 slots give 8192,
  // which passes in the example above.
  return 2 * static_cast<int64_t>(req.numSlots) >= minRing;
}

int PalisadeCkksContext::getBestFeasibleFractionalPartPrecision(
  const HeConfigRequirement& req) const
{
  // Asked only before init, with slots, depth and integer precision already fixed.
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  const int level = intSecurityToPalisadeSecurity(req.securityLevel);
  // Without a security standard, only the 60-bit first-modulus cap limits the precision.
  if (level == palisade::HEStd_NotSet)
    return 60 - req.integerPartPrecision;
  const int maxQ = maxModulusBitsFor(req.numSlots, level);
  // A first bound that ignores the special primes. For example, maxQ 438, integer 10 and depth 9
  // give 428 / 10 = 42, which the loop then lowers until neededModulusBits fits; 0 means no
  // precision fits.
  int best = (maxQ - req.integerPartPrecision) / (req.multiplicationDepth + 1);
  // The special primes take their share as well.
  while (best > 0 &&
         neededModulusBits(req.multiplicationDepth, req.integerPartPrecision, best) > maxQ)
    --best;
  return best;
}

int PalisadeCkksContext::getBestFeasibleMulDepth(
  const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  const int level = intSecurityToPalisadeSecurity(req.securityLevel);
  // Without a security standard, depth 30 is returned.
  if (level == palisade::HEStd_NotSet)
    return 30;
  // Guards the division below.
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument(
      "the fractional part precision must be positive, not " +
      std::to_string(req.fractionalPartPrecision));
  const int maxQ = maxModulusBitsFor(req.numSlots, level);
  // For example, maxQ 438, integer 10 and fractional 40 give 428 / 40 − 1 = 9. The loop then
  // lowers it while the special primes do not fit, and −1 means no depth fits.
  int best = (maxQ - req.integerPartPrecision) / req.fractionalPartPrecision - 1;
  while (best >= 0 &&
         neededModulusBits(best, req.integerPartPrecision, req.fractionalPartPrecision) > maxQ)
    --best;
  return best;
}

bool PalisadeCkksContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  // The same two conditions that init asserts.
  return pf.encrypt && pf.conjugate != CONJUGATION_SUPPORT_TRUE;
}

// ---------------------------------------------------------------------------
// Initialisation

void PalisadeCkksContext::init(const HeConfigRequirement& req)
{
  // The base init marks the context initialised; the catch below resets that flag and every field
  // the inner init may have set.
  HeContext::init(req);
  try {
    PalisadeCkksConfig conf = heConfReqToPalisadeConf(req);
    // Set up from the final rotation list, after DEFAULT_ROTATIONS has been expanded.
    initRotateDependencyMapper(conf.rotations);
    // The base init has already run, so the inner init sees an initialised context and leaves the
    // rollback to the catch here.
    init(conf, getPublicFunctions());
  } catch (...) {
    // Uninitialised again, so that it may be initialised anew.
    initialized = false;
    heConfigRequirement = HeConfigRequirement();
    keys = palisade::LPKeyPair();
    cryptoContext.reset();
    config = PalisadeCkksConfig();
    throw;
  }
}

void PalisadeCkksContext::init(const PalisadeCkksConfig& conf)
{
  init(conf, PublicFunctions());
}

void PalisadeCkksContext::init(const PalisadeCkksConfig& conf,
                               const PublicFunctions& publicFunctions)
{
  // Called without a requirement, it makes a minimal one holding only the batch size as slot
  // count, and this call does its own rollback.
  const bool direct = !isInitialized();
  if (direct) {
    HeConfigRequirement req;
    req.numSlots = static_cast<int>(conf.batchSize);
    HeContext::init(req);
    initRotateDependencyMapper(conf.rotations);
  }
  try {
    config = conf;
    cryptoContext = palisade::CryptoContextFactory::genCryptoContextCKKS(
      conf.multiplicativeDepth,
      conf.scalingFactorBits,
      conf.batchSize,
      static_cast<palisade::SecurityLevel>(conf.securityLevel),
      conf.ringDimension,
      static_cast<palisade::RescalingTechnique>(conf.rescalingTechnique),
      static_cast<palisade::KeySwitchTechnique>(conf.keySwitchTechnique),
      conf.numLargeDigits,
      conf.maxDepth,
      conf.firstModulusBits,
      conf.relinWindow,
      static_cast<palisade::MODE>(conf.mode));
    cryptoContext->Enable(palisade::ENCRYPTION | palisade::SHE | palisade::LEVELEDSHE);
    always_assert(publicFunctions.encrypt);
    always_assert(publicFunctions.conjugate != CONJUGATION_SUPPORT_TRUE);
    // The requirement's public functions are replaced by the ones passed in; the
    // configuration-only overload passes default ones.
    heConfigRequirement.publicFunctions = publicFunctions;
    // A multi-party context stops here with no keys; multiPartyKeyGen provides them later.
    if (conf.multiParty) {
      cryptoContext->Enable(palisade::MULTIPARTY);
      return;
    }
    keys = cryptoContext->KeyGen();
    // The relinearization key is generated only when asked for; rotation keys are generated for
    // every configured offset.
    if (publicFunctions.relinearize)
      cryptoContext->EvalMultKeyGen(keys.secretKey);
    if (!config.rotations.empty())
      cryptoContext->EvalAtIndexKeyGen(keys.secretKey, config.rotations);
  } catch (...) {
    if (direct) {
      initialized = false;
      heConfigRequirement = HeConfigRequirement();
      keys = palisade::LPKeyPair();
      cryptoContext.reset();
      config = PalisadeCkksConfig();
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Factories and accessors

std::shared_ptr<AbstractCiphertext> PalisadeCkksContext::createAbstractCipher() const
{
  // The ciphertext keeps a reference to this context, so the context must outlive it.
  return std::make_shared<PalisadeCkksCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> PalisadeCkksContext::createAbstractPlain() const
{
  return std::make_shared<PalisadeCkksPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> PalisadeCkksContext::getEncoder() const
{
  return std::make_shared<PalisadeCkksEncoder>(*this);
}

std::shared_ptr<MultiPartyUtils> PalisadeCkksContext::getMultiPartyUtils()
{
  return std::make_shared<PalisadeMultiPartyUtils>(*this);
}

std::shared_ptr<MultiPartyUtils> PalisadeCkksContext::getMultiPartyUtils() const
{
  return std::make_shared<PalisadeMultiPartyUtils>(*this);
}

palisade::LPKeyPair PalisadeCkksContext::multiPartyKeyGen()
{
  // The new pair replaces the context's keys, and a copy is returned.
  palisade::LPKeyPair pair = getCryptoContext()->KeyGen();
  keys = pair;
  return keys;
}

palisade::LPKeyPair PalisadeCkksContext::multiPartyKeyGen(const palisade::LPPublicKey& publicKey)
{
  // Builds a key pair joined to the given public key; the pair replaces this context's keys.
  palisade::LPKeyPair pair = getCryptoContext()->MultipartyKeyGen(publicKey, false, true);
  keys = pair;
  return keys;
}

palisade::LPEvalKey PalisadeCkksContext::keySwitchGen(const palisade::LPPrivateKey& oldSecretKey,
                                                      const palisade::LPPrivateKey& newSecretKey) const
{
  return getCryptoContext()->KeySwitchGen(oldSecretKey, newSecretKey);
}

palisade::LPEvalKey PalisadeCkksContext::multiKeySwitchGen(const palisade::LPPrivateKey& oldSecretKey,
                                                           const palisade::LPPrivateKey& newSecretKey,
                                                           const palisade::LPEvalKey& evalKey) const
{
  return getCryptoContext()->MultiKeySwitchGen(oldSecretKey, newSecretKey, evalKey);
}

palisade::LPEvalKey PalisadeCkksContext::multiAddEvalKeys(const palisade::LPEvalKey& a,
                                                          const palisade::LPEvalKey& b,
                                                          const std::string& keyTag) const
{
  return getCryptoContext()->MultiAddEvalKeys(a, b, keyTag);
}

palisade::LPEvalKey PalisadeCkksContext::multiMultEvalKey(const palisade::LPEvalKey& evalKey,
                                                          const palisade::LPPrivateKey& secretKey,
                                                          const std::string& keyTag) const
{
  return getCryptoContext()->MultiMultEvalKey(evalKey, secretKey, keyTag);
}

palisade::LPEvalKey PalisadeCkksContext::multiAddEvalMultKeys(const palisade::LPEvalKey& a,
                                                              const palisade::LPEvalKey& b,
                                                              const std::string& keyTag) const
{
  return getCryptoContext()->MultiAddEvalMultKeys(a, b, keyTag);
}

palisade::LPPublicKey PalisadeCkksContext::multiAddPubKeys(const palisade::LPPublicKey& a,
                                                           const palisade::LPPublicKey& b,
                                                           const std::string& keyTag) const
{
  return getCryptoContext()->MultiAddPubKeys(a, b, keyTag);
}

void PalisadeCkksContext::insertEvalMultKey(const std::vector<palisade::LPEvalKey>& evalKeys) const
{
  // Installs the keys into PALISADE's process-wide store, which is why no instance is involved.
  palisade::CryptoContextImpl::InsertEvalMultKey(evalKeys);
}

int PalisadeCkksContext::slotCount() const
{
  // 0 before the crypto context exists; otherwise half the ring dimension, so ring 8192 gives 4096
  // slots.
  return cryptoContext ? static_cast<int>(cryptoContext->GetRingDimension() / 2) : 0;
}

int PalisadeCkksContext::getTopChainIndex() const
{
  // The top chain index equals the multiplicative depth, which corresponds to PALISADE level 0.
  return static_cast<int>(config.multiplicativeDepth);
}

int PalisadeCkksContext::getSecurityLevel() const
{
  switch (config.securityLevel) {
    case palisade::HEStd_128_classic:
      return 128;
    case palisade::HEStd_192_classic:
      return 192;
    case palisade::HEStd_256_classic:
      return 256;
    default:
      // Covers HEStd_NotSet and any value outside the three standard levels.
      return 0;
  }
}

int PalisadeCkksContext::sealChainIndexToPalisadeLevel(int chainIndex) const
{
  // With depth 5, chain index 5 is level 0 and chain index 0 is level 5; the mapping is its own
  // inverse.
  return getTopChainIndex() - chainIndex;
}

int PalisadeCkksContext::palisadeLevelToSealChainIndex(unsigned int level) const
{
  return getTopChainIndex() - static_cast<int>(level);
}

const palisade::CryptoContext& PalisadeCkksContext::getCryptoContext() const
{
  if (!cryptoContext)
    throw std::runtime_error("PalisadeCkksContext is not initialized");
  return cryptoContext;
}

const palisade::LPPublicKey& PalisadeCkksContext::getEncryptionKey() const
{
  // Multi-party contexts encrypt under the collective key; the others use their own public key.
  return isMultiParty() ? collectivePublicKey : keys.publicKey;
}

std::string PalisadeCkksContext::getKeyTag() const
{
  // Falls back to the secret key's tag when there is no public key, and to an empty tag when there
  // is neither.
  if (isMultiParty())
    return collectivePublicKey ? collectivePublicKey->GetKeyTag() : std::string();
  if (keys.publicKey)
    return keys.publicKey->GetKeyTag();
  return keys.secretKey ? keys.secretKey->GetKeyTag() : std::string();
}

void PalisadeCkksContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized()) {
    out << "Slots=" << slotCount() << std::endl;
    out << "SecurityLevel=" << getSecurityLevel() << std::endl;
  }
}

std::map<std::string, int64_t> PalisadeCkksContext::getEstimatedMeasures() const
{
  // Estimated costs come from a JSON file in the resources directory; a missing file throws rather
  // than giving an empty map.
  std::string path = getResourcesDir() + "/optimizer/palisade.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("PALISADE measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(
    path, std::ios_base::in | std::ios_base::binary, std::ios_base::badbit | std::ios_base::failbit);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

void PalisadeCkksContext::clearKeys()
{
  const PublicFunctions& pf = getPublicFunctions();
  // Only the kinds of evaluation keys this context's public functions created are cleared from
  // PALISADE's process-wide stores.
  if (pf.relinearize)
    palisade::CryptoContextImpl::ClearEvalMultKeys();
  if (pf.rotate != NO_ROTATIONS)
    palisade::CryptoContextImpl::ClearEvalAutomorphismKeys();
}

void PalisadeCkksContext::clearAllContexts()
{
  // Releases every crypto context PALISADE holds, not just this context's.
  palisade::CryptoContextFactory::ReleaseAllContexts();
}

// ---------------------------------------------------------------------------
// Persistence

void PalisadeCkksContext::assertSavePublicFunctionsSupported(
  const PublicFunctions& pf) const
{
  HeContext::assertSavePublicFunctionsSupported(pf);
  const PublicFunctions& own = getPublicFunctions();
  // Saving is refused when it would leave out the relinearization key this context has, or would
  // save rotation keys other than exactly the existing ones. Saving no rotation keys at all is
  // allowed.
  if (own.relinearize && !pf.relinearize)
    throw std::invalid_argument(
      "PalisadeCkksContext requires saving the linearization key if it exists");
  if (pf.rotate == NO_ROTATIONS)
    return;
  if (pf.rotate != own.rotate || !pf.sameRotationSteps(own))
    throw std::invalid_argument(
      "PalisadeCkksContext requires saving all existing rotation keys");
}

void PalisadeCkksContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  TilecryptTimer timer("PalisadeCkksContext::saveImpl");
  // Base, configuration, crypto context, public key, relinearization keys and rotation keys: the
  // order loadImpl reads.
  HeContext::saveImpl(out, pf);
  config.save(out);
  palisade::Serial::Serialize(getCryptoContext(), out, BINARY);
  if (pf.encrypt) {
    if (isMultiParty())
      always_assert(collectivePublicKey != nullptr);
    else
      always_assert(keys.publicKey != nullptr);
    // Which key is written follows getEncryptionKey: the collective key for multi-party contexts.
    palisade::Serial::Serialize(getEncryptionKey(), out, BINARY);
  }
  // Only this context's keys: an empty tag would write every context's keys
  // of the process, and loading would install them all.
  const std::string tag = getKeyTag();
  if (pf.relinearize)
    palisade::CryptoContextImpl::SerializeEvalMultKey(out, BINARY, tag);
  if (pf.rotate != NO_ROTATIONS)
    palisade::CryptoContextImpl::SerializeEvalAutomorphismKey(out, BINARY, tag);
}

void PalisadeCkksContext::loadImpl(std::istream& in)
{
  TilecryptTimer timer("PalisadeCkksContext::loadImpl");
  // Loading is accepted only into a context without a crypto context.
  if (cryptoContext)
    throw std::runtime_error("This context is already initialized");
  HeContext::loadImpl(in);
  PalisadeCkksConfig conf;
  conf.load(in);
  initRotateDependencyMapper(conf.rotations);
  palisade::CryptoContext cc;
  palisade::Serial::Deserialize(cc, in, BINARY);
  // Only the depth and the scale factor are checked against the configuration.
  const palisade::CkksParameters& p = cc->GetCryptoParameters();
  if (p.multiplicativeDepth != conf.multiplicativeDepth ||
      p.scaleFactorBits != conf.scalingFactorBits)
    throw std::runtime_error(
      "Input stream is corrupt: the crypto context does not match the configuration");
  // These are the public functions the base loadImpl just read, so the stream decides which keys
  // follow.
  const PublicFunctions& pf = getPublicFunctions();
  palisade::LPPublicKey pk;
  if (pf.encrypt) {
    palisade::Serial::Deserialize(pk, in, BINARY);
    // A missing key, or one made under other parameters, is refused.
    if (!pk || pk->GetCryptoContext()->GetCryptoParameters() != p)
      throw std::runtime_error(
        "Input stream is corrupt: the public key does not belong to the crypto context");
  }
  if (pf.relinearize)
    palisade::CryptoContextImpl::DeserializeEvalMultKey(in, BINARY);
  if (pf.rotate != NO_ROTATIONS)
    palisade::CryptoContextImpl::DeserializeEvalAutomorphismKey(in, BINARY);
  // config, cryptoContext and the public key are assigned only after every read and check above
  // has passed.
  config = std::move(conf);
  cryptoContext = std::move(cc);
  if (isMultiParty())
    collectivePublicKey = std::move(pk);
  else
    keys.publicKey = std::move(pk);
}

void PalisadeCkksContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!hasSecretKey())
    throw std::runtime_error("this PalisadeCkksContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  palisade::Serial::Serialize(keys.secretKey, out, BINARY);
}

void PalisadeCkksContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (hasSecretKey())
    throw std::runtime_error("this PalisadeCkksContext already has a secret key");
  // Only full keys can be loaded; a seed-only request throws before anything is read.
  if (seedOnly)
    throw std::runtime_error(
      "PalisadeCkksContext does not support secret key I/O using seeds");
  validateInit();
  HeContext::loadSecretKey(in, false);
  palisade::LPPrivateKey sk;
  palisade::Serial::Deserialize(sk, in, BINARY);
  // A secret key made under other crypto parameters is refused before it is stored.
  if (!sk || sk->GetCryptoContext()->GetCryptoParameters() !=
               getCryptoContext()->GetCryptoParameters())
    throw std::runtime_error(
      "Input stream is corrupt: the secret key does not belong to this context");
  // In a single-party context that has a public key, the tags must match, so the secret key of
  // another key pair is refused. Multi-party contexts skip this check.
  if (!isMultiParty() && keys.publicKey && sk->GetKeyTag() != getKeyTag())
    throw std::runtime_error(
      "the secret key in the stream does not belong to this context's keys");
  keys.secretKey = std::move(sk);
}

} // namespace tilecrypt
