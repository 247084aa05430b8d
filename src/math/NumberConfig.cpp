/*
 * Builds, checks and serialises the description of how a number is stored: its kind, bit size,
 * sign, fixed-point flag and fraction bits. The static factories reject combinations a size cannot
 * hold. load reads every field into locals and checks them before overwriting any member, so a
 * failed load leaves the object as it was.
 */
#include "math/NumberConfig.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

NumberConfig::~NumberConfig() = default;

NumberConfig NumberConfig::bit()
{
  NumberConfig res;
  res.kind = KIND_BIT;
  res.size = SIZE_1_BIT;
  res.sign = UNSIGNED;
  return res;
}

NumberConfig NumberConfig::integer(NumberSize size, NumberSigned sign)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent an integer");
  NumberConfig res;
  res.kind = KIND_INTEGER;
  res.size = size;
  res.sign = sign;
  return res;
}

NumberConfig NumberConfig::fixedPoint(NumberSize size,
                                      NumberSigned sign,
                                      uint64_t fractionalPartBits)
{
  if (size == SIZE_1_BIT)
    throw std::runtime_error(
      "A single bit cannot represent a fixed point fraction");
  NumberConfig res;
  res.kind = KIND_FRACTION;
  res.size = size;
  res.sign = sign;
  res.fixedPointFlag = true;
  // Example: a SIGNED 16-bit fixed point has 15 magnitude bits, so 15 fractional bits are accepted
  // and 16 throw.
  const int magnitudeBits = res.getNumBits() - (sign == SIGNED ? 1 : 0);
  if (static_cast<uint64_t>(magnitudeBits) < fractionalPartBits)
    throw std::runtime_error("A fixed point fraction with " +
                             std::to_string(magnitudeBits) +
                             " magnitude bits cannot contain " +
                             std::to_string(fractionalPartBits) +
                             " fractional part bits");
  res.fractionBits = fractionalPartBits;
  return res;
}

NumberConfig NumberConfig::floatingPoint(NumberSize size)
{
  if (size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error(
      "Floating point is supported for 16 or 32 bits only");
  NumberConfig res;
  res.kind = KIND_FRACTION;
  res.size = size;
  res.sign = SIGNED;
  res.fixedPointFlag = false;
  // A floating-point config is always SIGNED with 0 fraction bits, so getFixedPointFracBits
  // returns 0 for it.
  res.fractionBits = 0;
  return res;
}

int NumberConfig::getNumBits() const
{
  switch (size) {
  case SIZE_1_BIT:
    return 1;
  case SIZE_8_BIT:
    return 8;
  case SIZE_16_BIT:
    return 16;
  case SIZE_32_BIT:
    return 32;
  }
  // Each named size returns inside the switch, so this is reached only when size holds a value
  // outside the enumeration.
  throw std::runtime_error("Unknown or unsupported number of bits");
}

std::streamoff NumberConfig::save(std::ostream& out) const
{
  // Returns the number of bytes written, measured from the put position; the fields go out in the
  // order load reads them.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, kind);
  BinIoUtils::writeInt32(out, size);
  BinIoUtils::writeInt32(out, sign);
  BinIoUtils::writeBool(out, fixedPointFlag);
  BinIoUtils::writeUint64(out, fractionBits);
  return out.tellp() - start;
}

std::streamoff NumberConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const int32_t newKind = BinIoUtils::readInt32(in);
  const int32_t newSize = BinIoUtils::readInt32(in);
  const int32_t newSign = BinIoUtils::readInt32(in);
  const bool newFixedPoint = BinIoUtils::readBool(in);
  // The fraction bit count is read with MAX_LOADED_FRACTION_BITS as its bound.
  const uint64_t newFractionBits =
    BinIoUtils::readSizeTChecked(in, MAX_LOADED_FRACTION_BITS);
  // One check after all reads catches a short stream; the members are assigned only once every
  // check below has passed.
  if (!in)
    throw std::runtime_error("Input stream is corrupt: unexpected end of data");
  // The accepted ranges match the enumerators: kind 0 to 2, size 0 (1 bit) to 3 (32 bits), and
  // sign 0 or 1.
  if (newKind < KIND_BIT || newKind > KIND_FRACTION)
    throw std::runtime_error("Input stream is corrupt: unknown number kind " +
                             std::to_string(newKind));
  if (newSize < SIZE_1_BIT || newSize > SIZE_32_BIT)
    throw std::runtime_error("Input stream is corrupt: unknown number size " +
                             std::to_string(newSize));
  if (newSign != SIGNED && newSign != UNSIGNED)
    throw std::runtime_error("Input stream is corrupt: unknown number sign " +
                             std::to_string(newSign));
  kind = newKind;
  size = static_cast<NumberSize>(newSize);
  sign = static_cast<NumberSigned>(newSign);
  fixedPointFlag = newFixedPoint;
  fractionBits = newFractionBits;
  return in.tellg() - start;
}

} // namespace tilecrypt
