/*
 * Encodes real vectors into Lattigo plaintexts, decodes them back, and encrypts or decrypts them,
 * all through the context's parameters and keys. Each call gets a fresh library encoder, encryptor
 * or decryptor from the context, so no library state is held between calls. Both complex overloads
 * keep only real parts and forward to the real-valued paths.
 */
#include "hebase/lattigo/LattigoEncoder.h"

#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

using namespace gobridge;

LattigoEncoder::LattigoEncoder(const LattigoContext& context) : context(context) {}

LattigoEncoder::~LattigoEncoder() = default;

const HeContext& LattigoEncoder::getHeContext() const
{
  return context;
}

void LattigoEncoder::encode(AbstractPlaintext& p, const std::vector<double>& values, int chainIndex) const
{
  TilecryptTimer timer("LattigoEncoder::encode");
  const auto prm = context.getParameters();
  std::vector<double> v = values;
  // Truncates or zero-pads to exactly the slot count: with logSlots 3 there are 8 slots, so 10
  // values keep the first 8 and 3 values get 5 zeros appended.
  v.resize(size_t{1} << logSlots(prm), 0.0);
  // A reference dynamic_cast throws std::bad_cast when the plaintext belongs to another backend.
  LattigoPlaintext& plain = dynamic_cast<LattigoPlaintext&>(p);
  if (chainIndex < 0)
    throw std::invalid_argument("LattigoEncoder::encode - negative chain index " + std::to_string(chainIndex));
  // The cast to unsigned is only reached after the negative check above, so it cannot wrap.
  auto pt = newPlaintext(prm, static_cast<uint64_t>(chainIndex));
  gobridge::encode(context.getLattigoEncoder(), v, pt);
  plain.setPlaintext(pt, chainIndex);
}

void LattigoEncoder::encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& values,
                            int chainIndex) const
{
  // Imaginary parts are discarded here, since encoding carries real values only.
  std::vector<double> re(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    re[i] = values[i].real();
  encode(p, re, chainIndex);
}

std::vector<double> LattigoEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const LattigoPlaintext& plain = dynamic_cast<const LattigoPlaintext&>(p);
  return decode(context.getLattigoEncoder(), plain.getPlaintext(), logSlots(context.getParameters()));
}

std::vector<std::complex<double>> LattigoEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  const std::vector<double> v = decodeDouble(p);
  // Every decoded value comes back with a zero imaginary part.
  return std::vector<std::complex<double>>(v.begin(), v.end());
}

void LattigoEncoder::encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const
{
  TilecryptTimer timer("LattigoEncoder::encrypt");
  LattigoCiphertext& cipher = dynamic_cast<LattigoCiphertext&>(c);
  const LattigoPlaintext& plain = dynamic_cast<const LattigoPlaintext&>(p);
  cipher.setCiphertext(encryptNew(context.getLattigoEncryptor(), plain.getPlaintext()));
}

void LattigoEncoder::decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const
{
  TilecryptTimer timer("LattigoEncoder::decrypt");
  LattigoPlaintext& plain = dynamic_cast<LattigoPlaintext&>(p);
  const LattigoCiphertext& cipher = dynamic_cast<const LattigoCiphertext&>(c);
  // Throws when the context has no secret key; the plaintext then records the ciphertext's chain
  // index.
  auto pt = decryptNew(context.getLattigoDecryptor(), cipher.getCiphertext());
  plain.setPlaintext(pt, cipher.getChainIndex());
}

void LattigoEncoder::encodeEncrypt(AbstractCiphertext& c, const std::vector<std::complex<double>>& values,
                                   int chainIndex) const
{
  std::vector<double> re(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    re[i] = values[i].real();
  // The base class's encodeEncrypt receives the real parts only.
  AbstractEncoder::encodeEncrypt(c, re, chainIndex);
}

} // namespace tilecrypt
