#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "aes/AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/utils/Assert.h"
#include "math/aes/AesHTable.h"
#include "math/aes/impl/AesBitwiseHTable.h"
#include "math/aes/impl/AesUtils.h"
#include "seal/SealTestUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

constexpr int SLOTS = 8;

Blocks randomBlocks(std::mt19937& gen, size_t n)
{
  Blocks res;
  for (size_t b = 0; b < n; ++b)
    res.push_back(randomBytes(gen, 16));
  return res;
}

Bytes hashKey(const Bytes& key)
{
  return AesUtils::encryptUnderPlainAes(key, {Bytes(16, 0)}, AES_ECB, {}).first.at(0);
}

std::shared_ptr<AesBitwiseHTable> encrypted(const HeContext& he,
                                            const Blocks& values,
                                            int chainIndex = -1)
{
  auto res = std::make_shared<AesBitwiseHTable>(he);
  res->heEncrypt(values, chainIndex, false);
  return res;
}

} // namespace

TEST(AesHTableTest, GroupsOfPowersSaveLoadAndPrint)
{
  auto he = bootstrappableMockup(SLOTS, 1, 6, 1);
  std::mt19937 gen(41);
  const Bytes key = randomBytes(gen, 24);
  const Blocks powers = AesUtils::generateHTable(hashKey(key), SLOTS + 1);
  struct Case
  {
    unsigned int asked, size, groups;
  };
  // 0 means the slot count: H^(S + 1) spills into slot 0 of a second group.
  for (const Case& c : std::vector<Case>{{0, SLOTS, 2}, {SLOTS - 1, SLOTS - 1, 1}, {SLOTS, SLOTS, 2}}) {
    AesHTable table(*he);
    table.heEncrypt(key, c.asked);
    EXPECT_EQ(table.getSizeMaxAuthGroup(), c.size);
    ASSERT_EQ(table.getHTableBatches().size(), c.groups);
    EXPECT_EQ(table.getNumUsedTiles(), 128 * static_cast<int>(c.groups));
    EXPECT_EQ(table.getChainIndex(), he->getTopChainIndex());
    const Blocks first = readBlocks(*he, *table.getHTableBatches()[0], SLOTS);
    for (unsigned int j = 0; j < SLOTS; ++j)
      EXPECT_EQ(first[j], j < c.size + 1 ? powers[j] : Bytes(16, 0)) << c.asked << " " << j;
    if (c.groups == 2)
      EXPECT_EQ(readBlocks(*he, *table.getHTableBatches()[1], 2),
                (Blocks{powers[SLOTS], Bytes(16, 0)}));
  }

  // A refused key leaves an empty table and a built one as they were.
  AesHTable table(*he);
  EXPECT_EQ(table.getNumUsedTiles(), 0);
  EXPECT_EQ(errorOf([&] { table.heEncrypt(Bytes(20, 1), 3); }),
            "Unsupported AES key size: 160-bit");
  EXPECT_FALSE(table.isInitialized());
  EXPECT_THROW(table.getChainIndex(), assert_error);
  std::ostringstream low, regular;
  table.debugPrint("t", VERBOSITY_LOW, low);
  table.debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(low.str(), "");
  EXPECT_EQ(regular.str(), "AES H table t:\nNot initialized\n");
  std::ostringstream emptyBody;
  table.saveImpl(emptyBody);
  EXPECT_EQ(emptyBody.str().size(), 1u);

  table.heEncrypt(key, 3);
  EXPECT_THROW(table.heEncrypt(Bytes(20, 1), 3), std::runtime_error);
  EXPECT_EQ(table.getSizeMaxAuthGroup(), 3u);
  table.setChainIndex(3);

  // Save and load by class name; an empty body leaves a table unchanged.
  std::stringstream saved;
  table.save(saved);
  auto loaded = std::dynamic_pointer_cast<AesHTable>(Saveable::load(*he, saved));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getSizeMaxAuthGroup(), 3u);
  EXPECT_EQ(loaded->getChainIndex(), 3);
  EXPECT_EQ(readBlocks(*he, *loaded->getHTableBatches()[0], 4),
            Blocks(powers.begin(), powers.begin() + 4));
  std::istringstream empty(emptyBody.str());
  loaded->loadImpl(empty);
  EXPECT_EQ(loaded->getSizeMaxAuthGroup(), 3u);
  // Into a context with other slots the body does not fit.
  auto other = bootstrappableMockup(2, 1, 6, 1);
  std::stringstream body;
  table.saveImpl(body);
  AesHTable elsewhere(*other);
  EXPECT_ANY_THROW(elsewhere.loadImpl(body));
  EXPECT_FALSE(elsewhere.isInitialized());

  // Never printed decrypted, whatever the verbosity.
  std::ostringstream detailed;
  table.debugPrint("t", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_NE(detailed.str().find("Maximal number of AES blocks that can be "
                                "authenticated: 3\n"),
            std::string::npos);
  EXPECT_NE(detailed.str().find("H table batch #0"), std::string::npos);
  EXPECT_EQ(detailed.str().find("AES blocks (hex)"), std::string::npos);
  std::ostringstream blocks;
  EXPECT_THROW(table.getHTableBatches()[0]->debugPrintAesBlocks(blocks, false, false),
               std::runtime_error);
}

TEST(AesHTableTest, BitwiseOperationsOnTheMockup)
{
  std::mt19937 gen(43);
  // Gap 4 bootstraps often; gap 12 has room for the noise cleaning.
  for (int gap : {4, 12}) {
    auto he = bootstrappableMockup(SLOTS, 1, gap, 1);
    const Blocks y = randomBlocks(gen, SLOTS);
    Blocks x = randomBlocks(gen, SLOTS - 2);
    // The field's unit leaves the value unchanged.
    x[1] = Bytes(16, 0);
    x[1][0] = 0x80;
    auto value = encrypted(*he, y);
    value->gfMultInplace(x);
    const Blocks product = readBlocks(*he, *value, SLOTS);
    for (int j = 0; j < SLOTS; ++j)
      EXPECT_EQ(product[j], j < SLOTS - 2 ? AesUtils::gfMult(x[j], y[j]) : Bytes(16, 0))
        << "gap " << gap << ", slot " << j;
    EXPECT_EQ(product[1], y[1]);

    // XNOR with its own value: all ones where it is held.
    auto same = encrypted(*he, {y[2], y[3]});
    same->xnorInplace(y[2]);
    EXPECT_EQ(readBlocks(*he, *same, 1)[0], Bytes(16, 0xFF));

    // A value in slot 0 only is folded into every slot.
    auto lone = encrypted(*he, {y[0]});
    lone->rotateAndXorInplace();
    EXPECT_EQ(readBlocks(*he, *lone, SLOTS), Blocks(SLOTS, y[0]));
    EXPECT_EQ(lone->getNumBlocks(), static_cast<uint32_t>(SLOTS));

    // XOR with another value, and with bits in the AES state's order.
    auto sum = encrypted(*he, {y[0], y[1]});
    sum->xorInplace(*encrypted(*he, {y[2], y[3]}));
    AesElement state(*he);
    state.heEncrypt({y[4], y[5]}, -1, true);
    sum->xorInplace(state.getFlattenedCTiles());
    Blocks expected = {y[0], y[1]};
    for (int b = 0; b < 2; ++b) {
      AesUtils::xorInplace(expected[b], y[2 + b]);
      AesUtils::xorInplace(expected[b], y[4 + b]);
    }
    EXPECT_EQ(readBlocks(*he, *sum, 2), expected);
  }

  auto he = bootstrappableMockup(SLOTS, 1, 6, 1);
  auto value = encrypted(*he, {Bytes(16, 1)});
  EXPECT_THROW(value->gfMultInplace({Bytes(15, 1)}), std::out_of_range);
  EXPECT_THROW(value->xnorInplace(Bytes(15, 1)), std::out_of_range);
  EXPECT_THROW(value->xorInplace(std::vector<std::shared_ptr<CTile>>(127)),
               std::out_of_range);
  EXPECT_THROW(value->gfMultInplace(Blocks(SLOTS + 1, Bytes(16, 1))),
               std::invalid_argument);
  AesBitwiseHTable unpacked(*he);
  EXPECT_THROW(unpacked.rotateAndXorInplace(), std::runtime_error);
}

TEST(AesHTableSealTest, ProductAndFoldWithRealNoise)
{
  // No bootstrapping here. The plain operands set the first bit and bits of
  // their last byte only: the latter meet V after 120 multiplications by
  // alpha, and the skipped rounds keep the test short. The fold runs on a fresh
  // value.
  static std::shared_ptr<SealCkksContext> he =
    sealtest::makeContext(HeConfigRequirement::insecure(256, 10, 30, 10), true);
  const int slots = he->slotCount();
  std::mt19937 gen(47);
  const Blocks y = randomBlocks(gen, 5);
  Blocks x(5, Bytes(16, 0));
  for (auto& b : x) {
    b[0] = 0x80;
    b[15] = static_cast<uint8_t>(gen());
  }
  auto value = encrypted(*he, y);
  value->gfMultInplace(x);
  const Blocks product = readBlocks(*he, *value, 6);
  for (int j = 0; j < 5; ++j)
    EXPECT_EQ(product[j], AesUtils::gfMult(x[j], y[j])) << j;
  EXPECT_EQ(product[5], Bytes(16, 0));

  // XOR of all slots: log2(slots) levels.
  const Blocks spread = randomBlocks(gen, 3);
  auto folded = encrypted(*he, spread);
  folded->rotateAndXorInplace();
  Bytes expected = spread[0];
  AesUtils::xorInplace(expected, spread[1]);
  AesUtils::xorInplace(expected, spread[2]);
  const Blocks all = readBlocks(*he, *folded, slots);
  for (int j = 0; j < slots; j += slots / 4 - 1)
    EXPECT_EQ(all[j], expected) << j;
}
