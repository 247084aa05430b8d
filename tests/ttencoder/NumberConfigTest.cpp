/*
 * Tests NumberConfig: the default and factory configurations with their queries, the exact factory
 * error messages, and the 21-byte saved form with its load round trip. It also checks that corrupt
 * streams are refused without changing the target. Two helpers support this: one compares exact
 * runtime_error messages, the other returns saved bytes and checks the reported size.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "math/NumberConfig.h"

using namespace tilecrypt;

namespace {

// Fails if f does not throw, and compares the whole message text. Exceptions not derived from
// runtime_error are not caught here.
template <typename F>
void expectRuntimeError(F&& f, const std::string& message)
{
  try {
    f();
    FAIL() << "expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(message, e.what());
  }
}

// Every save must report 21 bytes written; the bytes are returned for comparison.
std::string saved(const NumberConfig& c)
{
  std::ostringstream out;
  EXPECT_EQ(21, c.save(out));
  return out.str();
}

// The default is a signed single bit and bit() an unsigned one. An unsigned 8-bit fixed point may
// use all 8 bits as fraction, while a signed one keeps 7. Floating point is always signed with 0
// fraction bits.
TEST(NumberConfigTest, FactoriesAndQueries)
{
  const NumberConfig def;
  EXPECT_TRUE(def.isBit());
  EXPECT_TRUE(def.isSigned());
  EXPECT_EQ(1, def.getNumBits());

  const NumberConfig b = NumberConfig::bit();
  EXPECT_TRUE(b.isBit());
  EXPECT_FALSE(b.isSigned());

  const NumberConfig i = NumberConfig::integer(SIZE_16_BIT, UNSIGNED);
  EXPECT_TRUE(i.isInteger());
  EXPECT_FALSE(i.isFixedPoint());
  EXPECT_EQ(16, i.getNumBits());

  const NumberConfig fx = NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7);
  EXPECT_TRUE(fx.isFixedPoint());
  EXPECT_FALSE(fx.isFloatingPoint());
  EXPECT_EQ(7u, fx.getFixedPointFracBits());
  EXPECT_TRUE(NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8).isFixedPoint());

  const NumberConfig fl = NumberConfig::floatingPoint(SIZE_32_BIT);
  EXPECT_TRUE(fl.isFloatingPoint());
  EXPECT_TRUE(fl.isSigned());
  EXPECT_EQ(0u, fl.getFixedPointFracBits());
  EXPECT_TRUE(NumberConfig::floatingPoint(SIZE_16_BIT).isFloatingPoint());
}

// A signed 8-bit fixed point has 7 magnitude bits, so 8 fraction bits are refused. Floating point
// accepts only 16 or 32 bits, and a single bit can be neither an integer nor a fixed point.
TEST(NumberConfigTest, FactoryErrors)
{
  expectRuntimeError([] { NumberConfig::integer(SIZE_1_BIT, SIGNED); },
                     "A single bit cannot represent an integer");
  expectRuntimeError(
    [] { NumberConfig::fixedPoint(SIZE_1_BIT, UNSIGNED, 0); },
    "A single bit cannot represent a fixed point fraction");
  expectRuntimeError(
    [] { NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 8); },
    "A fixed point fraction with 7 magnitude bits cannot contain 8 "
    "fractional part bits");
  expectRuntimeError([] { NumberConfig::floatingPoint(SIZE_8_BIT); },
                     "Floating point is supported for 16 or 32 bits only");
}

// The 32-bit unsigned fixed point with 12 fraction bits must save to exactly the golden bytes.
// Loading them consumes 21 bytes and saves back identically.
TEST(NumberConfigTest, SavedFormIs21BytesAndLoadsBack)
{
  const NumberConfig fx = NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 12);
  const std::string bytes = saved(fx);
  ASSERT_EQ(21u, bytes.size());
  // kind 2, size 3, sign 1, fixed point 1, 12 fraction bits.
  const std::string golden("\x02\0\0\0\x03\0\0\0\x01\0\0\0\x01\x0c\0\0\0\0\0\0\0",
                           21);
  EXPECT_EQ(golden, bytes);

  NumberConfig loaded;
  std::istringstream in(bytes);
  EXPECT_EQ(21, loaded.load(in));
  EXPECT_EQ(bytes, saved(loaded));
  EXPECT_TRUE(loaded.isFixedPoint());
  EXPECT_EQ(32, loaded.getNumBits());
}

// Three corrupt forms of a signed 16-bit fixed point: the last 8 bytes (offset 13) replaced with
// 100001, byte 4 set to 9, and the stream cut to 15 bytes. In each case c starts as a signed 8-bit
// integer and must save exactly as before after the failed load.
TEST(NumberConfigTest, CorruptStreamsAreRefusedAndLeaveTheObjectUnchanged)
{
  const NumberConfig orig = NumberConfig::integer(SIZE_8_BIT, SIGNED);
  const std::string good = saved(NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 3));

  std::string tooManyBits = good;
  {
    std::ostringstream v;
    BinIoUtils::writeUint64(v, 100001);
    tooManyBits.replace(13, 8, v.str());
  }
  std::string badSize = good;
  badSize[4] = 9;
  const std::string truncated = good.substr(0, 15);

  for (const std::string& bytes : {tooManyBits, badSize, truncated}) {
    NumberConfig c = orig;
    std::istringstream in(bytes);
    EXPECT_THROW(c.load(in), std::runtime_error);
    EXPECT_EQ(saved(orig), saved(c));
  }
}

} // namespace
