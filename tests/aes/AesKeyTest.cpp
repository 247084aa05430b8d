/*
 * Tests AesKey: the chain index at which round keys are added, the encryption of 16-, 24- and
 * 32-byte keys into bit tiles, and a compressed key rebuilt into round keys when loaded at several
 * gaps. Further tests cover refusals of bad sizes, too few slots and malformed saved bodies, and a
 * check that debug output never reveals key bits. The helper expectRoundKeys compares every
 * decrypted bit tile against the plainly expanded key, so each test first builds or loads a key
 * and then calls it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "aes/AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

// Every bit tile of every round key decrypts, in every slot, to the bit of
// the plain round key.
void expectRoundKeys(const HeContext& he, const AesKey& key, const Bytes& master)
{
  // The plain key schedule, one 16-byte block per round key.
  const Blocks plain = AesUtils::expandPlain(master);
  ASSERT_EQ(key.getRoundKeys().size(), plain.size());
  const Encoder enc(he);
  for (size_t r = 0; r < plain.size(); ++r)
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 8; ++j) {
        const std::vector<int> v =
          enc.decryptDecodeInt(*key.getRoundKeys()[r]->getBitByByte(i, j));
        // Bit j counts from the least significant bit of byte i.
        const int expected = (plain[r][i] >> j) & 1;
        for (int s = 0; s < he.slotCount(); ++s)
          ASSERT_EQ(v[s], expected) << "round key " << r << " byte " << i
                                    << " bit " << j << " slot " << s;
      }
}

std::string saved(const AesKey& key)
{
  std::ostringstream out;
  key.save(out);
  return out.str();
}

} // namespace

TEST(AesKeyTest, ChainIndexAtAddRoundKey)
{
  struct Case
  {
    int gap;
    int min;
    int expected;
  };
  // Expected indices for gap and minimum pairs, including a zero and a negative gap.
  const std::vector<Case> cases = {
    {4, 3, 7},   {14, 3, 17}, {5, 3, 7},   {6, 0, 4},   {7, 2, 6},
    {8, 2, 10},  {9, 2, 6},   {10, 1, 5},  {11, 1, 5},  {12, 1, 11},
    {13, 0, 10}, {0, 5, 5},   {-2, 5, 3},  {20, 1, 21}};
  for (const Case& c : cases)
    EXPECT_EQ(AesConverter::getChainIndexAtAddRoundKey(c.gap, c.min), c.expected)
      << "gap " << c.gap;
}

TEST(AesKeyTest, RoundKeysDecryptToTheExpandedKey)
{
  // Four slots are enough here, because uncompressed round keys fill every slot with the same bit.
  auto he = bootstrappableMockup(4, 1, 6, 2);
  std::mt19937 gen(1);
  for (size_t bytes : {16, 24, 32}) {
    const Bytes master = randomBytes(gen, bytes);
    AesKey key(*he);
    key.heEncrypt(master, false);
    EXPECT_FALSE(key.isCompressed());
    // The number of round keys is looked up by key size in bits, 8 * bytes.
    EXPECT_EQ(key.getNumRoundKeys(), AesUtils::keySizeToNumRoundKeys.at(8 * bytes));
    // One tile per bit of each 128-bit round key.
    EXPECT_EQ(key.getNumUsedTiles(), 128 * key.getNumRoundKeys());
    EXPECT_EQ(key.getChainIndex(), key.getChainIndexAtAddRoundKey());
    EXPECT_EQ(key.getChainIndex(), 5);
    EXPECT_NO_THROW(key.validatePrepared());
    expectRoundKeys(*he, key, master);
    // Saved as round keys and loaded again.
    std::istringstream in(saved(key));
    // Loading checks the saved class name before reading the round keys.
    auto back = Saveable::loadAndVerifyClass<AesKey>(*he, in, "AesKey");
    expectRoundKeys(*he, *back, master);
    // Uncompressing a key that is already uncompressed throws.
    EXPECT_THROW(back->uncompress(), std::runtime_error);
    EXPECT_FALSE(back->isCompressed());
    // Each round-key tile spans every slot of the context.
    EXPECT_EQ(back->getRoundKeys().at(0)->getNumBlocks(), uint32_t(he->slotCount()));
  }
}

TEST(AesKeyTest, CompressedKeyIsRebuiltAtLoadForEveryGap)
{
  std::mt19937 gen(2);
  const Bytes master = randomBytes(gen, 16);
  struct Case
  {
    int gap;
    int extraTop;
  };
  // With no room above the bootstrap target, the bits are extracted low and
  // bootstrapped up.
  for (const Case& c : std::vector<Case>{{4, 0}, {6, 2}, {8, 1}, {12, 2}, {14, 0}}) {
    // 2048 slots hold the 1408 packed bits of an AES-128 key; 1024 do not, as the next test shows.
    auto he = bootstrappableMockup(2048, 2, c.gap, c.extraTop);
    AesKey key(*he);
    key.heEncrypt(master, true);
    EXPECT_TRUE(key.isCompressed());
    // The compressed form packs all bits into a single tile, which validatePrepared refuses.
    EXPECT_EQ(key.getNumUsedTiles(), 1);
    EXPECT_THROW(key.validatePrepared(), assert_error);
    // Counting starts before loading, so the counts below cover only the rebuild.
    he->startOperationCountTrack();
    std::istringstream in(saved(key));
    auto back = Saveable::loadAndVerifyClass<AesKey>(*he, in, "AesKey");
    EXPECT_FALSE(back->isCompressed());
    EXPECT_EQ(back->getRoundKeys().at(0)->getNumBlocks(), 2048u);
    EXPECT_EQ(back->getChainIndex(),
              AesConverter::getChainIndexAtAddRoundKey(c.gap, 2))
      << "gap " << c.gap;
    // One plain multiplication per packed bit.
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW),
              1408);
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP),
              c.extraTop == 0 ? 1408 : 0);
    expectRoundKeys(*he, *back, master);
  }
}

TEST(AesKeyTest, RefusesUnsupportedSizesTooFewSlotsAndBadForms)
{
  auto he = bootstrappableMockup(1024, 1, 4, 1);
  AesKey key(*he);
  // A 20-byte key is refused before any encryption.
  EXPECT_EQ(errorOf([&] { key.heEncrypt(Bytes(20), true); }),
            "Unsupported AES key size: 160-bit");
  // A key never encrypted fails validation with a message about initialization.
  EXPECT_NE(errorOf([&] { key.validateLegal(); }).find("initialized"),
            std::string::npos);
  std::ostringstream out;
  EXPECT_THROW(key.debugPrint("", VERBOSITY_LOW, out), assert_error);
  // 1408 bits do not fit 1024 slots.
  const std::string tooFew = errorOf([&] { key.heEncrypt(Bytes(16), true); });
  EXPECT_NE(tooFew.find("bits.size()= 1408 while he.slotCount()= 1024"),
            std::string::npos)
    << tooFew;
  // The failed encryption leaves the key not legal.
  EXPECT_THROW(key.validateLegal(), assert_error);

  // A round-key count other than 0 and the expected one, and a huge one;
  // the target keeps its key.
  for (uint64_t count : {uint64_t(5), uint64_t(200000)}) {
    // Writes a saved body by hand: the header and two flags, then 128 and a round-key count that
    // does not match.
    std::ostringstream bad;
    SaveableHeader("AesKey", he->getContextId()).save(bad);
    BinIoUtils::writeBool(bad, true);
    BinIoUtils::writeBool(bad, false);
    BinIoUtils::writeInt32(bad, 128);
    BinIoUtils::writeSizeT(bad, count);
    std::istringstream in(bad.str());
    AesKey target(*he);
    target.heEncrypt(Bytes(16, 1), false);
    // Both counts must fail to load, and the key that was already in the target must survive
    // unchanged.
    EXPECT_THROW(target.load(in), std::exception) << count;
    expectRoundKeys(*he, target, Bytes(16, 1));
  }
}

TEST(AesKeyTest, PrintsNoKeyBits)
{
  auto he = bootstrappableMockup(2048, 1, 4, 1);
  const Bytes master(16, 0xA5);
  for (bool compress : {false, true}) {
    AesKey key(*he, VERBOSITY_EXTRA_DETAILED);
    std::ostringstream captured;
    // At extra-detailed verbosity, heEncrypt prints to std::cout, so its output is captured and
    // the stream buffer restored right after.
    auto* saved = std::cout.rdbuf(captured.rdbuf());
    key.heEncrypt(master, compress);
    std::cout.rdbuf(saved);
    std::ostringstream out;
    key.debugPrint("k", VERBOSITY_EXTRA_DETAILED, out);
    const std::string text = captured.str() + out.str();
    EXPECT_NE(out.str().find("AES key k:"), std::string::npos);
    // An uncompressed AES-128 key lists round keys up to #10.
    EXPECT_NE(out.str().find(compress ? "compressed bits, chain index: 6"
                                      : "AES round key #10, chain index: 5"),
              std::string::npos)
      << out.str();
    EXPECT_EQ(text.find("AES blocks"), std::string::npos) << text;
    // 0xA5 is every byte of the master key, so its hex form must not appear anywhere in the
    // output.
    EXPECT_EQ(text.find("a5"), std::string::npos);
    if (!compress)
      EXPECT_THROW(key.getRoundKeys()[0]->debugPrintAesBlocks(out, false, false),
                   std::runtime_error);
  }
}
