#ifndef SRC_MATH_NUMBERCONFIG_H
#define SRC_MATH_NUMBERCONFIG_H

#include <cstdint>
#include <iostream>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// Number of bits of a number in memory.
enum NumberSize : int32_t
{
  SIZE_1_BIT = 0,
  SIZE_8_BIT = 1,
  SIZE_16_BIT = 2,
  SIZE_32_BIT = 3
};

/// Whether a number carries a sign.
enum NumberSigned : int32_t
{
  SIGNED = 0,
  UNSIGNED = 1
};

/// How a number is represented in memory: a bit, an integer, or a fraction
/// (fixed point with a number of fractional bits, or floating point), with
/// its size and sign.
///
/// Saved form (no header, 21 bytes): kind (int32: 0 bit, 1 integer,
/// 2 fraction), size (int32), sign (int32), fixed point (bool), fraction bits
/// (uint64, at most MAX_LOADED_FRACTION_BITS on load).
class NumberConfig : public SaveableBasic
{
public:
  /// Largest number of fraction bits accepted from a stream.
  static constexpr uint64_t MAX_LOADED_FRACTION_BITS = 100000;

  /// A signed 1-bit number of kind bit, not fixed point, 0 fraction bits.
  NumberConfig() = default;
  NumberConfig(const NumberConfig&) = default;
  NumberConfig& operator=(const NumberConfig&) = default;
  ~NumberConfig() override;

  /// A single unsigned bit.
  static NumberConfig bit();

  /// An integer; a 1-bit size throws std::runtime_error.
  static NumberConfig integer(NumberSize size, NumberSigned sign);

  /// A fixed-point fraction. Throws std::runtime_error for a 1-bit size, or
  /// when the magnitude bits (all bits, less one for SIGNED) are fewer than
  /// fractionalPartBits.
  static NumberConfig fixedPoint(NumberSize size,
                                 NumberSigned sign,
                                 uint64_t fractionalPartBits);

  /// A signed floating-point fraction of 16 or 32 bits (else
  /// std::runtime_error).
  static NumberConfig floatingPoint(NumberSize size);

  bool isBit() const { return kind == KIND_BIT; }
  bool isInteger() const { return kind == KIND_INTEGER; }
  bool isFixedPoint() const { return kind == KIND_FRACTION && fixedPointFlag; }
  bool isFloatingPoint() const
  {
    return kind == KIND_FRACTION && !fixedPointFlag;
  }
  bool isSigned() const { return sign == SIGNED; }
  uint64_t getFixedPointFracBits() const { return fractionBits; }

  /// 1, 8, 16 or 32; std::runtime_error for an unknown size.
  int getNumBits() const;

  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form. A kind, size or sign outside its enumeration, or
  /// too many fraction bits, is refused with std::runtime_error and the
  /// object is left unchanged.
  std::streamoff load(std::istream& in) override;

private:
  enum Kind : int32_t
  {
    KIND_BIT = 0,
    KIND_INTEGER = 1,
    KIND_FRACTION = 2
  };

  int32_t kind = KIND_BIT;
  NumberSize size = SIZE_1_BIT;
  NumberSigned sign = SIGNED;
  bool fixedPointFlag = false;
  uint64_t fractionBits = 0;
};

} // namespace tilecrypt

#endif
