/*
 * Tests EncryptedData and EncryptedBatch on a 16-slot mockup context. It covers items shared
 * between a batch and the data that holds it, saving and loading through streams, refusal of
 * corrupt counts, writing and reading batches through directory storage, appending data to itself,
 * bound checks and debug printing. The fixture builds each batch from two tile tensors whose
 * values are scaled by the batch index plus one, so batches differ and decrypted contents can be
 * compared item by item. The stream tests find the two counts by saving an empty EncryptedData and
 * taking its last 16 bytes as their offset. Every test gets its own temporary directory from
 * SetUp, and TearDown removes it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TTEncoderTestUtils.h"
#include "hebase/FileStorage.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

namespace {

class EncryptedDataTest : public ::testing::Test
{
protected:
  // One context is shared by every test in the fixture; the static lambda runs init exactly once,
  // on the first call. The first argument of insecure is the slot count, so tiles must hold 16
  // slots.
  static MockupContext& he()
  {
    static MockupContext ctx;
    static bool initialised = [] {
      ctx.init(HeConfigRequirement::insecure(16, 3, 40, 10));
      return true;
    }();
    (void)initialised;
    return ctx;
  }

  void SetUp() override { dir = FileUtils::createUniqueTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  /// Batch b: a samples item of b + 2 rows and a labels item.
  EncryptedBatch makeBatch(int b) const
  {
    // Batch b holds a samples item of (b + 2)x3 and a labels item of (b + 2)x1, both multiplied by
    // b + 1; for b = 2 that is 4x3 and 4x1, scaled by 3. Items are added samples first, and
    // TTShape({4, 4}) gives 16-slot tiles to match he().
    const TTEncoder enc(he());
    EncryptedBatch batch(he());
    for (const std::vector<int>& sizes :
         {std::vector<int>{b + 2, 3}, std::vector<int>{b + 2, 1}}) {
      auto item = std::make_shared<CTileTensor>(he());
      DoubleTensor vals = distinctValues(sizes);
      vals.multiplyScalar(b + 1);
      enc.encodeEncrypt(*item, TTShape({4, 4}), vals);
      batch.addItem(item);
    }
    return batch;
  }

  /// The decrypted items of every batch, in order.
  static std::vector<DoubleTensor> contents(const EncryptedData& data)
  {
    // Flattens the items of all batches in batch order. Two data objects match only if they have
    // the same total item count and pairwise equal items, so batch boundaries are not compared on
    // their own. getBatch must succeed for every index, which holds for in-memory data and for
    // input storage.
    const TTEncoder enc(he());
    std::vector<DoubleTensor> res;
    for (uint64_t i = 0; i < data.getNumBatches(); ++i)
      for (const auto& item : data.getBatch(i).getItems())
        res.push_back(enc.decryptDecodeDouble(*item));
    return res;
  }

  // Requires an exact match (difference 0.0) because mockup decryption returns the encoded values
  // unchanged; the failing index is streamed with the message.
  static void expectSameContents(const EncryptedData& a, const EncryptedData& b)
  {
    const std::vector<DoubleTensor> ca = contents(a);
    const std::vector<DoubleTensor> cb = contents(b);
    ASSERT_EQ(ca.size(), cb.size());
    for (size_t i = 0; i < ca.size(); ++i)
      EXPECT_EQ(0.0, maxAbsDiff(ca[i], cb[i])) << i;
  }

  // Batches are built with b = 0 .. numBatches - 1, so batch b has b + 2 rows.
  EncryptedData makeData(int numBatches) const
  {
    EncryptedData data(he());
    for (int b = 0; b < numBatches; ++b)
      data.addBatch(makeBatch(b));
    return data;
  }

  // Temporary directory for storage tests, created fresh for each test.
  std::string dir;
};

// Comparing raw pointers shows that addItem and addBatch keep the same CTileTensor objects rather
// than new ones. With two items, index 2 is out of range, and a null item is refused.
TEST_F(EncryptedDataTest, BatchesShareTheirItems)
{
  EncryptedBatch batch = makeBatch(0);
  EXPECT_EQ(2u, batch.getNumItems());
  EXPECT_THROW(batch.getItem(2), std::out_of_range);
  EXPECT_THROW(batch.addItem(nullptr), std::invalid_argument);
  EncryptedData data(he());
  data.addBatch(batch);
  EXPECT_EQ(batch.getItem(0).get(), data.getFirstItem().get());
  EXPECT_EQ(batch.getItem(1).get(), data.getBatch(0).getItem(1).get());
}

// The saved form ends its header with two 8-byte counts, metadata then body, and both must equal
// the batch count of 3.
TEST_F(EncryptedDataTest, StreamRoundTrip)
{
  const EncryptedData data = makeData(3);
  std::stringstream buf;
  data.save(buf);
  // Header, then the metadata count and the body count, both 3.
  const std::string bytes = buf.str();
  {
    std::stringstream headerOnly;
    EncryptedData(he()).save(headerOnly);
    // An empty EncryptedData saves only the header and its two counts, so its length minus 16 is
    // where the counts start. This relies on the header length not depending on the data.
    const size_t countsAt = headerOnly.str().size() - 16;
    std::istringstream counts(bytes.substr(countsAt, 16));
    EXPECT_EQ(3u, BinIoUtils::readUint64(counts));
    EXPECT_EQ(3u, BinIoUtils::readUint64(counts));
  }

  // Loading checks the stored class name before reading, then must restore all three batches with
  // identical decrypted items.
  std::shared_ptr<EncryptedData> loaded =
    Saveable::loadAndVerifyClass<EncryptedData>(he(), buf, "EncryptedData");
  EXPECT_EQ(3u, loaded->getNumBatches());
  expectSameContents(data, *loaded);

  // A single batch saved on its own loads back as an EncryptedBatch with its two items.
  std::istringstream batchIn([&] {
    std::stringstream s;
    data.getBatch(1).save(s);
    return s.str();
  }());
  auto batch = Saveable::loadAndVerifyClass<EncryptedBatch>(he(), batchIn,
                                                            "EncryptedBatch");
  EXPECT_EQ(2u, batch->getNumItems());
}

// Three corrupt streams: a metadata count of 100001 against a body count of 2, counts that
// disagree (2 and 3), and the stream cut 9 bytes short. Each must throw and leave the empty target
// empty and still saveable.
TEST_F(EncryptedDataTest, CorruptCountsAreRefusedAndLeaveTheObjectUnchanged)
{
  const EncryptedData data = makeData(2);
  std::stringstream buf;
  data.save(buf);
  std::string bytes = buf.str();
  std::stringstream headerOnly;
  EncryptedData(he()).save(headerOnly);
  const size_t countsAt = headerOnly.str().size() - 16;

  // Copies the good bytes and overwrites the 16 count bytes at countsAt with the two given values.
  auto withCounts = [&](uint64_t meta, uint64_t body) {
    std::ostringstream v;
    BinIoUtils::writeUint64(v, meta);
    BinIoUtils::writeUint64(v, body);
    std::string res = bytes;
    res.replace(countsAt, 16, v.str());
    return res;
  };
  for (const std::string& corrupt :
       {withCounts(100001, 2), withCounts(2, 3), bytes.substr(0, bytes.size() - 9)}) {
    EncryptedData target = makeData(0);
    std::istringstream in(corrupt);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(0u, target.getNumBatches());
    std::stringstream again;
    EXPECT_NO_THROW(target.save(again));
  }
}

// Writes 12 batches to a directory, then reads them back. Batch b reuses makeBatch(b % 3), so
// contents repeat with period 3. The first block ends before the files are checked, so `out` is
// destroyed by then.
TEST_F(EncryptedDataTest, DirectoryStorageRoundTrip)
{
  {
    EncryptedData out(he());
    out.attachOutputStorage(std::make_shared<FileStorage>(dir, true));
    for (int b = 0; b < 12; ++b)
      out.addBatch(makeBatch(b % 3));
    out.flushToStorage();
    // After flushing, the count is still 12, but no batch can be fetched, saved or merged through
    // the writing object.
    EXPECT_EQ(12u, out.getNumBatches());
    EXPECT_THROW(out.getBatch(0), std::out_of_range);
    std::stringstream s;
    EXPECT_THROW(out.save(s), std::runtime_error);
    // Batches being written cannot be read back through the object.
    EncryptedData other(he());
    EXPECT_THROW(other.addEncryptedData(out), std::runtime_error);
    EXPECT_EQ(0u, other.getNumBatches());
  }
  // One file per batch, named batch-0 to batch-11, and nothing for index 12.
  for (int b = 0; b < 12; ++b)
    EXPECT_TRUE(std::filesystem::exists(dir + "/batch-" + std::to_string(b))) << b;
  EXPECT_FALSE(std::filesystem::exists(dir + "/batch-12"));
  {
    // The metadata file begins with the batch count as a uint64.
    std::ifstream meta(dir + "/metadata", std::ios::binary);
    EXPECT_EQ(12u, BinIoUtils::readUint64(meta));
  }

  // With input storage, the count comes from storage, and every batch decrypts to the same values
  // as freshly built batches. Index 12 fails an assertion, and adding batches is refused without
  // changing the count.
  EncryptedData in(he());
  in.attachInputStorage(std::make_shared<FileStorage>(dir, false));
  EXPECT_EQ(12u, in.getNumBatches());
  EncryptedData expected(he());
  for (int b = 0; b < 12; ++b)
    expected.addBatch(makeBatch(b % 3));
  expectSameContents(expected, in);
  EXPECT_THROW(in.getBatch(12), assert_error);
  EXPECT_THROW(in.addBatch(makeBatch(0)), std::runtime_error);
  EXPECT_EQ(12u, in.getNumBatches());

  // Adding storage-backed data reads its batches from the storage.
  EncryptedData merged = makeData(1);
  merged.addEncryptedData(in);
  EXPECT_EQ(13u, merged.getNumBatches());
  EncryptedData mergedExpected = makeData(1);
  mergedExpected.addEncryptedData(expected);
  expectSameContents(mergedExpected, merged);
}

// Appending data to itself goes from 2 to 4 batches, and batches 2 and 3 point to the same items
// as batches 0 and 1.
TEST_F(EncryptedDataTest, AddingDataToItselfDoublesIt)
{
  EncryptedData data = makeData(2);
  data.addEncryptedData(data);
  EXPECT_EQ(4u, data.getNumBatches());
  EXPECT_EQ(data.getBatch(0).getItem(0).get(), data.getBatch(2).getItem(0).get());
}

// With no batches, both lookups fail an assertion. With one empty batch, getFirstItem instead
// throws out_of_range from the item lookup.
TEST_F(EncryptedDataTest, MissingBatchesFailTheirChecks)
{
  EncryptedData data(he());
  EXPECT_THROW(data.getBatch(0), assert_error);
  EXPECT_THROW(data.getFirstItem(), assert_error);
  data.addBatch(EncryptedBatch(he()));
  EXPECT_THROW(data.getFirstItem(), std::out_of_range);
}

// VERBOSITY_NONE prints nothing. At VERBOSITY_LOW the title comes first, then Batch #1 and Batch
// #2, with items numbered from 1 inside each batch. Item #3 never appears because every batch has
// two items.
TEST_F(EncryptedDataTest, DebugPrintNumbersBatchesAndItemsFromOne)
{
  const EncryptedData data = makeData(2);
  std::ostringstream none;
  data.debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());

  std::ostringstream out;
  data.debugPrint("title", VERBOSITY_LOW, out);
  const std::string text = out.str();
  EXPECT_EQ(0u, text.find("title\nBatch #1\n"));
  const size_t second = text.find("Batch #2\n");
  ASSERT_NE(std::string::npos, second);
  EXPECT_EQ(std::string::npos, text.find("Batch #3"));
  EXPECT_NE(std::string::npos, text.find("item #1"));
  EXPECT_NE(std::string::npos, text.find("item #2", second));
  EXPECT_EQ(std::string::npos, text.find("item #3"));
}

} // namespace
