/*
 * Wraps a backend message created by the context as a tile, passing value setting, device
 * placement and slot count on to that message and throwing for every other tile operation. A
 * loader is registered under the class name "MTile" during static initialisation, so that a stream
 * header naming MTile builds a new tile on the context and passes the rest of the stream to
 * loadAfterLoadingHeader.
 */
#include "math/MTile.h"

#include <stdexcept>

#include "hebase/HeContext.h"

namespace tilecrypt {

namespace {

// Shared by every unsupported operation; [[noreturn]] lets the non-void stubs below end without a
// return statement.
[[noreturn]] void notImplemented()
{
  throw std::runtime_error("not implemented");
}

// Registry loader: builds an empty tile on he, then reads the body that follows the header the
// caller has already consumed.
std::shared_ptr<Saveable> mTileLoader(const HeContext& he,
                                      const SaveableHeader& header,
                                      std::istream& in)
{
  auto res = std::make_shared<MTile>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

// The call runs while this translation unit is statically initialised; the flag itself is not read
// here.
const bool mTileRegistered =
    Saveable::internalRegisterSaveable("MTile", mTileLoader);

} // namespace

// Each tile gets its own message from the context, and with copying deleted no two tiles are made
// to share it.
MTile::MTile(const HeContext& he) : message(he.createAbstractMessage()) {}

MTile::~MTile() = default;

void MTile::set(std::vector<std::complex<double>> values)
{
  message->set(values);
}

int MTile::getContextId() const { notImplemented(); }

void MTile::saveImpl(std::ostream& out) const { notImplemented(); }

void MTile::loadImpl(std::istream& in) { notImplemented(); }

std::string MTile::getClassNameImpl() const { return "MTile"; }

Tile* MTile::clone() const { notImplemented(); }

std::shared_ptr<Tile> MTile::cloneSharedPtr() const { notImplemented(); }

int64_t MTile::getEstimatedMemoryUsageBytes() const { notImplemented(); }

void MTile::reduceChainIndex() { notImplemented(); }

void MTile::setChainIndex(int chainIndex) { notImplemented(); }

int MTile::getChainIndex() const { notImplemented(); }

void MTile::setScale(double scale) { notImplemented(); }

double MTile::getScale() const { notImplemented(); }

// Device placement and slot count are the only tile queries answered, and the message answers
// both.
void MTile::toDevice(DeviceType type, int deviceId)
{
  message->toDevice(type, deviceId);
}

std::pair<DeviceType, int> MTile::getCurrentDevice() const
{
  return message->getCurrentDevice();
}

int MTile::slotCount() const { return message->slotCount(); }

void MTile::addTo(CTile& target) const { notImplemented(); }

void MTile::addToRaw(CTile& target) const { notImplemented(); }

void MTile::subFrom(CTile& target) const { notImplemented(); }

void MTile::subFromRaw(CTile& target) const { notImplemented(); }

void MTile::multiplyToRaw(CTile& target) const { notImplemented(); }

void MTile::multiplyTo(CTile& target) const { notImplemented(); }

void MTile::rotate(int n) { notImplemented(); }

} // namespace tilecrypt
