/*
 * Tests AesState round steps against plain reference code from FIPS-197. Each step is applied in
 * both directions to random blocks and then decrypted bit by bit. Further tests fix the levels
 * each step consumes, the raw multiplication counts and the literal coefficients of the indicator,
 * and check each refusal. A SEAL context then runs one forward round under real noise. The helpers
 * xtime and gmul give the field arithmetic for the plain MixColumns, and decryptState rebuilds
 * blocks from the 128 bit tiles.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "aes/AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "math/aes/impl/AesUtils.h"
#include "seal/SealTestUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

// Multiplies by x in GF(2^8), reducing by 0x1B on overflow; for example xtime(0x80) = 0x00 ^ 0x1B
// = 0x1B.
uint8_t xtime(uint8_t a)
{
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

// Shift-and-add multiplication over the bits of b. For example, gmul(3, 3) gives p = 3, then 3 ^ 6
// = 5.
uint8_t gmul(uint8_t a, uint8_t b)
{
  uint8_t p = 0;
  for (; b; b >>= 1, a = xtime(a))
    if (b & 1)
      p ^= a;
  return p;
}

// The plain steps of FIPS-197 on one block, forward or inverse.
void plainSubBytes(Bytes& s, bool forward)
{
  for (auto& b : s)
    b = forward ? AesUtils::sbox[b] : AesUtils::sboxInv[b];
}

// Byte (r, c) sits at index r + 4c. Forward, row r takes column (c + r) % 4, so row 1 of column 0
// takes t[5]. The inverse adds 4 to keep the column index non-negative.
void plainShiftRows(Bytes& s, bool forward)
{
  const Bytes t = s;
  for (int r = 1; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      s[r + 4 * c] = forward ? t[r + 4 * ((c + r) % 4)] : t[r + 4 * ((c + 4 - r) % 4)];
}

// Output (r, c) is the XOR over k of byte (r + k) % 4 of column c times coef[k]; for r = 0 forward
// that is 2*t0 ^ 3*t1 ^ t2 ^ t3.
void plainMixColumns(Bytes& s, bool forward)
{
  const uint8_t m[4] = {2, 3, 1, 1};
  const uint8_t inv[4] = {14, 11, 13, 9};
  const Bytes t = s;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      uint8_t v = 0;
      for (int k = 0; k < 4; ++k)
        v ^= gmul(t[(r + k) % 4 + 4 * c], forward ? m[k] : inv[k]);
      s[r + 4 * c] = v;
    }
}

// Bit tile (i, j) sets bit j of byte i in every block. Each slot must round to within 0.05 of an
// integer.
Blocks decryptState(const HeContext& he, const AesState& s, size_t numBlocks)
{
  const Encoder enc(he);
  Blocks res(numBlocks, Bytes(16, 0));
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 8; ++j) {
      const std::vector<double> v = enc.decryptDecodeDouble(*s.getBitByByte(i, j));
      for (size_t b = 0; b < numBlocks; ++b) {
        EXPECT_NEAR(v[b], std::round(v[b]), 0.05) << "byte " << i << " bit " << j;
        res[b][i] |= static_cast<uint8_t>(static_cast<int>(std::round(v[b])) << j);
      }
    }
  return res;
}

class AesStateTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = bootstrappableMockup(16, 0, 4, 26);
  std::mt19937 gen{23};

  Blocks randomBlocks(size_t n)
  {
    Blocks res;
    for (size_t b = 0; b < n; ++b)
      res.push_back(randomBytes(gen, 16));
    return res;
  }
};

} // namespace

TEST_F(AesStateTest, RoundStepsMatchFips197BothWays)
{
  for (bool forward : {true, false}) {
    Blocks blocks = randomBlocks(6);
    // One block holds every value that maps to 0.
    blocks[0][0] = forward ? 0x52 : 0x63;
    const Bytes roundKey = randomBytes(gen, 16);
    AesBitwiseKey key(*he);
    // The round key sits at the top chain index, so adding it costs only the state's level.
    key.heEncrypt(roundKey, he->getTopChainIndex());
    AesState s(*he, forward);
    s.heEncrypt(blocks, -1);
    const int top = s.getChainIndex();
    s.subBytes();
    // SubBytes consumes three levels.
    EXPECT_EQ(s.getChainIndex(), top - 3);
    s.shiftRows();
    s.mixColumns();
    const int afterMix = s.getChainIndex();
    s.addRoundKey(key);
    EXPECT_EQ(s.getChainIndex(), afterMix - 1);
    // Only the forward MixColumns is pinned to three levels.
    if (forward)
      EXPECT_EQ(afterMix, top - 6);
    // The plain blocks go through the same steps in the same order as the state, so the inverse
    // run checks the inverse steps one by one, not a full inverse round.
    for (auto& b : blocks) {
      plainSubBytes(b, forward);
      plainShiftRows(b, forward);
      plainMixColumns(b, forward);
      AesUtils::xorInplace(b, roundKey);
    }
    EXPECT_EQ(decryptState(*he, s, 6), blocks) << (forward ? "forward" : "inverse");
  }
}

TEST_F(AesStateTest, OperationCounts)
{
  AesState s(*he, true);
  s.heEncrypt(randomBlocks(3), -1);
  he->startOperationCountTrack();
  const RunStats& rs = *he->getRunStats();
  // Keeps the tile pointers so that ShiftRows can be checked by identity.
  const std::vector<std::shared_ptr<CTile>> before = s.getFlattenedCTiles();
  s.shiftRows();
  // ShiftRows only reorders the tile pointers: it makes no copies and no products.
  EXPECT_EQ(rs.getOperationCount(RunStats::C_COPY), 0);
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), 0);
  // Row 1 moved left by one: byte (1, 0) is the old byte (1, 1).
  EXPECT_EQ(s.getBitByRowCol(1, 0, 0), before[8 * (1 + 4 * 1)]);
  EXPECT_EQ(s.getBitByRowCol(0, 0, 0), before[0]);
  s.subBytes();
  // Counted for 16 bytes in total.
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), 16 * (22 + 255));
  he->startOperationCountTrack();
  s.mixColumns();
  // Two multiplications by x (3 x 16 XORs), then 2 x 128 and 128 + 128 XORs.
  // Restarting the count makes new statistics.
  auto products = [this] {
    return he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW) +
           he->getRunStats()->getOperationCount(RunStats::SQUARE_RAW);
  };
  EXPECT_EQ(products(), 48 + 256 + 256);
  he->startOperationCountTrack();
  s.multByX();
  EXPECT_EQ(products(), 48);
  const int ci = s.getChainIndex();
  for (const auto& c : s.getFlattenedCTiles())
    EXPECT_EQ(c->getChainIndex(), ci);
  // The state reports 130 used tiles after these steps.
  EXPECT_EQ(s.getNumUsedTiles(), 130);
}

TEST_F(AesStateTest, CoefficientsAndRefusals)
{
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(15, 0, 4), 1);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(1, 0, 4), -1);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(3, 1, 4), -1);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(1, 3, 4), 0);
  EXPECT_EQ(AesState::getLiteralCoeffInIndicator(5, 7, 0), 1);
  // A third argument of 9 fails an assertion.
  EXPECT_THROW(AesState::getLiteralCoeffInIndicator(0, 0, 9), assert_error);
  // Every indicator is the product of x_i or 1 - x_i: its coefficients sum
  // to 1 at the all-ones input only where the indicator is 15.
  for (size_t n = 0; n < 16; ++n) {
    int atAllOnes = 0;
    for (size_t m = 0; m < 16; ++m)
      atAllOnes += AesState::getLiteralCoeffInIndicator(m, n, 4);
    EXPECT_EQ(atAllOnes, n == 15 ? 1 : 0) << n;
  }

  AesState s(*he, true);
  // Each malformed input is refused with its own message: no blocks, a short block, or blocks of
  // mixed sizes.
  EXPECT_EQ(errorOf([&] { s.heEncrypt({}, -1); }),
            "No data was given to encrypt in AES state");
  EXPECT_EQ(errorOf([&] { s.heEncrypt({Bytes(15)}, -1); }),
            "AES state should have blocks of size 16 bytes each. Received a "
            "block of size 15 bytes");
  EXPECT_NE(errorOf([&] { s.heEncrypt({Bytes(16), Bytes(15)}, -1); })
              .find("All AES blocks should be of the same size"),
            std::string::npos);
  // Round steps on an unencrypted state fail an assertion.
  EXPECT_THROW(s.subBytes(), assert_error);
  s.heEncrypt(randomBlocks(2), -1);
  // A shift of 4 and a list of three offsets are both refused.
  EXPECT_THROW(s.shift(true, true, 4), assert_error);
  EXPECT_THROW(s.xorAllBitsByOffsets(s, {0, 1, 2}), assert_error);
  std::ostringstream out;
  // AesState can be neither saved nor loaded.
  EXPECT_EQ(errorOf([&] { s.save(out); }), "Saving AesState is not supported");
  std::istringstream in;
  EXPECT_EQ(errorOf([&] { s.load(in); }), "Loading AesState is not supported");
}

TEST(AesStateSealTest, OneRoundWithRealNoise)
{
  // FIPS-197 appendix B: the state at the start of round 1 and after it.
  const Bytes start = {0x19, 0x3d, 0xe3, 0xbe, 0xa0, 0xf4, 0xe2, 0x2b,
                       0x9a, 0xc6, 0x8d, 0x2a, 0xe9, 0xf8, 0x48, 0x08};
  const Bytes roundKey1 = {0xa0, 0xfa, 0xfe, 0x17, 0x88, 0x54, 0x2c, 0xb1,
                           0x23, 0xa3, 0x39, 0x39, 0x2a, 0x6c, 0x76, 0x05};
  const Bytes after = {0xa4, 0x9c, 0x7f, 0xf2, 0x68, 0x9f, 0x35, 0x2b,
                       0x6b, 0x5b, 0xea, 0x43, 0x02, 0x6a, 0x50, 0x49};
  static std::shared_ptr<SealCkksContext> he =
    sealtest::makeContext(sealtest::smallRequirement(8), true);
  AesBitwiseKey key(*he);
  // The key is placed at chain index 2, so after six levels of SubBytes and MixColumns the state
  // meets the key where the key already is.
  key.heEncrypt(roundKey1, 2);
  AesState s(*he, true);
  // Three copies of the block, so every one of the slots is checked against the same expected
  // result.
  s.heEncrypt(Blocks(3, start), -1);
  s.subBytes();
  s.shiftRows();
  s.mixColumns();
  s.addRoundKey(key);
  // Seven levels: SubBytes 3, MixColumns 3, AddRoundKey 1.
  EXPECT_EQ(s.getChainIndex(), 1);
  EXPECT_EQ(decryptState(*he, s, 3), Blocks(3, after));
}
