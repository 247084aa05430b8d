/*
 * Checks AesElement, which holds AES blocks as encrypted bits: block b lives in slot b of the tile
 * for each byte and bit. The tests cover both bit orders and the accessors, input refusals,
 * chain-index alignment, deep copies and bootstrapping, save and load including damaged streams,
 * and how debug printing depends on verbosity. A SEAL CKKS test checks how reduceNoise pulls noisy
 * bits toward 0 and 1. unpack decrypts every bit tile to rebuild the blocks, so most checks
 * compare against the original blocks.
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
#include "math/aes/impl/AesElement.h"
#include "math/aes/impl/AesUtils.h"
#include "seal/SealTestUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

class AesElementTest : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 16;
  // 16 slots allow at most 16 blocks per element, which the refusal test exceeds by one.
  std::shared_ptr<MockupContext> he = bootstrappableMockup(SLOTS, 1, 4, 3);
  std::mt19937 gen{17};

  Blocks randomBlocks(size_t n, size_t bytes = 16)
  {
    Blocks res;
    for (size_t b = 0; b < n; ++b)
      res.push_back(randomBytes(gen, bytes));
    return res;
  }

  std::vector<int> decrypt(const CTile& c) const
  {
    return Encoder(*he).decryptDecodeInt(c);
  }

  // Reads the blocks back from the element's bit tiles.
  Blocks unpack(const AesElement& e, size_t numBlocks) const
  {
    Blocks res(numBlocks, Bytes(e.getNumBytes(), 0));
    for (int i = 0; i < e.getNumBytes(); ++i)
      for (int j = 0; j < 8; ++j) {
        const std::vector<int> v = decrypt(*e.getBitByByte(i, j));
        for (size_t b = 0; b < numBlocks; ++b)
          res[b][i] |= static_cast<uint8_t>(v[b] << (e.getLsbFirst() ? j : 7 - j));
      }
    return res;
  }
};

} // namespace

TEST_F(AesElementTest, PacksBlocksBitByBitInBothBitOrders)
{
  // Each order packs fresh random blocks at chain index 6; 5 blocks fill 5 of the 16 slots.
  for (bool lsbFirst : {true, false}) {
    const Blocks blocks = randomBlocks(5);
    AesElement e(*he);
    e.heEncrypt(blocks, 6, lsbFirst);
    EXPECT_EQ(e.getChainIndex(), 6);
    // 128 tiles, one per bit of the 16 bytes.
    EXPECT_EQ(e.getNumUsedTiles(), 128);
    EXPECT_EQ(unpack(e, 5), blocks);
    // Bit 0 is the least or the most significant bit; byte 9 is row 1,
    // column 2; flat index 8 i + j is bit j of byte i.
    const std::vector<int> bit0 = decrypt(*e.getBitByRowCol(1, 2, 0));
    for (int b = 0; b < 5; ++b)
      EXPECT_EQ(bit0[b], lsbFirst ? blocks[b][9] & 1 : blocks[b][9] >> 7);
    // The shared pointers are equal: the flat, byte and row-column accessors return the same tile
    // object, not copies.
    EXPECT_EQ(e.getBitFlattened(8 * 9 + 3), e.getBitByByte(9, 3));
    EXPECT_EQ(e.getByte(1, 2)[5], e.getBitByByte(9, 5));
    // Slots past the blocks hold 0.
    for (const auto& c : e.getFlattenedCTiles()) {
      const std::vector<int> v = decrypt(*c);
      for (int s = 5; s < SLOTS; ++s)
        ASSERT_EQ(v[s], 0);
    }
    std::ostringstream dump;
    e.debugPrintAesBlocks(dump, false, false);
    std::ostringstream expected;
    for (int b = 0; b < 5; ++b)
      AesUtils::printAesBlock(blocks[b], b, expected, false, false);
    EXPECT_EQ(dump.str(), expected.str());
  }
  // getByte(0, 4) on an unpacked element throws out_of_range.
  EXPECT_THROW(AesElement(*he).getByte(0, 4), std::out_of_range);
}

TEST_F(AesElementTest, RefusesBadInputAndASecondPacking)
{
  AesElement e(*he);
  // Each bad input is refused with its exact message, and the element stays unpacked afterwards.
  EXPECT_EQ(errorOf([&] { e.heEncrypt({}, -1, true); }),
            "No data was given to encrypt in AES element");
  // 17 blocks against 16 slots.
  EXPECT_EQ(errorOf([&] { e.heEncrypt(randomBlocks(SLOTS + 1), -1, true); }),
            "Number of AES blocks exceeds the maximal number (determined by "
            "the number of slots of the HeContext). Number of given AES "
            "blocks= 17. Maximal possible number of AES blocks= 16");
  EXPECT_EQ(errorOf([&] { e.heEncrypt({Bytes()}, -1, true); }),
            "An empty AES block was given");
  EXPECT_EQ(errorOf([&] { e.heEncrypt({Bytes(15), Bytes(16)}, -1, true); }),
            "All AES blocks should be of the same size. Received first block "
            "of size 15 bytes and another block exists with size 16 bytes");
  EXPECT_FALSE(e.isPacked());
  EXPECT_EQ(errorOf([&] { e.getChainIndex(); }),
            "This AES element has not been packed yet");
  e.heEncrypt(randomBlocks(SLOTS), -1, true);
  EXPECT_EQ(errorOf([&] { e.heEncrypt(randomBlocks(1), -1, true); }),
            "This AES element has already been packed");
}

TEST_F(AesElementTest, ChainIndexesCopiesAndBootstrap)
{
  const Blocks blocks = randomBlocks(3);
  AesElement e(*he);
  e.heEncrypt(blocks, -1, true);
  // Encrypted at -1, every tile sits at the top chain index after alignment.
  e.alignChainIndexes();
  EXPECT_EQ(e.getChainIndex(), he->getTopChainIndex());
  // Moving one tile to 3 leaves the element without a single chain index, so getChainIndex
  // asserts; aligning again brings every tile to 3.
  e.getBitByByte(4, 2)->setChainIndex(3);
  EXPECT_THROW(e.getChainIndex(), assert_error);
  e.alignChainIndexes();
  EXPECT_EQ(e.getChainIndex(), 3);

  // The copy is deep: its tiles are distinct objects, and changing its chain index leaves e at 3.
  AesElement copy(e);
  copy.setChainIndex(1);
  EXPECT_EQ(e.getChainIndex(), 3);
  EXPECT_NE(copy.getBitByByte(0, 0), e.getBitByByte(0, 0));
  // Bootstrapping from 1 reaches 5 on this mockup and keeps the blocks intact.
  copy.bootstrap();
  EXPECT_EQ(copy.getChainIndex(), 5);
  EXPECT_EQ(unpack(copy, 3), blocks);
  // Pairs of tiles where the scheme bootstraps two at once.
  he->startOperationCountTrack();
  HeTraits& traits = const_cast<HeTraits&>(he->getTraits());
  traits.setSupportsBootstrapTwoCiphertexts(true);
  copy.setChainIndex(1);
  copy.bootstrap();
  traits.setSupportsBootstrapTwoCiphertexts(false);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), 64);
  EXPECT_EQ(unpack(copy, 3), blocks);

  // The moved-from element is left with 0 bytes.
  AesElement moved(std::move(copy));
  EXPECT_EQ(moved.getNumBytes(), 16);
  EXPECT_EQ(copy.getNumBytes(), 0);
}

TEST_F(AesElementTest, SaveAndLoad)
{
  const Blocks blocks = randomBlocks(7);
  AesElement e(*he);
  e.heEncrypt(blocks, 5, false);
  std::stringstream s;
  // load returns the same byte count that save wrote, and restores the block count, bit order,
  // chain index and bits.
  const std::streamoff written = e.save(s);
  AesElement back(*he);
  EXPECT_EQ(back.load(s), written);
  EXPECT_EQ(back.getNumBlocks(), 7u);
  EXPECT_FALSE(back.getLsbFirst());
  EXPECT_EQ(back.getChainIndex(), 5);
  EXPECT_EQ(unpack(back, 7), blocks);
  // Saving an unpacked element throws runtime_error.
  EXPECT_THROW(AesElement(*he).save(s), std::runtime_error);

  // Damaged headers; the target keeps what it held.
  struct Case
  {
    bool packed;
    int bytes;
    int bits;
    std::string error;
  };
  // Each header breaks one check: 33 bytes over the limit, 0 bytes, 7 bits per byte, or a cleared
  // packed flag. The expected text is a substring of the thrown message.
  const std::vector<Case> cases = {
    {true, 33, 8, "bytesSize <= AesUtils::maxNumBytesInElement"},
    {true, 0, 8, "bytesSize > 0"},
    {true, 16, 7, "bitsSize == AesUtils::numBitsInByte"},
    {false, 16, 8, "This AES element has not been packed yet"}};
  for (const Case& c : cases) {
    std::stringstream bad;
    BinIoUtils::writeBool(bad, c.packed);
    BinIoUtils::writeUint32(bad, 1);
    BinIoUtils::writeBool(bad, true);
    BinIoUtils::writeDimInt(bad, c.bytes);
    BinIoUtils::writeDimInt(bad, c.bits);
    const std::string error = errorOf([&] { back.load(bad); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // A failed load leaves back with its 7 blocks and lsbFirst still false.
    EXPECT_EQ(unpack(back, 7), blocks);
    EXPECT_FALSE(back.getLsbFirst());
  }
  std::stringstream again;
  e.save(again);
  // Half of a valid stream also fails to load, and back again keeps its content.
  std::istringstream cut(again.str().substr(0, again.str().size() / 2));
  EXPECT_THROW(back.load(cut), std::exception);
  EXPECT_EQ(unpack(back, 7), blocks);
}

TEST_F(AesElementTest, PrintsChainIndexAndNoiseByVerbosity)
{
  AesElement e(*he);
  e.heEncrypt(randomBlocks(2), 4, true);
  std::ostringstream low;
  // LOW prints nothing; REGULAR prints one line with the chain index; DETAILED adds the noise but
  // not the time; EXTRA_DETAILED adds the time since the last print and the blocks in hex.
  e.debugPrint("state", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "");
  std::ostringstream regular;
  e.debugPrint("state", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "AES state, chain index: 4\n");
  std::ostringstream detailed;
  e.debugPrint("state", VERBOSITY_DETAILED, detailed);
  EXPECT_EQ(detailed.str().find("Time since last print"), std::string::npos);
  EXPECT_NE(detailed.str().find("Max noise: 0"), std::string::npos);
  std::ostringstream second;
  e.debugPrint("state", VERBOSITY_EXTRA_DETAILED, second);
  EXPECT_NE(second.str().find("Time since last print (s): 0"), std::string::npos);
  EXPECT_NE(second.str().find("AES blocks (hex):\n0: "), std::string::npos);
  // An unpacked element refuses to print even at VERBOSITY_NONE.
  EXPECT_THROW(AesElement(*he).debugPrint("", VERBOSITY_NONE, low),
               std::runtime_error);
}

TEST(AesElementSealTest, ReduceNoisePullsBitsTowardsZeroAndOne)
{
  SealCkksContext& he = sealtest::accurateContext();
  AesElement e(he);
  e.heEncrypt(Blocks(1, Bytes(16, 0)), -1, true);
  // Replace the bits by 0.1 and 0.9.
  const Encoder enc(he);
  // Odd bits become 0.9 and even bits 0.1, in every slot.
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 8; ++j)
      enc.encodeEncrypt(*e.getBitByByte(i, j),
                        std::vector<double>(he.slotCount(), j % 2 ? 0.9 : 0.1),
                        -1);
  const int before = e.getChainIndex();
  e.reduceNoise();
  // reduceNoise spends two chain indexes. It moves 0.1 to 0.028 and 0.9 to 0.972, results
  // symmetric about 0.5, checked at the first and last slots.
  EXPECT_EQ(e.getChainIndex(), before - 2);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 8; ++j) {
      const std::vector<double> v = enc.decryptDecodeDouble(*e.getBitByByte(i, j));
      EXPECT_NEAR(v[0], j % 2 ? 0.972 : 0.028, 1e-4);
      EXPECT_NEAR(v[he.slotCount() - 1], j % 2 ? 0.972 : 0.028, 1e-4);
    }
}
