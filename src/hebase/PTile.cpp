/*
 * Implements the plaintext tile by forwarding nearly every operation to one backend plaintext
 * created by the context. Copies clone that backend object and moves take it over. Arithmetic with
 * a ciphertext is handed back to the matching CTile plaintext method. Loading goes through a
 * loader registered under the class name, which builds an empty tile for the context and then
 * reads the body.
 */
#include "hebase/PTile.h"

#include <complex>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"

namespace tilecrypt {

namespace {

constexpr const char* PTILE_CLASS_NAME = "PTile";

// Runs during static initialization, so the loader is registered before any load by class name can
// ask for it.
bool ptileLoaderRegistered = Saveable::internalRegisterSaveable(
  PTILE_CLASS_NAME,
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    std::shared_ptr<PTile> res = std::make_shared<PTile>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

PTile::PTile(const HeContext& he) : impl(he.createAbstractPlain()) {}

// Copying clones the backend plaintext, so two tiles never share state; moving hands the pointer
// over and leaves src without one.
PTile::PTile(const PTile& src) : Tile(), impl(src.impl->doClone()) {}

PTile::PTile(PTile&& src) noexcept : Tile(), impl(std::move(src.impl)) {}

PTile& PTile::operator=(const PTile& src)
{
  if (this != &src)
    impl = src.impl->doClone();
  return *this;
}

PTile& PTile::operator=(PTile&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

PTile::~PTile() = default;

PTile* PTile::clone() const { return new PTile(*this); }

std::shared_ptr<Tile> PTile::cloneSharedPtr() const
{
  return std::make_shared<PTile>(*this);
}

int64_t PTile::getEstimatedMemoryUsageBytes() const
{
  return impl->getEstimatedMemoryUsageBytes();
}

void PTile::reduceChainIndex() { impl->reduceChainIndex(); }

void PTile::setChainIndex(int chainIndex) { impl->setChainIndex(chainIndex); }

int PTile::getChainIndex() const { return impl->getChainIndex(); }

void PTile::setScale(double scale) { impl->setScale(scale); }

double PTile::getScale() const { return impl->getScale(); }

void PTile::toDevice(DeviceType type, int deviceId)
{
  impl->toDevice(type, deviceId);
}

std::pair<DeviceType, int> PTile::getCurrentDevice() const
{
  return impl->getCurrentDevice();
}

int PTile::slotCount() const { return impl->slotCount(); }

// These route back into CTile's plaintext operations, which completes the double dispatch for a
// plaintext operand.
void PTile::addTo(CTile& target) const { target.addPlain(*this); }

void PTile::addToRaw(CTile& target) const { target.addPlainRaw(*this); }

void PTile::subFrom(CTile& target) const { target.subPlain(*this); }

void PTile::subFromRaw(CTile& target) const { target.subPlainRaw(*this); }

void PTile::multiplyToRaw(CTile& target) const
{
  target.multiplyPlainRaw(*this);
}

void PTile::multiplyTo(CTile& target) const { target.multiplyPlain(*this); }

void PTile::rotate(int n)
{
  // Reduces the offset while keeping its sign, so a whole multiple of the slot count makes no
  // backend call; for example, 16 with 8 slots gives 0.
  int r = Tile::mod(n, slotCount());
  if (r == 0)
    return;
  impl->rotate(r);
}

void PTile::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

int PTile::getContextId() const { return getHeContext().getContextId(); }

void PTile::saveImpl(std::ostream& out) const { impl->save(out); }

void PTile::loadImpl(std::istream& in)
{
  impl->load(in);
  // A loaded plaintext is moved to the context's default device, whatever device it was saved
  // from.
  std::pair<DeviceType, int> device = getHeContext().getDefaultDevice();
  impl->toDevice(device.first, device.second);
}

std::string PTile::getClassNameImpl() const { return PTILE_CLASS_NAME; }

const HeContext& PTile::getHeContext() const { return impl->getHeContext(); }

bool PTile::isAllZeroes() const { return impl->isAllZeroes(); }

void PTile::multiplyPlain(const PTile& other)
{
  impl->multiplyPlain(*other.impl);
}

void PTile::reencode(PTile& dst, int chainIndex) const
{
  Encoder enc(getHeContext());
  // Decodes complex values when the backend supports them, so imaginary parts survive; otherwise
  // it decodes real values. Either way the values are encoded again into dst at the requested
  // chain index.
  if (getHeContext().getTraits().getSupportsComplexNumbers()) {
    std::vector<std::complex<double>> vals = enc.decodeComplex(*this);
    enc.encode(dst, vals, chainIndex);
  } else {
    std::vector<double> vals = enc.decodeDouble(*this);
    enc.encode(dst, vals, chainIndex);
  }
}

} // namespace tilecrypt
