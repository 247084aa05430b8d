/*
 * Converts between value vectors, MockupPlaintext and MockupCiphertext. Encoding copies the values
 * into long double complex slots, pads them with zeros up to the slot count, and tags them with
 * the chain index, the encoder's scale and its default device. Encrypting and decrypting copy the
 * slots, chain index and scale across and restamp the device. Encoding and encrypting report
 * magnitudes to the context's value tracking. Every operation increments its operation counter on
 * the object it works on.
 */
#include "hebase/mockup/MockupEncoder.h"

#include <stdexcept>

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

MockupEncoder::MockupEncoder(const MockupContext& he)
    : he(he), defaultScale(he.getDefaultScale())
{
}

MockupEncoder::~MockupEncoder() = default;

void MockupEncoder::setDefaultScale(double scale) { defaultScale = scale; }

double MockupEncoder::getDefaultScale(int) const { return defaultScale; }

void MockupEncoder::restoreDefaultScale() { defaultScale = 1.0; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
template <typename T>
void MockupEncoder::encodeValues(AbstractPlaintext& res,
                                 const std::vector<T>& vals,
                                 int chainIndex) const
{
  MockupPlaintext& p = dynamic_cast<MockupPlaintext&>(res);
  // A chain index of -1 stands for the top chain index.
  if (chainIndex == -1 && he.getTraits().getSupportsExplicitChainIndices())
    chainIndex = he.getTopChainIndex();
  // The old values are kept so that a failed size check can restore them. For example, with 4
  // slots, {1, 2} becomes {1, 2, 0, 0}, while 5 values fail the check and the previous slots come
  // back.
  std::vector<std::complex<long double>> previous = std::move(p.rawVals);
  p.rawVals.clear();
  p.rawVals.reserve(std::max<size_t>(vals.size(), p.slotCount()));
  for (const T& v : vals)
    p.rawVals.emplace_back(std::complex<double>(v));
  while (p.rawVals.size() < static_cast<size_t>(std::max(0, p.slotCount())))
    p.rawVals.emplace_back(0);
  try {
    always_assert(p.rawVals.size() == p.slotCount());
  } catch (...) {
    p.rawVals = std::move(previous);
    throw;
  }
  // Metadata is written only after the size check, so a failure leaves the chain index, scale and
  // device untouched.
  p.chainIndex = chainIndex;
  p.scale = defaultScale;
  p.deviceType = defaultDeviceType;
  p.deviceId = defaultDeviceId;
  // This runs after chainIndex is set, so tracking sees the new index.
  he.updateSeenValues(p.rawVals, p.getChainIndex());
  p.increaseOpCounter(RunStats::ENCODE);
  he.addChainIndex(chainIndex);
}
#pragma GCC diagnostic pop

void MockupEncoder::encode(AbstractPlaintext& res,
                           const std::vector<double>& vals,
                           int chainIndex) const
{
  encodeValues(res, vals, chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& res,
                           const std::vector<std::complex<double>>& vals,
                           int chainIndex) const
{
  encodeValues(res, vals, chainIndex);
}

std::vector<double> MockupEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const MockupPlaintext& mp = dynamic_cast<const MockupPlaintext&>(p);
  std::vector<double> res;
  res.reserve(mp.rawVals.size());
  for (const auto& v : mp.rawVals)
    res.push_back(static_cast<double>(v.real()));
  mp.increaseOpCounter(RunStats::DECODE_DOUBLE);
  return res;
}

std::vector<std::complex<double>> MockupEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  const MockupPlaintext& mp = dynamic_cast<const MockupPlaintext&>(p);
  std::vector<std::complex<double>> res;
  res.reserve(mp.rawVals.size());
  for (const auto& v : mp.rawVals)
    res.emplace_back(static_cast<double>(v.real()),
                     static_cast<double>(v.imag()));
  mp.increaseOpCounter(RunStats::DECODE_DOUBLE);
  return res;
}

void MockupEncoder::encrypt(AbstractCiphertext& res,
                            const AbstractPlaintext& p) const
{
  MockupCiphertext& c = dynamic_cast<MockupCiphertext&>(res);
  const MockupPlaintext& mp = dynamic_cast<const MockupPlaintext&>(p);
  // Encryption is a plain copy, but the device comes from this encoder's defaults rather than from
  // the plaintext.
  c.rawVals = mp.rawVals;
  c.chainIndex = mp.chainIndex;
  c.scale = mp.scale;
  c.deviceType = defaultDeviceType;
  c.deviceId = defaultDeviceId;
  he.updateSeenValues(c.rawVals, c.getChainIndex());
  c.increaseOpCounter(RunStats::ENCRYPT);
}

void MockupEncoder::decrypt(AbstractPlaintext& res,
                            const AbstractCiphertext& c) const
{
  MockupPlaintext& p = dynamic_cast<MockupPlaintext&>(res);
  const MockupCiphertext& mc = dynamic_cast<const MockupCiphertext&>(c);
  // The key check happens before p is touched, so a context without a key leaves p unchanged.
  if (!he.hasSecretKey())
    throw std::runtime_error(
      "Cannot decrypt: this HeContext does not have a secret key");
  p.rawVals = mc.rawVals;
  p.chainIndex = mc.chainIndex;
  p.scale = mc.scale;
  p.deviceType = defaultDeviceType;
  p.deviceId = defaultDeviceId;
  mc.increaseOpCounter(RunStats::DECRYPT);
}

const HeContext& MockupEncoder::getHeContext() const { return he; }

} // namespace tilecrypt
