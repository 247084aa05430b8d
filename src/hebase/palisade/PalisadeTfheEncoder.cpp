/*
 * Converts between one integer and a plaintext of bits, least significant first, and between those
 * plaintexts and PalisadeTfheCiphertext bit vectors. Each call fetches the binfhe context and
 * secret key from the PalisadeTfheContext. encode and decodeInt are inverses for values of up to
 * numBits bits. encrypt writes one LWE ciphertext per bit in parallel, and decrypt reads them back
 * one by one. Complex encoding and encodeEncrypt throw.
 */
#include "hebase/palisade/PalisadeTfheEncoder.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/Parallel.h"
#include "hebase/palisade/PalisadeTfheCiphertext.h"
#include "hebase/palisade/PalisadeTfheContext.h"
#include "hebase/palisade/PalisadeTfhePlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

PalisadeTfheEncoder::PalisadeTfheEncoder(const PalisadeTfheContext& he)
  : context(he)
{}

PalisadeTfheEncoder::~PalisadeTfheEncoder() = default;

void PalisadeTfheEncoder::encode(AbstractPlaintext& p,
                                 const std::vector<double>& vals,
                                 int) const
{
  TilecryptTimer timer("PalisadeTfheEncoder::encode");
  auto& plain = dynamic_cast<PalisadeTfhePlaintext&>(p);
  const PalisadeTfheContext& he = context;
  always_assert(vals.size() == 1);
  const double v = vals[0];
  // The bounds are exclusive and lie one past the int limits, so truncation toward zero still
  // lands in int. For example, 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is
  // refused. isfinite rejects NaN and infinities.
  if (!std::isfinite(v) || v <= static_cast<double>(std::numeric_limits<int>::min()) - 1.0 ||
      v >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0)
    throw std::invalid_argument(
      "PalisadeTfheEncoder::encode: the value " + std::to_string(v) +
      " is not a finite number in the int range");
  int num = static_cast<int>(v);
  always_assert(log(num) <= he.getNumBits());
  int inputBitSize = 0;
  // Counts the significant bits of num viewed as unsigned, so 6 gives 3. A negative num has its
  // top bit set and gives 32, more than numBits can be, so the next check fails.
  for (unsigned rest = static_cast<unsigned>(num); rest != 0; rest >>= 1)
    ++inputBitSize;
  always_assert(inputBitSize <= he.getNumBits());
  auto bits = std::make_shared<std::vector<int64_t>>();
  bits->reserve(he.getNumBits());
  // Example: num 6 pushes 0, 1, 1. The resize then pads with zeros to numBits, e.g.
  // 0,1,1,0,0,0,0,0 for 8.
  while (num != 0) {
    bits->push_back(num & 1);
    num >>= 1;
  }
  bits->resize(he.getNumBits(), 0);
  plain.setBits(std::move(bits));
}

void PalisadeTfheEncoder::encode(AbstractPlaintext&,
                                 const std::vector<std::complex<double>>&,
                                 int) const
{
  throw std::runtime_error("encode complex not implemented");
}

std::vector<int> PalisadeTfheEncoder::decodeInt(const AbstractPlaintext& p) const
{
  TilecryptTimer timer("PalisadeTfheEncoder::decodeInt");
  const auto& plain = dynamic_cast<const PalisadeTfhePlaintext&>(p);
  const std::vector<int64_t>& bits = plain.getBits();
  // numBits is at most 31, so an encoded value never wraps; wrapping
  // unsigned arithmetic keeps odd decryptions defined.
  uint32_t value = 0;
  // Horner's rule from the most significant bit down: bits 0,1,1 give 1, then 1+2=3, then 0+6=6.
  for (size_t i = bits.size(); i-- > 0;)
    value = static_cast<uint32_t>(bits[i]) + 2 * value;
  return {static_cast<int>(value)};
}

std::vector<double> PalisadeTfheEncoder::decodeDouble(
  const AbstractPlaintext& p) const
{
  std::vector<int> ints = decodeInt(p);
  return std::vector<double>(ints.begin(), ints.end());
}

std::vector<std::complex<double>> PalisadeTfheEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  std::vector<int> ints = decodeInt(p);
  std::vector<std::complex<double>> out;
  for (int v : ints)
    out.emplace_back(v, 0.0);
  return out;
}

void PalisadeTfheEncoder::encrypt(AbstractCiphertext& c,
                                  const AbstractPlaintext& p) const
{
  TilecryptTimer timer("PalisadeTfheEncoder::encrypt");
  auto& cipher = dynamic_cast<PalisadeTfheCiphertext&>(c);
  const auto& plain = dynamic_cast<const PalisadeTfhePlaintext&>(p);
  const std::vector<int64_t>& bits = plain.getBits();
  // The ciphertext width is the larger of the plaintext's length and numBits; positions past the
  // plaintext encrypt 0.
  const size_t count =
    std::max(bits.size(), static_cast<size_t>(context.getNumBits()));
  auto out = std::make_shared<PalisadeTfheCiphertext::LweVector>(count);
  // Each task writes only its own pre-sized slot and fetches the context and key by value, so the
  // tasks share no written state.
  engine::parallelFor(count, size_t{1} << 20, [&](size_t n) {
    const int64_t bit = n < bits.size() ? bits[n] : 0;
    (*out)[n] = context.getContext().Encrypt(context.getKey(), bit,
                                             palisade::BOOTSTRAPPED);
  });
  // The whole vector is replaced; whatever the ciphertext held before is dropped.
  cipher.setBits(std::move(out));
}

void PalisadeTfheEncoder::decrypt(AbstractPlaintext& p,
                                  const AbstractCiphertext& c) const
{
  TilecryptTimer timer("PalisadeTfheEncoder::decrypt");
  auto& plain = dynamic_cast<PalisadeTfhePlaintext&>(p);
  const auto& cipher = dynamic_cast<const PalisadeTfheCiphertext&>(c);
  auto bits = std::make_shared<std::vector<int64_t>>();
  palisade::BinFHEContext cc = context.getContext();
  palisade::LWEPrivateKey key = context.getKey();
  // Decrypted sequentially. The plaintext gets exactly as many bits as the ciphertext holds, which
  // may exceed numBits.
  for (const palisade::LWECiphertext& bit : cipher.getBits()) {
    palisade::LWEPlaintext value = 0;
    cc.Decrypt(key, bit, &value);
    bits->push_back(value);
  }
  plain.setBits(std::move(bits));
}

void PalisadeTfheEncoder::encodeEncrypt(
  AbstractCiphertext&, const std::vector<std::complex<double>>&, int) const
{
  throw std::runtime_error("encodeEncrypt not implemented");
}

const HeContext& PalisadeTfheEncoder::getHeContext() const { return context; }

} // namespace tilecrypt
