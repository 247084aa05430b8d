/*
 * Computes the parameters bootstrapping needs once per context and configuration: the depth cost,
 * the encoding, decoding and target chain indexes, the factors r1 and r2 tied to the first prime
 * q, and the roots of unity. It also provides small numeric and encoding helpers. The cost
 * functions are static, so a caller can derive a target chain index before any instance exists.
 * The constructor uses the same functions, which keeps encodingChainIndex equal to target plus
 * cost. zeta reads the roots table through powers of 5 modulo the roots order.
 */
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/AbstractEncoder.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "math/bootstrap/seal/Chebyshev.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

namespace tilecrypt {

namespace {

// Range parameter of the modular reduction.
constexpr int R_VALUE = 72;
constexpr double TWO_PI = 6.283185307179586;
constexpr double FOUR_PI = 12.566370614359172;
const std::string RULE(53, '=');

} // namespace

// ---------------------------------------------------------------------------
// Cost

int SealBootstrapUtils::computeR(int numSlots)
{
  (void)numSlots;
  return R_VALUE;
}

// Follows the chain indexes of x and of the accumulator relative to the input. Each halving of d
// squares x and costs one index, and each set bit below the top multiplies acc by x one below the
// lower of the two. The top bit is the final product. For d = 72 the bit of weight 8 sets acc at
// -3, x reaches -6, and the result is min(-6, -3) - 1 = -7, so the depth is 7.
int SealBootstrapUtils::getPowDepth(int d)
{
  // Chain indexes of x and of the accumulator relative to the input, as
  // powInPlace moves them.
  if (d <= 1)
    return 0;
  int x = 0;
  bool accSet = false;
  int acc = 0;
  while (true) {
    if (d & 1) {
      acc = accSet ? std::min(acc, x) - 1 : x;
      accSet = true;
    }
    x -= 1;
    d >>= 1;
    if (d == 1)
      break;
  }
  if (accSet)
    x = std::min(x, acc) - 1;
  return -x;
}

int SealBootstrapUtils::getModReductionDepth(const BootstrapConfig& config,
                                             int numSlots)
{
  // The cosine and sine rows share their steps; their sum sits at the
  // lower of the two. A row outside the tables has no depth here (the
  // utilities refuse it).
  int chebyshevDepth = 0;
  if (config.nT >= Chebyshev().minIndex && config.nT <= Chebyshev().maxIndex)
    chebyshevDepth = std::max(
      PatersonStockmeyerChHe::getDepth(manyCcoss[static_cast<size_t>(config.nT)]),
      PatersonStockmeyerChHe::getDepth(manyCsins[static_cast<size_t>(config.nT)]));
  return getPowDepth(computeR(numSlots)) + chebyshevDepth +
         (config.reservedFlag ? 3 : 0);
}

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config,
                                          int numSlots)
{
  return (config.coef2slotViaFFT ? 3 : 2) +
         getModReductionDepth(config, numSlots) +
         (config.slot2coefViaFFT ? 2 : 1);
}

int SealBootstrapUtils::getDefaultExpectedBSCost()
{
  // computeR does not depend on the slot count, so -1 gives the same cost as any real count.
  return getExpectedBSCost(BootstrapConfig(), -1);
}

// ---------------------------------------------------------------------------
// Construction

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he)
  : SealBootstrapUtils(he, BootstrapConfig(), 0)
{}

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he,
                                       const BootstrapConfig& c,
                                       uint64_t firstModulus)
  : he(he), config(c)
{
  if (config.reservedFlag == config.useEncodingFactors)
    throw std::invalid_argument(
      config.reservedFlag
        ? "The bootstrap factors cannot be both in the modular reduction and "
          "in the encoding transforms (they would be applied twice)"
        : "The bootstrap factors must be either in the modular reduction or "
          "in the encoding transforms (they would never be applied)");
  // Reached when the utilities are built directly; the evaluator has already replaced -1 with its
  // own target.
  if (config.targetChainIndex == -1)
    config.targetChainIndex = defaultTargetChainIndex;
  chebyshev = std::make_shared<Chebyshev>();
  numSlots = he.slotCount();
  rootsOrder = 4 * numSlots;
  ringDegree = 2 * numSlots;
  R = computeR(numSlots);
  cost = getExpectedBSCost(config, numSlots);
  targetChainIndex = config.targetChainIndex;
  // For example, target 4 and cost 16 require the input to be raised to chain index 20, which must
  // not exceed the top of the chain.
  encodingChainIndex = targetChainIndex + cost;
  if (encodingChainIndex > he.getTopChainIndex())
    throw std::runtime_error("Can't bootstrap. Need chain with at least " +
                             std::to_string(encodingChainIndex) +
                             " primes, but max chain depth was set to " +
                             std::to_string(he.getTopChainIndex()));
  // slot2coef consumes one chain index by matrix and two by FFT layers, so its input must sit that
  // far above the target.
  decodingChainIndex = targetChainIndex + 1 + (config.slot2coefViaFFT ? 1 : 0);
  if (firstModulus == 0) {
    std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
    if (!chain || chain->empty())
      throw std::runtime_error(
        "Can't bootstrap: the context has no modulus chain");
    firstModulus = chain->at(0);
  }
  firstMod = firstModulus;
  // In double: R q overflows 64 bits for primes of 58 bits and more.
  const double q = static_cast<double>(firstMod);
  // With s = t r1 = 2t/(Rq), the final 2 sin(pi R s) times r2 = q/(4 pi) equals (q / 2 pi) sin(2
  // pi t / q), close to the message m.
  r1 = 2.0 / (static_cast<double>(R) * q);
  baseScale = he.getAccurateScale(0);
  encFactor = baseScale * r1;
  r2 = q / FOUR_PI;
  decFactor = r2 / baseScale;
  // Without encoding factors the transforms leave the slots unscaled, and the reduction applies r1
  // and r2 itself.
  if (!config.useEncodingFactors) {
    encFactor = 1;
    decFactor = 1;
  }
  cosCoefs = chebyshev->getCcos(config.nT);
  sinCoefs = chebyshev->getCsin(config.nT);
  setRootsOfUnity();
  scaleMultiplier = std::complex<double>(1.0 / ringDegree, 0);
  if (config.verbose > 0) {
    std::cout << "R    = " << R << std::endl;
    std::cout << "cost = " << cost << std::endl;
    std::cout << "EncodingChainIndex=" << encodingChainIndex << std::endl;
    std::cout << "DecodingChainIndex=" << decodingChainIndex << std::endl;
  }
}

SealBootstrapUtils::~SealBootstrapUtils() = default;

void SealBootstrapUtils::printSignature(std::ostream& out) const
{
  std::cout << RULE << std::endl;
  he.debugPrint("", VERBOSITY_REGULAR, out);
  out << "BS config: " << std::endl;
  std::cout << "R=" << R << std::endl;
  std::cout << "nT=" << config.nT << std::endl;
  std::cout << RULE << std::endl;
}

void SealBootstrapUtils::setRootsOfUnity()
{
  std::cout.precision(16);
  rootsOfUnity.resize(static_cast<size_t>(rootsOrder));
  for (int t = 0; t < rootsOrder; ++t) {
    // Entry t is e^{2 pi i t / M} with M = 4 numSlots; for example, 8192 slots give 32768 roots.
    double theta = t * TWO_PI / rootsOrder;
    rootsOfUnity[static_cast<size_t>(t)] =
      std::exp(std::complex<double>(0, theta));
  }
}

// ---------------------------------------------------------------------------
// Small helpers

int SealBootstrapUtils::powMod(int base, int exp, int mod)
{
  // The base is normalised into 0 .. mod-1, and the 64-bit products keep r * r from overflowing
  // for moduli up to the int range.
  int64_t r = base % mod;
  if (r < 0)
    r += mod;
  if (r == 0)
    return 0;
  if (exp <= 0)
    return 1;
  int64_t res = 1;
  while (exp > 0) {
    if (exp & 1)
      res = res * r % mod;
    r = r * r % mod;
    exp >>= 1;
  }
  return static_cast<int>(res);
}

std::complex<double> SealBootstrapUtils::zeta(int j, int k) const
{
  const int64_t m = rootsOrder;
  int64_t p = powMod(5, j, rootsOrder);
  // For example, with M = 16, j = 1 and k = 3, the index is 15; a negative k such as -1 with j = 0
  // wraps to 15 as well.
  int64_t t = (static_cast<int64_t>(k) * p) % m;
  if (t < 0)
    t += m;
  return rootsOfUnity[static_cast<size_t>(t)];
}

namespace {

template <typename V>
PTile encodeAtScale(const HeContext& he, V value, int chainIndex, double scale)
{
  // A fresh Encoder per call means setting its default scale touches no shared state, so
  // concurrent const calls do not interfere.
  PTile p(he);
  Encoder enc(he);
  enc.setDefaultScale(scale);
  enc.encode(p, value, chainIndex);
  return p;
}

} // namespace

PTile SealBootstrapUtils::encode(int value, int chainIndex, double scale) const
{
  return encodeAtScale(he, value, chainIndex, scale);
}

PTile SealBootstrapUtils::encode(double value, int chainIndex, double scale) const
{
  return encodeAtScale(he, value, chainIndex, scale);
}

PTile SealBootstrapUtils::getScale1Encoding(const std::complex<double>& value,
                                            int chainIndex) const
{
  PTile p(he);
  Encoder enc(he);
  enc.setDefaultScale(1.0);
  enc.encode(p,
             std::vector<std::complex<double>>(static_cast<size_t>(numSlots),
                                               value),
             chainIndex);
  return p;
}

double SealBootstrapUtils::getRequiredScaleOfMultipliedPTile(double inputScale,
                                                             int c,
                                                             double) const
{
  if (he.getTraits().getIsMockup())
    return he.getDefaultScale();
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  const double qc = static_cast<double>(chain->at(static_cast<size_t>(c)));
  const double qc1 = static_cast<double>(chain->at(static_cast<size_t>(c - 1)));
  // A ciphertext of scale s times a plaintext of scale p, rescaled by qc and then by qc1, has
  // scale s p / (qc qc1); solving for the accurate scale at c - 2 gives this p.
  return he.getAccurateScale(c - 2) / inputScale * qc1 * qc;
}

std::vector<std::complex<double>>
SealBootstrapUtils::decryptDecodeComplexMockup(const CTile& c) const
{
  const DebugCiphertext* d =
    dynamic_cast<const DebugCiphertext*>(&c.getImpl());
  if (d == nullptr)
    return {};
  // The reference cast throws std::bad_cast when a debug ciphertext comes with a context that is
  // not a DebugContext.
  const DebugContext& dh = dynamic_cast<const DebugContext&>(he);
  return dh.getH2().getEncoder()->decryptDecodeComplex(d->getC2());
}

double SealBootstrapUtils::polyEvalPlainHorner(std::vector<double> coefs,
                                               double x)
{
  if (coefs.empty())
    throw std::invalid_argument("polyEvalPlainHorner needs at least one "
                                "coefficient");
  double a = coefs.back();
  // For coefficients {1, 2, 3} and x = 2: a = 3, then 3*2+2 = 8, then 8*2+1 = 17.
  for (int i = static_cast<int>(coefs.size()) - 2; i >= 0; --i)
    a = a * x + coefs[static_cast<size_t>(i)];
  return a;
}

bool SealBootstrapUtils::isNegligible(double c) const
{
  // For example, at default scale 2^40 the threshold is about 9.1e-13, at most one unit of the
  // scaled integer.
  return std::fabs(c) <= 1.0 / he.getDefaultScale();
}

} // namespace tilecrypt
