/*
 * Default encoder operations that reduce the scalar and integer forms to the two pure vector
 * encoders, and the combined operations to the pure encode, encrypt, decrypt and decode. Scalars
 * are broadcast over the plaintext's slot count, int and long vectors become double vectors, and
 * decoded doubles are rounded back to integers. Encode-encrypt and decrypt-decode go through a
 * temporary plaintext created by the context. The assertions decrypt to complex values and compare
 * them slot by slot in assertEqualsHelper. Scale and decrypt-noise settings throw unless a backend
 * overrides them, while the default device is only stored.
 */
#include "hebase/AbstractEncoder.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

template <typename T>
std::vector<double> toDoubles(const std::vector<T>& vals)
{
  // Each value is converted as the range is copied, so a long above 2^53 in magnitude may lose its
  // low bits as a double.
  return std::vector<double>(vals.begin(), vals.end());
}

template <typename T>
std::vector<std::complex<double>> toComplex(const std::vector<T>& vals)
{
  std::vector<std::complex<double>> res;
  res.reserve(vals.size());
  for (const T& v : vals)
    res.emplace_back(static_cast<double>(v), 0.0);
  return res;
}

/// Every value rounded to the nearest integer of type T.
template <typename T>
std::vector<T> roundTo(const std::vector<double>& vals)
{
  std::vector<T> res;
  res.reserve(vals.size());
  for (double v : vals)
    res.push_back(static_cast<T>(std::lround(v)));
  return res;
}

/// Encodes v into a new plaintext of the encoder's context, then encrypts it
/// into c.
template <typename V>
void encodeThenEncrypt(const AbstractEncoder& enc,
                       AbstractCiphertext& c,
                       const V& v,
                       int chainIndex)
{
  std::shared_ptr<AbstractPlaintext> p =
    enc.getHeContext().createAbstractPlain();
  // This calls the virtual encode, so a backend override of the overload for the value's type is
  // the one used.
  enc.encode(*p, v, chainIndex);
  enc.encrypt(c, *p);
}

} // namespace

// A new encoder targets CPU device 0 until setDefaultDevice changes it.
AbstractEncoder::AbstractEncoder()
  : defaultDeviceType(DEVICE_CPU), defaultDeviceId(0)
{}

AbstractEncoder::~AbstractEncoder() = default;

double AbstractEncoder::assertEqualsHelper(
  const std::string& title,
  const std::vector<std::complex<double>>& actual,
  const std::vector<std::complex<double>>& expected,
  double eps,
  bool percent) const
{
  // actual may be longer than expected. Only the first expected.size() slots are compared, and an
  // empty expected returns 0.
  if (actual.size() < expected.size())
    throw std::runtime_error(
      "Size of expected values vector is bigger than size of cipher");
  double maxDiff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    double diff = std::abs(actual[i] - expected[i]);
    // The relative difference is taken against the actual value, and falls back to |expected|
    // where actual is exactly 0. For actual 2 and expected 2.1, diff is 0.1 and relDiff is 0.05:
    // that passes a percent check with eps 0.1 but fails an absolute check with eps 0.01.
    double relDiff = actual[i] != std::complex<double>(0, 0)
                       ? diff / std::abs(actual[i])
                       : std::abs(expected[i]);
    // Written as negated comparisons so that a NaN on either side fails.
    bool failed = percent ? !(relDiff <= eps) : !(diff <= eps);
    if (failed) {
      std::cout << (percent ? "Error in checking relative diff:"
                            : "Error in checking diff:")
                << std::endl;
      std::cout << title << ", at slot " << i << ", expected value: ";
      PrintUtils::printComplex(std::cout, expected[i]);
      std::cout << ", actual value: ";
      PrintUtils::printComplex(std::cout, actual[i]);
      std::cout << ", diff: ";
      PrintUtils::printComplex(std::cout, std::complex<double>(diff, 0));
      std::cout << ", relative-diff: ";
      PrintUtils::printDouble(std::cout, relDiff);
      std::cout << ", epsilon: ";
      PrintUtils::printDouble(std::cout, eps);
      std::cout << std::endl;
      throw std::runtime_error("Assert Equals Failed");
    }
    // The returned maximum is always of absolute differences, even when percent is set.
    maxDiff = std::max(maxDiff, diff);
  }
  return maxDiff;
}

void AbstractEncoder::setDefaultDevice(DeviceType type, int deviceId)
{
  // The device is only stored here; AbstractCiphertext's scalar helpers set it to each
  // ciphertext's device before encoding.
  defaultDeviceType = type;
  defaultDeviceId = deviceId;
}

std::pair<DeviceType, int> AbstractEncoder::getDefaultDevice() const
{
  return {defaultDeviceType, defaultDeviceId};
}

void AbstractEncoder::setDefaultScale(double scale)
{
  // Scale control throws by default, so callers such as
  // AbstractCiphertext::encryptZeroIfTransparent need an encoder that overrides it.
  throw std::runtime_error("setDefaultScale is not supported by this encoder");
}

double AbstractEncoder::getDefaultScale(int chainIndex) const
{
  throw std::runtime_error("getDefaultScale is not supported by this encoder");
}

void AbstractEncoder::restoreDefaultScale()
{
  throw std::runtime_error(
    "restoreDefaultScale is not supported by this encoder");
}

void AbstractEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  // Disabling is accepted as a no-op, which fits getDecryptAddedNoiseEnabled always returning
  // false; only enabling throws.
  if (enabled)
    throw std::runtime_error("Enabling decrypt added noise not supported");
}

bool AbstractEncoder::getDecryptAddedNoiseEnabled() const { return false; }

void AbstractEncoder::setDecryptAddedNoisePrecision(int precision)
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

int AbstractEncoder::getDecryptAddedNoisePrecision() const
{
  throw std::runtime_error("Decrypt added noise precision not supported");
}

void AbstractEncoder::encode(AbstractPlaintext& p, int v, int chainIndex) const
{
  // The vector length is p.slotCount() as p reports it before encoding, and the int becomes a
  // double before the vector encode.
  encode(p,
         std::vector<double>(p.slotCount(), static_cast<double>(v)),
         chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             double v,
                             int chainIndex) const
{
  encode(p, std::vector<double>(p.slotCount(), v), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const std::complex<double>& v,
                             int chainIndex) const
{
  // A complex scalar goes to the complex vector overload, so its imaginary part reaches the
  // backend.
  encode(p, std::vector<std::complex<double>>(p.slotCount(), v), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const std::vector<int>& vals,
                             int chainIndex) const
{
  // Integer vectors are converted to doubles and passed to the pure double encoder.
  encode(p, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const std::vector<long>& vals,
                             int chainIndex) const
{
  encode(p, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& p,
                             const AbstractMessage& m,
                             int chainIndex) const
{
  const VectorMessage& vm = dynamic_cast<const VectorMessage&>(m);
  encode(p, vm.getVals(), chainIndex);
}

std::vector<int> AbstractEncoder::decodeInt(const AbstractPlaintext& p) const
{
  // This decodes to doubles and rounds each slot, so a decoded 2.9999 becomes the int 3.
  return roundTo<int>(decodeDouble(p));
}

std::vector<long> AbstractEncoder::decodeLong(const AbstractPlaintext& p) const
{
  return roundTo<long>(decodeDouble(p));
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    int v,
                                    int chainIndex) const
{
  // The scalar passes through encodeThenEncrypt to the scalar encode above, which broadcasts it
  // over every slot.
  encodeThenEncrypt(*this, c, v, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    double v,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, c, v, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::complex<double>& v,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, c, v, chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::vector<int>& vals,
                                    int chainIndex) const
{
  // Integer vectors are converted and passed to the virtual double encodeEncrypt, so a backend
  // override of that overload also serves int and long input.
  encodeEncrypt(c, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::vector<long>& vals,
                                    int chainIndex) const
{
  encodeEncrypt(c, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& c,
                                    const std::vector<double>& vals,
                                    int chainIndex) const
{
  encodeThenEncrypt(*this, c, vals, chainIndex);
}

void AbstractEncoder::encodeEncrypt(
  AbstractCiphertext& c,
  const std::vector<std::complex<double>>& vals,
  int chainIndex) const
{
  encodeThenEncrypt(*this, c, vals, chainIndex);
}

std::vector<int> AbstractEncoder::decryptDecodeInt(
  const AbstractCiphertext& c) const
{
  return roundTo<int>(decryptDecodeDouble(c));
}

std::vector<long> AbstractEncoder::decryptDecodeLong(
  const AbstractCiphertext& c) const
{
  return roundTo<long>(decryptDecodeDouble(c));
}

std::vector<double> AbstractEncoder::decryptDecodeDouble(
  const AbstractCiphertext& c) const
{
  // Decryption writes into a temporary plaintext from the context, which the pure decoder then
  // reads.
  std::shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, c);
  return decodeDouble(*p);
}

std::vector<std::complex<double>> AbstractEncoder::decryptDecodeComplex(
  const AbstractCiphertext& c) const
{
  std::shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, c);
  return decodeComplex(*p);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c,
                                     const std::string& title,
                                     const std::vector<int>& expected,
                                     double eps,
                                     bool percent) const
{
  // Even integer expectations are compared against the complex decryption, so any imaginary part
  // left in a slot adds to that slot's difference.
  return assertEqualsHelper(
    title, decryptDecodeComplex(c), toComplex(expected), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c,
                                     const std::string& title,
                                     const std::vector<long>& expected,
                                     double eps,
                                     bool percent) const
{
  return assertEqualsHelper(
    title, decryptDecodeComplex(c), toComplex(expected), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c,
                                     const std::string& title,
                                     const std::vector<double>& expected,
                                     double eps,
                                     bool percent) const
{
  return assertEqualsHelper(
    title, decryptDecodeComplex(c), toComplex(expected), eps, percent);
}

double AbstractEncoder::assertEquals(
  const AbstractCiphertext& c,
  const std::string& title,
  const std::vector<std::complex<double>>& expected,
  double eps,
  bool percent) const
{
  return assertEqualsHelper(
    title, decryptDecodeComplex(c), expected, eps, percent);
}

} // namespace tilecrypt
