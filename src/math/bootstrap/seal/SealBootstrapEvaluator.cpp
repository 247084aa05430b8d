/*
 * Carries out CKKS bootstrapping of one ciphertext for the SEAL backend as a fixed chain of
 * stages: lowering to chain index 0, remod up to the encoding chain index, coef2slot, the modular
 * reduction, and slot2coef capped at the target chain index. The constructor adjusts the
 * configuration once and builds the utilities that hold the shared parameters. The stages reach
 * those utilities only through getUtils, which prepares their transforms on first use. In verbose
 * mode each stage prints a banner and bootstrap prints timer summaries.
 */
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {

namespace {

const std::string RULE(53, '=');

// Returns a copy of c with a target of -1 replaced by the top chain index minus the expected cost;
// for example, top 20 and cost 16 give target 4.
BootstrapConfig adjusted(const HeContext& he, BootstrapConfig c)
{
  if (c.range != DEFAULT_RANGE)
    throw std::invalid_argument("Seal supports only default BootstrapRange");
  // The target the context announces (from the configuration it was given),
  // also when complex data moves coef2slot to the matrix, which costs less.
  if (c.targetChainIndex == -1)
    c.targetChainIndex =
      he.getTopChainIndex() - SealBootstrapUtils::getExpectedBSCost(c, he.slotCount());
  // The FFT layers serve real data only, so complex data must take the matrix path for coef2slot.
  if (c.supportComplexData)
    c.coef2slotViaFFT = false;
  return c;
}

} // namespace

// The base class receives the unadjusted c; config is overwritten afterwards, and any exception
// from adjusted leaves the evaluator unbuilt.
SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he,
                                               const BootstrapConfig& c)
  : AbstractBootstrapEvaluator(he, c),
    encoder(he),
    numSlots(he.slotCount()),
    firstMod(0)
{
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  config = adjusted(he, c);
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  if (!chain || chain->empty())
    throw std::runtime_error("Can't bootstrap: the context has no modulus chain");
  firstMod = chain->at(0);
  // The utilities get the adjusted config, so their own default target for -1 is never used from
  // here, and firstMod is passed so they need not read the chain again.
  utils = std::make_unique<SealBootstrapUtils>(he, config, firstMod);
  if (config.verbose > 0)
    utils->printSignature(std::cout);
}

SealBootstrapEvaluator::~SealBootstrapEvaluator() = default;

const SealBootstrapUtils& SealBootstrapEvaluator::getUtils() const
{
  // prepareTransforms is not thread-safe; call_once runs it exactly once even when several threads
  // bootstrap at the same time, and later calls skip it.
  std::call_once(preparedFlag, [this] { utils->prepareTransforms(); });
  return *utils;
}

void SealBootstrapEvaluator::bootstrap(CTile& c) const
{
  if (c.isEmpty())
    throw std::runtime_error("SealBootstrapEvaluator::bootstrap - ciphertext is empty.");
  // Preparing here, before the push, keeps the one-time transform preparation out of the
  // "bootstrap" timer section.
  getUtils();
  if (config.verbose > 0)
    TilecryptTimer::push("bootstrap");
  // Duplicated reals are real data: the real path refreshes them.
  if (config.supportComplexData)
    internalBootstrapComplex(c);
  else
    internalBootstrapReal(c);
  if (config.verbose > 0) {
    c.debugPrint("final ciphertext", VERBOSITY_LOW, std::cout);
    TilecryptTimer::pop();
    TilecryptTimer::printMeasuresSummary(std::cout);
    TilecryptTimer::printMeasuresSummaryFlat(std::cout);
    TilecryptTimer::printMeasureSummary("bootstrap", std::cout, false, false);
  }
}

void SealBootstrapEvaluator::internalBootstrapReal(CTile& c) const
{
  // Only the first half of coef2slot is used on this path; the second half is discarded.
  dropChainIndexTo0(c);
  remod(c);
  std::pair<CTile, CTile> ab = coef2slot(c);
  CTile t = std::move(ab.first);
  mod(t);
  slot2coef(t);
  c = std::move(t);
}

void SealBootstrapEvaluator::internalBootstrapComplex(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  std::pair<CTile, CTile> ab = coef2slot(c);
  modComplex(ab.first, ab.second);
  slot2coefComplex(ab.first, ab.second);
  c = std::move(ab.first);
}

void SealBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  getUtils();
  std::pair<CTile, CTile> ab = coef2slot(c);
  CTile t = std::move(ab.first);
  mod(t);
  slot2coef(t);
  c = std::move(t);
}

void SealBootstrapEvaluator::dropChainIndexTo0(CTile& c) const
{
  if (config.verbose > 0) {
    std::cout << RULE << std::endl << "1. Input" << std::endl << RULE << std::endl;
    c.debugPrint("c1 pre BS", config.verbose, std::cout);
  }
  // Keeping only the first prime q lets remod raise a ciphertext whose slots differ from the
  // message by multiples of q, which the reduction then removes.
  c.setChainIndex(0);
}

void SealBootstrapEvaluator::remod(CTile& c) const
{
  const int target = getUtils().getEncodingChainIndex();
  if (config.verbose > 0)
    std::cout << RULE << std::endl
              << "2. Remod" << std::endl
              << "raising chain-index from 0 to " << target << std::endl;
  c.getImpl().remod(target);
  if (DebugCiphertext* d = dynamic_cast<DebugCiphertext*>(&c.getImpl()))
    d->copyFirstToSecond();
}

std::pair<CTile, CTile> SealBootstrapEvaluator::coef2slot(const CTile& c) const
{
  if (config.verbose > 0)
    std::cout << RULE << std::endl << "3. Coef2Slot" << std::endl;
  return getUtils().coef2slot(c);
}

void SealBootstrapEvaluator::mod(CTile& c) const
{
  if (config.verbose > 0)
    std::cout << RULE << std::endl
              << "4. Mod firstMod=" << firstMod << " = 2^"
              << std::log2(static_cast<double>(firstMod)) << std::endl;
  // The mock reductions take precedence over the real one, and useMockSin wins when both mock
  // flags are set.
  if (config.useMockSin)
    modByMockSin(c);
  else if (config.useMockMod)
    modByMockMod(c);
  else
    getUtils().modInPlaceForBootstrap(c, static_cast<double>(firstMod), config.verbose > 0);
}

void SealBootstrapEvaluator::modComplex(CTile& a, CTile& b) const
{
  mod(a);
  if (config.supportComplexData)
    mod(b);
}

// Decrypts, so it needs the secret key; imaginary parts pass through unchanged, and the result is
// encrypted straight at the decoding chain index, without consuming the depth of the real
// reduction.
void SealBootstrapEvaluator::modByMock(CTile& c, double (*reduce)(double, double)) const
{
  const double r = getUtils().getR();
  std::vector<std::complex<double>> v = encoder.decryptDecodeComplex(c);
  for (auto& z : v)
    z = std::complex<double>(reduce(z.real(), r), z.imag());
  encoder.encodeEncrypt(c, v, getUtils().getDecodingChainIndex());
}

void SealBootstrapEvaluator::modByMockSin(CTile& c) const
{
  // With R = 72, x = 1/144 gives sin(pi/2) = 1, so the slot becomes 2.
  modByMock(c, [](double x, double r) { return 2 * std::sin(M_PI * x * r); });
}

void SealBootstrapEvaluator::modByMockMod(CTile& c) const
{
  // A y above 1 is shifted down by 2 so the result lies around 0; for example, y = 1.5 becomes
  // -0.5 and gives -pi.
  modByMock(c, [](double x, double r) {
    double y = MathUtils::mod(r * x, 2.0);
    return 2 * M_PI * (y > 1 ? y - 2 : y);
  });
}

void SealBootstrapEvaluator::slot2coef(CTile& c) const
{
  if (config.verbose > 0)
    std::cout << RULE << std::endl << "5. Slot2Coef" << std::endl;
  // The real path has no second half, so slot2coef receives an empty b.
  CTile b(he);
  CTile res = getUtils().slot2coef(c, b);
  // The result is only ever lowered to the target; a result already at or below it is left as it
  // is.
  if (res.getChainIndex() > config.targetChainIndex)
    res.setChainIndex(config.targetChainIndex);
  c = std::move(res);
}

void SealBootstrapEvaluator::slot2coefComplex(CTile& a, CTile& b) const
{
  CTile res = getUtils().slot2coef(a, b);
  if (res.getChainIndex() > config.targetChainIndex)
    res.setChainIndex(config.targetChainIndex);
  a = std::move(res);
}

} // namespace tilecrypt
