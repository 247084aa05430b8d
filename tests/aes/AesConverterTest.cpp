/*
 * Checks AesConverter on bootstrappable mockup contexts. CTR and ECB decryption of blocks
 * encrypted with plain AES by AesUtils must give back the plaintext across several gaps, key sizes
 * and automatic-bootstrapping settings. The tests also check the chain-index plan and the exact
 * refusal messages. readBytes turns each returned batch of 16 byte tiles back into blocks, one
 * block per slot.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aes/AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "math/NumberConfig.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

constexpr int SLOTS = 8;

// Only the gap and the automatic-bootstrapping flag vary between calls; the other arguments are
// fixed.
std::shared_ptr<MockupContext> context(int gap, bool automatic)
{
  auto he = bootstrappableMockup(SLOTS, 1, gap, 1, automatic);
  return he;
}

Blocks randomBlocks(std::mt19937& gen, size_t n)
{
  Blocks res;
  for (size_t b = 0; b < n; ++b)
    res.push_back(randomBytes(gen, 16));
  return res;
}

// Gives a 16-byte IV: 12 random bytes followed by 0, 0, 0, 1.
Bytes randomIv(std::mt19937& gen)
{
  Bytes iv = randomBytes(gen, 12);
  iv.insert(iv.end(), {0, 0, 0, 1});
  return iv;
}

// The bytes of every batch, read back from unsigned 8-bit numbers.
Blocks readBytes(const HeContext& he,
                 const std::vector<std::vector<std::shared_ptr<CTile>>>& batches,
                 size_t numBlocks)
{
  const Encoder enc(he);
  Blocks res;
  for (const auto& nums : batches) {
    EXPECT_EQ(nums.size(), 16u);
    std::vector<std::vector<double>> vals;
    for (const auto& n : nums)
      vals.push_back(enc.decryptDecodeDouble(*n));
    // Slot b of a batch's 16 tiles is block b. Reading stops at numBlocks, so padding slots of a
    // partial last batch are skipped. For example, 11 blocks with 8 slots take 8 blocks from the
    // first batch and 3 from the second.
    for (int b = 0; b < SLOTS && res.size() < numBlocks; ++b) {
      Bytes block(16);
      for (int k = 0; k < 16; ++k) {
        // Decrypted values must be within 1e-6 of an integer before they are rounded into a byte.
        EXPECT_NEAR(vals[k][b], std::round(vals[k][b]), 1e-6);
        block[k] = static_cast<uint8_t>(std::lround(vals[k][b]));
      }
      res.push_back(block);
    }
  }
  return res;
}

const NumberConfig bytesConfig = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);

} // namespace

TEST(AesConverterTest, CtrAgainstOpenSslForEveryGap)
{
  std::mt19937 gen(31);
  struct Case
  {
    int gap;
    size_t keyBytes;
    bool automatic;
  };
  // Gaps 4 and 14 leave the plan to automatic bootstrapping; 6, 8 and 12
  // follow it, once without automatic bootstrapping at all.
  const std::vector<Case> cases = {{4, 16, true}, {6, 16, false}, {8, 24, true},
                                   {12, 32, true}, {14, 16, true}};
  for (const Case& c : cases) {
    auto he = context(c.gap, c.automatic);
    const Bytes master = randomBytes(gen, c.keyBytes);
    AesKey key(*he);
    key.heEncrypt(master, false);
    // One title line per round at VERBOSITY_LOW.
    std::ostringstream titles;
    const AesConverter conv(*he, key, c.gap == 4 ? VERBOSITY_LOW : VERBOSITY_NONE,
                            titles);
    EXPECT_EQ(conv.getCiToEncrypt(), key.getChainIndexAtAddRoundKey());
    // A partial last batch.
    const size_t numBlocks = c.gap == 6 && c.keyBytes == 16 ? SLOTS + 3 : 5;
    const Blocks plain = randomBlocks(gen, numBlocks);
    const Bytes iv = randomIv(gen);
    const Blocks cipher =
      AesUtils::encryptUnderPlainAes(master, plain, AES_CTR, iv).first;
    const auto batches = conv.decryptAesCtr(iv, cipher, bytesConfig);
    // Rounds up: 11 blocks give 2 batches and 5 blocks give 1.
    EXPECT_EQ(batches.size(), (numBlocks + SLOTS - 1) / SLOTS);
    EXPECT_EQ(readBytes(*he, batches, numBlocks), plain)
      << "gap " << c.gap << ", key bytes " << c.keyBytes;
    std::string expected;
    // Ten titles are expected only for gap 4, whose case uses a 16-byte key; every other case must
    // print nothing.
    for (int r = 1; r <= 10 && c.gap == 4; ++r)
      expected += "*** Starting AES round " + std::to_string(r) + " ***\n";
    EXPECT_EQ(titles.str(), expected);
  }
}

TEST(AesConverterTest, EcbAgainstOpenSsl)
{
  std::mt19937 gen(37);
  for (size_t keyBytes : {16, 24, 32}) {
    auto he = context(keyBytes == 16 ? 4 : keyBytes == 24 ? 6 : 12, true);
    const Bytes master = randomBytes(gen, keyBytes);
    AesKey key(*he);
    key.heEncrypt(master, false);
    const AesConverter conv(*he, key);
    const Blocks plain = randomBlocks(gen, 3);
    const Blocks cipher =
      AesUtils::encryptUnderPlainAes(master, plain, AES_ECB, {}).first;
    EXPECT_EQ(readBytes(*he, conv.decryptAesEcb(cipher, bytesConfig), 3), plain)
      << keyBytes;
    // The same converter must also encrypt, giving 128 results for these 3 blocks.
    EXPECT_EQ(conv.encryptAesBatchEcb(plain).size(), 128u);
  }
}

TEST(AesConverterTest, PlanAndRefusals)
{
  // Gaps 5 through 13 expect the converter to manage chain indexes itself; 4 and 14 do not.
  for (int gap : {5, 6, 7, 8, 9, 10, 11, 12, 13, 4, 14}) {
    auto he = context(gap, false);
    AesKey key(*he);
    key.heEncrypt(Bytes(16, 1), false);
    const AesConverter conv(*he, key);
    EXPECT_EQ(conv.getCiToEncrypt(), AesConverter::getChainIndexAtAddRoundKey(gap, 1));
    EXPECT_EQ(conv.shouldManuallyHandleCi(), gap >= 5 && gap <= 13);
    if (gap == 8)
      for (int moved : {7, 6}) {
        AesKey k(*he);
        k.heEncrypt(Bytes(16, 1), false);
        const AesConverter c(*he, k);
        // The key is moved after the converter is built, so getCiToEncrypt reads the key's current
        // chain index: 8 is returned and 7 fails an assertion.
        k.setChainIndex(1 + moved);
        if (moved == 7)
          EXPECT_EQ(c.getCiToEncrypt(), 1 + 7);
        else
          EXPECT_THROW(c.getCiToEncrypt(), assert_error);
      }
    if (gap == 4)
      EXPECT_EQ(errorOf([&] { conv.encryptAesBatchEcb(Blocks(1, Bytes(16))); }),
                "AES converter requires HE context with automatic "
                "bootstrapping for the given HE context");
    if (gap == 6)
      EXPECT_EQ(errorOf([&] { conv.decryptAesBatchEcb(Blocks(1, Bytes(16)), bytesConfig); }),
                "AES decryption in ECB mode requires HE context with automatic "
                "bootstrapping");
  }
  // A mockup without bootstrapping is refused when the converter is constructed.
  MockupContext plain;
  plain.init(HeConfigRequirement::insecure(SLOTS, 4, 40, 10));
  AesKey unused(plain);
  EXPECT_EQ(errorOf([&] { AesConverter(plain, unused); }),
            "AES converter requires bootstrappable HE context");
  auto he = context(6, true);
  // A key that was never encrypted fails an assertion.
  AesKey empty(*he);
  EXPECT_THROW(AesConverter(*he, empty), assert_error);
  AesKey key(*he);
  key.heEncrypt(Bytes(16, 2), false);
  const AesConverter conv(*he, key);
  // Both badIv and a 15-byte ciphertext block are refused with invalid_argument.
  Bytes badIv(16, 0);
  EXPECT_THROW(conv.decryptAesCtr(badIv, Blocks(1, Bytes(16)), bytesConfig),
               std::invalid_argument);
  EXPECT_THROW(conv.decryptAesCtr(AesUtils::getEmptyIv(), Blocks(1, Bytes(15)),
                                  bytesConfig),
               std::invalid_argument);
  EXPECT_EQ(conv.getNumUsedTiles(), 1408);
  // At VERBOSITY_NONE, printStepTitle writes nothing.
  std::ostringstream none;
  AesConverter(*he, key, VERBOSITY_NONE, none).printStepTitle("round 1");
  EXPECT_EQ(none.str(), "");
}
