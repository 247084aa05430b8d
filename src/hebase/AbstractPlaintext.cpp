/*
 * Base behaviour shared by backend plaintexts: a debug printer that decodes the slots through the
 * context's encoder, CPU-only device defaults, and chain-index helpers built on the pure virtual
 * getter and setter. Operations a backend may not support throw std::runtime_error by default, and
 * the memory estimate reports -1.
 */
#include "hebase/AbstractPlaintext.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TilePrintUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

AbstractPlaintext::AbstractPlaintext(const HeContext& he) : he(he) {}

AbstractPlaintext::~AbstractPlaintext() = default;

void AbstractPlaintext::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  TilecryptTimer timer("AbstractPlaintext::debugPrint");
  // VERBOSITY_NONE prints nothing, not even the title, and VERBOSITY_LOW stops after the
  // bookkeeping fields, so only higher levels pay for a full decode.
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "PTile", title);
  bool fieldWritten = TilePrintUtils::printFields(out, traits, *this);
  if (verbosity == VERBOSITY_LOW) {
    out << std::endl;
    return;
  }
  // Decoding goes through the context's encoder, so this printer works for any backend without
  // knowing its layout.
  std::vector<std::complex<double>> vals = he.getEncoder()->decodeComplex(*this);
  double maxVal =
    TilePrintUtils::printUsage(out, traits, *this, fieldWritten, vals);
  out << maxVal << std::endl;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
}

// By default a plaintext stays on the CPU: moving does nothing and the current device is always
// reported as DEVICE_CPU with id 0.
void AbstractPlaintext::toDevice(DeviceType type, int deviceId) {}

std::pair<DeviceType, int> AbstractPlaintext::getCurrentDevice() const
{
  return {DEVICE_CPU, 0};
}

bool AbstractPlaintext::isAllZeroes() const
{
  throw std::runtime_error("not implemented");
}

int64_t AbstractPlaintext::getEstimatedMemoryUsageBytes() const { return -1; }

void AbstractPlaintext::multiplyPlain(const AbstractPlaintext& other)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::rotate(int n)
{
  throw std::runtime_error("not implemented yet.");
}

void AbstractPlaintext::reduceChainIndex()
{
  // Drops one level through the virtual setter, e.g. chain index 3 becomes 2.
  setChainIndex(getChainIndex() - 1);
}

void AbstractPlaintext::setChainIndex(const AbstractPlaintext& other)
{
  setChainIndex(other.getChainIndex());
}

} // namespace tilecrypt
