/*
 * Simulates encoding and encryption for the empty context, where the values are never read. encode
 * gives a plaintext a chain index and the encoder's default device. encrypt and decrypt carry the
 * chain index and device from one object to the other, and decoding returns zero vectors the size
 * of the slot count. Each step adds to an operation counter. The casts require objects created by
 * the empty context; any other type makes dynamic_cast throw std::bad_cast.
 */
#include "hebase/mockup/EmptyEncoder.h"

#include <algorithm>

#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/EmptyPlaintext.h"

namespace tilecrypt {

EmptyEncoder::EmptyEncoder(const EmptyContext& he) : he(he) {}

EmptyEncoder::~EmptyEncoder() = default;

void EmptyEncoder::setDefaultScale(double scale) { defaultScale = scale; }

double EmptyEncoder::getDefaultScale(int) const { return defaultScale; }

void EmptyEncoder::restoreDefaultScale() { defaultScale = 1.0; }

void EmptyEncoder::encodeChainIndex(AbstractPlaintext& p, int chainIndex) const
{
  EmptyPlaintext& ep = dynamic_cast<EmptyPlaintext&>(p);
  // A chain index of -1 stands for the top chain index.
  if (chainIndex == -1 && he.getTraits().getSupportsExplicitChainIndices())
    chainIndex = he.getTopChainIndex();
  // The count is taken at the resolved chain index before setChainIndex validates it, so an encode
  // that is rejected is still counted.
  he.increaseOpCounter(RunStats::ENCODE, chainIndex, defaultDeviceType, 1);
  // Without explicit chain indexes, the -1 is kept and the plaintext ignores it.
  ep.setChainIndex(chainIndex);
  ep.toDevice(defaultDeviceType, defaultDeviceId);
}

void EmptyEncoder::encode(AbstractPlaintext& p,
                          const std::vector<double>&,
                          int chainIndex) const
{
  encodeChainIndex(p, chainIndex);
}

void EmptyEncoder::encode(AbstractPlaintext& p,
                          const std::vector<std::complex<double>>&,
                          int chainIndex) const
{
  encodeChainIndex(p, chainIndex);
}

std::vector<double> EmptyEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const EmptyPlaintext& ep = dynamic_cast<const EmptyPlaintext&>(p);
  ep.increaseOpCounter(RunStats::DECODE_DOUBLE);
  // A negative slot count is clamped to an empty vector rather than being converted to a huge
  // size.
  return std::vector<double>(std::max(0, he.slotCount()), 0.0);
}

std::vector<std::complex<double>> EmptyEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  const EmptyPlaintext& ep = dynamic_cast<const EmptyPlaintext&>(p);
  ep.increaseOpCounter(RunStats::DECODE_DOUBLE);
  return std::vector<std::complex<double>>(std::max(0, he.slotCount()));
}

void EmptyEncoder::encrypt(AbstractCiphertext& c,
                           const AbstractPlaintext& p) const
{
  EmptyCiphertext& ec = dynamic_cast<EmptyCiphertext&>(c);
  const EmptyPlaintext& ep = dynamic_cast<const EmptyPlaintext&>(p);
  ep.increaseOpCounter(RunStats::ENCRYPT);
  // Encryption replaces the content, so the chain index may go up.
  EmptyCiphertext fresh(he);
  fresh.setChainIndex(ep.getChainIndex());
  fresh.toDevice(ep.getCurrentDevice().first, ep.getCurrentDevice().second);
  // The fields are copied through friendship; ec keeps its own context reference and counters.
  ec.chainIndex = fresh.chainIndex;
  ec.hasData = fresh.hasData;
  ec.deviceType = fresh.deviceType;
  ec.deviceId = fresh.deviceId;
}

void EmptyEncoder::decrypt(AbstractPlaintext& p,
                           const AbstractCiphertext& c) const
{
  EmptyPlaintext& ep = dynamic_cast<EmptyPlaintext&>(p);
  const EmptyCiphertext& ec = dynamic_cast<const EmptyCiphertext&>(c);
  ec.increaseOpCounter(RunStats::DECRYPT);
  // The plaintext's setChainIndex has no lower-only rule, so a decrypt can move it to any level.
  ep.setChainIndex(ec.getChainIndex());
  ep.toDevice(ec.getCurrentDevice().first, ec.getCurrentDevice().second);
}

const HeContext& EmptyEncoder::getHeContext() const { return he; }

} // namespace tilecrypt
