/*
 * Implements the user-facing ciphertext as a value wrapper that owns one backend ciphertext
 * through impl and clones it with doClone on copy. Binary operations prepare their operands first:
 * multiplications may bootstrap this tile or a copy of the other operand, then
 * makeChainIndexesEqual either lowers this tile in place or returns an adjusted copy, and
 * operandOf hands the backend that copy or the original argument. Tile-typed operands reach the
 * right method by double dispatch through addTo, subFrom and multiplyTo. A loader registered under
 * the class name lets Saveable rebuild CTiles from a stream.
 */
#include "hebase/CTile.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/MathUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace tilecrypt {

namespace {

constexpr const char* CTILE_CLASS_NAME = "CTile";

// Registration happens during static initialisation of this variable; the factory builds an empty
// tile of the given context and reads the body after the header has already been consumed.
bool ctileLoaderRegistered = Saveable::internalRegisterSaveable(
  CTILE_CLASS_NAME,
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    std::shared_ptr<CTile> res = std::make_shared<CTile>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

CTile::CTile(const HeContext& he) : impl(he.createAbstractCipher()) {}

// Copying calls doClone instead of sharing the pointer, so each tile holds its own backend object.
CTile::CTile(const CTile& src) : Tile(), impl(src.impl->doClone()) {}

// A moved-from tile has an empty impl and must only be assigned to or destroyed.
CTile::CTile(CTile&& src) noexcept : Tile(), impl(std::move(src.impl)) {}

CTile& CTile::operator=(const CTile& src)
{
  if (this != &src)
    impl = src.impl->doClone();
  return *this;
}

CTile& CTile::operator=(CTile&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

CTile::~CTile() = default;

CTile* CTile::clone() const { return new CTile(*this); }

std::shared_ptr<Tile> CTile::cloneSharedPtr() const
{
  return std::make_shared<CTile>(*this);
}

int64_t CTile::getEstimatedMemoryUsageBytes() const
{
  return impl->getEstimatedMemoryUsageBytes();
}

void CTile::reduceChainIndex() { impl->reduceChainIndex(); }

void CTile::setChainIndex(int chainIndex) { impl->setChainIndex(chainIndex); }

int CTile::getChainIndex() const { return impl->getChainIndex(); }

void CTile::setScale(double scale) { impl->setScale(scale); }

double CTile::getScale() const { return impl->getScale(); }

void CTile::toDevice(DeviceType type, int deviceId)
{
  impl->toDevice(type, deviceId);
}

std::pair<DeviceType, int> CTile::getCurrentDevice() const
{
  return impl->getCurrentDevice();
}

int CTile::slotCount() const { return impl->slotCount(); }

void CTile::addTo(CTile& target) const { target.add(*this); }

void CTile::addToRaw(CTile& target) const { target.addRaw(*this); }

void CTile::subFrom(CTile& target) const { target.sub(*this); }

void CTile::subFromRaw(CTile& target) const { target.subRaw(*this); }

void CTile::multiplyToRaw(CTile& target) const { target.multiplyRaw(*this); }

void CTile::multiplyTo(CTile& target) const { target.multiply(*this); }

void CTile::rotate(int n)
{
  // Normalises the offset through Tile::mod, e.g. with 8 slots n = 10 becomes 2, and n = 16
  // becomes 0, which returns without calling the backend.
  int r = Tile::mod(n, slotCount());
  if (r == 0)
    return;
  impl->rotate(r);
}

void CTile::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

int CTile::getContextId() const { return getHeContext().getContextId(); }

void CTile::saveImpl(std::ostream& out) const
{
  // encryptZeroIfTransparent runs before every save, the same step applied after add and sub.
  impl->encryptZeroIfTransparent();
  impl->save(out);
}

void CTile::loadImpl(std::istream& in)
{
  impl->load(in);
  // After loading, the backend object is moved to the context's default device.
  std::pair<DeviceType, int> device = getHeContext().getDefaultDevice();
  impl->toDevice(device.first, device.second);
}

std::string CTile::getClassNameImpl() const { return CTILE_CLASS_NAME; }

const HeContext& CTile::getHeContext() const { return impl->getHeContext(); }

CTile CTile::getConjugate() const
{
  // getConjugate and getMultiply work on a copy, so this tile is untouched; any automatic
  // bootstrapping or chain-index lowering in getMultiply also happens on the copy.
  CTile res(*this);
  res.conjugate();
  return res;
}

CTile CTile::getMultiply(const CTile& other) const
{
  CTile res(*this);
  res.multiply(other);
  return res;
}

int CTile::getSize() const { return impl->getSize(); }

bool CTile::isEmpty() const { return impl->isEmpty(); }

void CTile::relinearize() { impl->relinearize(); }

void CTile::rescale() { impl->rescale(); }

void CTile::rescaleRaw() { impl->rescaleRaw(); }

void CTile::conjugate() { impl->conjugate(); }

void CTile::conjugateRaw() { impl->conjugateRaw(); }

void CTile::negate() { impl->negate(); }

void CTile::multiplyByChangingScale(double factor)
{
  impl->multiplyByChangingScale(factor);
}

void CTile::multiplyImaginaryUnit() { impl->multiplyImaginaryUnit(); }

void CTile::nullifyImaginaryPart() { impl->nullifyImaginaryPart(); }

void CTile::innerSum() { innerSum(1, slotCount(), false); }

void CTile::innerSum(int rot1, int rot2, bool reverse)
{
  impl->innerSum(rot1, rot2, reverse);
}

void CTile::multiplySlots() { multiplySlots(1, slotCount(), false); }

void CTile::multiplySlots(int rot1, int rot2, bool reverse)
{
  impl->multiplySlots(rot1, rot2, reverse);
}

void CTile::sumExpBySquaringLeftToRight(int n)
{
  impl->sumExpBySquaringLeftToRight(n);
}

void CTile::sumExpBySquaringRightToLeft(int n)
{
  impl->sumExpBySquaringRightToLeft(n);
}

// ---------------------------------------------------------------------------
// Binary operations

namespace {

/// The operand handed to the backend: the prepared copy when there is one,
/// otherwise the argument itself.
const AbstractCiphertext& operandOf(const std::shared_ptr<CTile>& prepared,
                                    const CTile& other)
{
  return prepared ? prepared->getImpl() : other.getImpl();
}

const AbstractPlaintext& operandOf(const std::shared_ptr<PTile>& prepared,
                                   const PTile& other)
{
  return prepared ? prepared->getImpl() : other.getImpl();
}

} // namespace

void CTile::add(const CTile& other)
{
  // Alignment either lowers this tile in place and returns null, or returns a lowered copy of
  // other; the argument itself is never modified.
  std::shared_ptr<CTile> aligned = makeChainIndexesEqual(other);
  impl->add(operandOf(aligned, other));
  impl->encryptZeroIfTransparent();
}

void CTile::addRaw(const CTile& other)
{
  std::shared_ptr<CTile> aligned = makeChainIndexesEqual(other);
  impl->addRaw(operandOf(aligned, other));
  impl->encryptZeroIfTransparent();
}

void CTile::sub(const CTile& other)
{
  std::shared_ptr<CTile> aligned = makeChainIndexesEqual(other);
  impl->sub(operandOf(aligned, other));
  impl->encryptZeroIfTransparent();
}

void CTile::subRaw(const CTile& other)
{
  std::shared_ptr<CTile> aligned = makeChainIndexesEqual(other);
  impl->subRaw(operandOf(aligned, other));
  impl->encryptZeroIfTransparent();
}

void CTile::multiply(const CTile& other)
{
  // Both operands are checked for automatic bootstrapping before alignment, because bootstrapping
  // changes the chain index that alignment then compares. When other needs it, only a bootstrapped
  // copy is used.
  std::shared_ptr<CTile> bootstrapped = handleAutomaticBs(other);
  const CTile& operand = bootstrapped ? *bootstrapped : other;
  std::shared_ptr<CTile> aligned = makeChainIndexesEqual(operand);
  impl->multiply(operandOf(aligned, operand));
}

void CTile::multiplyRaw(const CTile& other)
{
  std::shared_ptr<CTile> bootstrapped = handleAutomaticBs(other);
  const CTile& operand = bootstrapped ? *bootstrapped : other;
  std::shared_ptr<CTile> aligned = makeChainIndexesEqual(operand);
  impl->multiplyRaw(operandOf(aligned, operand));
}

void CTile::addPlain(const PTile& other)
{
  // A lower-index plaintext is re-encoded at this tile's index and a higher one is copied and
  // lowered, so plaintext operations never lower the ciphertext.
  std::shared_ptr<PTile> aligned = makeChainIndexesEqual(other);
  impl->addPlain(operandOf(aligned, other));
}

void CTile::addPlainRaw(const PTile& other)
{
  std::shared_ptr<PTile> aligned = makeChainIndexesEqual(other);
  impl->addPlainRaw(operandOf(aligned, other));
  impl->encryptZeroIfTransparent();
}

void CTile::subPlain(const PTile& other)
{
  std::shared_ptr<PTile> aligned = makeChainIndexesEqual(other);
  impl->subPlain(operandOf(aligned, other));
}

void CTile::subPlainRaw(const PTile& other)
{
  std::shared_ptr<PTile> aligned = makeChainIndexesEqual(other);
  impl->subPlainRaw(operandOf(aligned, other));
}

void CTile::multiplyPlain(const PTile& other)
{
  handleAutomaticBs();
  std::shared_ptr<PTile> aligned = makeChainIndexesEqual(other);
  impl->multiplyPlain(operandOf(aligned, other));
  impl->encryptZeroIfTransparent();
}

void CTile::multiplyPlainRaw(const PTile& other)
{
  handleAutomaticBs();
  std::shared_ptr<PTile> aligned = makeChainIndexesEqual(other);
  impl->multiplyPlainRaw(operandOf(aligned, other));
  impl->encryptZeroIfTransparent();
}

// Double dispatch: other's virtual addTo calls back into the matching method of this tile; for a
// CTile argument that is add.
void CTile::addTile(const Tile& other) { other.addTo(*this); }

void CTile::addTileRaw(const Tile& other) { other.addToRaw(*this); }

void CTile::subTile(const Tile& other) { other.subFrom(*this); }

void CTile::subTileRaw(const Tile& other) { other.subFromRaw(*this); }

void CTile::multiplyTile(const Tile& other) { other.multiplyTo(*this); }

void CTile::multiplyTileRaw(const Tile& other) { other.multiplyToRaw(*this); }

// ---------------------------------------------------------------------------
// Unary operations

void CTile::square()
{
  handleAutomaticBs();
  impl->square();
}

void CTile::squareRaw()
{
  handleAutomaticBs();
  impl->squareRaw();
}

void CTile::addScalar(int v) { impl->addScalar(v); }

void CTile::addScalar(double v) { impl->addScalar(v); }

// A complex value with zero imaginary part is added as a real, e.g. (2.5, 0) goes to
// addScalar(double) with 2.5.
void CTile::addScalar(const std::complex<double>& v)
{
  if (v.imag() == 0)
    impl->addScalar(v.real());
  else
    impl->addScalar(v);
}

void CTile::multiplyScalar(int v) { impl->multiplyScalar(v); }

void CTile::multiplyScalar(double v)
{
  // Integral doubles such as 3.0 take the int overload, which skips the automatic-bootstrapping
  // check; a value such as 0.5 checks it first.
  if (MathUtils::isInt(v)) {
    multiplyScalar(static_cast<int>(v));
    return;
  }
  handleAutomaticBs();
  impl->multiplyScalar(v);
}

void CTile::multiplyScalar(const std::complex<double>& v)
{
  // Real-valued complex numbers go through the double overload, so (3, 0) ends in
  // multiplyScalar(int) with 3 and (0.5, 0) in the double path.
  if (v.imag() == 0) {
    multiplyScalar(v.real());
    return;
  }
  handleAutomaticBs();
  impl->multiplyScalar(v);
}

// Unlike multiplyScalar(double), the raw variant has no integer shortcut and always checks for
// automatic bootstrapping.
void CTile::multiplyScalarRaw(double v)
{
  handleAutomaticBs();
  impl->multiplyScalarRaw(v);
}

void CTile::multiplyScalarRaw(const std::complex<double>& v)
{
  if (v.imag() == 0) {
    multiplyScalarRaw(v.real());
    return;
  }
  handleAutomaticBs();
  impl->multiplyScalarRaw(v);
}

// ---------------------------------------------------------------------------
// Bootstrapping and chain indexes

void CTile::bootstrap() { getHeContext().getBootstrapEvaluator().bootstrap(*this); }

void CTile::handleAutomaticBs()
{
  const HeContext& he = getHeContext();
  // Bootstrapping fires only when the chain index equals the context's minimum exactly; any other
  // index leaves the tile as it is.
  if (!he.getAutomaticBootstrapping())
    return;
  if (getChainIndex() == he.getMinChainIndexForBootstrapping())
    bootstrap();
}

std::shared_ptr<CTile> CTile::handleAutomaticBs(const CTile& other)
{
  handleAutomaticBs();
  const HeContext& he = getHeContext();
  // this tile has already been handled above; other is bootstrapped on a copy, so the caller's
  // tile is unchanged, under the same exact-equality rule.
  if (he.getAutomaticBootstrapping() &&
      other.getChainIndex() == he.getMinChainIndexForBootstrapping()) {
    std::shared_ptr<CTile> res = std::make_shared<CTile>(other);
    res->bootstrap();
    return res;
  }
  return nullptr;
}

std::shared_ptr<CTile> CTile::makeChainIndexesEqual(const CTile& other)
{
  if (!getHeContext().getTraits().getSupportsChainIndices())
    return nullptr;
  int mine = getChainIndex();
  int theirs = other.getChainIndex();
  // Only the higher index is lowered: this at 5 and other at 7 returns a copy of other set to 5;
  // this at 7 and other at 5 sets this tile to 5 and returns null. Equal indexes need nothing.
  if (mine < theirs) {
    std::shared_ptr<CTile> res = std::make_shared<CTile>(other);
    res->setChainIndex(mine);
    return res;
  }
  if (mine > theirs)
    setChainIndex(theirs);
  return nullptr;
}

std::shared_ptr<PTile> CTile::makeChainIndexesEqual(const PTile& p)
{
  int mine = getChainIndex();
  int theirs = p.getChainIndex();
  // A plaintext below this tile is re-encoded even when the traits lack chain-index support, e.g.
  // tile at 6 and plaintext at 4 yields a new PTile encoded at 6. A plaintext above is copied and
  // lowered only when the traits support chain indexes.
  if (mine > theirs) {
    std::shared_ptr<PTile> res = std::make_shared<PTile>(getHeContext());
    p.reencode(*res, mine);
    return res;
  }
  if (getHeContext().getTraits().getSupportsChainIndices() && mine < theirs) {
    std::shared_ptr<PTile> res = std::make_shared<PTile>(p);
    res->setChainIndex(mine);
    return res;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Utilities

void CTile::clearLastNSlots(int n)
{
  int numSlots = slotCount();
  // n must lie in [0, slotCount]; 0 returns at once, and n equal to slotCount zeroes every slot.
  if (n < 0 || n > numSlots)
    throw std::invalid_argument(
      "The number of slots to clear must be in the range [0, " +
      std::to_string(numSlots) + "], while the given number is " +
      std::to_string(n));
  if (n == 0)
    return;
  // Ones with zeros in the last n slots, e.g. 8 slots and n = 3 gives 1,1,1,1,1,0,0,0. The product
  // goes through multiplyPlain, so it may bootstrap and aligns chain indexes like any plaintext
  // product.
  std::vector<double> mask(numSlots, 1.0);
  for (int i = numSlots - n; i < numSlots; ++i)
    mask[i] = 0.0;
  PTile p(getHeContext());
  Encoder enc(getHeContext());
  enc.encode(p, mask, -1);
  multiplyPlain(p);
}

void CTile::assertCorrectScale(const std::string& message,
                               double warnEpsilon,
                               double errorEpsilon,
                               bool fix,
                               double targetScale)
{
  if (targetScale < 0)
    targetScale = getHeContext().getAccurateScale(getChainIndex());
  double scale = getScale();
  double diff = std::abs(scale - targetScale);
  // The error check runs first, so a deviation beyond errorEpsilon throws without a warning, while
  // one within errorEpsilon but beyond warnEpsilon only prints a warning. The scale is set only
  // when fix is true and nothing was thrown.
  if (!MathUtils::isEqual(scale, targetScale, errorEpsilon))
    throw std::runtime_error("ERROR: " + message + ", wrong scale: actual=" +
                             std::to_string(scale) + " expected=" +
                             std::to_string(targetScale) + " diff=" +
                             std::to_string(diff) + " epsilon=" +
                             std::to_string(errorEpsilon));
  if (!MathUtils::isEqual(scale, targetScale, warnEpsilon))
    std::cout << "WARNING: " << message << ", wrong scale: actual=" << scale
              << " expected=" << targetScale << " diff=" << diff
              << " epsilon=" << warnEpsilon << std::endl;
  if (fix)
    setScale(targetScale);
}

// ---------------------------------------------------------------------------
// Loading

std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<CTile>(he, in, CTILE_CLASS_NAME);
}

std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he,
                                         const std::string& fileName)
{
  // loadFromFile rebuilds whatever class the file names through the registered loaders; the
  // dynamic cast then rejects anything that is not a CTile and reports the class it found.
  std::shared_ptr<Saveable> obj = Saveable::loadFromFile(he, fileName);
  std::shared_ptr<CTile> res = std::dynamic_pointer_cast<CTile>(obj);
  if (res == nullptr)
    throw std::runtime_error(std::string("Expected input to contain an "
                                         "object of type ") +
                             CTILE_CLASS_NAME + ". Instead found " +
                             obj->getClassNameImpl());
  return res;
}

} // namespace tilecrypt
