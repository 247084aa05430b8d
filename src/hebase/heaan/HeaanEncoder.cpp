/*
 * Connects the library-neutral encoder interface to the HEaaN encoder, encryptor and decryptor
 * held by a HeaanContext. Each encode first builds a heaan::Message covering every slot:
 * filledMessage does this for scalars and vectorMessage for vectors. Then doEncode or
 * doEncryptMessage clamps the chain index and stores the new library object in the target wrapper.
 * Encryption uses the context's secret key whenever it has one and otherwise falls back to its key
 * pack; decryption always needs the secret key. Wrappers are downcast by reference with
 * dynamic_cast, so an object of another backend raises std::bad_cast.
 */
#include "hebase/heaan/HeaanEncoder.h"

#include <stdexcept>
#include <string>

#include "hebase/heaan/HeaanCiphertext.h"
#include "hebase/heaan/HeaanContext.h"
#include "hebase/heaan/HeaanMessage.h"
#include "hebase/heaan/HeaanPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

// Only a reference is kept, so the context must outlive this encoder.
HeaanEncoder::HeaanEncoder(const HeaanContext& he) : heaanContext(he) {}

HeaanEncoder::~HeaanEncoder() = default;

const HeContext& HeaanEncoder::getHeContext() const { return heaanContext; }

void HeaanEncoder::setDefaultScale(double scale)
{
  throw std::runtime_error("HeaanEncoder::setDefaultScale - Not implemented");
}

void HeaanEncoder::restoreDefaultScale()
{
  throw std::runtime_error("HeaanEncoder::restoreDefaultScale - Not implemented");
}

double HeaanEncoder::getDefaultScale(int chainIndex) const
{
  return heaanContext.getDefaultScale(chainIndex);
}

// With top 9, a chainIndex of 4 stays 4, while -1 or 12 both become 9; callers can therefore pass
// -1 to mean the top level.
int HeaanEncoder::getValidChainIndex(int chainIndex) const
{
  const int top = heaanContext.getTopChainIndex();
  return (chainIndex >= 0 && chainIndex <= top) ? chainIndex : top;
}

// Shorter inputs are accepted and the remaining slots stay zero. With 1024 slots, 1024 values pass
// and 1025 throw.
void HeaanEncoder::validateInputVecSize(size_t n) const
{
  const size_t s = static_cast<size_t>(heaanContext.slotCount());
  if (n > s)
    throw std::invalid_argument("'vals' vector is too large. Number of slots is " + std::to_string(s) +
                                " while 'vals''s size is " + std::to_string(n));
}

// The message is built at the full slot count of the context, matching the size vectorMessage
// produces.
heaan::Message HeaanEncoder::filledMessage(std::complex<double> value) const
{
  return heaan::Message(heaan::getLogFullSlots(heaanContext.getContext()), value);
}

template <typename V>
heaan::Message HeaanEncoder::vectorMessage(const std::vector<V>& vals) const
{
  validateInputVecSize(vals.size());
  // The message starts at zero so the slots past vals.size() stay zero. The assert checks that the
  // library's full-slot size agrees with slotCount, which validateInputVecSize relied on.
  heaan::Message m(heaan::getLogFullSlots(heaanContext.getContext()), 0.0);
  always_assert(m.getSize() == static_cast<size_t>(heaanContext.slotCount()));
  TilecryptTimer timer("HeaanEncoder::encode-assign-message");
  for (size_t i = 0; i < vals.size(); ++i)
    m[i] = std::complex<double>(vals[i]);
  return m;
}

void HeaanEncoder::doEncode(AbstractPlaintext& p, const heaan::Message& m, int chainIndex) const
{
  TilecryptTimer timer("HeaanEncoder::doEncode");
  HeaanPlaintext& res = dynamic_cast<HeaanPlaintext&>(p);
  // The chain index is clamped before encoding. The wrapper's shared pointer is replaced, so other
  // holders of the old plaintext keep it unchanged.
  auto pt = std::make_shared<heaan::Plaintext>(
    heaanContext.getEndecoder().encode(m, getValidChainIndex(chainIndex), 0));
  res.ptxt = pt;
}

void HeaanEncoder::encode(AbstractPlaintext& p, int v, int chainIndex) const
{
  // Every 32-bit int converts to double exactly, so the integer overload adds no rounding.
  encode(p, static_cast<double>(v), chainIndex);
}

void HeaanEncoder::encode(AbstractPlaintext& p, double v, int chainIndex) const
{
  TimerSection section("HeaanEncoder::encode(double)");
  // The real value goes into every slot with a zero imaginary part.
  doEncode(p, filledMessage({v, 0.0}), chainIndex);
}

void HeaanEncoder::encode(AbstractPlaintext& p, const std::complex<double>& v, int chainIndex) const
{
  TimerSection section("HeaanEncoder::encode(complex)");
  doEncode(p, filledMessage(v), chainIndex);
}

void HeaanEncoder::encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const
{
  TimerSection section("HeaanEncoder::encode(vec-double)");
  doEncode(p, vectorMessage(vals), chainIndex);
}

void HeaanEncoder::encode(AbstractPlaintext& p,
                          const std::vector<std::complex<double>>& vals,
                          int chainIndex) const
{
  TimerSection section("HeaanEncoder::encode(vec-complex)");
  doEncode(p, vectorMessage(vals), chainIndex);
}

void HeaanEncoder::encode(AbstractPlaintext& p, const AbstractMessage& m, int chainIndex) const
{
  TimerSection section("HeaanEncoder::encode(AbstractMessage)");
  // The size check runs before the downcast, so a message of the wrong size fails always_assert
  // even when it is a HeaanMessage.
  always_assert(m.slotCount() == heaanContext.slotCount());
  const HeaanMessage& msg = dynamic_cast<const HeaanMessage&>(m);
  doEncode(p, msg.getMessage(), chainIndex);
}

std::vector<std::complex<double>> HeaanEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  TimerSection section("HeaanEncoder::decodeComplex");
  const HeaanPlaintext& src = dynamic_cast<const HeaanPlaintext&>(p);
  // An empty wrapper is refused before the endecoder is reached.
  if (src.isEmpty())
    throw std::runtime_error("Plaintext is empty.");
  heaan::Message m;
  {
    TilecryptTimer timer("HEaaN::EnDecoder::decode");
    m = heaanContext.getEndecoder().decode(src.getPlaintext());
  }
  // Every slot is returned, so a vector encoded from 3 values comes back with slotCount entries,
  // the extra ones near zero.
  return std::vector<std::complex<double>>(m.begin(), m.end());
}

std::vector<double> HeaanEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  TimerSection section("HeaanEncoder::decodeDouble");
  // The imaginary parts are dropped.
  std::vector<std::complex<double>> z = decodeComplex(p);
  std::vector<double> res(z.size());
  for (size_t i = 0; i < z.size(); ++i)
    res[i] = z[i].real();
  return res;
}

void HeaanEncoder::doEncryptMessage(AbstractCiphertext& c, const heaan::Message& m, int chainIndex) const
{
  TimerSection section("HeaanEncoder::doEncryptMessage");
  HeaanCiphertext& res = dynamic_cast<HeaanCiphertext&>(c);
  // A fresh ciphertext is made on each call, so a wrapper that shared the old one is not affected.
  auto ct = std::make_shared<heaan::Ciphertext>(heaanContext.getContext(), false);
  const heaan::Encryptor& enc = heaanContext.getEncryptor();
  const int level = getValidChainIndex(chainIndex);
  // Secret-key encryption is preferred when the key exists. The public path goes through
  // getKeyPack, which asserts that the key pack exists.
  if (heaanContext.hasSecretKey()) {
    TilecryptTimer timer("HEaaN::Encryptor::encrypt(with secret key)");
    enc.encrypt(m, heaanContext.getSecretKey(DEVICE_CPU, 0), *ct, level, 0);
  } else {
    TilecryptTimer timer("HEaaN::Encryptor::encrypt(with public key)");
    enc.encrypt(m, heaanContext.getKeyPack(), *ct, level, 0);
  }
  res.ctxt = ct;
}

void HeaanEncoder::encodeEncrypt(AbstractCiphertext& c, int v, int chainIndex) const
{
  encodeEncrypt(c, static_cast<double>(v), chainIndex);
}

void HeaanEncoder::encodeEncrypt(AbstractCiphertext& c, double v, int chainIndex) const
{
  TimerSection section("HeaanEncoder::encodeEncrypt(double)");
  doEncryptMessage(c, filledMessage({v, 0.0}), chainIndex);
}

void HeaanEncoder::encodeEncrypt(AbstractCiphertext& c, const std::vector<double>& vals, int chainIndex) const
{
  TimerSection section("HeaanEncoder::encodeEncrypt");
  doEncryptMessage(c, vectorMessage(vals), chainIndex);
}

void HeaanEncoder::encodeEncrypt(AbstractCiphertext& c,
                                 const std::vector<std::complex<double>>& vals,
                                 int chainIndex) const
{
  TimerSection section("HeaanEncoder::encodeEncrypt");
  doEncryptMessage(c, vectorMessage(vals), chainIndex);
}

void HeaanEncoder::encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const
{
  TimerSection section("HeaanEncoder::encrypt");
  const HeaanPlaintext& src = dynamic_cast<const HeaanPlaintext&>(p);
  if (src.isEmpty())
    throw std::runtime_error("HeaanEncoder::encrypt - plaintext is empty.");
  HeaanCiphertext& res = dynamic_cast<HeaanCiphertext&>(c);
  auto ct = std::make_shared<heaan::Ciphertext>(heaanContext.getContext(), false);
  const heaan::Encryptor& enc = heaanContext.getEncryptor();
  if (heaanContext.hasSecretKey()) {
    TilecryptTimer timer("HEaaN::Encryptor::encrypt(with secret key)");
    // No chain index is passed here, unlike doEncryptMessage.
    enc.encrypt(src.getPlaintext(), heaanContext.getSecretKey(DEVICE_CPU, 0), *ct);
  } else {
    TilecryptTimer timer("HEaaN::Encryptor::encrypt(with public key)");
    enc.encrypt(src.getPlaintext(), heaanContext.getKeyPack(), *ct);
  }
  res.ctxt = ct;
}

void HeaanEncoder::decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const
{
  TimerSection section("HeaanEncoder::decrypt");
  const HeaanCiphertext& src = dynamic_cast<const HeaanCiphertext&>(c);
  if (src.isEmpty())
    throw std::runtime_error("Ciphertext is empty.");
  HeaanPlaintext& res = dynamic_cast<HeaanPlaintext&>(p);
  // The casts come before this check, so an argument of the wrong type raises std::bad_cast first.
  if (!heaanContext.hasSecretKey())
    throw std::runtime_error("This context has no secret key.");
  auto pt = std::make_shared<heaan::Plaintext>(heaanContext.getContext());
  {
    TilecryptTimer timer("HEaaN::Decryptor::decrypt");
    heaanContext.getDecryptor().decrypt(src.getCiphertext(), heaanContext.getSecretKey(DEVICE_CPU, 0), *pt);
  }
  res.ptxt = pt;
}

} // namespace tilecrypt
