/*
 * Adapts the library's CKKS plaintexts, ciphertexts and encoding to the abstract interfaces. A
 * plaintext keeps a Ptxt<CKKS> and saves it as its JSON text in one string, bounded on load by the
 * slot count. The ciphertext adds plaintext and scalar operations on top of HelibCiphertext,
 * encoding a plaintext into an EncodedPtxt before each use. The encoder maps caller index i to
 * slot slotOf(i) both ways, so a round trip keeps the caller's order under either slot order.
 * Encryption and decryption go through the context's EncryptedArrayCx and keys; the scale
 * accessors throw.
 */
#include "hebase/helib/HelibCkks.h"

#include <sstream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

namespace {

// Throws std::bad_cast when the plaintext is not a CKKS one.
const helib::Ptxt<helib::CKKS>& ptxtOf(const AbstractPlaintext& p)
{
  return dynamic_cast<const HelibCkksPlaintext&>(p).getPlaintext();
}

// Being noreturn lets the scale getters end without a return statement.
[[noreturn]] void notImplemented()
{
  throw std::runtime_error("not implemented yet");
}

} // namespace

// ---- HelibCkksPlaintext ----

HelibCkksPlaintext::HelibCkksPlaintext(const HelibCkksContext& ctx)
  : AbstractPlaintext(ctx), context(ctx), ptxt(ctx.getHelibContext())
{}

// The copy keeps a reference to the same context, which must outlive the clone.
std::shared_ptr<AbstractPlaintext> HelibCkksPlaintext::doClone() const
{
  return std::make_shared<HelibCkksPlaintext>(*this);
}

void HelibCkksPlaintext::setScale(double) { notImplemented(); }

double HelibCkksPlaintext::getScale() const { notImplemented(); }

std::streamoff HelibCkksPlaintext::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  std::ostringstream text;
  ptxt.writeToJSON(text);
  BinIoUtils::writeString(out, text.str());
  return out.tellp() - start;
}

std::streamoff HelibCkksPlaintext::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Example: 4096 slots give a cap of 64 * 4097 = 262208 characters for the JSON text.
  const int64_t limit =
    JSON_CHARS_PER_SLOT * (static_cast<int64_t>(context.slotCount()) + 1);
  std::istringstream text(BinIoUtils::readString(in, limit));
  // The text is parsed into a fresh plaintext and moved in only after parsing returns, so a throw
  // leaves the old plaintext as it was.
  helib::Ptxt<helib::CKKS> fresh =
    helib::Ptxt<helib::CKKS>::readFromJSON(text, context.getHelibContext());
  ptxt = std::move(fresh);
  return in.tellg() - start;
}

// ---- HelibCkksCiphertext ----

HelibCkksCiphertext::HelibCkksCiphertext(const HelibCkksContext& ctx)
  : HelibCiphertext(ctx), context(ctx)
{}

std::shared_ptr<AbstractCiphertext> HelibCkksCiphertext::doClone() const
{
  TilecryptTimer timer("HelibCkksCiphertext::doClone");
  return std::make_shared<HelibCkksCiphertext>(*this);
}

void HelibCkksCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  const helib::Ptxt<helib::CKKS>& pt = ptxtOf(p);
  TilecryptTimer timer("HelibCkksCiphertext::addPlainRaw");
  helib::EncodedPtxt encoded;
  pt.encode(encoded);
  // false adds; subPlainRaw passes true to subtract the same encoded constant.
  ctxt.addConstant(encoded, false);
}

void HelibCkksCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  const helib::Ptxt<helib::CKKS>& pt = ptxtOf(p);
  TimerSection section("HelibCkksCiphertext::subPlainRaw");
  helib::EncodedPtxt encoded;
  pt.encode(encoded);
  ctxt.addConstant(encoded, true);
}

void HelibCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  const helib::Ptxt<helib::CKKS>& pt = ptxtOf(p);
  TilecryptTimer timer("HelibCkksCiphertext::multiplyPlainRaw");
  helib::EncodedPtxt encoded;
  pt.encode(encoded);
  ctxt.multByConstant(encoded);
}

void HelibCkksCiphertext::multiplyScalar(double v)
{
  TilecryptTimer timer("HelibCkksCiphertext::multiplyScalar(double)");
  ctxt.multByConstant(v);
}

void HelibCkksCiphertext::multiplyScalar(int v)
{
  TilecryptTimer timer("HelibCkksCiphertext::multiplyScalar(int)");
  // The int goes in as an NTL::ZZ, so it is taken as an exact integer constant rather than a
  // double.
  ctxt.multByConstant(NTL::ZZ(v));
}

void HelibCkksCiphertext::addScalar(double v)
{
  TilecryptTimer timer("HelibCkksCiphertext::addScalar(double)");
  ctxt.addConstant(v);
}

void HelibCkksCiphertext::addScalar(int v)
{
  TilecryptTimer timer("HelibCkksCiphertext::addScalar(int)");
  ctxt.addConstant(NTL::ZZ(v));
}

void HelibCkksCiphertext::multiplyByChangingScale(double factor)
{
  // The library keeps track of the scale itself, so this is a plain scalar product.
  multiplyScalar(factor);
}

void HelibCkksCiphertext::conjugate()
{
  TimerSection section("HelibCkksCiphertext::conjugate");
  // The enable check in conjugateRaw throws before the ciphertext changes; relinearising with key
  // 0 follows the conjugation.
  conjugateRaw();
  ctxt.reLinearize(0);
}

void HelibCkksCiphertext::conjugateRaw()
{
  TimerSection section("HelibCkksCiphertext::conjugateRaw");
  // enableConjugate is set at init or, on load, from whether the public key holds the conjugation
  // key.
  if (!context.getConfig().enableConjugate)
    throw std::runtime_error("conjugate operation is not enabled");
  ctxt.complexConj();
}

void HelibCkksCiphertext::negate()
{
  TilecryptTimer timer("HelibCkksCiphertext::negate");
  ctxt.negate();
}

void HelibCkksCiphertext::rotate(int n)
{
  TilecryptTimer timer("HelibCkksCiphertext::rotate");
  // rotateBy throws when the array pointer is null, that is before init or load.
  rotateBy(context.getEncryptedArrayCx(), n);
}

void HelibCkksCiphertext::setScale(double) { notImplemented(); }

double HelibCkksCiphertext::getScale() const { notImplemented(); }

// ---- HelibCkksEncoder ----

HelibCkksEncoder::HelibCkksEncoder(const HelibCkksContext& ctx) : context(ctx) {}

// Callers keep i below the slot count. Example with 8 slots and reversed order: index 0 maps to
// slot 7 and index 7 to slot 0.
size_t HelibCkksEncoder::slotOf(size_t i) const
{
  const size_t n = static_cast<size_t>(context.slotCount());
  return context.getReverseSlotOrder() ? n - 1 - i : i;
}

const helib::EncryptedArrayCx& HelibCkksEncoder::encryptedArray() const
{
  const helib::EncryptedArrayCx* ea = context.getEncryptedArrayCx();
  if (!ea)
    throw std::runtime_error(
      "this HElib context is neither initialized nor loaded");
  return *ea;
}

void HelibCkksEncoder::encode(AbstractPlaintext& p,
                              const std::vector<double>& vals,
                              int chainIndex) const
{
  // Each real value becomes a complex value with imaginary part zero.
  encode(p,
         std::vector<std::complex<double>>(vals.begin(), vals.end()),
         chainIndex);
}

// The chain index is ignored. Slots past vals.size() stay zero and values past the slot count are
// dropped: 3 values in 8 slots fill slots 0 to 2, or 7, 6, 5 when reversed.
void HelibCkksEncoder::encode(AbstractPlaintext& p,
                              const std::vector<std::complex<double>>& vals,
                              int) const
{
  helib::Ptxt<helib::CKKS>& pt =
    dynamic_cast<HelibCkksPlaintext&>(p).getPlaintext();
  const size_t n = static_cast<size_t>(context.slotCount());
  std::vector<std::complex<double>> slots(n);
  for (size_t i = 0; i < n && i < vals.size(); ++i)
    slots[slotOf(i)] = vals[i];
  pt.setData(slots);
}

std::vector<std::complex<double>> HelibCkksEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  const helib::Ptxt<helib::CKKS>& pt = ptxtOf(p);
  const size_t n = static_cast<size_t>(context.slotCount());
  std::vector<std::complex<double>> res(n);
  // The same mapping as in encode, so decode of an encoded vector returns it padded with zeros.
  for (size_t i = 0; i < n; ++i)
    res[slotOf(i)] = pt[static_cast<long>(i)];
  return res;
}

std::vector<double> HelibCkksEncoder::decodeDouble(
  const AbstractPlaintext& p) const
{
  const std::vector<std::complex<double>> v = decodeComplex(p);
  std::vector<double> res(v.size());
  // Imaginary parts are dropped.
  for (size_t i = 0; i < v.size(); ++i)
    res[i] = v[i].real();
  return res;
}

void HelibCkksEncoder::encrypt(AbstractCiphertext& c,
                               const AbstractPlaintext& p) const
{
  helib::Ctxt& ct = dynamic_cast<HelibCkksCiphertext&>(c).getCiphertext();
  const helib::Ptxt<helib::CKKS>& pt = ptxtOf(p);
  const helib::EncryptedArrayCx& ea = encryptedArray();
  // A ciphertext made under another context is refused before any encoding.
  if (ct.getContext() != ea.getContext())
    throw helib::LogicError("Cannot encrypt when ciphertext has different "
                            "context than EncryptedArray");
  helib::EncodedPtxt encoded;
  // The factor chosen by the encoding is passed on to CKKSencrypt with the encoded data.
  const double factor = ea.encode(encoded, pt.getSlotRepr(), -1, -1);
  context.getPublicKey().CKKSencrypt(ct, encoded, -1, factor);
}

void HelibCkksEncoder::decrypt(AbstractPlaintext& p,
                               const AbstractCiphertext& c) const
{
  helib::Ptxt<helib::CKKS>& pt =
    dynamic_cast<HelibCkksPlaintext&>(p).getPlaintext();
  const helib::Ctxt& ct =
    dynamic_cast<const HelibCkksCiphertext&>(c).getCiphertext();
  const helib::EncryptedArrayCx& ea = encryptedArray();
  if (!context.hasSecretKey())
    throw std::runtime_error("This context does not have a secret key");
  std::vector<std::complex<double>> values;
  // With added noise, a precision below 1 passes an empty OptLong, leaving the amount to the
  // library; rawDecrypt returns the values without added noise.
  if (decryptAddedNoiseEnabled) {
    const helib::OptLong precision =
      decryptAddedNoisePrecision >= 1
        ? helib::OptLong(decryptAddedNoisePrecision)
        : helib::OptLong();
    ea.decrypt(ct, context.getSecretKey(), values, precision);
  } else {
    ea.rawDecrypt(ct, context.getSecretKey(), values);
  }
  // The plaintext's data is replaced only after decryption has returned.
  pt.setData(values);
}

// These settings are read on each decrypt call, so a change affects the next one.
void HelibCkksEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  decryptAddedNoiseEnabled = enabled;
}

bool HelibCkksEncoder::getDecryptAddedNoiseEnabled() const
{
  return decryptAddedNoiseEnabled;
}

void HelibCkksEncoder::setDecryptAddedNoisePrecision(int precision)
{
  decryptAddedNoisePrecision = precision;
}

int HelibCkksEncoder::getDecryptAddedNoisePrecision() const
{
  return decryptAddedNoisePrecision;
}

} // namespace tilecrypt
