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
  if (defaultScale != -1.0)
    return defaultScale;
  if (heContext.getUseAccurateScaling())
    return heContext.getAccurateScale(chainIndex);
  return heContext.getDefaultScale();
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             int value,
                             int chainIndex) const
{
  TilecryptTimer timer("SEAL::encode");
  SealCkksPlaintext& p = dynamic_cast<SealCkksPlaintext&>(res);
  double scale = getDefaultScale(chainIndex);
  const seal::parms_id_type& id = heContext.getParmsId(chainIndex);
  heContext.getCkksEncoder().encode(
    static_cast<double>(value), id, scale, p.pt, seal::MemoryManager::GetPool());
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             double value,
                             int chainIndex) const
{
  TilecryptTimer timer("SEAL::encode");
  SealCkksPlaintext& p = dynamic_cast<SealCkksPlaintext&>(res);
  double scale = getDefaultScale(chainIndex);
  const seal::parms_id_type& id = heContext.getParmsId(chainIndex);
  heContext.getCkksEncoder().encode(
    value, id, scale, p.pt, seal::MemoryManager::GetPool());
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<double>& values,
                             int chainIndex) const
{
  TilecryptTimer timer("SEAL::encode");
  SealCkksPlaintext& p = dynamic_cast<SealCkksPlaintext&>(res);
  double scale = getDefaultScale(chainIndex);
  const seal::parms_id_type& id = heContext.getParmsId(chainIndex);
  heContext.getCkksEncoder().encode(
    values, id, scale, p.pt, seal::MemoryManager::GetPool());
}

void SealCkksEncoder::encode(AbstractPlaintext& res,
                             const std::vector<std::complex<double>>& values,
                             int chainIndex) const
{
  TilecryptTimer timer("SEAL::encode");
  SealCkksPlaintext& p = dynamic_cast<SealCkksPlaintext&>(res);
  double scale = getDefaultScale(chainIndex);
  const seal::parms_id_type& id = heContext.getParmsId(chainIndex);
  heContext.getCkksEncoder().encode(
    values, id, scale, p.pt, seal::MemoryManager::GetPool());
}

std::vector<double> SealCkksEncoder::decodeDouble(
  const AbstractPlaintext& src) const
{
  TilecryptTimer timer("SEAL::decode");
  const SealCkksPlaintext& p = dynamic_cast<const SealCkksPlaintext&>(src);
  std::vector<double> res(heContext.slotCount());
  heContext.getCkksEncoder().decode(p.pt, res, seal::MemoryManager::GetPool());
  return res;
}

std::vector<std::complex<double>> SealCkksEncoder::decodeComplex(
  const AbstractPlaintext& src) const
{
  TilecryptTimer timer("SEAL::decode");
  const SealCkksPlaintext& p = dynamic_cast<const SealCkksPlaintext&>(src);
  std::vector<std::complex<double>> res(heContext.slotCount());
  heContext.getCkksEncoder().decode(p.pt, res, seal::MemoryManager::GetPool());
  return res;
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
  if (!heContext.hasSecretKey())
    throw std::runtime_error("This context has no secret key");
  heContext.getDecryptor().decrypt(c.ct, p.pt);
}

const HeContext& SealCkksEncoder::getHeContext() const { return heContext; }

} // namespace tilecrypt
