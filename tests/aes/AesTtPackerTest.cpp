/*
 * Tests how AesTtPacker places numbers into 16-byte AES blocks, turns values into bytes and packs
 * decrypted blocks into tile tensors. A location pairs an indexInBlock, the number's position
 * inside a block, with a blockIndex, the block it sits in. The first two tests run without
 * encryption. They check locations, block and batch counts, byte encodings and refusals. The last
 * two tests build a bootstrappable mockup context and encrypt blocks bit by bit with AesElement.
 * They then check that NumbersExtractor on the client layout, and the server's FHE decryption with
 * a DataPacking, give the original numbers back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "aes/AesTestUtils.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/NumberConfig.h"
#include "math/TensorPacking.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/impl/AesElement.h"
#include "math/aes/impl/NumbersExtractor.h"
#include "hebase/Encoder.h"
#include "hebase/CTile.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesUtils.h"
#include <random>
#include <sstream>

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

// Builds a one-dimensional tensor whose only dimension is vals.size(), so tensorOf({1, 2}) has
// shape {2}.
std::shared_ptr<const DoubleTensor> tensorOf(const std::vector<double>& vals)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{static_cast<int>(vals.size())});
  t->init(vals, true);
  return t;
}

// Reduces locations to (indexInBlock, blockIndex) pairs so whole lists compare with EXPECT_EQ;
// each optional is dereferenced, so every entry must be set.
std::vector<std::pair<uint64_t, uint64_t>> pairs(
  const std::vector<std::optional<NumberLocation>>& locs)
{
  std::vector<std::pair<uint64_t, uint64_t>> res;
  for (const auto& l : locs)
    res.emplace_back(l->indexInBlock, l->blockIndex);
  return res;
}

} // namespace

TEST(AesTtPackerTest, LocationsBlocksAndBatches)
{
  const NumberConfig f32 = NumberConfig::floatingPoint(SIZE_32_BIT);
  // A 16-byte block holds four 4-byte floats, so the first tensor's three values and the second
  // tensor's first value fill block 0. The fifth number opens block 1 at position 0, giving two
  // required blocks.
  const auto locs = AesTtPacker::getDefaultLocationsForEncryption({3, 2}, f32);
  using P = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(pairs(locs[0]), P({{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(pairs(locs[1]), P({{3, 0}, {0, 1}}));
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks(locs), 2u);
  // One-byte integers fit sixteen to a block, so the seventeenth value (index 16) is the first
  // number of block 1.
  const auto bytes = AesTtPacker::getDefaultLocationsForEncryption(
    {17}, NumberConfig::integer(SIZE_8_BIT, SIGNED));
  EXPECT_EQ(bytes[0][16]->blockIndex, 1u);
  EXPECT_EQ(bytes[0][16]->indexInBlock, 0u);
  // Even with no locations one block is required, and the blocks packed for nothing are a single
  // all-zero block.
  EXPECT_EQ(AesTtPacker::getNumRequiredBlocks({}), 1u);
  EXPECT_EQ(AesTtPacker::getBlocksForEncryption({}, {}, f32), Blocks(1, Bytes(16, 0)));
  AesTtPacker::Locations five = {{NumberLocation{0, 4}}};
  // Five blocks split into batches of four round up to two batches, the second only partly filled.
  EXPECT_EQ(AesTtPacker::getNumRequiredBatches(five, 4), 2u);

  // The packing's order; a slot met again keeps its first location.
  DataPacking dp(1, 2);
  // One item of six original values, packed in both batches as a 2 x 4 shape whose real extent is
  // 2 x 3.
  dp.setNumSlotsInOrigTensor(6, 0);
  for (size_t b = 0; b < 2; ++b) {
    TensorPacking& p = dp.at(0, b);
    p.origShape = {2, 3};
    p.shape = TTShape({2, 4});
    p.shape.setOriginalSizes({2, 3}, false);
  }
  // Only batch 0 gets a mapping from packed slot to original element; duplicates are ignored, so
  // first appearances give the order 4, 1, 0, and elements 2, 3, 5 come after. With four 32-bit
  // numbers per block, element 4 gets (0,0), 1 gets (1,0), 0 gets (2,0), 2 gets (3,0), 3 gets
  // (0,1) and 5 gets (1,1). That is the expected list, indexed by original element.
  dp.at(0, 0).packedToOrigTensorMapping = {4, 4, 1, 1, 0, 0};
  const auto packed = AesTtPacker::getLocationsForEncryption(
    dp, NumberConfig::integer(SIZE_32_BIT, SIGNED));
  EXPECT_EQ(pairs(packed[0]), P({{2, 0}, {1, 0}, {3, 0}, {0, 1}, {0, 0}, {1, 1}}));
}

TEST(AesTtPackerTest, BytesOfEveryFormatAndRefusals)
{
  struct Case
  {
    double value;
    NumberConfig config;
    Bytes expected;
  };
  // Bytes come least significant first. Fixed point scales by 2 to the fraction bits: 1.5 with 4
  // bits is 24 = 0x18, and 0.5 with 7 bits is 64 = 0x40. Integers truncate toward zero, so 2.9
  // gives 2 and -2.9 gives -2 = 0xFE. 1.0f has the bit pattern 0x3F800000, stored as 00 00 80 3F.
  const std::vector<Case> cases = {
    {-1, NumberConfig::integer(SIZE_16_BIT, SIGNED), {0xFF, 0xFF}},
    {1.5, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 4), {0x18}},
    {0.5, NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), {0x40}},
    {1.0, NumberConfig::floatingPoint(SIZE_32_BIT), {0x00, 0x00, 0x80, 0x3F}},
    {2.9, NumberConfig::integer(SIZE_32_BIT, SIGNED), {0x02, 0, 0, 0}},
    {-2.9, NumberConfig::integer(SIZE_8_BIT, SIGNED), {0xFE}},
    {4294967295.0, NumberConfig::integer(SIZE_32_BIT, UNSIGNED), {0xFF, 0xFF, 0xFF, 0xFF}},
    {65535, NumberConfig::integer(SIZE_16_BIT, UNSIGNED), {0xFF, 0xFF}},
    {0, NumberConfig::floatingPoint(SIZE_32_BIT), {0, 0, 0, 0}}};
  for (const Case& c : cases)
    EXPECT_EQ(AesTtPacker::getBytes(c.value, c.config), c.expected) << c.value;
  // A single-bit format and 16-bit floats both get the same refusal message.
  EXPECT_EQ(errorOf([] { AesTtPacker::getBytes(1, NumberConfig::bit()); }),
            "Number config not supported for bytes extraction");
  EXPECT_EQ(errorOf([] {
              AesTtPacker::getBytes(1, NumberConfig::floatingPoint(SIZE_16_BIT));
            }),
            "Number config not supported for bytes extraction");

  // Values a format cannot carry: refused, never wrapped or read as 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Signed 8-bit holds -128..127, and unsigned formats reject negatives and 2^32. Fixed point 8
  // with 4 fraction bits scales to 128, past 127. 2^33 and 2^-32 are exact single-precision values
  // but are refused all the same.
  const std::vector<std::pair<double, NumberConfig>> refused = {
    {200, NumberConfig::integer(SIZE_8_BIT, SIGNED)},
    {-129, NumberConfig::integer(SIZE_8_BIT, SIGNED)},
    {-1, NumberConfig::integer(SIZE_16_BIT, UNSIGNED)},
    {4294967296.0, NumberConfig::integer(SIZE_32_BIT, UNSIGNED)},
    {8, NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 4)},
    {nan, NumberConfig::integer(SIZE_32_BIT, SIGNED)},
    {inf, NumberConfig::integer(SIZE_32_BIT, SIGNED)},
    {nan, NumberConfig::floatingPoint(SIZE_32_BIT)},
    {inf, NumberConfig::floatingPoint(SIZE_32_BIT)},
    {std::ldexp(1.0, 33), NumberConfig::floatingPoint(SIZE_32_BIT)},
    {std::ldexp(1.0, -32), NumberConfig::floatingPoint(SIZE_32_BIT)}};
  for (const auto& [v, config] : refused)
    EXPECT_THROW(AesTtPacker::getBytes(v, config), std::invalid_argument) << v;
  // 200 is the second element of the second tensor, so with counting from zero the message names
  // element 1 of tensor 1.
  const std::string error = errorOf([&] {
    AesTtPacker::getBlocksForEncryption(
      {tensorOf({1, 2}), tensorOf({3, 200, 5})},
      AesTtPacker::getDefaultLocationsForEncryption(
        {2, 3}, NumberConfig::integer(SIZE_8_BIT, SIGNED)),
      NumberConfig::integer(SIZE_8_BIT, SIGNED));
  });
  EXPECT_NE(error.find("Element 1 of tensor 1"), std::string::npos) << error;
}

TEST(AesTtPackerTest, ClientLayoutReadsBackUnderFhe)
{
  // The client's blocks, packed as decrypted AES bits, give the numbers back.
  auto he = bootstrappableMockup(4, 1, 10, 2);
  // For each format the same six values are laid out by the default locations and encrypted bit by
  // bit. extract then gives one tile per number position, so slot blockIndex of tile indexInBlock
  // should hold the value.
  for (const NumberConfig& config :
       {NumberConfig::integer(SIZE_16_BIT, SIGNED),
        NumberConfig::floatingPoint(SIZE_32_BIT),
        NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 3)}) {
    const std::vector<double> a = {-3, 1.5, 0.25, 7}, b = {-0.125, 2};
    const Blocks blocks =
      prepareDefaultPlainBlocksForAesEncryption({tensorOf(a), tensorOf(b)}, config);
    AesElement e(*he);
    e.heEncrypt(blocks, -1, true);
    const auto nums = NumbersExtractor::extract(e.getFlattenedCTiles(), config);
    const auto locs = AesTtPacker::getDefaultLocationsForEncryption({4, 2}, config);
    const Encoder enc(*he);
    std::vector<double> all = a;
    all.insert(all.end(), b.begin(), b.end());
    for (size_t i = 0; i < all.size(); ++i) {
      // Values 0 to 3 come from tensor a and 4 to 5 from tensor b, so i is split back into tensor
      // and element.
      const NumberLocation l = *locs[i < 4 ? 0 : 1][i < 4 ? i : i - 4];
      // Integer formats truncate, so 1.5 reads back as 1 and 0.25 as 0. Fixed point with 3
      // fraction bits holds all six values exactly, since -0.125 is one step of 1/8.
      const double expected = config.isInteger() ? std::trunc(all[i]) : all[i];
      EXPECT_NEAR(enc.decryptDecodeDouble(*nums[l.indexInBlock])[l.blockIndex],
                  expected, 1e-9)
        << i;
    }
  }
}

TEST(AesTtPackerTest, ServerDecryptsAndPacksByTheDataPacking)
{
  // Eight slots with automatic bootstrapping enabled, unlike the other tests here.
  auto he = bootstrappableMockup(8, 1, 4, 1, true);
  std::mt19937 gen(41);
  const Bytes master = randomBytes(gen, 16);
  AesKey key(*he);
  key.heEncrypt(master, false);
  const NumberConfig config = NumberConfig::integer(SIZE_16_BIT, SIGNED);
  const std::vector<double> a = {1, -2, 3, -4, 5, -6}, b = {7, 8, -9, 10};

  // Item 0 reversed in batch 0 and as it is in batch 1; item 1 as a 2 x 2.
  DataPacking dp(2, 2);
  // Item 0 has six original values and item 1 has four.
  dp.setNumSlotsInOrigTensor(6, 0);
  dp.setNumSlotsInOrigTensor(4, 1);
  for (size_t batch = 0; batch < 2; ++batch) {
    TensorPacking& p0 = dp.at(0, batch);
    p0.origShape = {2, 3};
    p0.shape = TTShape({2, 4});
    p0.shape.setOriginalSizes({2, 3}, false);
    TensorPacking& p1 = dp.at(1, batch);
    p1.origShape = {2, 2};
    p1.shape = TTShape({2, 4});
    p1.shape.setOriginalSizes({2, 2}, false);
  }
  // Batch 0 of item 0 takes packed slot p from element 5 - p, which the final loop checks as a[5 -
  // p]; batch 1 keeps the default order.
  dp.at(0, 0).packedToOrigTensorMapping = {5, 4, 3, 2, 1, 0};

  const Bytes iv = AesUtils::getEmptyIv();
  const Blocks plain =
    prepareDefaultPlainBlocksForAesEncryption({tensorOf(a), tensorOf(b)}, config);
  // The blocks are encrypted in plain AES-CTR from the empty IV, as a client would.
  // decryptDefaultAesEncryptedBlocksUnderFhe must undo this with the encrypted key and then pack
  // each item and batch as dp says.
  const Blocks cipher = AesUtils::encryptUnderPlainAes(master, plain, AES_CTR, iv).first;
  EncryptedData out(*he);
  decryptDefaultAesEncryptedBlocksUnderFhe(out, cipher, key, iv, config, dp);
  ASSERT_EQ(out.getNumBatches(), 2u);
  const TTEncoder enc(*he);
  for (uint64_t batch = 0; batch < 2; ++batch) {
    const auto items = out.getBatch(batch).getItems();
    ASSERT_EQ(items.size(), 2u);
    const DoubleTensor t0 = enc.decryptDecodeDouble(*items[0]);
    const DoubleTensor t1 = enc.decryptDecodeDouble(*items[1]);
    const std::vector<double> f0 = t0.getFlattened(true), f1 = t1.getFlattened(true);
    for (int p = 0; p < 6; ++p)
      EXPECT_NEAR(f0[p], a[batch == 0 ? 5 - p : p], 1e-6) << batch << " " << p;
    for (int p = 0; p < 4; ++p)
      EXPECT_NEAR(f1[p], b[p], 1e-6) << batch << " " << p;
  }

  // Loading a saved container, and refusing another class.
  std::stringstream saved;
  // loadEncryptedData checks the type name stored in the stream, so a saved AesKey is refused with
  // a message naming both types.
  out.save(saved);
  EXPECT_EQ(loadEncryptedData(*he, saved)->getNumBatches(), 2u);
  std::stringstream notData;
  key.save(notData);
  EXPECT_EQ(errorOf([&] { loadEncryptedData(*he, notData); }),
            "Expected input to contain an object of type EncryptedData. Instead "
            "found AesKey");
  // Tiles of another slot count than the shape's.
  TensorPacking narrow;
  // pack requires the shape's slots per tile to equal the blocks per batch, here the 8 slots of
  // the tile. A 2 x 2 shape has only 4, so the assertion text is matched.
  narrow.origShape = {2, 3};
  narrow.shape = TTShape({2, 2});
  narrow.shape.setOriginalSizes({2, 3}, false);
  auto tile = std::make_shared<CTile>(*he);
  Encoder(*he).encodeEncrypt(*tile, 1, -1);
  CTileTensor packed(*he);
  EXPECT_NE(errorOf([&] {
              AesTtPacker::pack(packed, narrow, {{tile}},
                                AesTtPacker::getDefaultLocationsForEncryption({6}, config)[0]);
            }).find("shape.getNumSlotsInTile() == numBlocksPerBatch"),
            std::string::npos);
}
