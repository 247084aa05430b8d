/*
 * Implements HElib's BGV scheme behind the library's plaintext, ciphertext, encoder and
 * function-evaluator interfaces. Every operation first casts its abstract arguments to the HElib
 * BGV classes with dynamic_cast, so objects of another backend throw std::bad_cast. The encoder
 * writes integer slot vectors in natural or reversed slot order, as the context says, and decodes
 * with the same mapping; encryption uses the context's public key and decryption needs its secret
 * key. Plaintexts are stored as HElib JSON text inside a BinIoUtils string.
 */
#include "hebase/helib/HelibBgv.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

namespace {

// Passed to BinIoUtils::readString as its limit when a plaintext's JSON text is read back.
constexpr int64_t MAX_BGV_PTXT_JSON = 10240;

const helib::Ctxt& ctxtOf(const AbstractCiphertext& c)
{
  return dynamic_cast<const HelibBgvCiphertext&>(c).getCiphertext();
}

const helib::Ptxt<helib::BGV>& ptxtOf(const AbstractPlaintext& p)
{
  return dynamic_cast<const HelibBgvPlaintext&>(p).getPlaintext();
}

} // namespace

// ---- HelibBgvPlaintext ----

HelibBgvPlaintext::HelibBgvPlaintext(const HelibBgvContext& ctx)
  : AbstractPlaintext(ctx), context(ctx), ptxt(ctx.getHelibContext())
{}

std::shared_ptr<AbstractPlaintext> HelibBgvPlaintext::doClone() const
{
  return std::make_shared<HelibBgvPlaintext>(*this);
}

void HelibBgvPlaintext::setScale(double)
{
  throw std::runtime_error("This method is not supported yet");
}

void HelibBgvPlaintext::writePtxtToBinary(std::ostream& out,
                                          const helib::Ptxt<helib::BGV>& ptxt)
{
  std::ostringstream text;
  ptxt.writeToJSON(text);
  BinIoUtils::writeString(out, text.str());
}

void HelibBgvPlaintext::readPtxtFromBinary(std::istream& in,
                                           helib::Ptxt<helib::BGV>& ptxt,
                                           const helib::Context& context)
{
  std::istringstream text(BinIoUtils::readString(in, MAX_BGV_PTXT_JSON));
  ptxt = helib::Ptxt<helib::BGV>::readFromJSON(text, context);
}

std::streamoff HelibBgvPlaintext::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  // Returns the bytes written, measured as the change in write position.
  writePtxtToBinary(out, ptxt);
  return out.tellp() - start;
}

std::streamoff HelibBgvPlaintext::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reads into a fresh plaintext, so the stored one is replaced only when reading succeeds; the
  // byte count is the change in read position.
  helib::Ptxt<helib::BGV> fresh(context.getHelibContext());
  readPtxtFromBinary(in, fresh, context.getHelibContext());
  ptxt = std::move(fresh);
  return in.tellg() - start;
}

// ---- HelibBgvCiphertext ----

HelibBgvCiphertext::HelibBgvCiphertext(const HelibBgvContext& ctx)
  : HelibCiphertext(ctx), context(ctx)
{}

std::shared_ptr<AbstractCiphertext> HelibBgvCiphertext::doClone() const
{
  TilecryptTimer timer("HelibBgvCiphertext::doClone");
  return std::make_shared<HelibBgvCiphertext>(*this);
}

void HelibBgvCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  const helib::Ptxt<helib::BGV>& pt = ptxtOf(p);
  TilecryptTimer timer("HelibBgvCiphertext::addPlainRaw");
  helib::EncodedPtxt encoded;
  pt.encode(encoded);
  // The plaintext is encoded for HElib and added as a constant, leaving p unchanged.
  ctxt.addConstant(encoded, false);
}

void HelibBgvCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  const helib::Ptxt<helib::BGV>& pt = ptxtOf(p);
  TilecryptTimer timer("HelibBgvCiphertext::subPlainRaw");
  // Subtraction adds the negation of a copy, so p itself is never negated.
  helib::Ptxt<helib::BGV> negated = pt;
  negated.negate();
  helib::EncodedPtxt encoded;
  negated.encode(encoded);
  ctxt.addConstant(encoded, false);
}

void HelibBgvCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  const helib::Ptxt<helib::BGV>& pt = ptxtOf(p);
  TilecryptTimer timer("HelibBgvCiphertext::multiplyPlainRaw");
  helib::EncodedPtxt encoded;
  pt.encode(encoded);
  ctxt.multByConstant(encoded);
}

void HelibBgvCiphertext::negate()
{
  TilecryptTimer timer("HelibBgvCiphertext::negate");
  ctxt.negate();
}

void HelibBgvCiphertext::rotate(int n)
{
  TilecryptTimer timer("HelibBgvCiphertext::rotate");
  rotateBy(context.getEncryptedArray(), n);
}

// ---- HelibBgvEncoder ----

HelibBgvEncoder::HelibBgvEncoder(const HelibBgvContext& ctx) : context(ctx) {}

size_t HelibBgvEncoder::slotOf(size_t i) const
{
  const size_t n = static_cast<size_t>(context.slotCount());
  // Reversed order maps index i to n − 1 − i, e.g. with 8 slots index 0 goes to slot 7; the
  // mapping is its own inverse, so decodeLong uses it the same way.
  return context.getReverseSlotOrder() ? n - 1 - i : i;
}

void HelibBgvEncoder::encodeValues(AbstractPlaintext& p,
                                   const std::vector<long>& vals) const
{
  helib::Ptxt<helib::BGV>& pt =
    dynamic_cast<HelibBgvPlaintext&>(p).getPlaintext();
  const size_t n = static_cast<size_t>(context.slotCount());
  // Slots beyond vals stay 0, and values beyond the slot count are dropped.
  std::vector<long> slots(n, 0);
  for (size_t i = 0; i < n && i < vals.size(); ++i)
    slots[slotOf(i)] = vals[i];
  pt.setData(slots);
}

void HelibBgvEncoder::encode(AbstractPlaintext& p,
                             const std::vector<int>& vals,
                             int) const
{
  encodeValues(p, std::vector<long>(vals.begin(), vals.end()));
}

void HelibBgvEncoder::encode(AbstractPlaintext& p,
                             const std::vector<long>& vals,
                             int) const
{
  encodeValues(p, vals);
}

void HelibBgvEncoder::encode(AbstractPlaintext& p,
                             const std::vector<double>& vals,
                             int) const
{
  // Checks the plaintext type before any value is converted.
  dynamic_cast<HelibBgvPlaintext&>(p);
  const size_t n = std::min(vals.size(), static_cast<size_t>(context.slotCount()));
  std::vector<long> ints(n);
  for (size_t i = 0; i < n; ++i) {
    // The bounds are exactly ±2^63 as doubles, so every accepted value truncates into the long
    // range.
    const double v = vals[i];
    // The 64-bit range is [-2^63, 2^63).
    if (!std::isfinite(v) || v >= 9223372036854775808.0 ||
        v < -9223372036854775808.0)
      throw std::invalid_argument(
        "BGV encoding needs finite values within the 64-bit range, got " +
        std::to_string(v) + " at position " + std::to_string(i));
    // Truncation toward zero: 2.7 becomes 2 and -2.7 becomes -2.
    ints[i] = static_cast<long>(std::trunc(v));
  }
  encodeValues(p, ints);
}

void HelibBgvEncoder::encode(AbstractPlaintext&,
                             const std::vector<std::complex<double>>&,
                             int) const
{
  throw std::runtime_error(
    "BGV scheme does not support encoding of complex values");
}

// Always returns slotCount values read back through slotOf, so a round trip with encodeValues
// restores the order.
std::vector<long> HelibBgvEncoder::decodeLong(const AbstractPlaintext& p) const
{
  const helib::Ptxt<helib::BGV>& pt = ptxtOf(p);
  const size_t n = static_cast<size_t>(context.slotCount());
  std::vector<long> res(n, 0);
  for (size_t i = 0; i < n; ++i)
    res[slotOf(i)] = pt[static_cast<long>(i)];
  return res;
}

std::vector<int> HelibBgvEncoder::decodeInt(const AbstractPlaintext& p) const
{
  const std::vector<long> v = decodeLong(p);
  return std::vector<int>(v.begin(), v.end());
}

std::vector<double> HelibBgvEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  const std::vector<long> v = decodeLong(p);
  return std::vector<double>(v.begin(), v.end());
}

std::vector<std::complex<double>> HelibBgvEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  // Goes through decodeDouble, so every value is a whole number with imaginary part 0.
  const std::vector<double> v = decodeDouble(p);
  return std::vector<std::complex<double>>(v.begin(), v.end());
}

void HelibBgvEncoder::encrypt(AbstractCiphertext& c,
                              const AbstractPlaintext& p) const
{
  helib::Ctxt& ct = dynamic_cast<HelibBgvCiphertext&>(c).getCiphertext();
  const helib::Ptxt<helib::BGV>& pt = ptxtOf(p);
  context.getPublicKey().Encrypt(ct, pt);
}

void HelibBgvEncoder::decrypt(AbstractPlaintext& p,
                              const AbstractCiphertext& c) const
{
  helib::Ptxt<helib::BGV>& pt =
    dynamic_cast<HelibBgvPlaintext&>(p).getPlaintext();
  const helib::Ctxt& ct = ctxtOf(c);
  // Both casts run before the key check; decryption goes to a temporary, so p is untouched if it
  // throws.
  if (!context.hasSecretKey())
    throw std::runtime_error("This context does not have a secret key");
  helib::Ptxt<helib::BGV> out(context.getHelibContext());
  context.getSecretKey().Decrypt(out, ct);
  pt = std::move(out);
}

// ---- HelibBgvNativeFunctionEvaluator ----

HelibBgvNativeFunctionEvaluator::HelibBgvNativeFunctionEvaluator(
  const HeContext& context)
  : AbstractFunctionEvaluator(context)
{}

void HelibBgvNativeFunctionEvaluator::powerInPlace(AbstractCiphertext& c,
                                                   int e) const
{
  helib::Ctxt& ct = dynamic_cast<HelibBgvCiphertext&>(c).getCiphertext();
  // The type cast comes first, so a wrong type throws std::bad_cast even with a bad exponent.
  if (e < 1)
    throw std::invalid_argument("powerInPlace needs an exponent of at least "
                                "1, got " +
                                std::to_string(e));
  ct.power(static_cast<long>(e));
}

void HelibBgvNativeFunctionEvaluator::totalProduct(
  AbstractCiphertext& result,
  const std::vector<std::shared_ptr<AbstractCiphertext>>& inputs) const
{
  // Each input is copied, so the inputs stay unchanged; a null entry is refused before the result
  // is touched.
  std::vector<helib::Ctxt> copies;
  copies.reserve(inputs.size());
  for (const auto& in : inputs) {
    if (!in)
      throw std::invalid_argument("totalProduct: a null ciphertext");
    copies.push_back(ctxtOf(*in));
  }
  helib::Ctxt& out = dynamic_cast<HelibBgvCiphertext&>(result).getCiphertext();
  // An empty list is refused only after the result's type is checked.
  if (copies.empty())
    throw std::invalid_argument("totalProduct of an empty list of ciphertexts");
  helib::totalProduct(out, copies);
}

} // namespace tilecrypt
