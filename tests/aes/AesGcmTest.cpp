/*
 * Tests homomorphic AES-GCM decryption through AesConverter. The Gcm helper encrypts a key and its
 * H table on a mockup context, decrypts a ciphertext with a tag, and turns the result back into
 * plain blocks and a per-slot authentication indicator. The tests check a published vector and the
 * zeroing on a flipped bit, compare against plain AES-GCM for each key size and several gaps, and
 * check each refusal, which comes before any FHE work.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "aes/AesTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/NumberConfig.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::aestest;

namespace {

// Blocks per batch: each encrypted number holds one block per slot.
constexpr int SLOTS = 8;

// Parses two hex digits per byte; a trailing odd digit is ignored.
Bytes hex(const std::string& s)
{
  Bytes res;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return res;
}

// Cuts bytes into 16-byte blocks; every input here is a multiple of 16 bytes long.
Blocks toBlocks(const Bytes& bytes)
{
  Blocks res;
  for (size_t i = 0; i < bytes.size(); i += 16)
    res.emplace_back(bytes.begin() + i, bytes.begin() + i + 16);
  return res;
}

// Decrypted bytes come back as unsigned 8-bit integers.
const NumberConfig bytesConfig = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);

// A key, its H table and a converter on one context.
struct Gcm
{
  // The key is encrypted before the converter is built, because the converter takes it by
  // reference. A maxBlocks of 0 sizes the H table to the slot count.
  Gcm(std::shared_ptr<MockupContext> he, const Bytes& master, unsigned int maxBlocks)
    : he(std::move(he)), key(*this->he), table(std::make_shared<AesHTable>(*this->he))
  {
    // false keeps the key uncompressed, as round keys.
    key.heEncrypt(master, false);
    table->heEncrypt(master, maxBlocks);
    conv = std::make_unique<AesConverter>(*this->he, key);
    conv->setHTable(table);
  }

  // The decrypted bytes of every block and the indicator of every slot.
  std::pair<Blocks, std::vector<double>> run(const Bytes& j0,
                                             const Blocks& cipher,
                                             const Bytes& tag) const
  {
    CTile authResult(*he);
    const auto batches = conv->decryptAesGcm(authResult, j0, cipher, tag, bytesConfig);
    // One batch per SLOTS blocks, rounded up; for example 11 blocks give (11 + 7) / 8 = 2 batches.
    EXPECT_EQ(batches.size(), (cipher.size() + SLOTS - 1) / SLOTS);
    const Encoder enc(*he);
    Blocks plain;
    for (const auto& nums : batches) {
      std::vector<std::vector<double>> vals;
      for (const auto& num : nums)
        vals.push_back(enc.decryptDecodeDouble(*num));
      // Slot b of the 16 numbers of a batch holds block b. The last batch may be partial, so
      // reading stops once every cipher block has a plain block.
      for (int b = 0; b < SLOTS && plain.size() < cipher.size(); ++b) {
        Bytes block(16);
        for (int k = 0; k < 16; ++k) {
          // Each slot must decode to within 1e-6 of an integer before it is rounded to a byte.
          EXPECT_NEAR(vals[k][b], std::round(vals[k][b]), 1e-6);
          block[k] = static_cast<uint8_t>(std::lround(vals[k][b]));
        }
        plain.push_back(block);
      }
    }
    // authResult holds one indicator value per slot: 1 when the tag matches and 0 otherwise.
    return {plain, enc.decryptDecodeDouble(authResult)};
  }

  std::shared_ptr<MockupContext> he;
  AesKey key;
  std::shared_ptr<AesHTable> table;
  std::unique_ptr<AesConverter> conv;
};

} // namespace

TEST(AesGcmTest, StandardVectorAuthenticatesAndFlippedBitsGiveZeros)
{
  // The GCM standard's test case 3: AES-128, 96-bit nonce, four blocks, no
  // associated data.
  const Bytes master = hex("feffe9928665731c6d6a8f9467308308");
  const Bytes j0 = hex("cafebabefacedbaddecaf88800000001");
  const Blocks plain = toBlocks(hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"));
  const Blocks cipher = toBlocks(hex(
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"));
  const Bytes tag = hex("4d5c2af327cd64a62cf35abd2ba6fab4");
  // The plain implementation must reproduce the vector before the homomorphic run is checked
  // against it.
  const auto reference = AesUtils::encryptUnderPlainAes(master, plain, AES_GCM, j0);
  ASSERT_EQ(reference.first, cipher);
  ASSERT_EQ(reference.second, tag);

  // maxBlocks 0 gives a table of SLOTS = 8 powers, which covers the four blocks.
  const Gcm gcm(bootstrappableMockup(SLOTS, 1, 12, 1), master, 0);
  const auto [decrypted, auth] = gcm.run(j0, cipher, tag);
  EXPECT_EQ(decrypted, plain);
  for (double a : auth)
    EXPECT_NEAR(a, 1, 1e-6);

  // One flipped bit of the tag or of a block: every number and every slot of
  // the indicator are 0.
  Bytes badTag = tag;
  // Flips a single bit of the tag.
  badTag[9] ^= 0x10;
  Blocks badCipher = cipher;
  badCipher[2][0] ^= 0x01;
  // One run with a bad tag and one with a bad ciphertext block, each against the other input left
  // intact.
  for (const auto& [c, t] : {std::make_pair(cipher, badTag), std::make_pair(badCipher, tag)}) {
    const auto [zeros, noAuth] = gcm.run(j0, c, t);
    EXPECT_EQ(zeros, Blocks(4, Bytes(16, 0)));
    for (double a : noAuth)
      EXPECT_NEAR(a, 0, 1e-6);
  }
}

// The fixed seed makes the random keys, nonces and blocks repeat from run to run.
TEST(AesGcmTest, AgainstOpenSslForKeySizesAndGaps)
{
  std::mt19937 gen(53);
  struct Case
  {
    int gap;
    size_t keyBytes;
    size_t numBlocks;
    bool automatic;
  };
  // A partial last batch (J0 decrypted in its free slot), a multiple of the
  // slot count (J0 encrypted on its own, two H-table groups), one block;
  // plan off at gaps 4 and 14.
  const std::vector<Case> cases = {{4, 24, SLOTS + 3, true},
                                   {6, 32, SLOTS, false},
                                   {14, 16, 1, true}};
  for (const Case& c : cases) {
    const Bytes master = randomBytes(gen, c.keyBytes);
    // The H table is sized to exactly the number of blocks to authenticate.
    const Gcm gcm(bootstrappableMockup(SLOTS, 1, c.gap, 1, c.automatic), master,
                  static_cast<unsigned int>(c.numBlocks));
    Bytes j0 = randomBytes(gen, 12);
    // J0 is a 96-bit nonce followed by a 32-bit counter of 1.
    j0.insert(j0.end(), {0, 0, 0, 1});
    Blocks plain;
    for (size_t b = 0; b < c.numBlocks; ++b)
      plain.push_back(randomBytes(gen, 16));
    const auto [cipher, tag] = AesUtils::encryptUnderPlainAes(master, plain, AES_GCM, j0);
    const auto [decrypted, auth] = gcm.run(j0, cipher, tag);
    EXPECT_EQ(decrypted, plain) << "gap " << c.gap;
    for (double a : auth)
      EXPECT_NEAR(a, 1, 1e-6) << "gap " << c.gap;
  }
}

TEST(AesGcmTest, RefusalsBeforeAnyFheWork)
{
  auto he = bootstrappableMockup(SLOTS, 1, 6, 1);
  const Bytes master(16, 5);
  AesKey key(*he);
  key.heEncrypt(master, false);
  AesConverter conv(*he, key);
  CTile authResult(*he);
  const Bytes j0 = AesUtils::getEmptyIv();
  const Blocks three(3, Bytes(16, 1));
  const Bytes tag(16, 0);
  auto decrypt = [&](const Bytes& iv, const Blocks& blocks, const Bytes& t) {
    return errorOf([&] { conv.decryptAesGcm(authResult, iv, blocks, t, bytesConfig); });
  };
  EXPECT_FALSE(conv.isHTableSet());
  // The missing H table is reported first, even though the tag and blocks are valid.
  EXPECT_EQ(decrypt(j0, three, tag), "AesConverter::decryptAesGcm - H table is not set.");
  EXPECT_EQ(decrypt(j0, three, Bytes(12, 0)),
            "The given tag is not of valid size. Given tag size= 12. Expected "
            "tag size= 16");
  // A J0 of 16 zero bytes and a 15-byte block are both refused with invalid_argument.
  EXPECT_THROW(conv.decryptAesGcm(authResult, Bytes(16, 0), three, tag, bytesConfig),
               std::invalid_argument);
  EXPECT_THROW(conv.decryptAesGcm(authResult, j0, Blocks(1, Bytes(15)), tag, bytesConfig),
               std::invalid_argument);

  auto table = std::make_shared<AesHTable>(*he);
  table->heEncrypt(master, 2);
  conv.setHTable(table);
  EXPECT_TRUE(conv.isHTableSet());
  // 1408 tiles for the 11 round keys of AES-128 at 128 bit tiles each, plus 128 for one H-table
  // group.
  EXPECT_EQ(conv.getNumUsedTiles(), 1408 + 128);
  EXPECT_EQ(decrypt(j0, three, tag),
            "AesConverter::decryptAesGcm - H table too small to authenticated "
            "the given number of blocks. H table size: 2. Given number of "
            "blocks: 3");
  // As many blocks as the table covers are accepted (a wrong tag is no error).
  EXPECT_EQ(decrypt(j0, Blocks(2, Bytes(16, 1)), tag), "");
  // Authenticating 3 blocks directly against the 2-power table runs past its end. The encrypted J0
  // comes from a batch ECB encryption.
  EXPECT_THROW(conv.authenticateAesBlocks(authResult, three, tag,
                                          conv.encryptAesBatchEcb({j0}), SLOTS, 3),
               std::out_of_range);

  // GCM counts only the low 32 bits of the counter.
  EXPECT_NO_THROW(AesUtils::validateGcmNumBlocks(4294967294ull));
  EXPECT_EQ(errorOf([] { AesUtils::validateGcmNumBlocks(4294967295ull); }),
            "A GCM message holds at most 4294967294 blocks. Given number of "
            "blocks: 4294967295");
}
