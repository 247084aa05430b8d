/*
 * Wraps one HEaaN ciphertext, held through a shared pointer that is null while empty, together
 * with the scale recorded by the last raw product. Each operation checks for emptiness, casts any
 * operand to the HEaaN types and calls the context's evaluator, writing the result back into the
 * same ciphertext. The plain operations first bring the other operand to this one's polynomial
 * count, rescale counter or plaintext level, working on copies so the operand is never changed.
 * The raw ones skip that step and, for products, set pendingScale, which getScale reports until
 * the pending rescale is done. Rotation and conjugation follow what the context's public functions
 * allow.
 */
#include "hebase/heaan/HeaanCiphertext.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "hebase/heaan/HeaanContext.h"
#include "hebase/heaan/HeaanMessage.h"
#include "hebase/heaan/HeaanPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// With an empty op the message stands alone; with op "add" it becomes "HeaanCiphertext::add -
// Ciphertext is empty."
std::string emptyText(const std::string& op, const std::string& what)
{
  return op.empty() ? what : "HeaanCiphertext::" + op + " - " + what;
}

} // namespace

// Starts empty: ctxt stays null until something assigns it, such as load, and every checked
// operation throws before then.
HeaanCiphertext::HeaanCiphertext(const HeaanContext& he) : AbstractCiphertext(he), heaanContext(he) {}

// Deep-copies the HEaaN ciphertext, so the copy and the source evolve independently; an empty
// source gives an empty copy.
HeaanCiphertext::HeaanCiphertext(const HeaanCiphertext& src)
  : AbstractCiphertext(src),
    heaanContext(src.heaanContext),
    ctxt(src.ctxt ? std::make_shared<heaan::Ciphertext>(*src.ctxt) : nullptr),
    pendingScale(src.pendingScale)
{}

HeaanCiphertext::~HeaanCiphertext() = default;

// ---------------------------------------------------------------------------
// Checks and matching

void HeaanCiphertext::verifyNotEmpty(const std::string& op) const
{
  if (!ctxt)
    throw std::runtime_error(emptyText(op, "Ciphertext is empty."));
}

void HeaanCiphertext::verifyOtherNotEmpty(const HeaanCiphertext& other, const std::string& op) const
{
  if (other.isEmpty())
    throw std::runtime_error(emptyText(op, "Other ciphertext is empty."));
}

void HeaanCiphertext::verifyOtherNotEmpty(const HeaanPlaintext& other, const std::string& op) const
{
  if (other.isEmpty())
    throw std::runtime_error(emptyText(op, "Other plaintext is empty."));
}

const heaan::Ciphertext& HeaanCiphertext::getCiphertext() const
{
  verifyNotEmpty("getCiphertext");
  return *ctxt;
}

const HeaanCiphertext& HeaanCiphertext::otherCipher(const AbstractCiphertext& other, const std::string& op) const
{
  verifyNotEmpty(op);
  // A reference dynamic_cast throws std::bad_cast when other belongs to a different backend.
  const HeaanCiphertext& o = dynamic_cast<const HeaanCiphertext&>(other);
  verifyOtherNotEmpty(o, op);
  return o;
}

const HeaanPlaintext& HeaanCiphertext::otherPlain(const AbstractPlaintext& other, const std::string& op) const
{
  verifyNotEmpty(op);
  const HeaanPlaintext& o = dynamic_cast<const HeaanPlaintext&>(other);
  verifyOtherNotEmpty(o, op);
  return o;
}

bool HeaanCiphertext::isLinear() const
{
  verifyNotEmpty("");
  // Two polynomials means relinearized; a raw product leaves more, and the plain operations
  // relinearize those first.
  return ctxt->getNumPoly() == 2;
}

int HeaanCiphertext::getNumberRescalesNeeded() const
{
  // Counts the pending rescales, which plaintext matching and getScale rely on.
  verifyNotEmpty("");
  return ctxt->getRescaleCounter();
}

std::shared_ptr<const heaan::Ciphertext> HeaanCiphertext::makeMatchingRelin(
  const std::shared_ptr<const heaan::Ciphertext>& other)
{
  // Equal polynomial counts need nothing. Otherwise, when this is linear, a relinearized copy of
  // other is returned and other stays untouched; when it is not, this ciphertext is relinearized
  // in place.
  if (ctxt->getNumPoly() == other->getNumPoly())
    return other;
  if (isLinear()) {
    auto res = std::make_shared<heaan::Ciphertext>(heaanContext.getContext(), false);
    TilecryptTimer timer("HEaaN::HomEvaluator::relinearize");
    heaanContext.getEvaluator().relinearize(*other, *res);
    return res;
  }
  relinearize();
  return other;
}

std::shared_ptr<const heaan::Ciphertext> HeaanCiphertext::makeMatchingRelinAndScale(
  const std::shared_ptr<const heaan::Ciphertext>& other)
{
  std::shared_ptr<const heaan::Ciphertext> m = makeMatchingRelin(other);
  // The rescale counter is then aligned on a copy: inverse rescales raise the copy's counter and
  // rescales lower it, so this at 1 and other at 0 gives one inverse rescale.
  const int want = ctxt->getRescaleCounter();
  if (m->getRescaleCounter() == want)
    return m;
  auto copy = std::make_shared<heaan::Ciphertext>(*m);
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  while (copy->getRescaleCounter() < want) {
    TilecryptTimer timer("HEaaN::HomEvaluator::inverseRescale");
    eval.inverseRescale(*copy);
  }
  while (copy->getRescaleCounter() > want) {
    TilecryptTimer timer("HEaaN::HomEvaluator::rescale");
    eval.rescale(*copy);
  }
  return copy;
}

std::shared_ptr<const heaan::Plaintext> HeaanCiphertext::makeMatchingScale(
  const std::shared_ptr<const heaan::Plaintext>& other) const
{
  // Plaintexts must arrive with no pending rescale, and this ciphertext's counter must not exceed
  // the top chain index.
  always_assert_msg(other->getRescaleCounter() == 0,
                    "'other''s rescale counter is " + std::to_string(other->getRescaleCounter()));
  const int numInverseRescaleNeeded = ctxt->getRescaleCounter();
  const int top = heaanContext.getTopChainIndex();
  always_assert_msg(numInverseRescaleNeeded <= heaanContext.getTopChainIndex(),
                    "numInverseRescaleNeeded is " + std::to_string(numInverseRescaleNeeded) +
                      " while he.getTopChainIndex() is " + std::to_string(top));
  if (numInverseRescaleNeeded == 0)
    return other;
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  auto res = std::make_shared<heaan::Plaintext>(heaanContext.getContext());
  {
    TilecryptTimer timer("HEaaN::HomEvaluator::relevel");
    // For example, with top 10 and counter 2 the plaintext is relevelled to 8 and then
    // inverse-rescaled twice, matching the ciphertext's counter.
    eval.relevel(*other, top - numInverseRescaleNeeded, *res);
  }
  for (int i = 0; i < numInverseRescaleNeeded; ++i) {
    TilecryptTimer timer("HEaaN::HomEvaluator::inverseRescale");
    eval.inverseRescale(*res);
  }
  return res;
}

// ---------------------------------------------------------------------------
// Persistence and copies

std::shared_ptr<AbstractCiphertext> HeaanCiphertext::doClone() const
{
  // A full copy through the copy constructor, so the clone's HEaaN ciphertext is independent.
  TilecryptTimer timer("HeaanCiphertext::doClone");
  return std::make_shared<HeaanCiphertext>(*this);
}

std::streamoff HeaanCiphertext::save(std::ostream& out) const
{
  // Writes the HEaaN body and then pendingScale; load reads them in that order.
  verifyNotEmpty("save");
  TimerSection section("HeaanCiphertext::save");
  const std::streamoff start = out.tellp();
  {
    TilecryptTimer timer("HEaaN::Ciphertext::save");
    ctxt->save(out);
  }
  BinIoUtils::writeDouble(out, pendingScale);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff HeaanCiphertext::load(std::istream& in)
{
  TimerSection section("HeaanCiphertext::load");
  // Reads into a fresh ciphertext, so this one changes only after both the body and a finite,
  // non-negative scale have been read.
  auto loaded = std::make_shared<heaan::Ciphertext>(heaanContext.getContext(), false);
  const std::streamoff start = in.tellg();
  {
    TilecryptTimer timer("HEaaN::Ciphertext::load");
    loaded->load(in);
  }
  const double scale = BinIoUtils::readDouble(in);
  if (!std::isfinite(scale) || scale < 0)
    throw std::runtime_error("HeaanCiphertext::load - invalid pending scale");
  ctxt = loaded;
  pendingScale = scale;
  // Loaded ciphertexts go to the context's default device.
  toDevice(heaanContext.getDefaultDevice().first, heaanContext.getDefaultDevice().second);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// ---------------------------------------------------------------------------
// Ciphertext operands

void HeaanCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection section("HeaanCiphertext::add");
  const HeaanCiphertext& o = otherCipher(other, "add");
  // Aligned so that HEaaN adds operands of equal size and rescale counter; this ciphertext may be
  // relinearized along the way.
  std::shared_ptr<const heaan::Ciphertext> m = makeMatchingRelinAndScale(o.ctxt);
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::add");
  eval.add(*ctxt, *m, *ctxt);
}

void HeaanCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection section("HeaanCiphertext::sub");
  const HeaanCiphertext& o = otherCipher(other, "sub");
  std::shared_ptr<const heaan::Ciphertext> m = makeMatchingRelinAndScale(o.ctxt);
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::sub");
  eval.sub(*ctxt, *m, *ctxt);
}

void HeaanCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection section("HeaanCiphertext::multiply");
  const HeaanCiphertext& o = otherCipher(other, "multiply");
  // Relinearizing this first makes it linear, so the matching step can only relinearize a copy of
  // other, never this again.
  relinearize();
  std::shared_ptr<const heaan::Ciphertext> m = makeMatchingRelinAndScale(o.ctxt);
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::mult");
  eval.mult(*ctxt, *m, *ctxt);
}

void HeaanCiphertext::addRaw(const AbstractCiphertext& other)
{
  // Raw variants pass both ciphertexts as they are, with no relinearization or rescale alignment.
  const HeaanCiphertext& o = otherCipher(other, "addRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::add");
  eval.add(*ctxt, *o.ctxt, *ctxt);
}

void HeaanCiphertext::subRaw(const AbstractCiphertext& other)
{
  const HeaanCiphertext& o = otherCipher(other, "subRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::sub");
  eval.sub(*ctxt, *o.ctxt, *ctxt);
}

void HeaanCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  const HeaanCiphertext& o = otherCipher(other, "multiplyRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  // Read before the tensor, which overwrites ctxt. The scale factors are base-2 exponents, so
  // their sum gives the product of scales; for example, 40 and 40 give 2^80.
  const double scale = std::exp2(ctxt->getCurrentScaleFactor() + o.ctxt->getCurrentScaleFactor());
  {
    TilecryptTimer timer("HEaaN::HomEvaluator::tensor");
    eval.tensor(*ctxt, *o.ctxt, *ctxt);
  }
  // Kept for getScale, which reports it while a rescale is pending.
  pendingScale = scale;
}

void HeaanCiphertext::square()
{
  TimerSection section("HeaanCiphertext::square");
  verifyNotEmpty("square");
  // Relinearized first, as multiply does, so HEaaN squares a two-polynomial ciphertext.
  relinearize();
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::square");
  eval.square(*ctxt, *ctxt);
}

void HeaanCiphertext::squareRaw()
{
  verifyNotEmpty("squareRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  // The square's scale is the current scale squared: 2 raised to twice the factor.
  const double scale = std::exp2(2 * ctxt->getCurrentScaleFactor());
  {
    TilecryptTimer timer("HEaaN::HomEvaluator::tensor");
    eval.tensor(*ctxt, *ctxt, *ctxt);
  }
  pendingScale = scale;
}

// ---------------------------------------------------------------------------
// Plaintext operands

void HeaanCiphertext::addPlain(const AbstractPlaintext& p)
{
  TimerSection section("HeaanCiphertext::addPlain");
  const HeaanPlaintext& o = otherPlain(p, "addPlain");
  // The plaintext is copied into a shared pointer, so makeMatchingScale can return it unchanged or
  // return a relevelled copy, never touching the operand.
  std::shared_ptr<const heaan::Plaintext> m =
    makeMatchingScale(std::make_shared<const heaan::Plaintext>(o.getPlaintext()));
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::add");
  eval.add(*ctxt, *m, *ctxt);
}

void HeaanCiphertext::subPlain(const AbstractPlaintext& p)
{
  TimerSection section("HeaanCiphertext::subPlain");
  const HeaanPlaintext& o = otherPlain(p, "subPlain");
  std::shared_ptr<const heaan::Plaintext> m =
    makeMatchingScale(std::make_shared<const heaan::Plaintext>(o.getPlaintext()));
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::sub");
  eval.sub(*ctxt, *m, *ctxt);
}

void HeaanCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  TimerSection section("HeaanCiphertext::multiplyPlain");
  const HeaanPlaintext& o = otherPlain(p, "multiplyPlain");
  std::shared_ptr<const heaan::Plaintext> m =
    makeMatchingScale(std::make_shared<const heaan::Plaintext>(o.getPlaintext()));
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::mult");
  // Unlike multiply, no relinearization happens here; only the plaintext is brought to the
  // ciphertext's rescale state.
  eval.mult(*ctxt, *m, *ctxt);
}

void HeaanCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  const HeaanPlaintext& o = otherPlain(p, "addPlainRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::add");
  eval.add(*ctxt, o.getPlaintext(), *ctxt);
}

void HeaanCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  const HeaanPlaintext& o = otherPlain(p, "subPlainRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::sub");
  eval.sub(*ctxt, o.getPlaintext(), *ctxt);
}

void HeaanCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  const HeaanPlaintext& o = otherPlain(p, "multiplyPlainRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  // The plaintext is taken to carry the context's default scale for its own chain index, so the
  // product's scale is that value times the ciphertext's scale.
  const double scale = std::exp2(ctxt->getCurrentScaleFactor()) * heaanContext.getDefaultScale(o.getChainIndex());
  {
    TilecryptTimer timer("HEaaN::HomEvaluator::multWithoutRescale");
    eval.multWithoutRescale(*ctxt, o.getPlaintext(), *ctxt);
  }
  pendingScale = scale;
}

// ---------------------------------------------------------------------------
// Scalars

void HeaanCiphertext::addScalar(int v) { addScalar(static_cast<double>(v)); }

void HeaanCiphertext::addScalar(double v)
{
  verifyNotEmpty("addScalar");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::add(Complex)");
  eval.add(*ctxt, std::complex<double>(v, 0.0), *ctxt);
}

void HeaanCiphertext::multiplyScalar(int v)
{
  TimerSection section("HeaanCiphertext::multiplyScalar(int)");
  verifyNotEmpty("multiplyScalar");
  // In 64 bits: the most negative int has no 32-bit negation.
  int64_t n = v;
  // The sign goes to a negation so multInteger only sees a non-negative factor. For -3 the
  // ciphertext is negated and then multiplied by 3; -1 and 1 stop after at most the negation; 0
  // still goes to multInteger.
  if (n < 0) {
    negate();
    if (n == -1)
      return;
    n = -n;
  }
  if (n == 1)
    return;
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::multInteger");
  eval.multInteger(*ctxt, n, *ctxt);
}

// Real scalars are passed to HEaaN as complex numbers with zero imaginary part.
void HeaanCiphertext::multiplyScalar(double v)
{
  verifyNotEmpty("multiplyScalar");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::mult(Complex)");
  eval.mult(*ctxt, std::complex<double>(v, 0.0), *ctxt);
}

void HeaanCiphertext::multiplyScalar(const std::complex<double>& v)
{
  verifyNotEmpty("multiplyScalar");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::mult(Complex)");
  eval.mult(*ctxt, v, *ctxt);
}

void HeaanCiphertext::multiplyScalarRaw(double v)
{
  // The real value becomes a complex one with zero imaginary part before the raw product.
  multiplyScalarRaw(std::complex<double>(v, 0.0));
}

void HeaanCiphertext::multiplyScalarRaw(const std::complex<double>& v)
{
  verifyNotEmpty("multiplyScalarRaw");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  // The constant is encoded at the default scale of the level it meets.
  const double scale = std::exp2(ctxt->getCurrentScaleFactor()) * heaanContext.getDefaultScale(ctxt->getLevel());
  {
    TilecryptTimer timer("HEaaN::HomEvaluator::multWithoutRescale(Complex)");
    eval.multWithoutRescale(*ctxt, v, *ctxt);
  }
  pendingScale = scale;
}

void HeaanCiphertext::multiplyImaginaryUnit()
{
  verifyNotEmpty("multiplyImaginaryUnit");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::multImagUnit");
  eval.multImagUnit(*ctxt, *ctxt);
}

void HeaanCiphertext::nullifyImaginaryPart()
{
  verifyNotEmpty("nullifyImaginaryPart");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::killImag");
  eval.killImag(*ctxt, *ctxt);
}

void HeaanCiphertext::negate()
{
  verifyNotEmpty("negate");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::negate");
  eval.negate(*ctxt, *ctxt);
}

// ---------------------------------------------------------------------------
// Relinearization, rescaling and scales

void HeaanCiphertext::relinearize()
{
  verifyNotEmpty("relinearize");
  // The public-function check comes before the linearity test, so a context without
  // relinearization throws even for a ciphertext that is already linear.
  if (!heaanContext.getPublicFunctions().relinearize)
    throw std::runtime_error("The used HeaanContext does not support relinearization");
  if (isLinear())
    return;
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::relinearize");
  eval.relinearize(*ctxt, *ctxt);
}

// Rescaling and raw rescaling are the same here; a ciphertext with no pending rescale is left
// alone.
void HeaanCiphertext::rescale() { rescaleRaw(); }

void HeaanCiphertext::rescaleRaw()
{
  verifyNotEmpty("rescaleRaw");
  if (ctxt->getRescaleCounter() == 0)
    return;
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::rescale");
  eval.rescale(*ctxt);
}

void HeaanCiphertext::setScale(double scale)
{
  throw std::runtime_error("HeaanCiphertext::setScale - Not implemented");
}

double HeaanCiphertext::getScale() const
{
  verifyNotEmpty("getScale");
  // While a rescale is pending the stored product scale applies; afterwards the scale comes from
  // HEaaN's current scale factor.
  if (ctxt->getRescaleCounter() >= 1)
    return pendingScale;
  return std::exp2(ctxt->getCurrentScaleFactor());
}

int HeaanCiphertext::getSize() const
{
  verifyNotEmpty("getSize");
  return static_cast<int>(ctxt->getNumPoly());
}

void HeaanCiphertext::remod(int chainIndex)
{
  throw std::runtime_error("HeaanCiphertext::remod - Not implemented");
}

// ---------------------------------------------------------------------------
// Conjugation and rotation

void HeaanCiphertext::conjugate() { conjugateRaw(); }

void HeaanCiphertext::conjugateRaw()
{
  verifyNotEmpty("conjugateRaw");
  // Both DEFAULT and TRUE conjugation support allow it.
  if (heaanContext.getPublicFunctions().conjugate == CONJUGATION_SUPPORT_FALSE)
    throw std::runtime_error("The used HeaanContext does not support conjugation");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::conjugate");
  eval.conjugate(*ctxt, *ctxt);
}

void HeaanCiphertext::rotate(int n)
{
  TimerSection section("HeaanCiphertext::rotate");
  verifyNotEmpty("rotate");
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  const int s = slotCount();
  const PublicFunctions& pf = heaanContext.getPublicFunctions();
  // With the default rotation set HEaaN rotates by the offset in one call, after reducing it
  // modulo the slot count; for example, -1 with 8 slots becomes a left rotation by 7.
  if (pf.rotate == DEFAULT_ROTATIONS) {
    TilecryptTimer timer("HEaaN::HomEvaluator::leftRotate");
    eval.leftRotate(*ctxt, MathUtils::mod(n, s), *ctxt);
    return;
  }
  if (pf.rotate == NO_ROTATIONS)
    throw std::runtime_error("The used HeaanContext does not support rotation");
  std::vector<int> steps;
  // Custom rotations are split into available offsets by the context, and each offset is applied
  // as its own left rotation.
  if (!heaanContext.composeRotate(MathUtils::mod(n, s), steps))
    throw std::runtime_error("The used HeaanContext does not support the required rotation: " + std::to_string(n));
  // On a copy, so that a failing step leaves this ciphertext as it was.
  heaan::Ciphertext res = *ctxt;
  for (int step : steps) {
    TilecryptTimer timer("HEaaN::HomEvaluator::leftRotate");
    // Each step is reduced modulo the slot count, since the mapper hands back offsets as given,
    // including negative ones.
    eval.leftRotate(res, MathUtils::mod(step, s), res);
  }
  *ctxt = std::move(res);
}

// ---------------------------------------------------------------------------
// Devices, chain indexes and sizes

void HeaanCiphertext::toDevice(DeviceType type, int deviceId)
{
  verifyNotEmpty("toDevice");
  // Moves are gated by the GPU trait, which this context leaves off.
  if (!heaanContext.getTraits().getSupportsGpu())
    return;
  ctxt->to(toHeaanDevice(type, deviceId));
}

std::pair<DeviceType, int> HeaanCiphertext::getCurrentDevice() const
{
  verifyNotEmpty("getCurrentDevice");
  return fromHeaanDevice(ctxt->getDevice());
}

void HeaanCiphertext::setChainIndex(int chainIndex)
{
  TimerSection section("HeaanCiphertext::setChainIndex");
  verifyNotEmpty("setChainIndex");
  // Levels only go down: a higher target throws first, then a negative one. An equal target does
  // nothing, and a drop of exactly one uses the dedicated single-level call.
  const int cur = getChainIndex();
  if (cur < chainIndex)
    throw std::runtime_error(
      "HeaanCiphertext::setChainIndex - can only set the chain index down the prime chain, and asked to go from " +
      std::to_string(cur) + " to " + std::to_string(chainIndex));
  if (chainIndex < 0)
    throw std::runtime_error(
      "HeaanCiphertext::setChainIndex - cannot set the chain index below zero, and asked to set to " +
      std::to_string(chainIndex));
  if (chainIndex == cur)
    return;
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  if (chainIndex == cur - 1) {
    TilecryptTimer timer("HEaaN::HomEvaluator::levelDownOne");
    eval.levelDownOne(*ctxt, *ctxt);
  } else {
    TilecryptTimer timer("HEaaN::HomEvaluator::levelDown");
    eval.levelDown(*ctxt, chainIndex, *ctxt);
  }
}

int HeaanCiphertext::getChainIndex() const
{
  verifyNotEmpty("getChainIndex");
  // The chain index is HEaaN's level.
  return ctxt->getLevel();
}

// The slot count is the context's, so it is available even while the ciphertext is empty.
int HeaanCiphertext::slotCount() const { return heaanContext.slotCount(); }

int64_t HeaanCiphertext::getEstimatedMemoryUsageBytes() const
{
  verifyNotEmpty("");
  // Sixteen bytes per slot per chain level per polynomial; for example, 32768 slots at chain index
  // 9 with two polynomials gives 32768 * 10 * 16 * 2 = 10,485,760 bytes.
  const int64_t perPoly = static_cast<int64_t>(slotCount()) * (getChainIndex() + 1) * 16;
  return perPoly * static_cast<int64_t>(ctxt->getNumPoly());
}

// ---------------------------------------------------------------------------
// Transparency

bool HeaanCiphertext::isTransparent() const
{
  verifyNotEmpty("isTransparent");
  TimerSection section("HeaanCiphertext::isTransparent");
  // Only the polynomials after the first hide the value: when they are all
  // zero, the first alone gives the value away.
  const size_t n = static_cast<size_t>(heaanContext.getContext()->engine()->polyDegree());
  // Scans every coefficient of each polynomial after the first, over every level from 0 up to the
  // ciphertext's level.
  for (size_t i = 1; i < ctxt->getNumPoly(); ++i) {
    for (int j = 0; j <= ctxt->getLevel(); ++j) {
      const uint64_t* row = ctxt->getPolyData(i, static_cast<size_t>(j));
      for (size_t k = 0; k < n; ++k)
        if (row[k] != 0)
          return false;
    }
  }
  return true;
}

void HeaanCiphertext::encryptZeroIfTransparent()
{
  verifyNotEmpty("encryptZeroIfTransparent");
  TimerSection section("HeaanCiphertext::encryptZeroIfTransparent");
  if (!isTransparent())
    return;
  TimerSection inner("HeaanCiphertext::encryptZeroIfTransparent - isTransparent True");
  const heaan::Encryptor& enc = heaanContext.getEncryptor();
  heaan::Ciphertext zero(heaanContext.getContext(), false);
  {
    TilecryptTimer timer("HEaaN::Encryptor::encrypt");
    // A fresh encryption of zero shaped like this ciphertext, made with the secret key when the
    // context holds one and with the public key pack otherwise.
    if (heaanContext.hasSecretKey())
      enc.encryptZeroLike(*ctxt, heaanContext.getSecretKey(DEVICE_CPU, 0), zero);
    else
      enc.encryptZeroLike(*ctxt, heaanContext.getKeyPack(), zero);
  }
  // Adding it hides the value without changing it; the sum is built on a copy and moved in at the
  // end.
  heaan::Ciphertext res = *ctxt;
  heaanContext.getEvaluator().add(res, zero, res);
  *ctxt = std::move(res);
}

} // namespace tilecrypt
