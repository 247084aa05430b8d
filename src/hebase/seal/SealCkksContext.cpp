/*
 * Implements the SEAL CKKS backend of HeContext. It registers itself at load time and judges
 * whether a configuration requirement fits the security table and, for bootstrapping, a key-size
 * budget. It then builds SEAL parameters, keys, evaluator, encoder and decryptor in init, or reads
 * them back in loadImpl. The ciphertext, plaintext, encoder and bootstrap classes reach SEAL only
 * through its getters, which throw until init or loadImpl has set the context. Chain indices map
 * to SEAL levels through parmsIds, and scales come from the default scale or, with accurate
 * scaling, from a per-index table; the secret key is derived from a random seed, so it can be
 * saved and restored as that seed alone.
 */
#include "hebase/seal/SealCkksContext.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/Blake2.h"
#include "engine/Random.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/FileUtils.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {

namespace {

// The SEAL CKKS backend registers itself when the library is loaded.
const bool sealCkksRegistered =
  HeContext::internalRegisterContext(new SealCkksContext());

// Separator printed above and below the detailed debugPrint table.
const std::string RULE(53, '=');

// Log2 rounded to the nearest integer, used to print scales as powers of two: a scale of 2^40
// gives 40, and a prime just under 2^60 gives 60.
double roundedLog2(double v) { return std::round(std::log2(v)); }

// Bits of each special prime of a bootstrappable context, and the most of
// them a layout may use.
constexpr int SPECIAL_PRIME_BITS = 60;
// Upper bound on the special-prime count k that planBootstrapKeys tries.
constexpr int MAX_SPECIAL_PRIMES = 16;

// The largest ring degree of a loaded context.
constexpr size_t MAX_LOADED_POLY_DEGREE = 65536;

// The seed of the sparse secret of encapsulation: BLAKE2b keyed with the
// secret-key seed over a label of its own, so that the secret key and the
// sparse secret are independent and both follow from the one seed.
seal::prng_seed_type sparseSecretSeed(const SealCkksContext::Seed& seed)
{
  // The label is hashed without its terminating NUL (its length is sizeof minus one); any change
  // to its text yields a different sparse secret, and so different encapsulation keys, for the
  // same seed.
  static const char LABEL[] = "tilecrypt sparse secret of encapsulation v1";
  // The word seed becomes the BLAKE2b key, and the digest is turned back into words, the form the
  // SEAL PRNG seed takes.
  engine::Seed key = engine::seedFromWords(seed);
  engine::Seed out;
  engine::Blake2b::hash(
    out.data(), out.size(), LABEL, sizeof(LABEL) - 1, key.data(), key.size());
  seal::prng_seed_type words = engine::seedToWords(out);
  // Both byte buffers held key material; wiping them leaves the returned words as the only copy of
  // the derived seed.
  engine::secureZero(key.data(), key.size());
  engine::secureZero(out.data(), out.size());
  return words;
}

// Twice the slot count, or 0 (a degree outside every table) when that does
// not fit.
int polyDegreeOf(int numSlots)
{
  // The bound keeps 2 * numSlots within int: 2^29 slots give degree 2^30. For 8192 slots the
  // degree is 16384; zero, negative or larger counts give 0, which getMaxPolyModulusLength maps to
  // 0 bits at any non-zero security level, so no requirement fits.
  return (numSlots > 0 && numSlots <= (1 << 29)) ? 2 * numSlots : 0;
}

} // namespace

// Only the traits are set here; the SEAL objects stay null until init or loadImpl, so every getter
// that needs them throws.
SealCkksContext::SealCkksContext()
{
  traits.setSupportsExplicitRescale(true);
  traits.setArithmeticRequiresDefaultScale(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsScaledEncoding(true);
  traits.setSupportsSecKeySeed(true);
  traits.setSupportsHandleTransparentCiphertexts(true);
  traits.setSupportsChainIndices(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsCKKSBootstrapping(true);
  traits.setBootstrappingRequiresDefaultRotations(true);
}

// The seed alone regenerates the secret key, so it is wiped before the memory is released.
SealCkksContext::~SealCkksContext()
{
  if (seedArray.has_value())
    engine::secureZero(seedArray->data(), sizeof(Seed));
}

// ---------------------------------------------------------------------------
// Security levels and feasibility

int SealCkksContext::mapSecurityLevel(int requested)
{
  // Every negative level is treated as the default 128 bits, both here and
  // in the expected signature.
  if (requested == 0)
    return 0;
  // Rounds up to the next level the table supports: 100 becomes 128, 150 becomes 192 and 200
  // becomes 256, while 0 stays 0 and means no security limit.
  if (requested <= 128)
    return 128;
  if (requested <= 192)
    return 192;
  if (requested <= 256)
    return 256;
  throw std::runtime_error("Security level above 256 not supported");
}

// Largest total coefficient-modulus bit count allowed for that security level and ring degree;
// level 0 returns INT_MAX so every chain fits.
int SealCkksContext::getMaxPolyModulusLength(int securityLevel,
                                             int polyDegree) const
{
  if (securityLevel == 0)
    return INT_MAX;
  int row;
  if (securityLevel <= 128)
    row = 0;
  else if (securityLevel <= 192)
    row = 1;
  else if (securityLevel <= 256)
    row = 2;
  else
    throw std::runtime_error("Security level above 256 not supported");
  // The standard's table for uniform ternary secrets, with its published
  // extension to N = 65536.
  static const int table[3][7] = {{27, 54, 109, 218, 438, 881, 1772},
                                  {19, 37, 75, 152, 305, 611, 1228},
                                  {14, 29, 58, 118, 237, 476, 956}};
  // Column col serves degree 1024 * 2^col: at 128 bits, degree 16384 is column 4 and allows 438
  // bits.
  for (int col = 0, n = 1024; col < 7; ++col, n *= 2) {
    if (polyDegree == n)
      return table[row][col];
  }
  // A degree missing from the table, including the 0 that polyDegreeOf gives for an unusable slot
  // count, allows 0 bits, so any chain with positive bits is rejected.
  return 0;
}

bool SealCkksContext::isConfigRequirementFeasible(
  const HeConfigRequirement& req) const
{
  req.assertComplete();
  // The first prime carries integer plus fractional bits and is kept at or below 60 bits, so a
  // larger sum can never be built.
  if (req.integerPartPrecision + req.fractionalPartPrecision > 60)
    return false;
  // Bits of a plain chain: a first prime of i + f, depth primes of f each and one special prime of
  // i + f, which is (depth + 2) * f + 2 * i. Example: depth 10, f 40, i 20 gives 520 bits, within
  // the 881 allowed at 128 bits for degree 32768.
  long long needed =
    (static_cast<long long>(req.multiplicationDepth) + 2) *
      req.fractionalPartPrecision +
    2LL * req.integerPartPrecision;
  if (needed > getMaxPolyModulusLength(req.securityLevel, polyDegreeOf(req.numSlots)))
    return false;
  // Without bootstrapping the size check is all; a bootstrappable chain also needs a key plan, the
  // default range and enough depth left after bootstrapping.
  if (!req.bootstrappable)
    return true;
  if (!traits.getSupportsCKKSBootstrapping())
    return false;
  if (!planBootstrapKeys(req))
    return false;
  BootstrapConfig config = req.bootstrapConfig.has_value()
                             ? *req.bootstrapConfig
                             : BootstrapConfig();
  // Only the default range of the bootstrap configuration is accepted by this backend.
  if (config.range != BootstrapConfig().range)
    return false;
  // A target of -1 stands for chain index 1.
  int target = config.targetChainIndex == -1 ? 1 : config.targetChainIndex;
  // Depth minus the expected bootstrap cost must reach the target: with depth 20 and a cost of 12,
  // 8 levels remain, enough for target 1.
  return req.multiplicationDepth -
           SealBootstrapUtils::getExpectedBSCost(config, req.numSlots) >=
         target;
}

int SealCkksContext::getBestFeasibleMulDepth(
  const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  // With no security limit the depth is not derived from the table; a fixed 30 is returned.
  if (req.securityLevel == 0)
    return 30;
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument(
      "The fractional part precision must be positive");
  int max = getMaxPolyModulusLength(req.securityLevel, polyDegreeOf(req.numSlots));
  // The size formula of isConfigRequirementFeasible solved for depth: with 881 bits, i 20 and f
  // 40, (881 - 40) / 40 - 2 = 19, and depth 19 needs 21 * 40 + 40 = 880 bits.
  int res =
    (max - 2 * req.integerPartPrecision) / req.fractionalPartPrecision - 2;
  // Key sizes grow with depth, so the search steps the depth down from the size bound until
  // planBootstrapKeys finds a layout; if none is found down to 0, -1 is returned.
  if (req.bootstrappable) {
    // The deepest chain whose keys still fit the layout rules.
    HeConfigRequirement r = req;
    for (; res >= 0; --res) {
      r.multiplicationDepth = res;
      if (planBootstrapKeys(r))
        break;
    }
  }
  return res < 0 ? -1 : res;
}

int SealCkksContext::getBestFeasibleFractionalPartPrecision(
  const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  if (req.multiplicationDepth < 0)
    throw std::invalid_argument(
      "The multiplication depth must not be negative");
  long long max = getMaxPolyModulusLength(req.securityLevel, polyDegreeOf(req.numSlots));
  // Largest f with (depth + 2) * f + 2 * i within the bound, rounded down by integer division.
  long long byModulus =
    (max - 2LL * req.integerPartPrecision) / (req.multiplicationDepth + 2);
  // Keeps the first prime, i + f bits, at 60 bits or fewer. Example: 881 bits, i 20, depth 10:
  // byModulus is 841 / 12 = 70 and byPrime 40, so the result is 40.
  long long byPrime = 60 - req.integerPartPrecision;
  int res = static_cast<int>(std::min(byModulus, byPrime));
  // A smaller f lowers the data bits and leaves room for special primes, so the search walks f
  // down until a key plan exists; ending at 0 means none does. With no security limit the search
  // is skipped.
  if (req.bootstrappable && req.securityLevel != 0) {
    HeConfigRequirement r = req;
    for (; res > 0; --res) {
      r.fractionalPartPrecision = res;
      if (planBootstrapKeys(r))
        break;
    }
  }
  return res;
}

// Chooses the number k of 60-bit special primes that gives the smallest total key size within
// BOOTSTRAP_KEY_BUDGET, or nothing when no k from 1 to MAX_SPECIAL_PRIMES fits both the security
// bound and the budget; init builds the chain with the chosen k.
std::optional<SealCkksContext::BootstrapKeyPlan>
SealCkksContext::planBootstrapKeys(const HeConfigRequirement& req) const
{
  const int n = polyDegreeOf(req.numSlots);
  const int f = req.fractionalPartPrecision;
  const int i = req.integerPartPrecision;
  const int d = req.multiplicationDepth;
  // Rejects unusable sizes early, including the degree 0 of a bad slot count and a first prime of
  // more than 60 bits.
  if (n == 0 || f <= 0 || i < 0 || d < 0 || i + f > SPECIAL_PRIME_BITS)
    return std::nullopt;
  const long long max = getMaxPolyModulusLength(req.securityLevel, n);
  // Bits of the data primes: the first of i + f bits and d more of f bits each.
  const long long dataBits = (i + f) + static_cast<long long>(d) * f;
  const long long dataPrimes = static_cast<long long>(d) + 1;
  // logSlots ends as log2 of the slot count: degree 32768 has 16384 slots, the loop stops at 14,
  // and fullKeys is 3 + 27 = 30 keys over the whole basis.
  int logSlots = 0;
  while ((2LL << logSlots) <= n / 2)
    ++logSlots;
  // Relinearisation, conjugation, rotations by +-2^k below the slot count
  // (+-slots/2 coincide) and the sparse-to-dense key span the whole key
  // basis; the dense-to-sparse key spans q_0 and the special primes.
  const long long fullKeys = 3 + std::max(1, 2 * logSlots - 1);
  std::optional<BootstrapKeyPlan> best;
  // Each special prime adds 60 bits, so k stops growing at the first value whose chain would pass
  // the security bound.
  for (int k = 1; k <= MAX_SPECIAL_PRIMES &&
                  dataBits + static_cast<long long>(SPECIAL_PRIME_BITS) * k <= max;
       ++k) {
    // Digits of alpha primes (the first holds q_0) whose products fit
    // under the special product.
    const long long alpha = std::min(
      dataPrimes, 1 + (static_cast<long long>(SPECIAL_PRIME_BITS) * k - (i + f)) / f);
    // Each key has one component per digit of alpha data primes. Example: k 2, i + f 60, f 40
    // gives alpha 1 + (120 - 60) / 40 = 2, and 11 data primes make 6 digits.
    const long long digits = (dataPrimes + alpha - 1) / alpha;
    // Two polynomials per digit, each with a residue for every data and special prime and n
    // coefficients of 8 bytes: continuing the example at degree 32768, 2 * 6 * 13 * 32768 * 8 =
    // 40894464 bytes.
    const long long keyBytes = 2 * digits * (dataPrimes + k) * n * 8LL;
    // The full keys plus the dense-to-sparse key, two polynomials over q_0 and the k special
    // primes.
    const long long total = fullKeys * keyBytes + 2LL * (1 + k) * n * 8;
    if (total > BOOTSTRAP_KEY_BUDGET)
      continue;
    // On equal totals the smaller k, found first, is kept.
    if (!best || total < best->totalKeyBytes)
      best = BootstrapKeyPlan{k, static_cast<int>(digits), keyBytes, total};
  }
  return best;
}

// Accepts every set; the bootstrappable demands are checked in init, and saved key subsets in
// assertSavePublicFunctionsSupported.
bool SealCkksContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return true;
}

// ---------------------------------------------------------------------------
// Initialisation

void SealCkksContext::init(const HeConfigRequirement& req)
{
  // For a bootstrappable requirement feasibility includes a key plan, which the dereference of
  // planBootstrapKeys below relies on.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  const PublicFunctions& functions = req.publicFunctions;
  // Bootstrapping uses relinearization, the power-of-two rotations and conjugation, the keys
  // planBootstrapKeys counted.
  if (req.bootstrappable &&
      (!functions.relinearize || functions.rotate != DEFAULT_ROTATIONS ||
       functions.conjugate == CONJUGATION_SUPPORT_FALSE))
    throw std::invalid_argument(
      "A bootstrappable SealCkksContext needs relinearization, the default "
      "rotations and conjugation among its PublicFunctions");
  // Mapped before HeContext::init, so a level above 256 throws while nothing has changed yet.
  int level = mapSecurityLevel(req.securityLevel);
  HeContext::init(req);
  // Kept so that abandonInit can put back the scale and signature if any later step throws.
  const double oldScale = getDefaultScale();
  const std::string oldSignature = signature;
  try {
    securityLevel = level;
    // The default scale is 2^f; with accurate scaling initHelper replaces it by the table's top
    // scale.
    setDefaultScale(std::pow(2.0, req.fractionalPartPrecision));
    // The ring degree is twice the slot count; a bootstrappable chain takes its special-prime
    // count from the key plan.
    seal::EncryptionParameters p =
      req.bootstrappable
        ? genBootstrappableParams(2 * req.numSlots,
                                  req.fractionalPartPrecision,
                                  req.multiplicationDepth,
                                  req.integerPartPrecision,
                                  planBootstrapKeys(req)->specialCount)
        : genParams(2 * req.numSlots,
                    req.fractionalPartPrecision,
                    req.multiplicationDepth,
                    req.integerPartPrecision);
    initHelper(p, req.publicFunctions);
    initBootstrap();
  } catch (...) {
    // Drops every SEAL object and restores scale and signature before rethrowing, so a failed init
    // leaves an uninitialized context.
    abandonInit(oldScale, oldSignature);
    throw;
  }
}

// Returns the context to its uninitialized state: wipes and drops the seed, releases every SEAL
// object, clears the chain tables and restores the given scale and signature; the accurate-scaling
// flag is left as it is.
void SealCkksContext::abandonInit(double oldScale,
                                  const std::string& oldSignature)
{
  if (seedArray.has_value())
    engine::secureZero(seedArray->data(), sizeof(Seed));
  seedArray.reset();
  context.reset();
  keyGenerator.reset();
  publicKey.reset();
  secretKey.reset();
  relinKeys.reset();
  galKeys.reset();
  encapsulationKeys.reset();
  encryptor.reset();
  evaluator.reset();
  decryptor.reset();
  encoder.reset();
  parms.reset();
  securityLevel = 128;
  signature = oldSignature;
  accurateScalesTable.clear();
  parmsIds.clear();
  setDefaultScale(oldScale);
  initialized = false;
}

// Presets the signature in the format formSignature produces, so initHelper throws "inconsistent
// signatures" unless the built chain matches the requirement. Example: 8192 slots, f 40, i 20,
// depth 10, secure gives context_SEAL_KEY_DEG16384_MID40_EXT20_D10_SEC.
void SealCkksContext::initAndSaveOrLoad(const HeConfigRequirement& req)
{
  std::ostringstream s;
  s << "context_SEAL_KEY_DEG" << 2 * req.numSlots << "_MID"
    << req.fractionalPartPrecision << "_EXT" << req.integerPartPrecision
    << "_D" << req.multiplicationDepth
    << (req.securityLevel == 0 ? "_INSEC" : "_SEC");
  const std::string oldSignature = signature;
  signature = s.str();
  try {
    init(req);
  } catch (...) {
    // Also when the context was initialised already: it keeps its own
    // signature.
    signature = oldSignature;
    throw;
  }
}

namespace {

// CKKS parameters of that degree: a first prime of integer plus fractional
// bits, `depth` primes of fractional bits, then the given special primes.
seal::EncryptionParameters chainParams(int polyDegree,
                                       int fractionalBits,
                                       int depth,
                                       int integerBits,
                                       const std::vector<int>& specialBits)
{
  // At least one special prime is required.
  if (polyDegree <= 0 || depth < 0 || specialBits.empty())
    throw std::invalid_argument("Invalid CKKS parameter sizes");
  seal::EncryptionParameters p(seal::scheme_type::ckks);
  p.set_poly_modulus_degree(static_cast<size_t>(polyDegree));
  // depth + 1 data primes of f bits, the first widened to i + f: f 40, depth 3, i 20 give 60, 40,
  // 40, 40 before the special primes.
  std::vector<int> sizes(static_cast<size_t>(depth) + 1, fractionalBits);
  sizes[0] = integerBits + fractionalBits;
  sizes.insert(sizes.end(), specialBits.begin(), specialBits.end());
  // SEAL picks distinct primes of the requested bit sizes that suit the ring degree.
  p.set_coeff_modulus(
    seal::CoeffModulus::Create(static_cast<size_t>(polyDegree), sizes));
  // The trailing primes are marked special; formSignature subtracts this count when it reports the
  // depth.
  p.set_special_modulus_count(specialBits.size());
  return p;
}

} // namespace

seal::EncryptionParameters SealCkksContext::genParams(int polyDegree,
                                                      int fractionalBits,
                                                      int multiplicationDepth,
                                                      int integerBits)
{
  // A single special prime as wide as the first data prime.
  return chainParams(polyDegree, fractionalBits, multiplicationDepth,
                     integerBits, {integerBits + fractionalBits});
}

seal::EncryptionParameters SealCkksContext::genBootstrappableParams(
  int polyDegree,
  int fractionalBits,
  int multiplicationDepth,
  int integerBits,
  int specialCount)
{
  // At least one special prime, of the 60 bits planBootstrapKeys assumed.
  if (specialCount < 1)
    throw std::invalid_argument("Invalid CKKS parameter sizes");
  return chainParams(polyDegree, fractionalBits, multiplicationDepth,
                     integerBits,
                     std::vector<int>(static_cast<size_t>(specialCount),
                                      SPECIAL_PRIME_BITS));
}

// Seed words from SEAL's random_bytes; the secret key is derived from them.
SealCkksContext::Seed SealCkksContext::getRandomSeed()
{
  Seed seed;
  seal::random_bytes(reinterpret_cast<seal::seal_byte*>(seed.data()),
                     sizeof(Seed));
  return seed;
}

// Derives the secret key deterministically: the parameters get a BLAKE2xb PRNG seeded with seed,
// so the same seed and parameters give the same key, which lets loadSecretKey rebuild it from the
// seed alone.
std::shared_ptr<seal::SecretKey> SealCkksContext::createSecretKey(
  const seal::EncryptionParameters& parms,
  seal::sec_level_type level,
  const Seed& seed)
{
  // A copy, so the caller's parameters keep their own random generator.
  seal::EncryptionParameters copy = parms;
  copy.set_random_generator(std::make_shared<seal::Blake2xbPRNGFactory>(seed));
  seal::SEALContext ctx(copy, true, level);
  seal::KeyGenerator keygen(ctx);
  // The key is copied out before the temporary context and key generator go out of scope.
  return std::make_shared<seal::SecretKey>(keygen.secret_key());
}

// Reads parms and context, so it is only usable once initHelper has set both.
std::vector<uint32_t> SealCkksContext::chooseGaloisElements(
  const PublicFunctions& functions) const
{
  std::vector<int> steps;
  const long slots = static_cast<long>(parms->poly_modulus_degree() / 2);
  // Only the steps that rotate() can use get keys: custom steps under
  // CUSTOM_ROTATIONS (a step that is a multiple of the slot count needs none).
  if (functions.rotate == CUSTOM_ROTATIONS) {
    for (int s : functions.rotationSteps) {
      // Rotation by a multiple of the slot count is the identity: with 4096 slots, steps 8192 and
      // -4096 get no key.
      if (s % slots != 0)
        steps.push_back(s);
    }
  }
  if (functions.conjugate != CONJUGATION_SUPPORT_FALSE)
    steps.push_back(0);
  if (functions.rotate == DEFAULT_ROTATIONS) {
    // Powers of two below the slot count in both directions: 4096 slots give plus and minus 1, 2,
    // 4 up to 2048.
    for (long k = 1; k < static_cast<long>(parms->poly_modulus_degree() / 2);
         k *= 2) {
      steps.push_back(static_cast<int>(k));
      steps.push_back(static_cast<int>(-k));
    }
  }
  std::vector<uint32_t> elts;
  for (int s : steps)
    elts.push_back(seal::KeyGenerator::galois_elt_from_step(*context, s));
  return elts;
}

// Builds every SEAL object from p in a fixed order: seed, secret key, context, key generator over
// that secret key, then the optional keys, the helpers, the chain tables and last the signature
// check.
void SealCkksContext::initHelper(const seal::EncryptionParameters& p,
                                 const PublicFunctions& functions)
{
  seal::sec_level_type level =
    static_cast<seal::sec_level_type>(securityLevel);
  // A fresh seed each time; the secret key follows from it, and the other keys from the secret
  // key.
  seedArray = getRandomSeed();
  secretKey = createSecretKey(p, level, *seedArray);
  // The secret key came from a separate context over a copy of the same parameters; the key
  // generator here reuses it instead of drawing a new one.
  context = std::make_shared<seal::SEALContext>(p, true, level);
  keyGenerator = std::make_shared<seal::KeyGenerator>(*context, *secretKey);
  parms = std::make_shared<seal::EncryptionParameters>(p);
  if (functions.encrypt) {
    publicKey = std::make_shared<seal::PublicKey>();
    keyGenerator->create_public_key(*publicKey);
  }
  if (functions.relinearize) {
    relinKeys = std::make_shared<seal::RelinKeys>();
    keyGenerator->create_relin_keys(*relinKeys);
  }
  if (functions.rotate != NO_ROTATIONS ||
      functions.conjugate != CONJUGATION_SUPPORT_FALSE) {
    galKeys = std::make_shared<seal::GaloisKeys>();
    // With default rotations and conjugation, SEAL's default Galois key set is made; any other mix
    // gets only the elements chooseGaloisElements lists.
    if (functions.rotate == DEFAULT_ROTATIONS &&
        functions.conjugate != CONJUGATION_SUPPORT_FALSE)
      keyGenerator->create_galois_keys(*galKeys);
    else
      keyGenerator->create_galois_keys(chooseGaloisElements(functions),
                                       *galKeys);
  }
  // Encapsulation keys come from the sparse secret seeded through sparseSecretSeed, so they too
  // follow from the stored seed.
  if (getBootstrappable()) {
    encapsulationKeys = std::make_shared<seal::EncapsulationKeys>();
    keyGenerator->create_encapsulation_keys(sparseSecretSeed(*seedArray),
                                            *encapsulationKeys);
  }
  // No encryptor without a public key; getEncryptor then throws.
  if (functions.encrypt)
    encryptor = std::make_shared<seal::Encryptor>(*context, *publicKey);
  evaluator = std::make_shared<seal::Evaluator>(*context);
  // The decryptor exists here because the secret key does; after loadImpl it stays null until
  // loadSecretKey.
  decryptor = std::make_shared<seal::Decryptor>(*context, *secretKey);
  encoder = std::make_shared<seal::CKKSEncoder>(*context);
  buildParmsIds();
  // Builds the per-index table and replaces the default scale init set.
  if (useAccurateScaling)
    buildAccurateScalesTable();

  std::string formed = formSignature();
  // An empty signature is taken from the parameters; a preset one from initAndSaveOrLoad must
  // match, and when called from init the throw reaches init's handler, which undoes everything.
  if (signature.empty()) {
    signature = formed;
  } else if (signature != formed) {
    std::cout << "old signature = " << signature << std::endl;
    std::cout << "new signature = " << formed << std::endl;
    throw std::runtime_error("inconsistent signatures");
  }
}

// Describes the chain by degree, fractional bits (MID), extra bits of the first prime (EXT), data
// depth (D) and security: primes 60, ten of 40 and a special 60 at degree 16384 give
// DEG16384_MID40_EXT20_D10.
std::string SealCkksContext::formSignature() const
{
  const auto& cm = parms->coeff_modulus();
  std::ostringstream s;
  int mid = cm.size() > 1 ? cm[1].bit_count() : 0;
  // With depth 0 the second prime is the special prime, whose size is the
  // integer plus the fractional precision; the fractional precision then
  // comes from the requirement the parameters were made for.
  if (cm.size() == 2 && getHeConfigRequirement().fractionalPartPrecision >= 0)
    mid = getHeConfigRequirement().fractionalPartPrecision;
  int first = cm.empty() ? 0 : cm[0].bit_count();
  // EXT is the first prime's bits minus MID, and D counts the primes that are neither the first
  // nor special.
  s << "context_SEAL_KEY_DEG" << parms->poly_modulus_degree() << "_MID" << mid
    << "_EXT" << first - mid << "_D"
    << static_cast<long>(cm.size()) -
         static_cast<long>(parms->special_modulus_count()) - 1
    << (securityLevel != 0 ? "_SEC" : "_INSEC");
  return s.str();
}

// Walks from the last SEAL level up through prev_context_data, so parmsIds[0] is the lowest level
// and the index grows with the chain index.
void SealCkksContext::buildParmsIds()
{
  parmsIds.clear();
  auto data = context->last_context_data();
  while (data) {
    parmsIds.push_back(data->parms_id());
    data = data->prev_context_data();
  }
}

// ---------------------------------------------------------------------------
// Factories and accessors

std::shared_ptr<AbstractCiphertext> SealCkksContext::createAbstractCipher()
  const
{
  // The ciphertext keeps a reference to this context, so the context must outlive it.
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> SealCkksContext::createAbstractPlain() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> SealCkksContext::getEncoder() const
{
  return std::make_shared<SealCkksEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
SealCkksContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<SealBootstrapEvaluator>(*this, config);
}

std::shared_ptr<HeContext> SealCkksContext::clone() const
{
  // A new, uninitialized context of this backend; no parameters or keys are carried over.
  return std::make_shared<SealCkksContext>();
}

std::string SealCkksContext::getLibraryName() const { return SEAL_LIBRARY_NAME; }

std::string SealCkksContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

// context is set only by initHelper and loadImpl and cleared by abandonInit, so this is the
// initialization test of the SEAL getters.
void SealCkksContext::requireContext() const
{
  if (!context)
    throw std::runtime_error("Context not set");
}

int SealCkksContext::slotCount() const
{
  requireContext();
  // Half the ring degree.
  return static_cast<int>(encoder->slot_count());
}

const seal::Encryptor& SealCkksContext::getEncryptor() const
{
  if (!encryptor)
    throw std::runtime_error("This SealCkksContext doesn't have an encryptor");
  return *encryptor;
}

const seal::RelinKeys& SealCkksContext::getRelinKeys() const
{
  if (!relinKeys)
    throw std::runtime_error(
      "This SealCkksContext doesn't have reliniarization keys");
  return *relinKeys;
}

const seal::GaloisKeys& SealCkksContext::getGalKeys() const
{
  if (!galKeys)
    throw std::runtime_error("This SealCkksContext doesn't have galois keys");
  return *galKeys;
}

const seal::EncapsulationKeys& SealCkksContext::getEncapsulationKeys() const
{
  if (!encapsulationKeys)
    throw std::runtime_error(
      "This SealCkksContext doesn't have encapsulation keys (it is not "
      "bootstrappable)");
  return *encapsulationKeys;
}

const seal::Evaluator& SealCkksContext::getEvaluator() const
{
  requireContext();
  return *evaluator;
}

const seal::Decryptor& SealCkksContext::getDecryptor() const
{
  if (!decryptor)
    throw std::runtime_error("This context has no secret key");
  return *decryptor;
}

const seal::CKKSEncoder& SealCkksContext::getCkksEncoder() const
{
  requireContext();
  return *encoder;
}

const seal::SEALContext& SealCkksContext::getSealContext() const
{
  requireContext();
  return *context;
}

std::shared_ptr<const seal::SEALContext> SealCkksContext::getSealContextPtr()
  const
{
  requireContext();
  return context;
}

const seal::EncryptionParameters& SealCkksContext::getParms() const
{
  requireContext();
  return *parms;
}

// ---------------------------------------------------------------------------
// Chain indexes and scales

int SealCkksContext::getTopChainIndex() const
{
  requireContext();
  // The chain index of the first data level, the highest a ciphertext can have.
  return static_cast<int>(context->first_context_data()->chain_index());
}

const seal::parms_id_type& SealCkksContext::getParmsId(int chainIndex) const
{
  requireContext();
  // Every non-positive index returns the lowest level's id; an index past parmsIds throws.
  if (chainIndex <= 0)
    return parmsIds.front();
  if (static_cast<size_t>(chainIndex) >= parmsIds.size())
    throw std::invalid_argument("illegal chain index count");
  return parmsIds[static_cast<size_t>(chainIndex)];
}

int SealCkksContext::getChainIndexOfParmsId(const seal::parms_id_type& id) const
{
  requireContext();
  // An id of another context or of no level gives null data and a throw.
  auto data = context->get_context_data(id);
  if (!data)
    throw std::runtime_error(
      "The object holds no data at a level of this SEAL context");
  return static_cast<int>(data->chain_index());
}

std::shared_ptr<std::vector<uint64_t>> SealCkksContext::getModulusChain() const
{
  requireContext();
  auto res = std::make_shared<std::vector<uint64_t>>();
  // All primes of the key level in order, data primes from q_0 up, then the special primes; index
  // n is the prime dropped when rescaling from chain index n.
  for (const seal::Modulus& m : context->key_context_data()->parms().coeff_modulus())
    res->push_back(m.value());
  return res;
}

int SealCkksContext::getBitCountAtChainIndex(int chainIndex) const
{
  requireContext();
  // at() throws std::out_of_range past the last prime.
  return parms->coeff_modulus().at(static_cast<size_t>(chainIndex)).bit_count();
}

int SealCkksContext::getTotalBitCountAtChainIndex(int chainIndex) const
{
  requireContext();
  int total = 0;
  // Bits of the modulus at that level, primes 0 through chainIndex: with 60, 40, 40, index 1 gives
  // 100.
  for (int i = 0; i <= chainIndex; ++i)
    total += parms->coeff_modulus().at(static_cast<size_t>(i)).bit_count();
  return total;
}

void SealCkksContext::setUseAccurateScaling(bool b)
{
  // The table and default scale depend on the flag and are built during initialization, so it can
  // only change before.
  if (context)
    throw std::runtime_error("This context is already initialized");
  useAccurateScaling = b;
}

// The top scale is the product of q_n^(2^(n-1) / (2^L - 1)), and each lower entry is the upper one
// squared divided by the prime dropped at that step, the scale a product of two ciphertexts has
// after rescaling.
void SealCkksContext::buildAccurateScalesTable()
{
  always_assert(getUseAccurateScaling() && accurateScalesTable.empty());
  std::shared_ptr<std::vector<uint64_t>> chain = getModulusChain();
  int L = getTopChainIndex();
  double s = 1.0;
  const double denominator = std::pow(2.0, L) - 1.0;
  for (int n = L; n >= 1; --n) {
    double q = static_cast<double>((*chain)[static_cast<size_t>(n)]);
    s *= std::pow(q, std::pow(2.0, n - 1) / denominator);
  }
  setDefaultScale(s);
  accurateScalesTable.assign(static_cast<size_t>(L) + 1, 0.0);
  accurateScalesTable[static_cast<size_t>(L)] = getDefaultScale();
  // With those exponents the entry at chain index 0 equals the top scale: for L 2 the top is
  // q_1^(1/3) q_2^(2/3), index 1 is q_1^(2/3) q_2^(1/3), and index 0 is q_1^(1/3) q_2^(2/3) again.
  for (int i = L - 1; i >= 0; --i) {
    double next = accurateScalesTable[static_cast<size_t>(i) + 1];
    accurateScalesTable[static_cast<size_t>(i)] =
      next * next / static_cast<double>((*chain)[static_cast<size_t>(i) + 1]);
  }
}

double SealCkksContext::getAccurateScale(int chainIndex) const
{
  if (!context)
    throw std::runtime_error("This context has not been initialized");
  if (!useAccurateScaling)
    throw std::runtime_error("Accurate scaling is not enabled");
  // The index must lie in 0 .. top and the table hold exactly top + 1 entries, as built or loaded.
  always_assert((chainIndex >= 0) && (chainIndex <= getTopChainIndex()));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  always_assert(accurateScalesTable.size() == (getTopChainIndex() + 1));
#pragma GCC diagnostic pop
  return accurateScalesTable[static_cast<size_t>(chainIndex)];
}

// For each chain index c, 2^(b - s - 2 + c * s) - 1, with b the rounded bits of q_0 and s those of
// the default scale: b 60, s 40 give 2^18 - 1 at index 0 and 2^58 - 1 at index 1.
std::vector<double> SealCkksContext::getMaxAllowedValues() const
{
  validateInit();
  requireContext();
  double s = roundedLog2(getDefaultScale());
  double b = roundedLog2(static_cast<double>(getModulusChain()->at(0)));
  std::vector<double> res;
  for (int c = 0; c <= getTopChainIndex(); ++c)
    res.push_back(std::pow(2.0, b - s - 2 + c * s) - 1);
  return res;
}

std::map<std::string, int64_t> SealCkksContext::getEstimatedMeasures() const
{
  // A missing file throws; the JSON is read as a map of names to integers.
  std::string path = getResourcesDir() + "/optimizer/seal.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("SEAL measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(
    path, std::ios_base::in, std::ios_base::badbit);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

BootstrapConfig SealCkksContext::getBootstrapChainIndexes(
  const HeConfigRequirement& req) const
{
  // Called before init on a complete, feasible, bootstrappable requirement without a configuration
  // of its own; bootstrapping starts at index 0 and ends at depth minus the expected cost.
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  always_assert(!req.bootstrapConfig.has_value());
  always_assert(isConfigRequirementFeasible(req));
  BootstrapConfig config;
  int cost = SealBootstrapUtils::getExpectedBSCost(config, req.numSlots);
  config.minChainIndexForBootstrapping = 0;
  config.targetChainIndex = req.multiplicationDepth - cost;
  return config;
}

int SealCkksContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // Bootstrapping begins from chain index 0, where remod requires the ciphertext to be.
  return 0;
}

int SealCkksContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const BootstrapConfig& config = getBootstrapConfig();
  // An explicit target wins; otherwise the top index minus the expected cost.
  if (config.targetChainIndex != -1)
    return config.targetChainIndex;
  return getTopChainIndex() -
         SealBootstrapUtils::getExpectedBSCost(config, slotCount());
}

// ---------------------------------------------------------------------------
// Printing

void SealCkksContext::print(std::ostream& out) const
{
  if (!context) {
    out << "Context not set";
    return;
  }
  // Reports the key level, the full chain including the special primes.
  auto data = context->key_context_data();
  const seal::EncryptionParameters& p = data->parms();
  if (p.scheme() != seal::scheme_type::ckks)
    throw std::runtime_error("expecting CKKS");
  out << "CKKS" << std::endl;
  out << "\tpoly_modulus_degree: " << p.poly_modulus_degree() << std::endl;
  out << "\tcoeff_modulus size: " << data->total_coeff_modulus_bit_count()
      << " (";
  const auto& cm = p.coeff_modulus();
  for (size_t i = 0; i < cm.size(); ++i)
    out << (i ? " + " : "") << cm[i].bit_count();
  out << ") bits" << std::endl;
  out << "\tslot count: " << encoder->slot_count() << std::endl;
}

void SealCkksContext::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  // NONE prints nothing and REGULAR or below one summary line; higher levels add the parameter
  // table, and levels above DETAILED also the multiword total modulus.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!context) {
    out << "uninitialized SEAL CKKS context" << std::endl;
    return;
  }
  if (verbosity <= VERBOSITY_REGULAR) {
    out << "context SealCkksContext";
    if (!title.empty())
      out << " " << title;
    out << ": slots=" << slotCount() << ", security=" << getSecurityLevel()
        << std::endl;
    return;
  }
  auto data = context->key_context_data();
  const auto& cm = data->parms().coeff_modulus();
  out << RULE << std::endl;
  out << "SEAL-CKKS-SDK Context" << (title.empty() ? "" : ": " + title)
      << std::endl;
  out << RULE << std::endl;
  out << "polyDegree                   : " << parms->poly_modulus_degree()
      << std::endl;
  out << "Default scale                : 2^" << roundedLog2(getDefaultScale())
      << std::endl;
  out << "slots                        : " << parms->poly_modulus_degree() / 2
      << std::endl;
  out << "SecurityLevel                : " << securityLevel << std::endl;
  out << "chain index                  : " << data->chain_index() << std::endl;
  out << "coeff_modulus_size           : " << cm.size() << std::endl;
  out << "total_coeff_modulus_bit_count: "
      << data->total_coeff_modulus_bit_count() << std::endl;
  out << "modulusChainBits={";
  for (const auto& m : cm)
    out << " " << m.bit_count();
  out << " }" << std::endl;
  out << "coeff_modulus={";
  for (size_t i = 0; i < cm.size(); ++i)
    out << (i ? "," : "") << " " << cm[i].value();
  out << " }" << std::endl;
  if (verbosity > VERBOSITY_DETAILED) {
    out << "total_coeff_modulus={";
    for (size_t i = 0; i < data->total_coeff_modulus_uint64_count(); ++i)
      out << (i ? "," : "") << " " << data->total_coeff_modulus()[i];
    out << " }" << std::endl;
  }
  out << RULE << std::endl;
}

void SealCkksContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (!context)
    return;
  out << "PolyDegree=" << parms->poly_modulus_degree() << std::endl;
  out << "SecurityLevel=" << securityLevel << std::endl;
  out << "Default scale=2^" << roundedLog2(getDefaultScale()) << std::endl;
}

// ---------------------------------------------------------------------------
// Persistence

void SealCkksContext::assertSavePublicFunctionsSupported(
  const PublicFunctions& pf) const
{
  // Galois keys are saved as one block, so a save may include either no conjugation or rotation
  // keys or exactly the context's own set; any other subset throws.
  HeContext::assertSavePublicFunctionsSupported(pf);
  if (pf.conjugate == CONJUGATION_SUPPORT_FALSE && pf.rotate == NO_ROTATIONS)
    return;
  const PublicFunctions& own = getPublicFunctions();
  if (pf.conjugate != own.conjugate || !pf.sameRotationSteps(own))
    throw std::invalid_argument(
      "SealCkksContext does not support saving a non-trivial subset of the "
      "conjugation and rotation keys");
}

void SealCkksContext::saveImpl(std::ostream& out,
                               const PublicFunctions& pf) const
{
  // Writes, in order, the base part, the uncompressed parameters, default scale, security level,
  // the keys pf asks for, the accurate-scaling flag and table, and the encapsulation keys of a
  // bootstrappable context; loadImpl reads the same sequence.
  HeContext::saveImpl(out, pf);
  parms->save(out, seal::compr_mode_type::none);
  BinIoUtils::writeDouble(out, getDefaultScale());
  BinIoUtils::writeInt32(out, securityLevel);
  if (pf.encrypt) {
    always_assert(publicKey != nullptr);
    publicKey->save(out, seal::compr_mode_type::none);
  }
  if (pf.relinearize) {
    always_assert(relinKeys != nullptr);
    relinKeys->save(out, seal::compr_mode_type::none);
  }
  if (pf.conjugate != CONJUGATION_SUPPORT_FALSE || pf.rotate != NO_ROTATIONS) {
    always_assert(galKeys != nullptr);
    // One block serves both, whichever of the two is requested.
    galKeys->save(out, seal::compr_mode_type::none);
  }
  BinIoUtils::writeBool(out, useAccurateScaling);
  if (useAccurateScaling) {
    // Only when enabled, since getAccurateScale throws otherwise; top + 1 doubles follow the flag.
    for (int c = 0; c <= getTopChainIndex(); ++c)
      BinIoUtils::writeDouble(out, getAccurateScale(c));
  }
  if (getBootstrappable()) {
    always_assert(encapsulationKeys != nullptr);
    encapsulationKeys->save(out, seal::compr_mode_type::none);
  }
}

void SealCkksContext::loadImpl(std::istream& in)
{
  // Loading only fills an uninitialized context.
  if (context)
    throw std::runtime_error("This context is already initialized");
  HeContext::loadImpl(in);
  seal::EncryptionParameters p(seal::scheme_type::ckks);
  p.load(in);
  // Rejects a stream whose parameters are of another scheme.
  if (p.scheme() != seal::scheme_type::ckks)
    throw std::runtime_error("The stored SEAL parameters are not CKKS");
  setDefaultScale(BinIoUtils::readDouble(in));
  int level = BinIoUtils::readInt32(in);
  // Only the four levels mapSecurityLevel yields are valid.
  if (level != 0 && level != 128 && level != 192 && level != 256)
    throw std::runtime_error("Invalid security level in a saved SEAL context: " +
                             std::to_string(level));
  checkLoadedSecurityLevel(level);
  // Nothing larger is ever built here (the security table ends there), and
  // the keys of a larger ring would be read and expanded at length.
  if (p.poly_modulus_degree() > MAX_LOADED_POLY_DEGREE)
    throw std::runtime_error("The saved SEAL context's polynomial degree " +
                             std::to_string(p.poly_modulus_degree()) +
                             " is above " +
                             std::to_string(MAX_LOADED_POLY_DEGREE));
  // The SEAL context checks the parameters against the stored level.
  auto ctx = std::make_shared<seal::SEALContext>(
    p, true, static_cast<seal::sec_level_type>(level));
  seal::require_parameters_set(*ctx);
  // The public functions as HeContext::loadImpl left them decide which keys follow, mirroring the
  // pf passed to saveImpl.
  const PublicFunctions& pf = getPublicFunctions();
  std::shared_ptr<seal::PublicKey> pk;
  std::shared_ptr<seal::RelinKeys> rk;
  std::shared_ptr<seal::GaloisKeys> gk;
  // Everything is read into locals first, so a throw while reading leaves the context's members as
  // they were.
  if (pf.encrypt) {
    pk = std::make_shared<seal::PublicKey>();
    pk->load(*ctx, in);
  }
  if (pf.relinearize) {
    rk = std::make_shared<seal::RelinKeys>();
    rk->load(*ctx, in);
  }
  if (pf.rotate != NO_ROTATIONS || pf.conjugate != CONJUGATION_SUPPORT_FALSE) {
    gk = std::make_shared<seal::GaloisKeys>();
    gk->load(*ctx, in);
  }
  bool accurate = BinIoUtils::readBool(in);
  std::vector<double> table;
  if (accurate) {
    // One scale per chain index, top + 1 values.
    size_t count = ctx->first_context_data()->chain_index() + 1;
    for (size_t i = 0; i < count; ++i)
      table.push_back(BinIoUtils::readDouble(in));
  }
  std::shared_ptr<seal::EncapsulationKeys> ek;
  if (getBootstrappable()) {
    ek = std::make_shared<seal::EncapsulationKeys>();
    ek->load(*ctx, in);
  }

  const bool oldAccurate = useAccurateScaling;
  // Members are assigned from here on; the handler below undoes them if a SEAL helper or the
  // bootstrap evaluator fails.
  try {
    securityLevel = level;
    parms = std::make_shared<seal::EncryptionParameters>(p);
    context = ctx;
    publicKey = pk;
    // A loaded context has only public material; loadSecretKey supplies the secret key and
    // decryptor.
    secretKey = nullptr;
    relinKeys = rk;
    galKeys = gk;
    encapsulationKeys = ek;
    encryptor = pk ? std::make_shared<seal::Encryptor>(*context, *publicKey)
                   : nullptr;
    evaluator = std::make_shared<seal::Evaluator>(*context);
    decryptor = nullptr;
    encoder = std::make_shared<seal::CKKSEncoder>(*context);
    useAccurateScaling = accurate;
    accurateScalesTable = table;
    buildParmsIds();
    initBootstrapEvaluator();
  } catch (...) {
    // No SEAL object is kept; HeContext::load restores the common state.
    abandonInit(getDefaultScale(), signature);
    // abandonInit leaves the flag alone, so it is put back here.
    useAccurateScaling = oldAccurate;
    throw;
  }
}

void SealCkksContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  // The seed form writes each seed word and the full form the key compressed with zstd; the seed
  // form needs seedArray, which is empty after loadSecretKey read a full key.
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  if (seedOnly) {
    always_assert(seedArray.has_value());
    for (uint64_t w : *seedArray)
      BinIoUtils::writeUint64(out, w);
  } else {
    secretKey->save(out, seal::compr_mode_type::zstd);
  }
}

void SealCkksContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  // Requires an initialized context that has no secret key yet.
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  validateInit();
  requireContext();
  HeContext::loadSecretKey(in, seedOnly);
  if (seedOnly) {
    Seed seed;
    for (uint64_t& w : seed)
      w = BinIoUtils::readUint64(in);
    // The same seed and parameters as in initHelper give the same key, since createSecretKey's
    // PRNG depends only on them.
    auto key = createSecretKey(
      *parms, static_cast<seal::sec_level_type>(securityLevel), seed);
    // The decryptor is built before secretKey and seedArray change, so a failure here leaves them
    // unset.
    decryptor = std::make_shared<seal::Decryptor>(*context, *key);
    secretKey = key;
    seedArray = seed;
    // The seed now lives in seedArray; the local copy is wiped.
    engine::secureZero(seed.data(), sizeof(Seed));
  } else {
    auto key = std::make_shared<seal::SecretKey>();
    key->load(*context, in);
    decryptor = std::make_shared<seal::Decryptor>(*context, *key);
    secretKey = key;
    // A full key carries no seed, so a later seed-only save is not possible.
    seedArray.reset();
  }
}

} // namespace tilecrypt
