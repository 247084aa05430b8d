/*
 * Wraps one Lattigo ciphertext handle behind the AbstractCiphertext interface, running the
 * arithmetic through gobridge with the calling thread's evaluator from the context. The private
 * checks operand, plainOperand, requireNotEmpty and requireRescalable run before the library call,
 * so a refused operation throws with the ciphertext still as it was. The non-raw multiplications
 * rescale after the product, while the raw ones leave rescaling to the caller, and multiplyRaw
 * also leaves relinearization, tracked by needsRelinearization. save and load carry that flag next
 * to a length-prefixed library encoding, and LattigoBootstrapEvaluator swaps the bootstrapped
 * handle into the tile's ciphertext.
 */
#include "hebase/lattigo/LattigoCiphertext.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "hebase/CTile.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

using namespace gobridge;

namespace {

// Largest serialized ciphertext accepted by load.
constexpr int32_t MAX_CIPHERTEXT_BYTES = int32_t(1) << 30;

} // namespace

// Starts empty: most operations throw until setCiphertext or load supplies a handle; isEmpty,
// slotCount, relinearize with no pending product and a rotation with no steps do not.
LattigoCiphertext::LattigoCiphertext(const LattigoContext& context) : AbstractCiphertext(context), context(context) {}

// copyNew gives the copy its own library ciphertext, so later in-place operations on one copy
// leave the other unchanged; only the context reference is shared.
LattigoCiphertext::LattigoCiphertext(const LattigoCiphertext& src)
  : AbstractCiphertext(src),
    needsRelinearization(src.needsRelinearization),
    context(src.context),
    empty(src.empty),
    ciphertext(copyNew(src.ciphertext))
{}

LattigoCiphertext::~LattigoCiphertext() = default;

std::shared_ptr<AbstractCiphertext> LattigoCiphertext::doClone() const
{
  TimerSection section("LattigoCiphertext::doClone");
  return std::make_shared<LattigoCiphertext>(*this);
}

void LattigoCiphertext::setCiphertext(const GoHandle<GoType::Ciphertext>& c)
{
  // The relinearization flag is left as it was; only the empty mark is cleared.
  ciphertext = c;
  empty = false;
}

void LattigoCiphertext::requireNotEmpty(const char* op) const
{
  // Both the mark and the handle are tested, so a cleared mark with an empty handle is refused
  // too.
  if (empty || ciphertext.empty())
    throw std::runtime_error(std::string("LattigoCiphertext::") + op + " - Ciphertext is empty.");
}

const LattigoCiphertext& LattigoCiphertext::operand(const AbstractCiphertext& other, const char* op) const
{
  // A ciphertext of another backend makes this reference dynamic_cast throw std::bad_cast before
  // either emptiness check.
  const LattigoCiphertext& o = dynamic_cast<const LattigoCiphertext&>(other);
  requireNotEmpty(op);
  o.requireNotEmpty(op);
  return o;
}

GoHandle<GoType::Plaintext> LattigoCiphertext::plainOperand(const AbstractPlaintext& p, const char* op) const
{
  const LattigoPlaintext& plain = dynamic_cast<const LattigoPlaintext&>(p);
  requireNotEmpty(op);
  // This ciphertext was checked just above; here the plaintext handle is tested, and it is
  // returned for the library call.
  if (plain.getPlaintext().empty())
    throw std::runtime_error(std::string("LattigoCiphertext::") + op + " - Plaintext is empty.");
  return plain.getPlaintext();
}

void LattigoCiphertext::requireRescalable() const
{
  // Level 0 has no modulus left to divide by, so every rescaling operation refuses it.
  if (getChainIndex() <= 0)
    throw std::runtime_error("Can't reascale. The modulo chain is in level 0.");
}

void LattigoCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection section("LattigoCiphertext::add");
  // add and addRaw do the same here, as do sub and subRaw: no rescale follows an addition.
  addRaw(other);
}

void LattigoCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSection section("LattigoCiphertext::addRaw");
  const LattigoCiphertext& o = operand(other, "addRaw");
  // The library writes the sum into this ciphertext's own handle, changing it in place.
  gobridge::add(context.getEvaluator(), ciphertext, o.ciphertext, ciphertext);
}

void LattigoCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection section("LattigoCiphertext::sub");
  subRaw(other);
}

void LattigoCiphertext::subRaw(const AbstractCiphertext& other)
{
  TimerSection section("LattigoCiphertext::subRaw");
  const LattigoCiphertext& o = operand(other, "subRaw");
  gobridge::sub(context.getEvaluator(), ciphertext, o.ciphertext, ciphertext);
}

void LattigoCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection section("LattigoCiphertext::multiply");
  const LattigoCiphertext& o = operand(other, "multiply");
  // Multiplication here always relinearizes, so a context whose public functions leave relinearize
  // off is refused before anything changes.
  if (!context.getPublicFunctions().relinearize)
    throw std::runtime_error(
      "The used LattigoContext does not support relinearization. Turn on relinearization key generation during "
      "LattigoContext initialization to support multiplication and relinearization.");
  requireRescalable();  // checked before the product is made
  // The product reads a separate copy of the operand, so when squaring (other is *this) the handle
  // read as input is not the one written as output.
  const LattigoCiphertext copy(o);
  mulRelin(context.getEvaluator(), ciphertext, copy.ciphertext, ciphertext);
  // The rescale takes the level down by one, for example from 3 to 2; requireRescalable above
  // ensured the level was above 0.
  rescale();
}

void LattigoCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TimerSection section("LattigoCiphertext::multiplyRaw");
  const LattigoCiphertext& o = operand(other, "multiplyRaw");
  // At most one raw product may be pending: the flag set below has to be cleared by relinearize
  // before the next multiplyRaw or squareRaw.
  if (needsRelinearization)
    throw std::runtime_error(
      "LattigoCiphertext::multiplyRaw - a ciphertext was multiplyRaw twice without linearization in between.");
  mul(context.getEvaluator(), ciphertext, o.ciphertext, ciphertext);
  // relinearize, save and getNeedsRelinearization read this flag.
  needsRelinearization = true;
}

void LattigoCiphertext::square()
{
  TimerSection section("LattigoCiphertext::squaer");
  multiply(*this);
}

void LattigoCiphertext::squareRaw()
{
  TimerSection section("LattigoCiphertext::squaerRaw");
  multiplyRaw(*this);
}

void LattigoCiphertext::addPlain(const AbstractPlaintext& p)
{
  addPlainRaw(p);
}

void LattigoCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  TimerSection section("LattigoCiphertext::addPlainRaw");
  const auto pt = plainOperand(p, "addPlainRaw");
  gobridge::addPlain(context.getEvaluator(), ciphertext, pt, ciphertext);
}

void LattigoCiphertext::subPlain(const AbstractPlaintext& p)
{
  TimerSection section("LattigoCiphertext::subPlain");
  const auto pt = plainOperand(p, "subPlain");
  gobridge::subPlain(context.getEvaluator(), ciphertext, pt, ciphertext);
}

void LattigoCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  TimerSection section("LattigoCiphertext::subPlainRaw");
  // Subtracting a plaintext needs no rescale, so the raw form is the same operation as subPlain.
  subPlain(p);
}

void LattigoCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  TimerSection section("LattigoCiphertext::multiplyPlain");
  // Called only for its checks, so an empty or foreign plaintext is reported under this
  // operation's name before requireRescalable runs; multiplyPlainRaw repeats them.
  plainOperand(p, "multiplyPlain");
  requireRescalable();
  multiplyPlainRaw(p);
  rescale();
}

void LattigoCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  TimerSection section("LattigoCiphertext::multiplyPlainRaw");
  const auto pt = plainOperand(p, "multiplyPlainRaw");
  mulPlain(context.getEvaluator(), ciphertext, pt, ciphertext);
}

void LattigoCiphertext::addScalar(int v)
{
  TimerSection section("LattigoCiphertext::addScalar");
  // The integer is widened to double and handled by the double overload, which does the checks.
  addScalar(static_cast<double>(v));
}

void LattigoCiphertext::addScalar(double v)
{
  TimerSection section("LattigoCiphertext::addScalar");
  requireNotEmpty("addScalar");
  addConst(context.getEvaluator(), ciphertext, ciphertext, v);
}

void LattigoCiphertext::multiplyScalar(int v)
{
  TimerSection section("LattigoCiphertext::multiplyScalar");
  multiplyScalar(static_cast<double>(v));
}

void LattigoCiphertext::multiplyScalar(double v)
{
  TimerSection section("LattigoCiphertext::multiplyScalar");
  requireNotEmpty("multiplyScalar");
  requireRescalable();
  multiplyScalarRaw(v);
  // multiplyScalarRaw leaves rescaling out; here it follows, so the level drops by one, for
  // example from 4 to 3.
  rescale();
}

void LattigoCiphertext::multiplyScalarRaw(double v)
{
  TimerSection section("LattigoCiphertext::multiplyScalarRaw");
  requireNotEmpty("multiplyScalarRaw");
  multByConst(context.getEvaluator(), ciphertext, ciphertext, v);
}

void LattigoCiphertext::negate()
{
  TimerSection section("LattigoCiphertext::negate");
  requireNotEmpty("negate");
  neg(context.getEvaluator(), ciphertext, ciphertext);
}

void LattigoCiphertext::relinearize()
{
  TimerSection section("LattigoCiphertext::relinearize");
  // With no pending raw product this returns at once, even for an empty ciphertext.
  if (!needsRelinearization)
    return;
  requireNotEmpty("relinearize");
  gobridge::relinearize(context.getEvaluator(), ciphertext, ciphertext);
  needsRelinearization = false;
}

void LattigoCiphertext::rescale()
{
  rescaleRaw();
}

void LattigoCiphertext::rescaleRaw()
{
  TimerSection section("LattigoCiphertext::rescaleRaw");
  requireNotEmpty("rescaleRaw");
  requireRescalable();
  gobridge::rescale(context.getEvaluator(), ciphertext, ciphertext, paramsScale(context.getParameters()));
}

void LattigoCiphertext::setChainIndex(int n)
{
  TimerSection section("LattigoCiphertext::setChainIndex");
  // Only lowering is allowed: the difference is the number of levels dropped, so going from 5 to 2
  // drops 3 levels and asking for the current index drops none.
  const int cur = getChainIndex();
  if (cur < n)
    throw std::runtime_error("LattigoCiphertext::setChainIndex newChainIndex must be smaller than current chain index.");
  if (n < 0)
    throw std::runtime_error("LattigoCiphertext::setChainIndex - negative chain index " + std::to_string(n));
  dropLevel(context.getEvaluator(), ciphertext, cur - n);
}

int LattigoCiphertext::getChainIndex() const
{
  TimerSection section("LattigoCiphertext::getChainIndex");
  requireNotEmpty("getChainIndex");
  return level(ciphertext);
}

double LattigoCiphertext::getScale() const
{
  TimerSection section("LattigoCiphertext::getScale");
  requireNotEmpty("getScale");
  return ciphertextGetScale(ciphertext);
}

void LattigoCiphertext::setScale(double)
{
  throw std::runtime_error("LattigoCiphertext::setScale not implemented");
}

void LattigoCiphertext::conjugate()
{
  throw std::runtime_error("LattigoCiphertext::conjugate not implemented");
}

void LattigoCiphertext::conjugateRaw()
{
  throw std::runtime_error("LattigoCiphertext::conjugateRaw not implemented");
}

void LattigoCiphertext::rotate(int k)
{
  TimerSection section("LattigoCiphertext::rotate");
  // composeRotate fills steps with the rotations to apply for k; a false result means the
  // context's rotation keys cannot make up k.
  if (context.getPublicFunctions().rotate == NO_ROTATIONS)
    throw std::runtime_error("The used LattigoCiphertext does not support rotation");
  std::vector<int> steps;
  if (!context.composeRotate(k, steps))
    throw std::runtime_error(
      "The required rotation is not supported. Enable rotation keys during init to support rotations.");
  // An empty step list returns before the emptiness test, so it succeeds even on an empty
  // ciphertext.
  if (steps.empty())
    return;
  requireNotEmpty("rotate");
  const int slots = slotCount();
  for (int s : steps)
    gobridge::rotate(context.getEvaluator(), ciphertext, s % slots, ciphertext);
}

int LattigoCiphertext::slotCount() const
{
  return context.slotCount();
}

std::streamoff LattigoCiphertext::save(std::ostream& out) const
{
  TimerSection section("LattigoCiphertext::save");
  requireNotEmpty("save");
  // The size is known only after marshalling into a buffer, and it is checked before any byte
  // reaches out, so an oversized ciphertext leaves the stream untouched; the return value is the
  // number of bytes written, from the two tellp positions.
  const std::streamoff start = out.tellp();
  std::stringstream ss;
  marshalBinaryCiphertext(ciphertext, ss);
  const std::string bytes = ss.str();
  if (bytes.size() > static_cast<size_t>(MAX_CIPHERTEXT_BYTES))
    throw std::runtime_error("LattigoCiphertext::save - ciphertext too large to save");
  BinIoUtils::writeBool(out, needsRelinearization);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(bytes.size()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff LattigoCiphertext::load(std::istream& in)
{
  TimerSection section("LattigoCiphertext::load");
  const std::streamoff start = in.tellg();
  const bool flag = BinIoUtils::readBool(in);
  const int32_t len = BinIoUtils::readInt32(in);
  // The length is checked before any read, so a corrupt value cannot ask readBytes for more than
  // MAX_CIPHERTEXT_BYTES; readBytes then throws if the stream ends early.
  if (len < 0 || len > MAX_CIPHERTEXT_BYTES)
    throw std::runtime_error("Input stream is corrupt: a Lattigo ciphertext claims " + std::to_string(len) + " bytes");
  std::string bytes = LattigoContext::readBytes(in, len, "a Lattigo ciphertext");
  std::stringstream ss(std::move(bytes));
  auto ct = unmarshalBinaryCiphertext(ss);
  // Flag and handle change only after unmarshalling succeeded, so a failed load leaves this
  // ciphertext as it was.
  needsRelinearization = flag;
  setCiphertext(ct);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// ---------------------------------------------------------------------------

LattigoBootstrapEvaluator::LattigoBootstrapEvaluator(const LattigoContext& context, const BootstrapConfig& config)
  : AbstractBootstrapEvaluator(context, config),
    bootstrapper(
      newBootstrapper(context.getParameters(), context.getBootstrapParameters(), context.getBootstrappingKey()))
{}

LattigoBootstrapEvaluator::~LattigoBootstrapEvaluator() = default;

void LattigoBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSection section("LattigoBootstrapEvaluator::bootstrap");
  // An empty tile is refused with std::bad_cast, the same exception the dynamic_cast below gives a
  // tile of another backend.
  if (c.isEmpty())
    throw std::bad_cast();
  LattigoCiphertext& ct = dynamic_cast<LattigoCiphertext&>(c.getImpl());
  if (ct.isEmpty())
    throw std::runtime_error("LattigoBootstrapEvaluator::bootstrap - Ciphertext is empty.");
  // The bootstrapped result replaces the handle in place; needsRelinearization is left unchanged.
  ct.setCiphertext(gobridge::bootstrap(bootstrapper, ct.getCiphertext()));
}

} // namespace tilecrypt
