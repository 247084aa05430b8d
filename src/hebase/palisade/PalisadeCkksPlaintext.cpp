/*
 * Wraps a PALISADE CKKS plaintext bound to a PalisadeCkksContext, exposing its chain index and
 * scale and a binary save and load format. Accessors go through require(), which throws on an
 * empty plaintext. A change of chain index is done by re-encoding through a temporary encoder.
 * save writes depth, level and the real slot values, and load rebuilds the plaintext from them
 * with the context's crypto context.
 */
#include "hebase/palisade/PalisadeCkksPlaintext.h"

#include <stdexcept>

#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/palisade/PalisadeCkksEncoder.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

PalisadeCkksPlaintext::PalisadeCkksPlaintext(const PalisadeCkksContext& he)
  : AbstractPlaintext(he), he(he)
{}

PalisadeCkksPlaintext::~PalisadeCkksPlaintext() = default;

const palisade::Plaintext& PalisadeCkksPlaintext::require() const
{
  if (!plaintext)
    throw std::runtime_error("PalisadeCkksPlaintext is empty");
  return plaintext;
}

std::shared_ptr<AbstractPlaintext> PalisadeCkksPlaintext::doClone() const
{
  // The clone shares the same PALISADE object. setScale copies before changing it, so a clone is
  // unaffected.
  auto c = std::make_shared<PalisadeCkksPlaintext>(he);
  c->plaintext = plaintext;
  return c;
}

int PalisadeCkksPlaintext::getChainIndex() const
{
  return he.palisadeLevelToSealChainIndex(
    static_cast<unsigned int>(require()->GetLevel()));
}

void PalisadeCkksPlaintext::setChainIndex(int chainIndex)
{
  // Skipping an unchanged index avoids a decode and encode round trip.
  if (chainIndex == getChainIndex())
    return;
  PalisadeCkksEncoder encoder(he);
  // Decoding to doubles keeps only real parts and re-encoding resets the scale, so imaginary parts
  // and a custom scale are lost.
  std::vector<double> values = encoder.decodeDouble(*this);
  encoder.encode(*this, values, chainIndex);
}

void PalisadeCkksPlaintext::setScale(double scale)
{
  // Copy-on-write, because the object may be shared with clones.
  auto copy = std::make_shared<palisade::PlaintextImpl>(*require());
  copy->SetScalingFactor(scale);
  plaintext = std::move(copy);
}

double PalisadeCkksPlaintext::getScale() const
{
  return require()->GetScalingFactor();
}

int PalisadeCkksPlaintext::slotCount() const { return he.slotCount(); }

std::streamoff PalisadeCkksPlaintext::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  const palisade::Plaintext& p = require();
  BinIoUtils::writeInt32(out, static_cast<int32_t>(p->GetDepth()));
  BinIoUtils::writeInt32(out, static_cast<int32_t>(p->GetLevel()));
  // Padded to the slot count, which is what load reads.
  std::vector<double> values = p->GetRealPackedValue();
  // With 8192 slots and 100 values, 8092 zeros are appended. Extra values beyond the slot count
  // are cut off.
  values.resize(static_cast<size_t>(slotCount()), 0.0);
  for (double v : values)
    BinIoUtils::writeDouble(out, v);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff PalisadeCkksPlaintext::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Depth and level are bounded to the ranges encode can produce, with level up to the top chain
  // index.
  const int32_t depth = BinIoUtils::readInt32Checked(in, 1, 2);
  const int32_t level = BinIoUtils::readInt32Checked(in, 0, he.getTopChainIndex());
  std::vector<double> values(static_cast<size_t>(slotCount()));
  for (double& v : values)
    v = BinIoUtils::readDouble(in);
  // The scale is not saved, so the loaded plaintext gets PALISADE's default scale for the level.
  plaintext = he.getCryptoContext()->MakeCKKSPackedPlaintext(
    values, static_cast<size_t>(depth), static_cast<palisade::usint>(level));
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
