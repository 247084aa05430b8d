/*
 * Tests NumbersExtractor, which turns an AES element's encrypted bits into one ciphertext per
 * number, for each format in the cases list. layOut writes one raw bit pattern per block, repeated
 * across the block, and AesElement encrypts the blocks so block b sits in slot b. runCase then
 * extracts the numbers and compares every slot with the value the format decodes the pattern to.
 * The mockup tests run each case at two chain indexes to cover the bootstrapping path; one test
 * uses a SEAL CKKS context with real noise and a looser tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "aes/AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "math/NumberConfig.h"
#include "math/aes/impl/AesElement.h"
#include "math/aes/impl/NumbersExtractor.h"
#include "seal/SealTestUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

// raw is the bit pattern written into the block, and expected is the number the format should
// decode it to.
struct Value
{
  uint32_t raw;
  double expected;
};

struct Case
{
  std::string name;
  NumberConfig config;
  std::vector<Value> values;
};

// memcpy copies the float's bit pattern into an integer without breaking aliasing rules.
uint32_t floatBits(float f)
{
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Block b carries value b in every number position of the block, least
// significant byte first; the element's flat bits are then read back.
Blocks layOut(const NumberConfig& config, const std::vector<Value>& values)
{
  // The bit format has under 8 bits, so one byte is written per position. Each value is stored
  // least significant byte first and repeated, so int16 0x8000 gives 00 80 00 80 across the block.
  const int bytes = std::max(1, config.getNumBits() / 8);
  Blocks blocks;
  for (const Value& v : values) {
    Bytes block(16, 0);
    for (int pos = 0; pos < 16; pos += bytes)
      for (int k = 0; k < bytes; ++k)
        block[pos + k] = static_cast<uint8_t>(v.raw >> (8 * k));
    blocks.push_back(block);
  }
  return blocks;
}

void runCase(const HeContext& he, const Case& c, int chainIndex, double eps)
{
  AesElement e(he);
  e.heEncrypt(layOut(c.config, c.values), chainIndex, true);
  NumbersExtractor::Bits bits = e.getFlattenedCTiles();
  // For the bit format only the first 8 bits are kept, so number n is bit n of raw, as the
  // expected value below takes it.
  if (c.config.isBit())
    bits.resize(8);
  const NumbersExtractor::Bits nums = NumbersExtractor::extract(bits, c.config);
  // There is one number per getNumBits() bits, so 128 bits give sixteen 8-bit numbers or four
  // singles.
  ASSERT_EQ(nums.size(), bits.size() / c.config.getNumBits()) << c.name;
  const Encoder enc(he);
  for (size_t n = 0; n < nums.size(); ++n) {
    const std::vector<double> got = enc.decryptDecodeDouble(*nums[n]);
    for (size_t b = 0; b < c.values.size(); ++b) {
      const double expected =
        c.config.isBit() ? (c.values[b].raw >> n) & 1 : c.values[b].expected;
      // The tolerance grows with the value's magnitude once it passes 1.
      EXPECT_NEAR(got[b], expected, eps * std::max(1.0, std::abs(expected)))
        << c.name << ", value 0x" << std::hex << c.values[b].raw << std::dec
        << ", position " << n << ", chain index " << chainIndex;
    }
  }
}

std::vector<Case> cases()
{
  // Signed formats give the top bit negative weight, so 0x80 is -128. Fixed point divides by 2 to
  // the fraction bits: 0x0180 with 8 bits is 384 / 256 = 1.5, and signed 0xFFF8 with 4 bits is -8
  // / 16 = -0.5. These float cases expect 0 for the half subnormal 0x0001, for singles of
  // magnitude 2^33 or 2^-32, and for infinity.
  const double inf = std::numeric_limits<float>::infinity();
  return {
    {"bit", NumberConfig::bit(), {{0xA5, 0}, {0x5A, 0}}},
    {"int8", NumberConfig::integer(SIZE_8_BIT, SIGNED),
     {{0xFF, -1}, {0x80, -128}, {0x7F, 127}, {0, 0}, {0x01, 1}}},
    {"uint8", NumberConfig::integer(SIZE_8_BIT, UNSIGNED),
     {{0xFF, 255}, {0x80, 128}, {0, 0}}},
    {"int16", NumberConfig::integer(SIZE_16_BIT, SIGNED),
     {{0x8000, -32768}, {0x7FFF, 32767}, {0xFFFE, -2}}},
    {"uint16", NumberConfig::integer(SIZE_16_BIT, UNSIGNED),
     {{0xFFFF, 65535}, {0x1234, 0x1234}}},
    {"int32", NumberConfig::integer(SIZE_32_BIT, SIGNED),
     {{0x80000000u, -2147483648.0}, {0x7FFFFFFF, 2147483647.0}, {0xFFFFFFFFu, -1}}},
    {"uint32", NumberConfig::integer(SIZE_32_BIT, UNSIGNED),
     {{0xFFFFFFFFu, 4294967295.0}, {0x80000000u, 2147483648.0}}},
    {"ufix16.8", NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 8),
     {{0x0180, 1.5}, {0xFFFF, 255.99609375}, {0x0001, 1.0 / 256}}},
    {"fix16.4", NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 4),
     {{0xFFF8, -0.5}, {0x8000, -2048}, {0x0018, 1.5}}},
    {"half", NumberConfig::floatingPoint(SIZE_16_BIT),
     {{0x3C00, 1.0}, {0xC000, -2.0}, {0x0001, 0}, {0x0000, 0}, {0x7BFF, 65504},
      {0x3555, 0.333251953125}}},
    {"single", NumberConfig::floatingPoint(SIZE_32_BIT),
     {{floatBits(1.0f), 1.0}, {floatBits(4294967296.0f), 4294967296.0},
      {floatBits(-1.5f), -1.5}, {floatBits(0.1f), static_cast<double>(0.1f)},
      {floatBits(std::ldexp(1.0f, -31)), std::ldexp(1.0, -31)},
      {floatBits(std::ldexp(1.0f, 33)), 0}, {floatBits(std::ldexp(1.0f, -32)), 0},
      {floatBits(static_cast<float>(inf)), 0}, {floatBits(0.0f), 0}}}};
}

} // namespace

TEST(NumbersExtractorTest, EveryFormatWithItsEdgeValues)
{
  // From the top nothing is bootstrapped; just above the bootstrapping
  // minimum every stage bootstraps first.
  auto he = bootstrappableMockup(16, 1, 10, 2);
  for (const Case& c : cases())
    for (int chainIndex : {he->getTopChainIndex(), 2})
      runCase(*he, c, chainIndex, 1e-9);
}

TEST(NumbersExtractorTest, BitsAreNotCopiedAndBadListsAreRefused)
{
  auto he = bootstrappableMockup(16, 1, 10, 2);
  AesElement e(*he);
  // Two blocks, every byte 3.
  e.heEncrypt(Blocks(2, Bytes(16, 3)), -1, true);
  const NumbersExtractor::Bits bits = e.getFlattenedCTiles();
  const NumbersExtractor::Bits same =
    NumbersExtractor::extract(bits, NumberConfig::bit());
  // For the bit format extract returns entries equal to its input.
  EXPECT_EQ(same, bits);
  const NumbersExtractor::Bits twelve(bits.begin(), bits.begin() + 12);
  // Twelve bits do not split into 8-bit numbers, so the assertion text is matched.
  EXPECT_NE(errorOf([&] {
              NumbersExtractor::extract(
                twelve, NumberConfig::integer(SIZE_8_BIT, SIGNED));
            }).find("bits.size() % bitsPerVal == 0"),
            std::string::npos);
  EXPECT_TRUE(NumbersExtractor::extract({}, NumberConfig::floatingPoint(SIZE_32_BIT))
                .empty());
  // Both float extractors assert on a twelve-bit list.
  EXPECT_THROW(NumbersExtractor::extractFloat(twelve), assert_error);
  EXPECT_THROW(NumbersExtractor::extractFloatFrac(twelve), assert_error);
  // A tile already below the bootstrapping minimum is left alone.
  CTile low(*bits[0]);
  low.setChainIndex(0);
  NumbersExtractor::bootstrap(low, 5);
  EXPECT_EQ(low.getChainIndex(), 0);
}

TEST(NumbersExtractorSealTest, SignedBytesWithRealNoise)
{
  // Real CKKS noise makes decrypted values drift, hence a tolerance of 1e-2 instead of 1e-9.
  SealCkksContext& he = sealtest::accurateContext();
  runCase(he,
          {"int8", NumberConfig::integer(SIZE_8_BIT, SIGNED),
           {{0xFF, -1}, {0x80, -128}, {0x7F, 127}, {0x00, 0}, {0x2A, 42}}},
          -1, 1e-2);
}
