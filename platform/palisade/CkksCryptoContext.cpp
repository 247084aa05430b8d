/*
 * Builds CKKS crypto contexts over the engine and runs their key generation, encoding, encryption
 * and checked evaluation. Parameters are range-checked and turned into an engine scaled-chain
 * context. When no ring dimension is given, the smallest secure ring is chosen, and contexts are
 * cached process-wide so equal parameters share one object. A PALISADE level counts
 * multiplications used, while an engine level counts down from the top of the chain; engineLevel
 * converts between them. Each key pair shares a random tag that its ciphertexts carry, and operand
 * checks compare tags and parameters before delegating to the scheme object. The scheme object
 * aligns levels and scales and then calls the engine evaluator.
 */
#include "platform/palisade/CkksCryptoContext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/KeyGenerator.h"
#include "engine/Random.h"
#include "engine/Security.h"

namespace tilecrypt::palisade {

namespace {

// Upper bound for multiplicativeDepth; the chain then has at most 65 primes.
constexpr usint kMaxDepth = 64;
// 2^17 = 131072, the largest ring the automatic search and explicit settings accept.
constexpr usint kMaxRingDimension = usint{1} << 17;
constexpr usint kMinRingDimension = 16;

// Zero is rejected; x & (x - 1) clears the lowest set bit, e.g. 8 & 7 = 0 is true, while 12 & 11 =
// 8 is false.
bool isPowerOfTwo(uint64_t x) { return x && !(x & (x - 1)); }

// Zero stands for no security constraint, and engineParams then skips the secure-ring search.
int engineSecurity(SecurityLevel level) {
  switch (level) {
    case HEStd_128_classic:
      return 128;
    case HEStd_192_classic:
      return 192;
    case HEStd_256_classic:
      return 256;
    default:
      return 0;
  }
}

// The enum checks rely on each enum's members being numbered contiguously between the named
// bounds. A ring dimension or batch size of 0 means the value is chosen automatically and skips
// its check.
void checkRanges(const CkksParameters& p) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("CKKS parameters: " + what); };
  if (p.multiplicativeDepth > kMaxDepth) bad("multiplicative depth above " + std::to_string(kMaxDepth));
  if (p.scaleFactorBits < 10 || p.scaleFactorBits > 59) bad("scaling factor bits outside [10, 59]");
  if (p.firstModSize < 10 || p.firstModSize > 60) bad("first modulus bits outside [10, 60]");
  if (p.securityLevel < HEStd_128_classic || p.securityLevel > HEStd_NotSet) bad("unknown security level");
  if (p.rescalingTechnique < APPROXRESCALE || p.rescalingTechnique > APPROXAUTO) bad("unknown rescaling technique");
  if (p.keySwitchTechnique < BV || p.keySwitchTechnique > HYBRID) bad("unknown key-switching technique");
  if (p.mode < RLWE || p.mode > SPARSE) bad("unknown secret mode");
  if (p.ringDimension && (!isPowerOfTwo(p.ringDimension) || p.ringDimension < kMinRingDimension ||
                          p.ringDimension > kMaxRingDimension))
    bad("ring dimension must be a power of two from 16 to 131072");
  if (p.batchSize && !isPowerOfTwo(p.batchSize)) bad("batch size must be a power of two");
  // numLargeDigits may not exceed L = depth + 1, the number of chain primes, so each digit holds
  // at least one prime.
  if (p.numLargeDigits > p.multiplicativeDepth + 1) bad("more digits than primes");
}

// numLargeDigits when set; else one prime per digit under BV and GHS (their
// decomposition is per prime), three digits under HYBRID.
size_t digitCount(const CkksParameters& p) {
  // With depth 5 (L = 6) and no digit count set, HYBRID gives min(3, 6) = 3 digits and BV or GHS
  // gives 6.
  const size_t L = p.multiplicativeDepth + 1;
  if (p.numLargeDigits) return p.numLargeDigits;
  return p.keySwitchTechnique == HYBRID ? std::min<size_t>(3, L) : L;
}

// Special primes covering the largest key-switching digit.
std::vector<int> specialBitsFor(const CkksParameters& p, size_t dnum) {
  const size_t L = p.multiplicativeDepth + 1;
  // alpha is the ceiling of L / dnum, the number of primes per digit; digitCount keeps dnum
  // between 1 and L, so alpha is at least 1.
  const size_t alpha = (L + dnum - 1) / dnum;
  int maxDigit = 0;
  for (size_t start = 0; start < L; start += alpha) {
    int bits = 0;
    for (size_t i = start; i < std::min(L, start + alpha); ++i)
      bits += (i == 0 ? static_cast<int>(p.firstModSize) : static_cast<int>(p.scaleFactorBits) + 1);
    maxDigit = std::max(maxDigit, bits);
  }
  // Enough primes of at most 60 bits to cover the largest digit plus 2 bits. For example, with L =
  // 6, dnum = 3, firstModSize 60 and scale 50, the digits are 111, 102 and 102 bits, so count = 2
  // and each = 57. The result is {57, 57}, and no prime is below 20 bits.
  const int count = (maxDigit + 2 + 59) / 60;
  const int each = (maxDigit + 2 + count - 1) / count;
  return std::vector<int>(static_cast<size_t>(count), std::max(each, 20));
}

engine::CkksParams engineParams(const CkksParameters& p, usint& batch) {
  checkRanges(p);
  const size_t L = p.multiplicativeDepth + 1;
  const size_t dnum = digitCount(p);
  const std::vector<int> special = specialBitsFor(p, dnum);
  const int security = engineSecurity(p.securityLevel);
  usint n = p.ringDimension;
  // The secure ring is searched for only when no ring dimension was given; an explicit one is
  // taken as it stands.
  if (n == 0) {
    // The smallest ring that holds the batch and meets the security level.
    double bits = p.firstModSize + double(p.multiplicativeDepth) * (p.scaleFactorBits + 0.01);
    for (int b : special) bits += b;
    // The search starts at 1024, or at twice the batch when that is larger, and doubles until the
    // engine's modulus bound for the security level covers the total bits. With security 0 the
    // loop never runs.
    n = std::max<usint>(2 * p.batchSize, 1024);
    while (n <= kMaxRingDimension && security && engine::maxModulusBits(n, security) < bits) n *= 2;
    if (n > kMaxRingDimension) throw std::invalid_argument("CKKS parameters: no ring dimension is secure enough");
  }
  // batch is an output parameter read by the constructor; 0 means the batch fills all n / 2 slots.
  batch = p.batchSize ? p.batchSize : n / 2;
  if (batch > n / 2) throw std::invalid_argument("CKKS parameters: batch size above half the ring dimension");
  return engine::createScaledChainParams(n, static_cast<int>(p.firstModSize), static_cast<int>(p.scaleFactorBits),
                                         p.multiplicativeDepth, special, dnum, security);
}

// Relative tolerance of 1e-9 of the larger scale: 2^40 and 2^40 + 1 differ by 1, far below about
// 1100, so they count as equal.
bool sameScale(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(a, b); }

// The process-wide cache: the mutex guards the vector, and no two entries have equal parameters.
struct ContextList {
  std::mutex mutex;
  std::vector<CryptoContext> contexts;
};

ContextList& contextList() {
  // A function-local static is created on first use, and its initialisation is thread-safe under
  // C++11.
  static ContextList list;
  return list;
}

}  // namespace

// Throws on bad parameters through checkRanges. With the example above, it returns 57 + 57 = 114.
usint CryptoContextFactory::GetSpecialModulusBits(const CkksParameters& params) {
  checkRanges(params);
  usint bits = 0;
  for (int b : specialBitsFor(params, digitCount(params))) bits += static_cast<usint>(b);
  return bits;
}

// Sixteen OS-random bytes become 32 lowercase hex characters. Each snprintf writes two digits and
// a terminator into the three-byte buffer.
std::string detail::randomKeyTag() {
  uint8_t bytes[16];
  engine::secureRandomBytes(bytes, sizeof bytes);
  std::string tag;
  char hex[3];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    tag += hex;
  }
  return tag;
}

// Every field is compared, maxDepth and relinWindow included. The cache uses this comparison, and
// so do the checks that accept keys and ciphertexts from any context with equal parameters.
bool CkksParameters::operator==(const CkksParameters& o) const {
  return multiplicativeDepth == o.multiplicativeDepth && scaleFactorBits == o.scaleFactorBits &&
         batchSize == o.batchSize && securityLevel == o.securityLevel && ringDimension == o.ringDimension &&
         rescalingTechnique == o.rescalingTechnique && keySwitchTechnique == o.keySwitchTechnique &&
         numLargeDigits == o.numLargeDigits && maxDepth == o.maxDepth && firstModSize == o.firstModSize &&
         relinWindow == o.relinWindow && mode == o.mode;
}

// engineParams validates the parameters and fills batchSize_ while the engine is created. The
// scale manager starts from 2^scaleFactorBits, e.g. 2^40 for 40 bits.
CryptoContextImpl::CryptoContextImpl(const CkksParameters& params)
    : params_(params),
      engine_(engine::CkksContext::create(engineParams(params, batchSize_))),
      encoder_(engine_),
      evaluator_(engine_),
      scales_(engine_, std::ldexp(1.0, static_cast<int>(params.scaleFactorBits))),
      scheme_(*this) {}

double CryptoContextImpl::GetScalingFactorOfLevel(size_t level) const {
  return scales_.scale(engineLevel(level));
}

// PALISADE level 0 is the top of the chain; with topLevel 5, level 2 maps to engine level 3, and
// any level above 5 throws.
size_t CryptoContextImpl::engineLevel(size_t palisadeLevel) const {
  if (palisadeLevel > engine_->topLevel())
    throw std::invalid_argument("level " + std::to_string(palisadeLevel) + " exceeds the multiplicative depth " +
                                std::to_string(engine_->topLevel()));
  return engine_->topLevel() - palisadeLevel;
}

// fetch_or lets concurrent Enable calls combine their bits without losing any.
void CryptoContextImpl::Enable(uint32_t features) { features_.fetch_or(features); }
// True only when every bit of the argument is set, so a mask of several features needs all of
// them.
bool CryptoContextImpl::IsEnabled(uint32_t feature) const { return (features_.load() & feature) == feature; }
uint32_t CryptoContextImpl::GetEnabledFeatures() const { return features_.load(); }

void CryptoContextImpl::require(uint32_t feature, const char* what) const {
  if (!IsEnabled(feature)) throw std::logic_error(std::string(what) + " is not enabled in this crypto context");
}

size_t CryptoContextImpl::maxCiphertextBytes() const {
  // kMaxSize polynomials over every level, at eight bytes per coefficient, plus 4096 bytes of
  // slack.
  return engine::Ciphertext::kMaxSize * engine_->levelCount() * engine_->polyDegree() * 8 + 4096;
}

size_t CryptoContextImpl::maxKeyBytes() const {
  return std::max(engine::KeySwitchKey::maxBodySize(*engine_),
                  2 * engine_->keyBasisSize() * engine_->polyDegree() * 8) +
         4096;
}

engine::Plaintext CryptoContextImpl::encode(const std::vector<std::complex<double>>& values, size_t engineLevel,
                                            double scale) const {
  // The values are repeated with period batchSize_ across all engine slots. With 8 slots, a batch
  // of 4 and values {a, b}, the slots are a, b, 0, 0, a, b, 0, 0.
  if (values.size() > batchSize_)
    throw std::invalid_argument("cannot encode " + std::to_string(values.size()) + " values in a batch of " +
                                std::to_string(batchSize_) + " slots");
  std::vector<std::complex<double>> slots(encoder_.slotCount());
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t j = i % batchSize_;
    if (j < values.size()) slots[i] = values[j];
  }
  engine::Plaintext p;
  encoder_.encode(slots, scale, engineLevel, p);
  return p;
}

std::vector<std::complex<double>> CryptoContextImpl::decode(const engine::Plaintext& p) const {
  std::vector<std::complex<double>> out;
  encoder_.decode(p, out);
  // Only the first batch of slots is kept, so the repeated copies are dropped.
  out.resize(batchSize_);
  return out;
}

// ---------------------------------------------------------------------------
// Keys

LPKeyPair CryptoContextImpl::KeyGen() const {
  // Both keys carry the same fresh tag, which links ciphertexts from this public key to this
  // secret key. shared_from_this requires the context to be owned by a shared_ptr, and contexts
  // from GetContext are.
  require(ENCRYPTION, "encryption");
  engine::KeyGenerator kg(engine_);
  const std::string tag = detail::randomKeyTag();
  CryptoContext self = std::const_pointer_cast<CryptoContextImpl>(shared_from_this());
  auto pk = std::make_shared<LPPublicKeyImpl>(self, tag, kg.createPublicKey());
  auto sk = std::make_shared<LPPrivateKeyImpl>(self, tag, kg.secretKey());
  return LPKeyPair(pk, sk);
}

void CryptoContextImpl::EvalMultKeyGen(const LPPrivateKey& sk) const {
  require(SHE, "somewhat homomorphic evaluation");
  if (!sk) throw std::invalid_argument("relinearization key generation needs a secret key");
  // Parameter equality is tested, not identity, so a key from an equal context is accepted.
  if (sk->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("the secret key was not created in this crypto context");
  engine::KeyGenerator kg(engine_, sk->key());
  auto keys = std::make_shared<const engine::RelinKeys>(kg.createRelinKeys());
  CryptoContext self = std::const_pointer_cast<CryptoContextImpl>(shared_from_this());
  // The relinearization keys are filed under the secret key's tag, which Relinearize looks up
  // later.
  InsertEvalMultKey({std::make_shared<LPEvalKeyImpl>(self, sk->GetKeyTag(), keys)});
}

void CryptoContextImpl::EvalAtIndexKeyGen(const LPPrivateKey& sk, const std::vector<int32_t>& indexList,
                                          const LPPublicKey&) const {
  require(SHE, "somewhat homomorphic evaluation");
  if (!sk) throw std::invalid_argument("rotation key generation needs a secret key");
  if (sk->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("the secret key was not created in this crypto context");
  std::vector<uint32_t> elements;
  // Each step becomes a Galois element. Element 1, the identity, is skipped, and repeated elements
  // are kept once, so duplicate steps cost no extra key.
  for (int32_t index : indexList) {
    const uint32_t g = engine_->galoisElementForStep(index);
    if (g != 1 && std::find(elements.begin(), elements.end(), g) == elements.end()) elements.push_back(g);
  }
  engine::KeyGenerator kg(engine_, sk->key());
  // A single GaloisKeys object is shared by every map entry, and each entry records its own
  // element.
  auto keys = std::make_shared<const engine::GaloisKeys>(kg.createGaloisKeys(elements));
  CryptoContext self = std::const_pointer_cast<CryptoContextImpl>(shared_from_this());
  std::map<usint, LPEvalKey> map;
  for (uint32_t g : elements) map[g] = std::make_shared<LPEvalKeyImpl>(self, sk->GetKeyTag(), keys, g);
  InsertEvalAutomorphismKey(map);
}

// ---------------------------------------------------------------------------
// Encoding and encryption

Plaintext CryptoContextImpl::MakeCKKSPackedPlaintext(const std::vector<double>& values, size_t depth,
                                                     usint level) const {
  // Each real value becomes a complex number with zero imaginary part.
  return MakeCKKSPackedPlaintext(std::vector<std::complex<double>>(values.begin(), values.end()), depth, level);
}

Plaintext CryptoContextImpl::MakeCKKSPackedPlaintext(const std::vector<std::complex<double>>& values, size_t depth,
                                                     usint level) const {
  // Depth 2 squares the level's scale, e.g. 2^40 becomes 2^80, so the plaintext matches the scale
  // of a product.
  if (depth < 1 || depth > 2) throw std::invalid_argument("plaintext depth must be 1 or 2");
  const size_t l = engineLevel(level);
  double scale = scales_.scale(l);
  if (depth == 2) scale *= scales_.scale(l);
  engine::Plaintext p = encode(values, l, scale);
  CryptoContext self = std::const_pointer_cast<CryptoContextImpl>(shared_from_this());
  return std::make_shared<PlaintextImpl>(self, values, std::move(p), depth);
}

Ciphertext CryptoContextImpl::Encrypt(const LPPublicKey& pk, const Plaintext& p) const {
  require(ENCRYPTION, "encryption");
  if (!pk) throw std::invalid_argument("encryption needs a public key");
  if (!p) throw std::invalid_argument("encryption needs a plaintext");
  // The key and the plaintext must both come from contexts whose parameters equal this one's.
  if (pk->GetCryptoContext()->GetCryptoParameters() != params_ ||
      p->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("the key or plaintext was not created in this crypto context");
  engine::Ciphertext ct;
  engine::Encryptor(engine_, pk->key()).encrypt(p->encoded(), ct);
  // The ciphertext takes the public key's tag, which Decrypt and TypeCheck compare later.
  return std::make_shared<CiphertextImpl>(p->GetCryptoContext(), pk->GetKeyTag(), std::move(ct));
}

DecryptResult CryptoContextImpl::Decrypt(const LPPrivateKey& sk, const Ciphertext& ct, Plaintext* result) const {
  require(ENCRYPTION, "encryption");
  if (!sk) throw std::invalid_argument("decryption needs a secret key");
  if (!result) throw std::invalid_argument("decryption needs a plaintext to write to");
  CheckCiphertext(ct);
  if (sk->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("the secret key was not created in this crypto context");
  // A tag mismatch is refused before decrypting, since a wrong key would only give noise.
  if (sk->GetKeyTag() != ct->GetKeyTag())
    throw std::invalid_argument("the ciphertext was not encrypted under this secret key");
  engine::Plaintext p;
  engine::Decryptor(engine_, sk->key()).decrypt(ct->ciphertext(), p);
  std::vector<std::complex<double>> values = decode(p);
  const size_t depth = ct->GetDepth();
  *result = std::make_shared<PlaintextImpl>(ct->GetCryptoContext(), std::move(values), std::move(p), depth);
  return DecryptResult(batchSize_);
}

// ---------------------------------------------------------------------------
// Operand checks

void CryptoContextImpl::CheckCiphertext(const Ciphertext& a) const {
  if (!a || a->ciphertext().empty()) throw std::invalid_argument("operand is a null or empty ciphertext");
  // The same context object passes at once; otherwise the parameters must be equal.
  if (a->GetCryptoContext().get() != this && a->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("the ciphertext was not created in this crypto context");
}

void CryptoContextImpl::TypeCheck(const Ciphertext& a, const Ciphertext& b) const {
  CheckCiphertext(a);
  CheckCiphertext(b);
  // Only two ciphertexts are compared by tag; a plaintext carries no key tag.
  if (a->GetKeyTag() != b->GetKeyTag())
    throw std::invalid_argument("the ciphertexts were not encrypted with the same keys");
}

void CryptoContextImpl::TypeCheck(const Ciphertext& a, const Plaintext& p) const {
  CheckCiphertext(a);
  if (!p || p->encoded().empty()) throw std::invalid_argument("operand is a null or empty plaintext");
  if (p->GetCryptoContext().get() != this && p->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("the plaintext was not created in this crypto context");
}

std::shared_ptr<const LPPublicKeyEncryptionSchemeCKKS> CryptoContextImpl::GetEncryptionAlgorithm() const {
  // The aliasing constructor shares ownership of the whole context while pointing at its scheme_
  // member, so the scheme stays valid as long as the pointer lives.
  return std::shared_ptr<const LPPublicKeyEncryptionSchemeCKKS>(shared_from_this(), &scheme_);
}

// ---------------------------------------------------------------------------
// Evaluation with checks

Ciphertext CryptoContextImpl::EvalAdd(const Ciphertext& a, const Ciphertext& b) const {
  TypeCheck(a, b);
  return scheme_.EvalAdd(a, b);
}

Ciphertext CryptoContextImpl::EvalSub(const Ciphertext& a, const Ciphertext& b) const {
  TypeCheck(a, b);
  return scheme_.EvalSub(a, b);
}

Ciphertext CryptoContextImpl::EvalMult(const Ciphertext& a, const Ciphertext& b) const {
  TypeCheck(a, b);
  // The product has three components, and it is relinearized back to two with the keys filed under
  // the operands' tag.
  return Relinearize(scheme_.EvalMult(a, b));
}

Ciphertext CryptoContextImpl::EvalAdd(const Ciphertext& a, const Plaintext& p) const {
  TypeCheck(a, p);
  return scheme_.EvalAdd(a, p);
}

Ciphertext CryptoContextImpl::EvalSub(const Ciphertext& a, const Plaintext& p) const {
  TypeCheck(a, p);
  return scheme_.EvalSub(a, p);
}

Ciphertext CryptoContextImpl::EvalMult(const Ciphertext& a, const Plaintext& p) const {
  TypeCheck(a, p);
  return scheme_.EvalMult(a, p);
}

Ciphertext CryptoContextImpl::EvalAdd(const Ciphertext& a, double value) const {
  require(SHE, "somewhat homomorphic evaluation");
  CheckCiphertext(a);
  // The operand is copied, so the input ciphertext is never changed.
  engine::Ciphertext r = a->ciphertext();
  evaluator_.addScalar(r, value);
  return std::make_shared<CiphertextImpl>(a->GetCryptoContext(), a->GetKeyTag(), std::move(r));
}

// Subtraction is addition of the negated scalar.
Ciphertext CryptoContextImpl::EvalSub(const Ciphertext& a, double value) const { return EvalAdd(a, -value); }

Ciphertext CryptoContextImpl::EvalMult(const Ciphertext& a, double value) const {
  require(SHE, "somewhat homomorphic evaluation");
  CheckCiphertext(a);
  const engine::Ciphertext& x = a->ciphertext();
  engine::Ciphertext r = scales_.settled(evaluator_, x);
  // The scalar is encoded at the standard scale of the settled ciphertext's level.
  evaluator_.multiplyScalar(r, value, scales_.scale(r.level()));
  return std::make_shared<CiphertextImpl>(a->GetCryptoContext(), a->GetKeyTag(), std::move(r));
}

Ciphertext CryptoContextImpl::EvalNegate(const Ciphertext& a) const {
  require(SHE, "somewhat homomorphic evaluation");
  CheckCiphertext(a);
  engine::Ciphertext r = a->ciphertext();
  evaluator_.negate(r);
  return std::make_shared<CiphertextImpl>(a->GetCryptoContext(), a->GetKeyTag(), std::move(r));
}

Ciphertext CryptoContextImpl::Relinearize(const Ciphertext& a) const {
  require(SHE, "somewhat homomorphic evaluation");
  CheckCiphertext(a);
  engine::Ciphertext r = a->ciphertext();
  // Only ciphertexts with more than two components are relinearized; others are copied unchanged.
  if (r.size() > 2) {
    std::shared_ptr<const engine::RelinKeys> holder;
    evaluator_.relinearize(r, relinKeysFor(a->GetKeyTag(), holder));
  }
  return std::make_shared<CiphertextImpl>(a->GetCryptoContext(), a->GetKeyTag(), std::move(r));
}

Ciphertext CryptoContextImpl::ModReduce(const Ciphertext& a) const {
  require(LEVELEDSHE, "leveled evaluation");
  CheckCiphertext(a);
  // Exactly one rescale, so the ciphertext moves down one engine level.
  return scheme_.ModReduceInternal(a, 1);
}

// ---------------------------------------------------------------------------
// Factory

CryptoContext CryptoContextFactory::genCryptoContextCKKS(usint multiplicativeDepth, usint scaleFactorBits,
                                                         usint batchSize, SecurityLevel securityLevel,
                                                         usint ringDimension, RescalingTechnique rescalingTechnique,
                                                         KeySwitchTechnique keySwitchTechnique, uint32_t numLargeDigits,
                                                         int32_t maxDepth, usint firstModSize, usint relinWindow,
                                                         MODE mode) {
  CkksParameters p;
  p.multiplicativeDepth = multiplicativeDepth;
  p.scaleFactorBits = scaleFactorBits;
  p.batchSize = batchSize;
  p.securityLevel = securityLevel;
  p.ringDimension = ringDimension;
  p.rescalingTechnique = rescalingTechnique;
  p.keySwitchTechnique = keySwitchTechnique;
  p.numLargeDigits = numLargeDigits;
  p.maxDepth = maxDepth;
  p.firstModSize = firstModSize;
  p.relinWindow = relinWindow;
  p.mode = mode;
  // The arguments are packed into parameters so that equal calls return the same cached context.
  return GetContext(p);
}

CryptoContext CryptoContextFactory::GetContext(const CkksParameters& params) {
  ContextList& list = contextList();
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    // The first lookup is under the lock, and an existing context is returned without building
    // anything.
    for (const CryptoContext& cc : list.contexts)
      if (cc->GetCryptoParameters() == params) return cc;
  }
  // Built outside the lock: building a large context takes a while.
  auto cc = std::make_shared<CryptoContextImpl>(params);
  // Lookup again: another thread may have inserted equal parameters while this one was building,
  // and its context then wins while the new one is discarded. If construction throws, nothing is
  // cached.
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const CryptoContext& other : list.contexts)
    if (other->GetCryptoParameters() == params) return other;
  list.contexts.push_back(cc);
  return cc;
}

void CryptoContextFactory::ReleaseAllContexts() {
  ContextList& list = contextList();
  std::lock_guard<std::mutex> lock(list.mutex);
  // Only the cache's references are dropped; contexts still held elsewhere stay alive through
  // their shared pointers.
  list.contexts.clear();
}

size_t CryptoContextFactory::GetContextCount() {
  ContextList& list = contextList();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.contexts.size();
}

// ---------------------------------------------------------------------------
// The scheme's operations

namespace {

// The result inherits the first operand's context and key tag.
Ciphertext like(const Ciphertext& a, engine::Ciphertext&& ct) {
  return std::make_shared<CiphertextImpl>(a->GetCryptoContext(), a->GetKeyTag(), std::move(ct));
}

}  // namespace

// The additive pair: the higher operand brought to the lower one's level and
// scale (the smaller scale raised at one level). Returns the second operand
// to use; `first` receives the first.
static const engine::Ciphertext* alignAdditive(const CryptoContextImpl& cc, const engine::Ciphertext& x,
                                               const engine::Ciphertext& y, engine::Ciphertext& first,
                                               engine::Ciphertext& spare) {
  const auto& sc = cc.scales();
  const auto& ev = cc.evaluator();
  const bool same = sameScale(x.scale(), y.scale());
  // A higher engine level has more primes left, so the higher operand is brought down. At equal
  // levels with different scales, the smaller scale is raised; for example, x at level 3 and y at
  // level 1 brings x to level 1 at y's scale.
  if (x.level() > y.level() || (x.level() == y.level() && !same && x.scale() < y.scale())) {
    first = sc.adjusted(ev, x, y.level(), y.scale());
    return &y;
  }
  first = x;
  // Here y is the higher operand, or the equal-level operand with the smaller scale, so it is
  // adjusted into spare and x is used as it stands.
  if (y.level() > x.level() || (x.level() == y.level() && !same)) {
    spare = sc.adjusted(ev, y, x.level(), x.scale());
    return &spare;
  }
  return &y;
}

static Ciphertext addAligned(const CryptoContextImpl& cc, const Ciphertext& a, const Ciphertext& b, bool subtract) {
  engine::Ciphertext r, spare;
  const engine::Ciphertext* other = alignAdditive(cc, a->ciphertext(), b->ciphertext(), r, spare);
  if (subtract) cc.evaluator().sub(r, *other);
  else cc.evaluator().add(r, *other);
  return like(a, std::move(r));
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::EvalAdd(const Ciphertext& a, const Ciphertext& b) const {
  return addAligned(cc_, a, b, false);
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::EvalSub(const Ciphertext& a, const Ciphertext& b) const {
  return addAligned(cc_, a, b, true);
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::EvalMult(const Ciphertext& a, const Ciphertext& b) const {
  const auto& sc = cc_.scales();
  const auto& ev = cc_.evaluator();
  const engine::Ciphertext& x = a->ciphertext();
  const engine::Ciphertext& y = b->ciphertext();
  // Both operands are placed at the level and scale the scale manager chooses, and an operand
  // already there is copied without adjustment.
  const size_t level = sc.multiplyLevel(x, y);
  const double scale = sc.scale(level);
  auto placed = [&](const engine::Ciphertext& c) { return c.level() == level && sameScale(c.scale(), scale); };
  engine::Ciphertext r = placed(x) ? x : sc.adjusted(ev, x, level, scale);
  engine::Ciphertext spare;
  const engine::Ciphertext* other = &y;
  // When both handles share one ciphertext, the adjusted copy is squared, so it is not adjusted
  // twice.
  if (&x == &y) {
    other = &r;
  } else if (!placed(y)) {
    spare = sc.adjusted(ev, y, level, scale);
    other = &spare;
  }
  ev.multiply(r, *other);
  return like(a, std::move(r));
}

// The plaintext is used as it is when it sits at the ciphertext's level and
// scale, else re-encoded there.
static Ciphertext addPlaintext(const CryptoContextImpl& cc, const Ciphertext& a, const Plaintext& p, bool subtract) {
  engine::Ciphertext r = a->ciphertext();
  const engine::Plaintext& pe = p->encoded();
  engine::Plaintext encoded;
  const engine::Plaintext* q = &pe;
  // The stored values are re-encoded at the ciphertext's level and scale only when either one
  // differs.
  if (pe.level() != r.level() || !sameScale(pe.scale(), r.scale())) {
    encoded = cc.encode(p->GetCKKSPackedValue(), r.level(), r.scale());
    q = &encoded;
  }
  if (subtract) cc.evaluator().subPlain(r, *q);
  else cc.evaluator().addPlain(r, *q);
  return like(a, std::move(r));
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::EvalAdd(const Ciphertext& a, const Plaintext& p) const {
  return addPlaintext(cc_, a, p, false);
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::EvalSub(const Ciphertext& a, const Plaintext& p) const {
  return addPlaintext(cc_, a, p, true);
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::EvalMult(const Ciphertext& a, const Plaintext& p) const {
  const auto& sc = cc_.scales();
  const auto& ev = cc_.evaluator();
  const engine::Ciphertext& x = a->ciphertext();
  engine::Ciphertext r = sc.settled(ev, x);
  const engine::Plaintext& pe = p->encoded();
  // Only the level is compared; a plaintext at the right level is used as it stands, whatever its
  // scale.
  if (pe.level() == r.level()) {
    ev.multiplyPlain(r, pe);
  } else {
    engine::Plaintext q = cc_.encode(p->GetCKKSPackedValue(), r.level(), sc.scale(r.level()));
    ev.multiplyPlain(r, q);
  }
  return like(a, std::move(r));
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::ModReduceInternal(const Ciphertext& a, size_t levels) const {
  engine::Ciphertext r = a->ciphertext();
  // Each rescale drops one engine level: level 3 with levels 2 ends at level 1, and more levels
  // than remain throws.
  if (levels > r.level())
    throw std::invalid_argument("cannot rescale " + std::to_string(levels) + " times at chain position " +
                                std::to_string(r.level()));
  for (size_t i = 0; i < levels; ++i) cc_.evaluator().rescale(r);
  return like(a, std::move(r));
}

Ciphertext LPPublicKeyEncryptionSchemeCKKS::AdjustLevelWithRescale(const Ciphertext& a, size_t targetLevel) const {
  const size_t level = cc_.engineLevel(targetLevel);
  const engine::Ciphertext& x = a->ciphertext();
  // A ciphertext can only be moved down, so a target engine level above its current one throws.
  // The result sits at that level's standard scale.
  if (level > x.level())
    throw std::invalid_argument("cannot bring a ciphertext of level " + std::to_string(cc_.palisadeLevel(x.level())) +
                                " back to level " + std::to_string(targetLevel));
  return like(a, cc_.scales().adjusted(cc_.evaluator(), x, level, cc_.scales().scale(level)));
}

}  // namespace tilecrypt::palisade
