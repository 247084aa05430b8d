/*
 * Tests the plain (unencrypted) AES helpers in AesUtils: key expansion, S-box, round constants,
 * word and bit helpers, counters, CTR and GCM through encryptUnderPlainAes, input checks and
 * printing, plus MathUtils::getBatch. plainAesEncrypt builds one-block AES from the library's own
 * S-box and round keys and is compared with the library's ECB. CTR and GCM output is then rebuilt
 * from ECB encryptions of counters made by generateCounters. Each mode is thus checked against
 * pieces tested on their own.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/aes/impl/AesUtils.h"

using namespace tilecrypt;

namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

// Reads two hex digits per byte; a trailing odd digit is dropped, because the loop needs i + 1 <
// size.
Bytes fromHex(const std::string& hex)
{
  Bytes res;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return res;
}

// Keeps the low 8 bits of each draw, so a fixed seed gives the same bytes every run.
Bytes randomBytes(std::mt19937& gen, size_t n)
{
  Bytes res(n);
  for (auto& b : res)
    b = static_cast<uint8_t>(gen());
  return res;
}

// Multiplies by x in the AES byte field: shift left, and when the top bit falls off, xor 0x1B, so
// 0x80 becomes 0x1B.
uint8_t xtime(uint8_t a)
{
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

// One-block AES from the library's S-box and key expansion, to check both
// against OpenSSL.
Bytes plainAesEncrypt(const Bytes& key, Bytes s)
{
  // rk[0] is xored in before any round, and each later round key ends one round: 10, 12 or 14
  // rounds for 16-, 24- or 32-byte keys.
  const Blocks rk = AesUtils::expandPlain(key);
  AesUtils::xorInplace(s, rk[0]);
  for (size_t r = 1; r < rk.size(); ++r) {
    for (auto& b : s)
      b = AesUtils::sbox[b];
    Bytes t = s;
    // Bytes are column-major (index row + 4 * column), and row r rotates left by r, so new column
    // c takes old column (c + r) mod 4.
    for (int row = 1; row < 4; ++row)
      for (int c = 0; c < 4; ++c)
        s[row + 4 * c] = t[row + 4 * ((c + row) % 4)];
    // The last round skips the column mix.
    if (r + 1 < rk.size())
      for (int c = 0; c < 4; ++c) {
        uint8_t* col = &s[4 * c];
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        // Each output a ^ all ^ 2(a ^ next) expands to 2a ^ 3next ^ the other two bytes. That is
        // the AES column mix, done without a separate multiply by 3.
        const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        col[0] = a0 ^ all ^ xtime(a0 ^ a1);
        col[1] = a1 ^ all ^ xtime(a1 ^ a2);
        col[2] = a2 ^ all ^ xtime(a2 ^ a3);
        col[3] = a3 ^ all ^ xtime(a3 ^ a0);
      }
    AesUtils::xorInplace(s, rk[r]);
  }
  return s;
}

// ECB takes no IV, so an empty one is passed, and only the blocks part of the result is kept.
Bytes ecb(const Bytes& key, const Bytes& block)
{
  return AesUtils::encryptUnderPlainAes(key, {block}, AES_ECB, {}).first.at(0);
}

} // namespace

TEST(AesUtilsTest, KeyExpansionFollowsFips197AppendixA)
{
  struct Case
  {
    std::string key;
    size_t numRoundKeys;
    std::string roundKey1;
    std::string lastRoundKey;
  };
  // 16-, 24- and 32-byte keys give 11, 13 and 15 round keys of 16 bytes. Round key 0 is the first
  // 16 key bytes, so for longer keys rk[1] starts with the key's remaining bytes: all of them for
  // 32 bytes, the first half for 24.
  const std::vector<Case> cases = {
    {"2b7e151628aed2a6abf7158809cf4f3c", 11,
     "a0fafe1788542cb123a339392a6c7605", "d014f9a8c9ee2589e13f0cc8b6630ca6"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 13,
     "62f8ead2522c6b7bfe0c91f72402f5a5", "e98ba06f448c773c8ecc720401002202"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 15,
     "1f352c073b6108d72d9810a30914dff4", "fe4890d1e6188d0b046df344706c631e"}};
  for (const Case& c : cases) {
    const Bytes key = fromHex(c.key);
    const Blocks rk = AesUtils::expandPlain(key);
    ASSERT_EQ(rk.size(), c.numRoundKeys) << c.key;
    EXPECT_EQ(rk[0], Bytes(key.begin(), key.begin() + 16));
    EXPECT_EQ(rk[1], fromHex(c.roundKey1)) << c.key;
    EXPECT_EQ(rk.back(), fromHex(c.lastRoundKey)) << c.key;
  }
  // A 20-byte key is no AES length and makes expandPlain throw std::out_of_range.
  EXPECT_THROW(AesUtils::expandPlain(Bytes(20)), std::out_of_range);
}

TEST(AesUtilsTest, SboxAndKeyExpansionGiveOpenSslsCipher)
{
  EXPECT_EQ(AesUtils::sbox[0x00], 0x63);
  EXPECT_EQ(AesUtils::sbox[0x53], 0xED);
  // sboxInv undoes sbox for all 256 byte values.
  for (int x = 0; x < 256; ++x)
    EXPECT_EQ(AesUtils::sboxInv[AesUtils::sbox[x]], x);
  std::mt19937 gen(7);
  for (size_t keyBytes : {16, 24, 32}) {
    const Bytes key = randomBytes(gen, keyBytes);
    const Bytes block = randomBytes(gen, 16);
    EXPECT_EQ(plainAesEncrypt(key, block), ecb(key, block)) << keyBytes;
  }
  // FIPS-197 appendix C.1.
  EXPECT_EQ(ecb(fromHex("000102030405060708090a0b0c0d0e0f"),
                fromHex("00112233445566778899aabbccddeeff")),
            fromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(AesUtilsTest, RoundConstantsAndWords)
{
  // Round constants double in the byte field from 0x01: rcon(8) is 0x80, doubling wraps to 0x1B
  // for rcon(9), and 0x36 follows. Only indices 1 to 10 pass the assertion.
  EXPECT_EQ(AesUtils::rcon(1), Bytes({0x01, 0, 0, 0}));
  EXPECT_EQ(AesUtils::rcon(8), Bytes({0x80, 0, 0, 0}));
  EXPECT_EQ(AesUtils::rcon(9), Bytes({0x1B, 0, 0, 0}));
  EXPECT_EQ(AesUtils::rcon(10), Bytes({0x36, 0, 0, 0}));
  EXPECT_THROW(AesUtils::rcon(0), assert_error);
  EXPECT_THROW(AesUtils::rcon(11), assert_error);
  Bytes w = {1, 2, 3, 4};
  AesUtils::rotWord(w);
  EXPECT_EQ(w, Bytes({2, 3, 4, 1}));
  Bytes shortWord = {1, 2, 3};
  EXPECT_THROW(AesUtils::subWord(shortWord), std::out_of_range);
  // With the last flag true, bit 0 is the least significant bit; with false it is the top bit, so
  // 0x01 has bit 7 set. Over a vector, bit 15 of {0x00, 0x01} is the last bit of the second byte.
  // 8 and 128 are one past the end.
  EXPECT_EQ(AesUtils::getBitAt(uint8_t(0x01), 0, true), true);
  EXPECT_EQ(AesUtils::getBitAt(uint8_t(0x01), 0, false), false);
  EXPECT_EQ(AesUtils::getBitAt(uint8_t(0x01), 7, false), true);
  EXPECT_THROW(AesUtils::getBitAt(uint8_t(0), 8, true), assert_error);
  EXPECT_EQ(AesUtils::getBitAt(fromHex("0001"), 15, false), true);
  EXPECT_THROW(AesUtils::getBitAt(Bytes(16), 128, true), assert_error);
}

TEST(AesUtilsTest, CountersIncludingTheWrap)
{
  const Bytes iv = fromHex("000000000000000000000000ffffffff");
  Blocks c;
  // Counters add one to the whole block read as a big-endian number, so ff ff ff ff in the last
  // four bytes carries into byte 11, and sixteen 0xFF bytes wrap to zero.
  AesUtils::generateCounters(c, iv, 2, false);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], iv);
  // The carry runs on into the nonce part.
  EXPECT_EQ(c[1], fromHex("00000000000000000000000100000000"));
  AesUtils::generateCounters(c, Bytes(16, 0xFF), 2, false);
  EXPECT_EQ(c[1], Bytes(16, 0));
  // With the flag set, counting starts at IV + 1 and the IV itself is appended last, so two
  // counters give three blocks and zero counters give just the IV. Each call replaces c instead of
  // appending to it.
  AesUtils::generateCounters(c, iv, 2, true);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], fromHex("00000000000000000000000100000000"));
  EXPECT_EQ(c[2], iv);
  AesUtils::generateCounters(c, iv, 0, false);
  EXPECT_TRUE(c.empty());
  AesUtils::generateCounters(c, iv, 0, true);
  EXPECT_EQ(c, Blocks({iv}));
  std::mt19937 gen(3);
  const Bytes b = randomBytes(gen, 16);
  // A 16-byte block survives the round trip through a big integer, and an empty block reads as 0.
  EXPECT_EQ(AesUtils::bigIntToAesBlock(AesUtils::aesBlockToBigInt(b)), b);
  EXPECT_EQ(AesUtils::aesBlockToBigInt({}), 0);
}

TEST(AesUtilsTest, CtrOfOpenSslIsTheXorWithEncryptedCounters)
{
  std::mt19937 gen(11);
  for (size_t keyBytes : {16, 24, 32}) {
    const Bytes key = randomBytes(gen, keyBytes);
    Bytes iv = randomBytes(gen, 16);
    iv[11] = iv[12] = iv[13] = iv[14] = iv[15] = 0xFF; // wraps into the nonce
    Blocks plain;
    for (int k = 0; k < 5; ++k)
      plain.push_back(randomBytes(gen, 16));
    // CTR output must equal the plaintext xored with ECB encryptions of counters that start at the
    // IV itself.
    const Blocks ctr =
      AesUtils::encryptUnderPlainAes(key, plain, AES_CTR, iv).first;
    Blocks counters;
    AesUtils::generateCounters(counters, iv, 5, false);
    const Blocks stream =
      AesUtils::encryptUnderPlainAes(key, counters, AES_ECB, {}).first;
    for (int k = 0; k < 5; ++k) {
      Bytes expected = plain[k];
      AesUtils::xorInplace(expected, stream[k]);
      EXPECT_EQ(ctr[k], expected) << keyBytes << " block " << k;
    }
  }
}

TEST(AesUtilsTest, GcmTagIsEncryptedPreCounterXorGhash)
{
  // GCM stores field elements bit-reflected, so 0x80 in byte 0 is the field's one and gfMult by it
  // returns x. A table of one power is just its base, and zero powers are refused.
  Bytes one(16, 0);
  one[0] = 0x80;
  std::mt19937 gen(5);
  const Bytes x = randomBytes(gen, 16);
  EXPECT_EQ(AesUtils::gfMult(x, one), x);
  EXPECT_EQ(AesUtils::generateHTable(x, 1), Blocks({x}));
  EXPECT_THROW(AesUtils::generateHTable(x, 0), std::out_of_range);

  for (size_t m = 1; m <= 5; ++m) {
    // Odd m use 16-byte keys and even m 32-byte keys. The 12-byte IV gets counter 00 00 00 01
    // appended, the form validateIv accepts.
    const Bytes key = randomBytes(gen, m % 2 ? 16 : 32);
    Bytes iv = randomBytes(gen, 12);
    iv.insert(iv.end(), {0, 0, 0, 1});
    Blocks plain;
    for (size_t k = 0; k < m; ++k)
      plain.push_back(randomBytes(gen, 16));
    const auto [cipher, tag] =
      AesUtils::encryptUnderPlainAes(key, plain, AES_GCM, iv);
    Blocks counters;
    // With the flag, the data counters start at IV + 1 and the IV block comes last, so
    // stream.back() is the encrypted pre-counter that masks the tag.
    AesUtils::generateCounters(counters, iv, static_cast<int>(m), true);
    const Blocks stream =
      AesUtils::encryptUnderPlainAes(key, counters, AES_ECB, {}).first;
    for (size_t k = 0; k < m; ++k) {
      Bytes expected = plain[k];
      AesUtils::xorInplace(expected, stream[k]);
      EXPECT_EQ(cipher[k], expected);
    }
    // GHASH over the ciphertext and the length block: sum of X_i H^(m+2-i).
    const Bytes h = ecb(key, Bytes(16, 0));
    // powers[k] is taken as H^(k+1), so the first of the m + 1 blocks is multiplied by H^(m+1) and
    // the length block by H.
    const Blocks powers = AesUtils::generateHTable(h, static_cast<unsigned>(m + 1));
    Blocks xs = cipher;
    Bytes lengths(16, 0);
    // The length block holds the associated-data length (none, so zero) and the ciphertext length
    // in bits as big-endian 64-bit numbers. For m = 2, 256 bits end the block with 01 00.
    const uint64_t bits = 128 * m;
    for (int k = 0; k < 8; ++k)
      lengths[15 - k] = static_cast<uint8_t>(bits >> (8 * k));
    xs.push_back(lengths);
    Bytes expected = stream.back();
    for (size_t i = 0; i < xs.size(); ++i)
      AesUtils::xorInplace(expected, AesUtils::gfMult(xs[i], powers[xs.size() - 1 - i]));
    EXPECT_EQ(tag, expected) << m << " blocks";
  }
}

TEST(AesUtilsTest, ChecksOfIvsBlocksAndKeys)
{
  EXPECT_NO_THROW(AesUtils::validateIv(AesUtils::getEmptyIv()));
  // Only the last four bytes are checked: they must be 00 00 00 01, whatever the first twelve
  // hold.
  Bytes iv(16, 0xAB);
  iv[12] = iv[13] = iv[14] = 0;
  iv[15] = 1;
  EXPECT_NO_THROW(AesUtils::validateIv(iv));
  iv[15] = 2;
  try {
    AesUtils::validateIv(iv);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "The given IV is not valid. The 4 last bytes, which represent "
              "the counter, must equal 0x00000001");
  }
  try {
    AesUtils::validateIv(Bytes(12));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "The given IV is not of valid size. "
                                     "Given IV size= 12. Expected IV size= 16");
  }
  try {
    AesUtils::validateAesBlocks({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "No AES blocks were given");
  }
  try {
    // The first block of wrong size is reported, so 15 is named before 17.
    AesUtils::validateAesBlocks({Bytes(16), Bytes(15), Bytes(17)});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "AES block of size 15 bytes was given. "
                                     "Expecting each block to have16 bytes");
  }
  EXPECT_NO_THROW(AesUtils::validateAesBlocks({Bytes(16), Bytes(16)}));
  // A short key is refused instead of being read past its end.
  for (size_t keyBytes : {0, 8, 20, 31, 33})
    EXPECT_THROW(AesUtils::encryptUnderPlainAes(Bytes(keyBytes), {Bytes(16)},
                                                AES_CTR, AesUtils::getEmptyIv()),
                 std::invalid_argument)
      << keyBytes;
  // A short block and CTR without an IV fail assertions instead of throwing invalid_argument.
  EXPECT_THROW(AesUtils::encryptUnderPlainAes(Bytes(16), {Bytes(15)}, AES_ECB, {}),
               assert_error);
  EXPECT_THROW(AesUtils::encryptUnderPlainAes(Bytes(16), {Bytes(16)}, AES_CTR, {}),
               assert_error);
}

TEST(AesUtilsTest, PrintedBlocks)
{
  Bytes b(16);
  for (int i = 0; i < 16; ++i)
    b[i] = static_cast<uint8_t>(i);
  std::ostringstream m;
  // As a matrix, the 16 bytes print column-major, four per row, so row 0 holds bytes 0, 4, 8 and
  // 12. A 2-byte block cannot fill a matrix and throws std::out_of_range.
  AesUtils::printAesBlock(b, 3, m, true, false);
  EXPECT_EQ(m.str(), "3: \n00 04 08 0c \n01 05 09 0d \n02 06 0a 0e \n"
                     "03 07 0b 0f \n");
  std::ostringstream line;
  // Outside matrix form the block prints on one line, in bits when the last flag is set (0xA5
  // gives 10100101) and in hex otherwise.
  AesUtils::printAesBlock({0xA5, 0x01}, 0, line, false, true);
  EXPECT_EQ(line.str(), "0: 1010010100000001\n");
  std::ostringstream hex;
  AesUtils::printAesBlock({0xA5, 0x01}, 12, hex, false, false);
  EXPECT_EQ(hex.str(), "12: a501\n");
  std::ostringstream bad;
  EXPECT_THROW(AesUtils::printAesBlock({1, 2}, 0, bad, true, false),
               std::out_of_range);
}

TEST(AesUtilsTest, Batches)
{
  std::vector<int> v(10);
  for (int i = 0; i < 10; ++i)
    v[i] = i;
  // Batch k starts at k * size and stops at the vector's end, so batch 2 of size 4 holds the last
  // two elements. Batch 3 would start at 12, past 10 elements, and is refused, as are size 0 and
  // an empty vector.
  EXPECT_EQ(MathUtils::getBatch(v, 0, 4), std::vector<int>({0, 1, 2, 3}));
  EXPECT_EQ(MathUtils::getBatch(v, 2, 4), std::vector<int>({8, 9}));
  try {
    MathUtils::getBatch(v, 3, 4);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot get batch number 3 with batch "
                                     "size 4, vector contains only 10elements");
  }
  EXPECT_THROW(MathUtils::getBatch(v, 0, 0), std::invalid_argument);
  EXPECT_THROW(MathUtils::getBatch(std::vector<int>(), 0, 4),
               std::invalid_argument);
  // Ten elements split exactly into two batches of five.
  EXPECT_EQ(MathUtils::getBatch(v, 1, 5).size(), 5u);
}
