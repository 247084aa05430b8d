/*
 * Converts native numbers, vectors and message tiles into plaintext and ciphertext tiles and back,
 * by forwarding each operation to the backend encoder that the context supplies. Each encoding
 * call first resolves its chain index through validateChainIndex against the context's traits and
 * top index, then hands the backend the tile's implementation object. Decoding and decryption pass
 * no index. Device, scale and decrypt-noise settings live in the backend object and are only
 * forwarded here. printErrorStats, encryptTile and decryptDecodeTileDouble are built on the public
 * decrypt, encrypt and decode methods rather than on the backend directly.
 */
#include "hebase/Encoder.h"

#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "hebase/AbstractEncoder.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/MTile.h"

namespace tilecrypt {

// The backend is taken from the context once, here, and starts on the context's default device.
// setDefaultDevice later changes the backend object this encoder holds.
Encoder::Encoder(const HeContext& he) : he(he), impl(he.getEncoder())
{
  std::pair<DeviceType, int> device = he.getDefaultDevice();
  impl->setDefaultDevice(device.first, device.second);
}

Encoder::~Encoder() = default;

// Resolves the index that every encoding call and getDefaultScale pass on. With explicit indexes
// supported and a top of 5, -1 gives 5, 3 gives 3, and 6 or -2 throw. Without that support, any
// value, even an out-of-range one, gives -1, so the backend never receives the caller's value.
int Encoder::validateChainIndex(int chainIndex) const
{
  if (!he.getTraits().getSupportsExplicitChainIndices())
    return -1;
  int top = he.getTopChainIndex();
  if (chainIndex < -1 || chainIndex > top)
    throw std::invalid_argument("Illegal chain index value " +
                                std::to_string(chainIndex) +
                                " where max=" + std::to_string(top));
  // -1 is the header's default argument, so a call that names no index lands on the top of the
  // chain.
  return chainIndex == -1 ? top : chainIndex;
}

void Encoder::setDefaultDevice(DeviceType type, int deviceId)
{
  impl->setDefaultDevice(type, deviceId);
}

std::pair<DeviceType, int> Encoder::getDefaultDevice() const
{
  return impl->getDefaultDevice();
}

void Encoder::setDefaultScale(double scale) { impl->setDefaultScale(scale); }

double Encoder::getDefaultScale(int chainIndex) const
{
  // The index is checked here even though a scale query encodes nothing, so an illegal index
  // throws the same std::invalid_argument as in encode.
  return impl->getDefaultScale(validateChainIndex(chainIndex));
}

void Encoder::restoreDefaultScale() { impl->restoreDefaultScale(); }

void Encoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  impl->setDecryptAddedNoiseEnabled(enabled);
}

bool Encoder::getDecryptAddedNoiseEnabled() const
{
  return impl->getDecryptAddedNoiseEnabled();
}

void Encoder::setDecryptAddedNoisePrecision(int precision)
{
  impl->setDecryptAddedNoisePrecision(precision);
}

int Encoder::getDecryptAddedNoisePrecision() const
{
  return impl->getDecryptAddedNoisePrecision();
}

void Encoder::encode(PTile& p, int v, int chainIndex) const
{
  // Validation comes before any backend call, so an illegal index throws before anything is
  // written into p.
  int ci = validateChainIndex(chainIndex);
  impl->encode(p.getImpl(), v, ci);
}

void Encoder::encode(PTile& p, double v, int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encode(p.getImpl(), v, ci);
}

void Encoder::encode(PTile& p,
                     const std::complex<double>& v,
                     int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encode(p.getImpl(), v, ci);
}

void Encoder::encode(PTile& p,
                     const std::vector<int>& vals,
                     int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encode(p.getImpl(), vals, ci);
}

void Encoder::encode(PTile& p,
                     const std::vector<long>& vals,
                     int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encode(p.getImpl(), vals, ci);
}

void Encoder::encode(PTile& p,
                     const std::vector<double>& vals,
                     int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encode(p.getImpl(), vals, ci);
}

void Encoder::encode(PTile& p,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encode(p.getImpl(), vals, ci);
}

void Encoder::encode(PTile& p, const MTile& m, int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  // Only the message that m holds reaches the backend; the MTile itself is not passed on.
  impl->encode(p.getImpl(), m.getMessage(), ci);
}

std::vector<int> Encoder::decodeInt(const PTile& p) const
{
  // Decoding takes no chain index and validates nothing; only the tile's implementation is passed.
  return impl->decodeInt(p.getImpl());
}

std::vector<long> Encoder::decodeLong(const PTile& p) const
{
  return impl->decodeLong(p.getImpl());
}

std::vector<double> Encoder::decodeDouble(const PTile& p) const
{
  return impl->decodeDouble(p.getImpl());
}

std::vector<std::complex<double>> Encoder::decodeComplex(const PTile& p) const
{
  return impl->decodeComplex(p.getImpl());
}

// encrypt and decrypt likewise take no index; both tiles' implementation objects go to the
// backend, destination first.
void Encoder::encrypt(CTile& c, const PTile& p) const
{
  impl->encrypt(c.getImpl(), p.getImpl());
}

void Encoder::decrypt(PTile& p, const CTile& c) const
{
  impl->decrypt(p.getImpl(), c.getImpl());
}

void Encoder::encodeEncrypt(CTile& c, int v, int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(c.getImpl(), v, ci);
}

void Encoder::encodeEncrypt(CTile& c, double v, int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(c.getImpl(), v, ci);
}

void Encoder::encodeEncrypt(CTile& c,
                            const std::complex<double>& v,
                            int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(c.getImpl(), v, ci);
}

void Encoder::encodeEncrypt(CTile& c,
                            const std::vector<int>& vals,
                            int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(c.getImpl(), vals, ci);
}

void Encoder::encodeEncrypt(CTile& c,
                            const std::vector<long>& vals,
                            int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(c.getImpl(), vals, ci);
}

void Encoder::encodeEncrypt(CTile& c,
                            const std::vector<double>& vals,
                            int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(c.getImpl(), vals, ci);
}

void Encoder::encodeEncrypt(CTile& c,
                            const std::vector<std::complex<double>>& vals,
                            int chainIndex) const
{
  int ci = validateChainIndex(chainIndex);
  impl->encodeEncrypt(c.getImpl(), vals, ci);
}

std::vector<int> Encoder::decryptDecodeInt(const CTile& c) const
{
  return impl->decryptDecodeInt(c.getImpl());
}

std::vector<long> Encoder::decryptDecodeLong(const CTile& c) const
{
  return impl->decryptDecodeLong(c.getImpl());
}

std::vector<double> Encoder::decryptDecodeDouble(const CTile& c) const
{
  return impl->decryptDecodeDouble(c.getImpl());
}

std::vector<std::complex<double>> Encoder::decryptDecodeComplex(
  const CTile& c) const
{
  return impl->decryptDecodeComplex(c.getImpl());
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<int>& expected,
                             double eps,
                             bool percent) const
{
  // The four overloads differ only in element type; the comparison, the handling of eps and
  // percent, and the thrown error all belong to the backend.
  return impl->assertEquals(c.getImpl(), title, expected, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<long>& expected,
                             double eps,
                             bool percent) const
{
  return impl->assertEquals(c.getImpl(), title, expected, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<double>& expected,
                             double eps,
                             bool percent) const
{
  return impl->assertEquals(c.getImpl(), title, expected, eps, percent);
}

double Encoder::assertEquals(const CTile& c,
                             const std::string& title,
                             const std::vector<std::complex<double>>& expected,
                             double eps,
                             bool percent) const
{
  return impl->assertEquals(c.getImpl(), title, expected, eps, percent);
}

void Encoder::printErrorStats(CTile& c,
                              std::vector<double> expected,
                              std::ostream& out,
                              bool asCsv) const
{
  // Decryption happens before the size check, so a short expected vector is reported only after
  // the decryption work. Only real parts are used below; imaginary parts are ignored.
  std::vector<std::complex<double>> actual = decryptDecodeComplex(c);
  int n = he.slotCount();
  // Both vectors need at least slotCount entries; expected values past the slot count are ignored.
  if (expected.size() < static_cast<size_t>(n) ||
      actual.size() < static_cast<size_t>(n))
    throw std::invalid_argument(
      "printErrorStats needs one expected value per slot: " +
      std::to_string(n) + " slots, " + std::to_string(expected.size()) +
      " expected values");
  // Running sums give the mean and the variance in one pass. pctAtMax keeps the percentage of the
  // slot with the largest absolute difference, which need not be the slot with the largest
  // percentage.
  double sumAbs = 0, sumSquares = 0, sumPct = 0, sumPctSquares = 0;
  double maxDiff = 0, pctAtMax = 0, maxPct = 0;
  int iMax = 0, iPct = 0;
  for (int i = 0; i < n; ++i) {
    double a = actual[i].real();
    double e = expected[i];
    double diff = a - e;
    double absDiff = std::abs(diff);
    // The percentage is relative to the decrypted value, not the expected one. When the decrypted
    // value is exactly 0, the raw difference is scaled by 100 instead, so expected 0.5 and actual
    // 0 give 50.
    double pct = a != 0 ? std::abs(diff * 100 / a) : std::abs(diff) * 100;
    sumAbs += absDiff;
    sumSquares += diff * diff;
    sumPct += pct;
    sumPctSquares += pct * pct;
    // Strict comparisons keep the first slot on ties, and when every difference is 0 both indexes
    // stay at slot 0.
    if (absDiff > maxDiff) {
      maxDiff = absDiff;
      iMax = i;
      pctAtMax = pct;
    }
    if (pct > maxPct) {
      maxPct = pct;
      iPct = i;
    }
  }
  // Worked case, two slots: expected {2, 4}, actual {2.5, 4}. The differences are 0.5 and 0, so
  // mean is 0.25, sumSquares/n is 0.125, the variance is 0.125 - 0.0625 = 0.0625 and stdDev is
  // 0.25. The percentages are 20 and 0, so meanPct is 10 and stdPct is 10.
  double mean = sumAbs / n;
  // Squares of diff equal squares of absDiff, so this is the spread of the absolute differences;
  // std::abs keeps rounding from handing sqrt a slightly negative number.
  double stdDev = std::sqrt(std::abs(sumSquares / n - mean * mean));
  double meanPct = sumPct / n;
  double stdPct = std::sqrt(std::abs(sumPctSquares / n - meanPct * meanPct));
  // CSV output gives only the maximum, mean and standard deviation of the absolute differences,
  // and no newline follows.
  if (asCsv) {
    out << maxDiff << ", " << mean << ", " << stdDev;
    return;
  }
  out << "Max diff  : expected=" << expected[iMax]
      << " actual=" << actual[iMax].real() << " diff=" << maxDiff
      << " diff%=" << pctAtMax << "%" << std::endl;
  // The difference printed here is recomputed as the absolute value of expected minus actual for
  // the slot with the largest percentage.
  out << "Max diff% : expected=" << expected[iPct]
      << " actual=" << actual[iPct].real()
      << " diff=" << std::abs(expected[iPct] - actual[iPct].real())
      << " diff%=" << maxPct << "%" << std::endl;
  out << "Mean diff :" << " diff=" << mean << " diff%= " << meanPct
      << std::endl;
  out << "STD diff  :" << " diff=" << stdDev << " diff%= " << stdPct
      << std::endl;
}

void Encoder::encryptTile(CTile& dst, const Tile& src) const
{
  // typeid compares exact dynamic types, so a type derived from CTile or PTile matches neither
  // branch and fails the assertion below.
  if (typeid(src) == typeid(CTile)) {
    // A ciphertext source is copied by CTile assignment; nothing is re-encrypted.
    dst = dynamic_cast<const CTile&>(src);
    return;
  }
  always_assert(typeid(src) == typeid(PTile));
  // The plaintext source is copied into a local PTile, and that copy is what gets encrypted into
  // dst.
  PTile copy(dynamic_cast<const PTile&>(src));
  encrypt(dst, copy);
}

std::vector<double> Encoder::decryptDecodeTileDouble(const Tile& t) const
{
  // Same dispatch as encryptTile: a CTile is decrypted and decoded, a PTile is only decoded, and
  // any other dynamic type fails always_assert.
  if (typeid(t) == typeid(CTile))
    return decryptDecodeDouble(dynamic_cast<const CTile&>(t));
  always_assert(typeid(t) == typeid(PTile));
  PTile copy(dynamic_cast<const PTile&>(t));
  return decodeDouble(copy);
}

} // namespace tilecrypt
