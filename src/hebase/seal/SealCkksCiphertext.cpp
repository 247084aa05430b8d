/*
 * Wraps a SEAL CKKS ciphertext bound to one SealCkksContext, which supplies the evaluator, keys,
 * parameter ids per chain index and scaling policy. Public arithmetic pairs a Raw SEAL call with
 * the bookkeeping it needs. multiply and square relinearize then rescale, and multiplyPlain
 * rescales. rescale either snaps to the context's accurate scale or divides the prior scale by a
 * power of two. Chain indices move only downward except through remod from index 0. Rotation
 * follows the context's rotation mode.
 */
#include "hebase/seal/SealCkksCiphertext.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// Machine epsilon for doubles, used by followsAccurateScaling as the relative tolerance between a
// scale and the accurate scale.
constexpr double EPSILON = std::numeric_limits<double>::epsilon();

// Reference dynamic_cast throws std::bad_cast when an operand comes from another backend, so every
// SEAL call below sees only SEAL objects.
const seal::Ciphertext& sealOf(const AbstractCiphertext& c)
{
  return dynamic_cast<const SealCkksCiphertext&>(c).getCiphertext();
}

const seal::Plaintext& sealOf(const AbstractPlaintext& p)
{
  return dynamic_cast<const SealCkksPlaintext&>(p).getPlaintext();
}

/// value in every slot, encoded at chainIndex by a fresh encoder of he, with
/// the given scale or else the encoder's default scale.
template <typename V>
std::shared_ptr<AbstractPlaintext> encodeScalar(
  const SealCkksContext& he,
  const V& value,
  int chainIndex,
  std::optional<double> scale = std::nullopt)
{
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  // Without a scale argument the encoder keeps its default scale.
  if (scale.has_value())
    enc->setDefaultScale(*scale);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  enc->encode(*p, value, chainIndex);
  return p;
}

} // namespace

// A freshly constructed ciphertext has no polynomials, so isEmpty is true until something fills
// it, for example load or takeFrom.
SealCkksCiphertext::SealCkksCiphertext(const SealCkksContext& he)
  : AbstractCiphertext(he), he(he), ct(seal::MemoryManager::GetPool())
{}

// Copies the SEAL ciphertext and keeps the reference to the same context.
SealCkksCiphertext::SealCkksCiphertext(const SealCkksCiphertext& src) = default;

SealCkksCiphertext::~SealCkksCiphertext() = default;

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::doClone() const
{
  TilecryptTimer timer("SealCkksCipher::doClone");
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::streamoff SealCkksCiphertext::save(std::ostream& out) const
{
  TilecryptTimer timer("SealCkksCipher::save");
  // Saved uncompressed; the return value is the byte count SEAL reports.
  return ct.save(out, seal::compr_mode_type::none);
}

std::streamoff SealCkksCiphertext::load(std::istream& in)
{
  TilecryptTimer timer("SealCkksCipher::load");
  // Loading checks the data against this ciphertext's SEAL context.
  return ct.load(he.getSealContext(), in);
}

// ---------------------------------------------------------------------------
// Arithmetic

void SealCkksCiphertext::add(const AbstractCiphertext& other)
{
  // add and addRaw run the same SEAL addition and differ only by add's extra TimerSection; sub,
  // addPlain and subPlain relate to their Raw forms the same way.
  TimerSection section("SealCkksCipher::add");
  addRaw(other);
}

void SealCkksCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSection section("SealCkksCipher::addRaw");
  TilecryptTimer timer("SEAL::add");
  const seal::Ciphertext& o = sealOf(other);
  he.getEvaluator().add_inplace(ct, o);
}

void SealCkksCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection section("SealCkksCipher::sub");
  subRaw(other);
}

void SealCkksCiphertext::subRaw(const AbstractCiphertext& other)
{
  TilecryptTimer timer("SEAL::sub");
  const seal::Ciphertext& o = sealOf(other);
  he.getEvaluator().sub_inplace(ct, o);
}

void SealCkksCiphertext::addPlain(const AbstractPlaintext& p)
{
  TimerSection section("SealCkksCipher::addPlain");
  addPlainRaw(p);
}

void SealCkksCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("SealCkksCipher::addPlainRaw");
  const seal::Plaintext& pt = sealOf(p);
  he.getEvaluator().add_plain_inplace(ct, pt);
}

void SealCkksCiphertext::subPlain(const AbstractPlaintext& p)
{
  TimerSection section("SealCkksCipher::subPlain");
  subPlainRaw(p);
}

void SealCkksCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("SealCkksCipher::subPlainRaw");
  const seal::Plaintext& pt = sealOf(p);
  he.getEvaluator().sub_plain_inplace(ct, pt);
}

void SealCkksCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection section("SealCkksCipher::multiply");
  // Order matters: multiplying two size-2 ciphertexts gives size 3, relinearize brings it back to
  // 2, and only then does rescale drop one prime and divide the scale.
  multiplyRaw(other);
  relinearize();
  rescale();
}

void SealCkksCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TilecryptTimer timer("SEAL::multiply");
  const seal::Ciphertext& o = sealOf(other);
  try {
    he.getEvaluator().multiply_inplace(ct, o, seal::MemoryManager::GetPool());
  } catch (const std::invalid_argument& e) {
    // Only SEAL's scale-overflow error is reworded, matched by its exact message text; any other
    // invalid_argument passes through unchanged.
    if (std::string(e.what()) != "scale out of bounds")
      throw;
    // At chain index 0 there is no prime left to rescale by, so the message names whichever
    // operand has run out, reporting 'this' when both have.
    bool thisAtZero = getChainIndex() == 0;
    if (thisAtZero || other.getChainIndex() == 0)
      throw std::invalid_argument(
        std::string("SealCkksCiphertext::multiplyRaw - ") +
        (thisAtZero ? "'this'" : "'other'") +
        " ciphertext is at chain index 0. Can't multiply ciphertexts once "
        "they reach chain index 0.");
    // A scale overflow with both operands above index 0 is rethrown as SEAL raised it.
    throw;
  }
}

void SealCkksCiphertext::square()
{
  TimerSection section("SealCkksCipher::square");
  squareRaw();
  relinearize();
  rescale();
}

void SealCkksCiphertext::squareRaw()
{
  TilecryptTimer timer("SEAL::square");
  he.getEvaluator().square_inplace(ct, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  TimerSection section("SealCkksCipher::multiplyPlain");
  multiplyPlainRaw(p);
  // No relinearize is needed: multiplying by a plaintext keeps the ciphertext at two polynomials.
  rescale();
}

void SealCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("SealCkksCipher::multiplyPlainRaw");
  const seal::Plaintext& pt = sealOf(p);
  he.getEvaluator().multiply_plain_inplace(
    ct, pt, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::negate()
{
  TilecryptTimer timer("SealCkksCipher::negate");
  he.getEvaluator().negate_inplace(ct);
}

void SealCkksCiphertext::relinearize()
{
  TilecryptTimer timer("SEAL::relinearize");
  const seal::RelinKeys& keys = he.getRelinKeys();
  he.getEvaluator().relinearize_inplace(
    ct, keys, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::rescaleRaw()
{
  TilecryptTimer timer("SEAL::rescaleRaw");
  he.getEvaluator().rescale_to_next(ct, ct, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::rescale()
{
  TilecryptTimer timer("SEAL::rescale");
  // Chain index and scale are read before rescaleRaw moves ct down a level, because the fallback
  // divides by the bit count the context gives for the old index c.
  int c = getChainIndex();
  double s = getScale();
  rescaleRaw();
  // With accurate scaling, SEAL's post-rescale scale is snapped to the accurate scale of the new
  // level only when it already matches within tolerance; otherwise it stays as SEAL set it.
  // Without accurate scaling the scale becomes the old scale over a power of two: 2^80 with 40
  // bits at c gives 2^40.
  if (he.getUseAccurateScaling()) {
    if (followsAccurateScaling())
      alignWithAccurateScaling();
  } else {
    setScale(s / std::pow(2.0, he.getBitCountAtChainIndex(c)));
  }
}

void SealCkksCiphertext::setScale(double scale) { ct.set_scale(scale); }

double SealCkksCiphertext::getScale() const { return ct.scale(); }

void SealCkksCiphertext::conjugate() { conjugateRaw(); }

void SealCkksCiphertext::conjugateRaw()
{
  TilecryptTimer timer("SEAL::conjugate");
  const seal::GaloisKeys& keys = he.getGalKeys();
  // A step of 0 selects the Galois element for complex conjugation.
  uint32_t elt = seal::KeyGenerator::galois_elt_from_step(he.getSealContext(), 0);
  he.getEvaluator().apply_galois_inplace(
    ct, elt, keys, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::multiplyScalar(int value)
{
  TimerSection section("SealCkksCipher::multiplyScalar(int)");
  // Values in -4..6 other than 0 are built from additions, which keep chain index and scale.
  // Negatives are negated first. e comes from roundDownToPowerOf2 and r is the remainder; the loop
  // doubles ct and saves a copy in t when the multiple equals r. For 6: e=4, r=2; doubling gives
  // 2x (saved), then 4x, and adding t gives 6x. For 1 the loop never runs.
  if (value >= -4 && value <= 6 && value != 0) {
    if (value < 0) {
      negate();
      value = -value;
    }
    int e = static_cast<int>(
      MathUtils::roundDownToPowerOf2(static_cast<unsigned long>(value)));
    int r = value - e;
    seal::Ciphertext t(seal::MemoryManager::GetPool());
    for (int h = 1; h < e; h *= 2) {
      if (h == r)
        t = ct;
      add(*this);
    }
    if (r > 0)
      he.getEvaluator().add_inplace(ct, t);
    return;
  }
  // Every other value, 0 included, is encoded at scale 1.0 and multiplied without rescale, so
  // chain index and scale stay as they were.
  multiplyPlainRaw(*encodeScalar(he, value, getChainIndex(), 1.0));
}

void SealCkksCiphertext::multiplyScalar(double value)
{
  TimerSection section("SealCkksCipher::multiplyScalar(double)");
  // Encoded at the encoder's default scale, so multiplyPlain's rescale uses up one level.
  multiplyPlain(*encodeScalar(he, value, getChainIndex()));
}

void SealCkksCiphertext::multiplyByOneWithScale(double scale)
{
  TilecryptTimer timer("SealCkksCiphertext::multiplyByOneWithScale");
  // Multiplying by 1 encoded at the given scale multiplies only the ciphertext's scale by that
  // value, with no rescale and the slot values kept.
  always_assert(he.getUseAccurateScaling());
  multiplyPlainRaw(*encodeScalar(he, 1, getChainIndex(), scale));
}

bool SealCkksCiphertext::followsAccurateScaling() const
{
  always_assert(he.getUseAccurateScaling());
  double a = he.getAccurateScale(getChainIndex());
  double s = getScale();
  double m = std::max(std::fabs(a), std::fabs(s));
  // The tolerance is relative to the larger magnitude, e.g. about 2^40 times epsilon for scales
  // near 2^40, and plain epsilon when both are below 1.
  double tolerance = m < 1 ? EPSILON : EPSILON * m;
  return std::fabs(s - a) < tolerance;
}

void SealCkksCiphertext::alignWithAccurateScaling()
{
  always_assert(he.getUseAccurateScaling());
  setScale(he.getAccurateScale(getChainIndex()));
}

// ---------------------------------------------------------------------------
// Levels and rotation

int SealCkksCiphertext::getChainIndex() const
{
  std::shared_ptr<const seal::SEALContext> ctx = he.getSealContextPtr();
  return he.getChainIndexOfParmsId(ct.parms_id());
}

void SealCkksCiphertext::setChainIndex(int chainIndex)
{
  TimerSection section("SealCkksCipher::setChainIndex(int)");
  int current = getChainIndex();
  // Only moves down the chain: a higher target throws, a negative target throws, and the current
  // index returns at once.
  if (current < chainIndex)
    throw std::runtime_error(
      "can only set the chain index down the prime chain, and asked to go "
      "from " +
      std::to_string(current) + " to " + std::to_string(chainIndex));
  if (chainIndex < 0)
    throw std::runtime_error(
      "cannot set the chain index below zero, and asked to set to " +
      std::to_string(chainIndex));
  if (chainIndex == current)
    return;
  if (he.getUseAccurateScaling() && followsAccurateScaling()) {
    // Land exactly on the accurate scale of the target: move to the square
    // of the accurate scale one level above it, then rescale down.
    double a = he.getAccurateScale(chainIndex + 1);
    // For target t with s the current scale, multiplying by one at scale a*a/s gives scale a*a.
    // Switching to level t+1 keeps that scale, and rescaleRaw divides it by that level's prime.
    // alignWithAccurateScaling then sets the scale for t exactly.
    multiplyByOneWithScale(a * a / getScale());
    setChainIndex(he.getParmsId(chainIndex + 1));
    rescaleRaw();
    alignWithAccurateScaling();
  } else {
    // Without accurate scaling, a plain modulus switch that leaves the scale unchanged.
    setChainIndex(he.getParmsId(chainIndex));
  }
}

void SealCkksCiphertext::setChainIndex(const seal::parms_id_type& parmsId)
{
  int current = getChainIndex();
  if (parmsId == he.getParmsId(current))
    return;
  TilecryptTimer timer("SEAL::mod_switch_to");
  // A one-level drop uses mod_switch_to_next; larger drops let SEAL switch directly to parmsId.
  if (parmsId == he.getParmsId(current - 1))
    he.getEvaluator().mod_switch_to_next(ct, ct, seal::MemoryManager::GetPool());
  else
    he.getEvaluator().mod_switch_to_inplace(
      ct, parmsId, seal::MemoryManager::GetPool());
}

void SealCkksCiphertext::remod(int chainIndex)
{
  TilecryptTimer timer("SealCkksCipher::remod");
  const int current = getChainIndex();
  // Raising is allowed only from index 0 and only to an index in 0..getTopChainIndex(); raising to
  // 0 does nothing.
  if (current != 0)
    throw std::runtime_error(
      "only a ciphertext at chain index 0 can be raised, and this one is at " +
      std::to_string(current));
  if (chainIndex < 0 || chainIndex > he.getTopChainIndex())
    throw std::runtime_error("cannot raise to chain index " +
                             std::to_string(chainIndex) +
                             ", which is outside 0 .. " +
                             std::to_string(he.getTopChainIndex()));
  if (chainIndex == 0)
    return;
  const seal::EncapsulationKeys& keys = he.getEncapsulationKeys();
  he.getEvaluator().mod_raise_inplace(ct, he.getParmsId(chainIndex), keys);
}

void SealCkksCiphertext::takeFrom(SealCkksCiphertext&& other)
{
  // Contexts are compared by address, so two contexts built with equal parameters still count as
  // different.
  if (&other.he != &he)
    throw std::invalid_argument("takeFrom: the ciphertexts belong to different contexts");
  ct = std::move(other.ct);
}

void SealCkksCiphertext::takeFrom(seal::Ciphertext&& c)
{
  try {
    // SEAL's validity check runs against this context's engine; its invalid_argument is replaced
    // by one with a takeFrom message, and ct is replaced only after the check passes.
    c.engine().checkValid(he.getSealContext().engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("takeFrom: the ciphertext does not belong to this context");
  }
  ct = std::move(c);
}

std::vector<std::shared_ptr<SealCkksCiphertext>>
SealCkksCiphertext::rotateHoisted(const std::vector<int>& steps) const
{
  TilecryptTimer timer("SealCkksCipher::rotateHoisted");
  std::vector<std::shared_ptr<SealCkksCiphertext>> res;
  // In the default mode SEAL shares the work of all steps in one hoisted call. Other modes copy
  // this ciphertext once per step and rotate each copy as rotate() does, so a step the context
  // cannot compose throws; this ciphertext itself is never changed.
  if (he.getPublicFunctions().rotate != DEFAULT_ROTATIONS) {
    // Custom keys: each step composed as rotate() does.
    for (int step : steps) {
      auto c = std::make_shared<SealCkksCiphertext>(*this);
      c->rotate(step);
      res.push_back(c);
    }
    return res;
  }
  std::vector<seal::Ciphertext> rotated;
  he.getEvaluator().rotate_vector_hoisted(
    ct, steps, he.getGalKeys(), rotated, seal::MemoryManager::GetPool());
  for (seal::Ciphertext& r : rotated) {
    // Each result is a new ciphertext of the same context taking over one of SEAL's outputs.
    auto c = std::make_shared<SealCkksCiphertext>(he);
    c->ct = std::move(r);
    res.push_back(c);
  }
  return res;
}

void SealCkksCiphertext::rotate(int n)
{
  TilecryptTimer timer("SealCkksCipher::rotate");
  switch (he.getPublicFunctions().rotate) {
  case NO_ROTATIONS:
    throw std::runtime_error("This SealCkksContext does not support rotations");
  case DEFAULT_ROTATIONS: {
    const seal::GaloisKeys& keys = he.getGalKeys();
    TilecryptTimer inner("SEAL::rotate");
    he.getEvaluator().rotate_vector_inplace(
      ct, n, keys, seal::MemoryManager::GetPool());
    return;
  }
  default: {
    std::vector<int> steps;
    // When composeRotate returns false the rotation is unsupported and ct is untouched; an empty
    // steps list also leaves ct unchanged.
    if (!he.composeRotate(n, steps))
      throw std::runtime_error(
        "The used SealCKKSContext does not support the required rotation.");
    const seal::GaloisKeys& keys = he.getGalKeys();
    if (steps.empty())
      return;
    if (steps.size() == 1) {
      // One step leaves the ciphertext unchanged when it fails: no copy.
      TilecryptTimer inner("SEAL::rotate");
      he.getEvaluator().rotate_vector_inplace(
        ct, steps[0], keys, seal::MemoryManager::GetPool());
      return;
    }
    // Several steps work on a copy, so that a failing step leaves the
    // ciphertext as it was.
    seal::Ciphertext res = ct;
    for (int step : steps) {
      TilecryptTimer inner("SEAL::rotate");
      he.getEvaluator().rotate_vector_inplace(
        res, step, keys, seal::MemoryManager::GetPool());
    }
    ct = std::move(res);
    return;
  }
  }
}

int SealCkksCiphertext::slotCount() const { return he.slotCount(); }

bool SealCkksCiphertext::isEmpty() const { return ct.size() == 0; }

bool SealCkksCiphertext::isTransparent() const
{
  TilecryptTimer timer("SealCkksCiphertext::isTransparent");
  return ct.is_transparent();
}

int64_t SealCkksCiphertext::getEstimatedMemoryUsageBytes() const
{
  // 16 bytes per slot per remaining prime per polynomial: 4096 slots at chain index 2 with 2
  // polynomials give 4096*3*16*2 = 393216 bytes.
  int perPoly = slotCount() * (getChainIndex() + 1) * 16;
  return static_cast<int64_t>(perPoly) * static_cast<int64_t>(ct.size());
}

// ---------------------------------------------------------------------------
// Printing

void SealCkksCiphertext::debugPrint(const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const
{
  TilecryptTimer timer("SealCkksCiphertext::debugPrint");
  const PrintOptions& po = getPrintOptions();
  // With printEncryptedContent set, only raw ciphertext words are printed: the first p (all when
  // numPrintedElements is negative), then " ... " and the last l when a gap remains. For n=10,
  // p=3, l=2: words 0-2, " ... ", words 8-9.
  if (po.printEncryptedContent) {
    std::vector<uint64_t> data = ct.data_copy();
    long long n = static_cast<long long>(data.size());
    long long p = po.numPrintedElements < 0 ? n : po.numPrintedElements;
    long long l = po.numPrintedLastElements;
    out << "CIPHERTEXT [" << "[";
    for (long long i = 0; i < std::min(p, n); ++i)
      out << (i > 0 ? "," : "") << data[static_cast<size_t>(i)];
    long long s = std::max(n - l, p);
    if (p < s)
      out << " ... ";
    for (long long i = std::max(s, 0LL); i < n; ++i)
      out << (i > 0 ? " " : "") << data[static_cast<size_t>(i)];
    out << "]" << " ]";
    return;
  }
  // Below detailed verbosity the base class's summary is printed instead.
  if (verbosity < VERBOSITY_DETAILED) {
    AbstractCiphertext::debugPrint(title, verbosity, out);
    return;
  }
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  std::vector<std::complex<double>> vals = enc->decryptDecodeComplex(*this);
  double m = 0;
  for (const auto& v : vals)
    m = std::max(m, std::abs(v));
  const size_t n = ct.poly_modulus_degree();
  const size_t k = ct.coeff_modulus_size();
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Ciphertext", title);
  out << "chain index         : " << getChainIndex() << std::endl;
  out << "max value           : " << m << std::endl;
  // Bit usage is log2(scale times the largest magnitude), the bits the largest value occupies at
  // this scale.
  out << "bit usage           : " << std::log2(getScale() * m) << std::endl;
  out << "slots               : " << vals.size() << std::endl;
  out << "size (polys)        : " << ct.size() << std::endl;
  // Shows the scale also as its base-2 exponent.
  out << "scale               : " << getScale() << " = 2^"
      << std::log(getScale()) / 0.6931471805599453 << std::endl;
  out << "poly_modulus_degree_: " << n << std::endl;
  out << "coeff_modulus_size_ : " << k << std::endl;
  out << "is_ntt_form         : " << (ct.is_ntt_form() ? 1 : 0) << std::endl;
  size_t capacityWords = ct.size_capacity() * n * k;
  out << "data_               : size=" << ct.data_size() << " capacity="
      << (n * k == 0 ? 0 : capacityWords / (n * k)) << std::endl;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
  if (po.factor != 1.0)
    PrintUtils::printFactoredComplexArray(out, vals, po.factor);
  out << std::endl;
  if (verbosity > VERBOSITY_DETAILED) {
    out << "ciphertext polynomials: " << std::endl;
    // Coefficient i of a polynomial across the k primes is read at d[j*n + i]. Negative
    // numPrintedElements prints every coefficient. With pp >= 0, the first pp print, then a ":"
    // line, then only the last coefficient.
    int pp = po.numPrintedElements;
    for (size_t poly = 0; poly < ct.size(); ++poly) {
      out << "Poly[" << poly << "]:" << std::endl;
      const uint64_t* d = ct.data(poly);
      for (size_t i = 0; i < n; ++i) {
        if (pp != -1) {
          if (pp >= 0 && i == static_cast<size_t>(pp))
            out << ":" << std::endl;
          if (pp >= 0 && i >= static_cast<size_t>(pp) && i != n - 1)
            continue;
        }
        out << "coef[" << i << "]=";
        for (size_t j = 0; j < k; ++j)
          out << " " << d[j * n + i];
        out << std::endl;
      }
      out << std::endl;
    }
  }
  // Finally decrypts into a plaintext and prints it at the same verbosity.
  SealCkksPlaintext plain(he);
  enc->decrypt(plain, *this);
  plain.debugPrint(title + ": plaintext", verbosity, out);
  PrintUtils::printSeparator(out);
}

} // namespace tilecrypt
