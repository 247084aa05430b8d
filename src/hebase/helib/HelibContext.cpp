/*
 * Builds, saves and loads the library context and keys shared by the BGV and CKKS contexts. A
 * HelibConfig holds the ring parameters from a preset or the caller; a subclass init checks it,
 * generateKeys builds the library context and secret key, with the public key aliasing the secret
 * key, and then HeContext::init and refresh cache the encrypted array and slot count. A save
 * writes the base data, config, slot-order byte, library context and public key; a load reads them
 * in that order, checks each part before the ring is built, and drops any secret key, which has
 * its own save and load. Prototype instances of both contexts are registered with HeContext during
 * static initialisation.
 */
#include "hebase/helib/HelibContext.h"

#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "engine/Primes.h"
#include "hebase/helib/HelibBgv.h"
#include "hebase/helib/HelibCkks.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

namespace {

// The bools exist only so the registration calls run at static initialisation.
const bool helibBgvRegistered =
  HeContext::internalRegisterContext(new HelibBgvContext());
const bool helibCkksRegistered =
  HeContext::internalRegisterContext(new HelibCkksContext());

// Largest configuration values a saved context may carry.
constexpr uint64_t MAX_SAVED_M = uint64_t{1} << 20;
constexpr uint64_t MAX_SAVED_BITS = 4000;
constexpr uint64_t MAX_SAVED_R = 64;

} // namespace

// ---- HelibConfig ----

void HelibConfig::initPreset(HelibPreset preset)
{
  // Fields are reset first, so p stays -1 unless the preset is a BGV one; p == -1 is what marks
  // CKKS elsewhere. Every case sets r.
  m = 0;
  L = 0;
  p = -1;
  c = 2;
  switch (preset) {
  case HELIB_NOT_SECURE_CKKS_512_FAST:
    m = 2048;
    r = 52;
    L = 1024;
    break;
  case HELIB_CKKS_8192:
    m = 32768;
    r = 40;
    L = 200;
    break;
  case HELIB_CKKS_16384:
    m = 65536;
    r = 50;
    L = 700;
    break;
  case HELIB_CKKS_32768:
    m = 131072;
    r = 50;
    L = 700;
    break;
  case HELIB_NOT_SECURE_BGV_24:
    m = 32109;
    r = 1;
    L = 500;
    p = 4999;
    break;
  default:
    // By this point m, L, p and c have already been reset.
    throw std::invalid_argument("Unknown preset");
  }
}

void HelibConfig::save(std::ostream& out) const
{
  // p and enableConjugate are not written; a load takes p from the library context and the CKKS
  // conjugation flag from the public key.
  BinIoUtils::writeUint64(out, m);
  BinIoUtils::writeUint64(out, r);
  BinIoUtils::writeUint64(out, L);
  BinIoUtils::writeUint64(out, c);
}

void HelibConfig::load(std::istream& in)
{
  // All four values are read before any field changes, so if a read throws the config is left as
  // it was.
  const uint64_t nm = BinIoUtils::readUint64(in);
  const uint64_t nr = BinIoUtils::readUint64(in);
  const uint64_t nl = BinIoUtils::readUint64(in);
  const uint64_t nc = BinIoUtils::readUint64(in);
  m = nm;
  r = nr;
  L = nl;
  c = nc;
}

std::ostream& operator<<(std::ostream& out, const HelibConfig& config)
{
  return out << "m=" << config.m << " r=" << config.r << " L=" << config.L
             << " c=" << config.c;
}

// ---- HelibContext ----

HelibContext::HelibContext() = default;

// publicKey shares ownership of the secret key, so the key object is freed once both pointers are
// reset; the library context, which the keys are built on, is released last.
HelibContext::~HelibContext()
{
  publicKey.reset();
  secretKey.reset();
  context.reset();
}

std::shared_ptr<HelibContext> HelibContext::create(HelibPreset preset)
{
  HelibConfig config;
  config.initPreset(preset);
  std::shared_ptr<HelibContext> res;
  // p == -1 selects the CKKS context; any other value selects BGV, whose init then checks that p
  // is prime.
  if (config.p == -1)
    res = std::make_shared<HelibCkksContext>();
  else
    res = std::make_shared<HelibBgvContext>();
  res->init(config);
  return res;
}

void HelibContext::initPreset(HelibPreset preset)
{
  // Starting from the current config keeps fields a preset does not set, such as enableConjugate.
  HelibConfig conf = config;
  conf.initPreset(preset);
  init(conf);
}

// The base versions throw; the BGV and CKKS contexts override init(const HelibConfig&).
void HelibContext::init(const HelibConfig&)
{
  throw std::runtime_error("not implemented");
}

void HelibContext::init(const HeConfigRequirement&)
{
  throw std::runtime_error("not implemented");
}

bool HelibContext::isConfigRequirementFeasible(const HeConfigRequirement&) const
{
  throw std::runtime_error("not implemented");
}

int HelibContext::getSecurityLevel() const
{
  requireReady();
  return static_cast<int>(context->securityLevel());
}

bool HelibContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return pf.isDefault();
}

const helib::Context& HelibContext::getHelibContext() const
{
  requireReady();
  return *context;
}

const helib::PubKey& HelibContext::getPublicKey() const
{
  requireReady();
  return *publicKey;
}

const helib::SecKey& HelibContext::getSecretKey() const
{
  if (!secretKey)
    throw std::runtime_error("This context does not have a secret key");
  return *secretKey;
}

void HelibContext::requireReady() const
{
  // Both the library context and public key are needed; a context with only a loaded public key is
  // still ready.
  if (!context || !publicKey)
    throw std::runtime_error(
      "this HElib context is neither initialized nor loaded");
}

void HelibContext::requireNotInitialized() const
{
  if (isInitialized())
    throw std::runtime_error("this HElib context is already initialized");
}

void HelibContext::generateKeys(bool conjugation)
{
  helib::ContextBuilder<helib::BGV> builder;
  // L is passed as the bit count of the modulus chain, and p goes in unchanged, so -1 for CKKS.
  builder.m(static_cast<long>(config.m))
    .p(static_cast<long>(config.p))
    .r(static_cast<long>(config.r))
    .c(static_cast<long>(config.c))
    .bits(static_cast<long>(config.L));
  std::shared_ptr<helib::Context> ctx(builder.buildPtr());
  auto sk = std::make_shared<helib::SecKey>(*ctx);
  sk->GenSecKey(0, 3);
  // Key-switching matrices for rotations are added; the Frobenius ones, needed for conjugation,
  // only on request.
  helib::addSome1DMatrices(*sk, 50, 0);
  if (conjugation)
    helib::addFrbMatrices(*sk, 0);
  // Members change only after every library call has returned, so a throw leaves the old keys in
  // place.
  context = std::move(ctx);
  secretKey = std::move(sk);
  // The aliasing constructor shares ownership of secretKey while pointing at its public-key part,
  // so no separate public key is kept.
  publicKey = std::shared_ptr<helib::PubKey>(secretKey, secretKey.get());
}

void HelibContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // An uninitialised context prints only the base signature.
  if (!isInitialized())
    return;
  out << config << std::endl;
  out << "SecurityLevel=" << getSecurityLevel() << std::endl;
  out << "Slots=" << slotCount() << std::endl;
}

void HelibContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  requireReady();
  HeContext::saveImpl(out, pf);
  config.save(out);
  // The slot order is stored as one byte, 0 or 1, which the load checks.
  const char flag = reverseSlotOrder ? 1 : 0;
  out.write(&flag, 1);
  context->writeTo(out);
  publicKey->writeTo(out);
}

void HelibContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  HelibConfig conf = config;
  conf.load(in);
  // Example: m = 32768 is inside the cap of 1048576; L may be at most 4000 bits and c from 1 to
  // 64.
  if (conf.m < 3 || conf.m > MAX_SAVED_M || conf.r < 1 ||
      conf.r > MAX_SAVED_R || conf.L < 1 || conf.L > MAX_SAVED_BITS ||
      conf.c < 1 || conf.c > 64)
    throw std::runtime_error("Input stream is corrupt: invalid HElib "
                             "configuration");
  char flag = 0;
  if (!in.read(&flag, 1) || (flag != 0 && flag != 1))
    throw std::runtime_error(
      "Input stream is corrupt: invalid slot order flag");
  // The library context's parameters are checked against the configuration
  // before its ring is built.
  const helib::ContextBuilder<helib::BGV> builder =
    helib::Context::readBuilderFrom(in);
  // The builder read from the stream must agree with the saved config, and its p must mark the
  // same scheme as this context, so BGV data cannot be loaded into a CKKS context or the other way
  // round.
  if (static_cast<uint64_t>(builder.getM()) != conf.m ||
      static_cast<uint64_t>(builder.getR()) != conf.r ||
      static_cast<uint64_t>(builder.getBits()) != conf.L ||
      static_cast<uint64_t>(builder.getC()) != conf.c ||
      (builder.getP() == -1) != isCkksScheme())
    throw std::runtime_error(
      "Input stream is corrupt: the HElib context does not match its "
      "configuration");
  std::shared_ptr<helib::Context> ctx(builder.buildPtr());
  // The public key is read against the newly built ring, before any member changes.
  auto pk = std::make_shared<helib::PubKey>(helib::PubKey::readFrom(in, *ctx));
  // The plaintext prime comes from the library context.
  conf.p = ctx->getP();
  config = conf;
  reverseSlotOrder = flag == 1;
  context = std::move(ctx);
  publicKey = std::move(pk);
  // A secret key from before the load belongs to the old keys; it must be loaded again with
  // loadSecretKey.
  secretKey.reset();
}

// The flag is ignored: the full key is always written, after the base part with seedOnly false.
void HelibContext::saveSecretKey(std::ostream& out, bool)
{
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, false);
  secretKey->writeTo(out);
}

void HelibContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  if (seedOnly)
    throw std::runtime_error(
      "HelibContext does not support secret key I/O using seeds");
  // The key is read against the library context, so the context must be ready first.
  requireReady();
  HeContext::loadSecretKey(in, false);
  secretKey = std::make_shared<helib::SecKey>(
    helib::SecKey::readFrom(in, *context));
}

// ---- HelibBgvContext ----

HelibBgvContext::HelibBgvContext()
{
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setIsModularArithmetic(true);
}

HelibBgvContext::~HelibBgvContext() = default;

void HelibBgvContext::init(const HelibConfig& conf)
{
  requireNotInitialized();
  // Example: the BGV preset sets p = 4999, which passes; 1 or a composite number is refused with
  // the value in the message.
  if (conf.p < 2 || !engine::isPrime(static_cast<uint64_t>(conf.p)))
    throw std::invalid_argument("HElib BGV needs a prime plaintext modulus p, "
                                "got " +
                                std::to_string(conf.p));
  // If key generation throws, the previous config is restored before the error goes on.
  const HelibConfig previous = config;
  config = conf;
  try {
    generateKeys(false);
  } catch (...) {
    config = previous;
    throw;
  }
  // The arithmetic modulus is set only once the keys exist.
  traits.setArithmeticModulus(static_cast<uint64_t>(conf.p));
  initCommon();
}

void HelibBgvContext::init(uint64_t p, uint64_t m, uint64_t r, uint64_t L)
{
  HelibConfig conf;
  conf.p = static_cast<int64_t>(p);
  conf.m = m;
  conf.r = r;
  conf.L = L;
  // c is fixed at 2 here, as in every preset.
  conf.c = 2;
  init(conf);
}

void HelibBgvContext::initCommon()
{
  HeContext::init(HeConfigRequirement());
  refresh();
}

void HelibBgvContext::refresh()
{
  // The pointer points into the library context, so refresh must run again whenever the context is
  // replaced, as loadImpl does.
  encryptedArray = &context->getEA();
  numSlots = context->getNSlots();
}

void HelibBgvContext::loadImpl(std::istream& in)
{
  HelibContext::loadImpl(in);
  // config.p was just taken from the loaded library context.
  traits.setArithmeticModulus(static_cast<uint64_t>(config.p));
  refresh();
}

const helib::EncryptedArray* HelibBgvContext::getEncryptedArray() const
{
  return encryptedArray;
}

std::shared_ptr<AbstractCiphertext> HelibBgvContext::createAbstractCipher() const
{
  requireReady();
  return std::make_shared<HelibBgvCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> HelibBgvContext::createAbstractPlain() const
{
  requireReady();
  return std::make_shared<HelibBgvPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> HelibBgvContext::getEncoder() const
{
  requireReady();
  return std::make_shared<HelibBgvEncoder>(*this);
}

std::shared_ptr<AbstractFunctionEvaluator> HelibBgvContext::getFunctionEvaluator()
{
  // No readiness check here, unlike the other factories.
  return std::make_shared<HelibBgvNativeFunctionEvaluator>(*this);
}

std::shared_ptr<HeContext> HelibBgvContext::clone() const
{
  // The clone is a new, uninitialised context; no configuration or keys are copied.
  return std::make_shared<HelibBgvContext>();
}

int HelibBgvContext::getMinFeasibleNumSlots(const HeConfigRequirement&) const
{
  throw std::runtime_error("not implemented");
}

} // namespace tilecrypt

namespace tilecrypt {

// ---- HelibCkksContext ----

HelibCkksContext::HelibCkksContext()
{
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsDecryptAddedNoise(true);
}

HelibCkksContext::~HelibCkksContext() = default;

void HelibCkksContext::init(const HelibConfig& conf)
{
  TimerSection section("context-init");
  // CKKS configs must carry p = -1, the value the builder and loadImpl use to tell the schemes
  // apart.
  if (conf.p != -1)
    always_assert_fail("conf.p == -1", __FILE__, __LINE__, "init",
                       "p must be set to -1 in CKKS");
  requireNotInitialized();
  const HelibConfig previous = config;
  // The config is set before key generation because generateKeys reads it, and is restored if that
  // throws.
  config = conf;
  try {
    generateKeys(conf.enableConjugate);
  } catch (...) {
    config = previous;
    throw;
  }
  HeContext::init(HeConfigRequirement());
  refresh();
}

void HelibCkksContext::init(uint64_t m,
                            uint64_t r,
                            uint64_t L,
                            uint64_t c,
                            bool enableConjugate)
{
  HelibConfig conf;
  conf.m = m;
  conf.r = r;
  conf.L = L;
  conf.c = c;
  conf.p = -1;
  conf.enableConjugate = enableConjugate;
  init(conf);
}

void HelibCkksContext::refresh()
{
  // The dynamic_cast throws std::bad_cast if the library's array is not the complex one.
  encryptedArrayCx =
    &dynamic_cast<const helib::EncryptedArrayCx&>(context->getEA());
  numSlots = context->getNSlots();
}

void HelibCkksContext::loadImpl(std::istream& in)
{
  HelibContext::loadImpl(in);
  // The conjugation flag follows the keys the loaded public key holds.
  config.enableConjugate = publicKey->haveKeySWmatrix(context->getM() - 1);
  refresh();
}

std::shared_ptr<AbstractCiphertext> HelibCkksContext::createAbstractCipher() const
{
  requireReady();
  return std::make_shared<HelibCkksCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> HelibCkksContext::createAbstractPlain() const
{
  requireReady();
  return std::make_shared<HelibCkksPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> HelibCkksContext::getEncoder() const
{
  requireReady();
  return std::make_shared<HelibCkksEncoder>(*this);
}

std::shared_ptr<HeContext> HelibCkksContext::clone() const
{
  // As for BGV, the clone is a fresh context with no keys.
  return std::make_shared<HelibCkksContext>();
}

} // namespace tilecrypt
