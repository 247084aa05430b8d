/*
 * Connects the abstract encoder interface to SEAL's CKKS encoder, encryptor and decryptor, all
 * taken from the SealCkksContext it references. Every encode overload goes through encodeAt, which
 * takes the scale from getDefaultScale and the parameter id from the context for the chain index,
 * then encodes into the plaintext's SEAL object. decodeAs reads the slots back. Each operation
 * runs under a named TilecryptTimer. The dynamic_casts on references throw std::bad_cast when
 * given plaintexts or ciphertexts of another backend.
 */
#include "hebase/seal/SealCkksEncoder.h"

#include <stdexcept>

#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

SealCkksEncoder::SealCkksEncoder(const SealCkksContext& he) : heContext(he) {}

SealCkksEncoder::~SealCkksEncoder() = default;

void SealCkksEncoder::setDefaultScale(double scale) { defaultScale = scale; }

void SealCkksEncoder::restoreDefaultScale() { defaultScale = -1.0; }

double SealCkksEncoder::getDefaultScale(int chainIndex) const
{
  // Any value other than the -1 written by restoreDefaultScale overrides the context at every
  // chain index, so a scale set once applies to all later encodings until it is restored.
  if (defaultScale != -1.0)
    return defaultScale;
  if (heContext.getUseAccurateScaling())
    return heContext.getAccurateScale(chainIndex);
  return heContext.getDefaultScale();
}

template <typename V>
void SealCkksEncoder::encodeAt(AbstractPlaintext& res,
                               const V& values,
                               int chainIndex) const
{
  TilecryptTimer timer("SEAL::encode");
  // Reference dynamic_cast: a plaintext of another backend throws std::bad_cast rather than
  // yielding null.
  SealCkksPlaintext& p = dynamic_cast<SealCkksPlaintext&>(res);
  double scale = getDefaultScale(chainIndex);
  // getParmsId maps a chain index of 0 or below to level 0 and throws std::invalid_argument above
  // the key level, so bad indexes fail before encoding.
  const seal::parms_id_type& id = heContext.getParmsId(chainIndex);
  heContext.getCkksEncoder().encode(
    values, id, scale, p.pt, seal::MemoryManager::GetPool());
}

template <typename T>
std::vector<T> SealCkksEncoder::decodeAs(const AbstractPlaintext& src) const
{
  TilecryptTimer timer("SEAL::decode");
  const SealCkksPlaintext& p = dynamic_cast<const SealCkksPlaintext&>(src);
  // The result is sized to the context's slot count before decode fills it, so every decoded
  // vector has exactly slotCount entries whatever was encoded.
  std::vector<T> res(heContext.slotCount());
  heContext.getCkksEncoder().decode(p.pt, res, seal::MemoryManager::GetPool());
  return res;
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             int value,
                             int chainIndex) const
{
  // The int is widened to double and then takes the same single-value path as the double overload.
  encodeAt(res, static_cast<double>(value), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             double value,
                             int chainIndex) const
{
  encodeAt(res, value, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<double>& values,
                             int chainIndex) const
{
  encodeAt(res, values, chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const
{
  encodeAt(res, values, chainIndex);
}

std::vector<double> SealCkksEncoder::decodeDouble(
  const AbstractPlaintext& src) const
{
  return decodeAs<double>(src);
}

std::vector<std::complex<double>> SealCkksEncoder::decodeComplex(
  const AbstractPlaintext& src) const
{
  return decodeAs<std::complex<double>>(src);
}

void SealCkksEncoder::encrypt(AbstractCiphertext& res,
                              const AbstractPlaintext& src) const
{
  TilecryptTimer timer("SEAL::encrypt");
  SealCkksCiphertext& c = dynamic_cast<SealCkksCiphertext&>(res);
  const SealCkksPlaintext& p = dynamic_cast<const SealCkksPlaintext&>(src);
  heContext.getEncryptor().encrypt(p.pt, c.ct, seal::MemoryManager::GetPool());
}

void SealCkksEncoder::decrypt(AbstractPlaintext& res,
                              const AbstractCiphertext& src) const
{
  TilecryptTimer timer("SEAL::decrypt");
  const SealCkksCiphertext& c = dynamic_cast<const SealCkksCiphertext&>(src);
  SealCkksPlaintext& p = dynamic_cast<SealCkksPlaintext&>(res);
  // Checked before getDecryptor is used, so a context holding no secret key stops with this
  // message.
  if (!heContext.hasSecretKey())
    throw std::runtime_error("This context has no secret key");
  heContext.getDecryptor().decrypt(c.ct, p.pt);
}

const HeContext& SealCkksEncoder::getHeContext() const { return heContext; }

} // namespace tilecrypt
