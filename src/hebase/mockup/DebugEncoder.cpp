/*
 * Routes the encoder calls of a debug context to one encoder from each inner context. Plaintexts
 * and ciphertexts passed in are cast to the debug types, and their inner halves go to the matching
 * encoder. Encode, encrypt and decrypt therefore keep both halves in step, while decode returns
 * only the first half's values. The two diff methods decrypt both halves of a DebugCiphertext and
 * return per-slot differences between them.
 */
#include "hebase/mockup/DebugEncoder.h"

#include <stdexcept>

#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"

namespace tilecrypt {

DebugEncoder::DebugEncoder(const DebugContext& he) : debugHe(he)
{
  // Both inner encoders are fetched once here and kept for the life of this encoder.
  e1 = he.getH1().getEncoder();
  e2 = he.getH2().getEncoder();
}

DebugEncoder::~DebugEncoder() = default;

void DebugEncoder::setDefaultScale(double scale)
{
  e1->setDefaultScale(scale);
  e2->setDefaultScale(scale);
}

double DebugEncoder::getDefaultScale(int chainIndex) const
{
  // Reads only the first encoder, while setDefaultScale and restoreDefaultScale change both.
  return e1->getDefaultScale(chainIndex);
}

void DebugEncoder::restoreDefaultScale()
{
  e1->restoreDefaultScale();
  e2->restoreDefaultScale();
}

void DebugEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  e1->setDecryptAddedNoiseEnabled(enabled);
}

bool DebugEncoder::getDecryptAddedNoiseEnabled() const
{
  return e1->getDecryptAddedNoiseEnabled();
}

void DebugEncoder::setDecryptAddedNoisePrecision(int precision)
{
  e1->setDecryptAddedNoisePrecision(precision);
}

int DebugEncoder::getDecryptAddedNoisePrecision() const
{
  return e1->getDecryptAddedNoisePrecision();
}

void DebugEncoder::encode(AbstractPlaintext& p,
                          const std::vector<double>& vals,
                          int chainIndex) const
{
  // A reference dynamic_cast throws std::bad_cast when p is not a DebugPlaintext, so plaintexts
  // from another context are rejected rather than misread.
  DebugPlaintext& dp = dynamic_cast<DebugPlaintext&>(p);
  e1->encode(dp.getP1(), vals, chainIndex);
  e2->encode(dp.getP2(), vals, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& p,
                          const std::vector<std::complex<double>>& vals,
                          int chainIndex) const
{
  DebugPlaintext& dp = dynamic_cast<DebugPlaintext&>(p);
  e1->encode(dp.getP1(), vals, chainIndex);
  e2->encode(dp.getP2(), vals, chainIndex);
}

std::vector<double> DebugEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const DebugPlaintext& dp = dynamic_cast<const DebugPlaintext&>(p);
  // The second inner plaintext is not decoded, so its values do not affect the result.
  return e1->decodeDouble(dp.getP1());
}

std::vector<std::complex<double>> DebugEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  const DebugPlaintext& dp = dynamic_cast<const DebugPlaintext&>(p);
  return e1->decodeComplex(dp.getP1());
}

void DebugEncoder::encrypt(AbstractCiphertext& c,
                           const AbstractPlaintext& p) const
{
  DebugCiphertext& dc = dynamic_cast<DebugCiphertext&>(c);
  const DebugPlaintext& dp = dynamic_cast<const DebugPlaintext&>(p);
  e1->encrypt(dc.getC1(), dp.getP1());
  e2->encrypt(dc.getC2(), dp.getP2());
}

void DebugEncoder::decrypt(AbstractPlaintext& p,
                           const AbstractCiphertext& c) const
{
  const DebugCiphertext& dc = dynamic_cast<const DebugCiphertext&>(c);
  DebugPlaintext& dp = dynamic_cast<DebugPlaintext&>(p);
  e1->decrypt(dp.getP1(), dc.getC1());
  e2->decrypt(dp.getP2(), dc.getC2());
}

const HeContext& DebugEncoder::getHeContext() const { return debugHe; }

std::vector<double> DebugEncoder::diffComplex(const DebugCiphertext& c) const
{
  std::vector<std::complex<double>> r1 = e1->decryptDecodeComplex(c.getC1());
  std::vector<std::complex<double>> r2 = e2->decryptDecodeComplex(c.getC2());
  // Mismatched slot counts of the two halves throw instead of comparing only a common prefix.
  if (r1.size() != r2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  std::vector<double> res(r1.size());
  for (size_t i = 0; i < r1.size(); ++i)
    res[i] = std::abs(r1[i] - r2[i]);
  return res;
}

std::vector<double> DebugEncoder::diffDouble(const DebugCiphertext& c) const
{
  std::vector<double> r1 = e1->decryptDecodeDouble(c.getC1());
  std::vector<double> r2 = e2->decryptDecodeDouble(c.getC2());
  if (r1.size() != r2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  std::vector<double> res(r1.size());
  for (size_t i = 0; i < r1.size(); ++i)
    res[i] = r1[i] - r2[i];
  return res;
}

} // namespace tilecrypt
