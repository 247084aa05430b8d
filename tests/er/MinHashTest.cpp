// Weighted MinHash and band hashes against the golden values of
// tools/minhash_golden.py, an implementation written apart from this one.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "er/MinHash.h"
#include "hebase/utils/Directories.h"

using namespace tilecrypt;
using namespace tilecrypt::er;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so a byte 0xba becomes "ba" and
// a hash of n bytes gives 2n characters in byte order.
std::string hex(const Hash256& h)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h.data) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

// One column "a" that is also the title column, plus the band count and band size. The
// minimum-hash signature has bands*size values: 2 bands of size 3 give 6.
RecordLinkageConfig config(int bands, int size)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"a"}, "a");
  c.setNumBandsAndSizeBands(bands, size);
  return c;
}

// One case of the golden file: the input shingles and the exact signature and band hashes expected
// for them.
struct GoldenCase
{
  std::string label;
  int bands = 0;
  int size = 0;
  std::vector<std::string> shingles;
  std::vector<uint64_t> minHashes;
  std::vector<std::string> bandHashes;
};

// Each case takes a fixed run of lines: label, bands and size, shingle count, that many shingle
// lines, minimum hashes, then band hashes. Each key prefix is skipped by position only (5, 6, 9,
// 10 and 11 characters), so the file must keep those exact prefix lengths. The open check is
// EXPECT rather than ASSERT, so a missing file gives an empty list, which the caller's size check
// then stops.
std::vector<GoldenCase> readGolden()
{
  const std::string path = getTestDataDir() + "/er/minhash_golden.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<GoldenCase> res;
  std::string line;
  while (std::getline(in, line)) {
    GoldenCase c;
    c.label = line.substr(5);
    std::getline(in, line);
    std::istringstream(line.substr(6)) >> c.bands >> c.size;
    std::getline(in, line);
    // std::stoi throws on a count line that holds no number, which fails the test rather than
    // misreading the cases that follow.
    const int n = std::stoi(line.substr(9));
    for (int i = 0; i < n; ++i) {
      std::getline(in, line);
      c.shingles.push_back(line);
    }
    std::getline(in, line);
    std::istringstream mh(line.substr(10));
    // Extraction stops at the first token that is not a number or at the end of the line.
    for (uint64_t v; mh >> v;)
      c.minHashes.push_back(v);
    std::getline(in, line);
    std::istringstream bh(line.substr(11));
    for (std::string h; bh >> h;)
      c.bandHashes.push_back(h);
    res.push_back(std::move(c));
  }
  return res;
}

TEST(MinHashTest, MatchesTheGoldenSignaturesAndBandHashes)
{
  const std::vector<GoldenCase> cases = readGolden();
  // A truncated or missing golden file would otherwise pass with zero comparisons.
  ASSERT_GE(cases.size(), 5u);
  for (const GoldenCase& c : cases) {
    RecordLinkageConfig conf = config(c.bands, c.size);
    MinHash mh(conf);
    EXPECT_EQ(mh.genMinHashes(c.shingles), c.minHashes) << c.label;
    std::vector<std::string> bands;
    for (const Hash256& h : mh.genBandHashes(c.shingles))
      bands.push_back(hex(h));
    EXPECT_EQ(bands, c.bandHashes) << c.label;
  }
}

TEST(MinHashTest, OrderRepeatsAndTheEmptyList)
{
  RecordLinkageConfig conf = config(2, 3);
  MinHash mh(conf);
  const std::vector<std::string> s = {"2_ab_0_0", "5_bc_0_0", "1_ca_0_0"};
  std::vector<std::string> shuffled = {"1_ca_0_0", "2_ab_0_0", "5_bc_0_0",
                                       "2_ab_0_0"};
  // The band hashes treat the shingles as a set: a reordered list with a repeated shingle gives
  // the same hashes.
  EXPECT_EQ(mh.genBandHashes(s), mh.genBandHashes(shuffled));
  const std::vector<uint64_t> empty = mh.genMinHashes({});
  // With no shingles no minimum is ever lowered, so all 2*3 values stay at their starting value.
  EXPECT_EQ(empty, std::vector<uint64_t>(6, MinHash::MAX_HASH));
  // Band b hashes values b*3 to b*3+2: for the empty list, three copies of
  // FF FF FF FF 00 00 00 00.
  Encryptor e(conf);
  std::string band;
  for (int i = 0; i < 3; ++i)
    band += std::string(4, '\xff') + std::string(4, '\0');
  EXPECT_EQ(mh.genBandHashes({})[1], e.sha256(band));
  // A shingle must start with a number before its first underscore; a letter there or an empty
  // string is refused.
  EXPECT_THROW(mh.genMinHashes({"x_ab_0_0"}), std::invalid_argument);
  EXPECT_THROW(mh.genMinHashes({""}), std::invalid_argument);
}

TEST(MinHashTest, WeightTransformAndSignExtendedHashes)
{
  const uint64_t m = MinHash::MAX_HASH;
  // Examples of the transform: 0 stays 0, weight 1 leaves the value alone, and 100 with weight 2
  // gives 50.
  EXPECT_EQ(MinHash::weightTransform(0, 2), 0u);
  EXPECT_EQ(MinHash::weightTransform(m, 2), m);
  EXPECT_EQ(MinHash::weightTransform(100, 2), 50u);
  EXPECT_EQ(MinHash::weightTransform(2, 2), 1u);
  EXPECT_EQ(MinHash::weightTransform(12345, 1), 12345u);
  // The float form may give one more than the largest hash; the minimum
  // starts there, so no stored value does.
  EXPECT_EQ(MinHash::weightTransform(m, 5), m + 1);
  RecordLinkageConfig conf = config(5, 4);
  MinHash mh(conf);
  // Even with weighted shingles (leading numbers 9 and 7), no stored signature value exceeds the
  // largest hash.
  for (uint64_t v : mh.genMinHashes({"9_zz_0_0", "7_yy_0_0"}))
    EXPECT_LE(v, m);
  // SHA-256("abc") starts ba 78 16 bf: negative as a signed 32-bit value.
  EXPECT_EQ(mh.Sha256Hash32("abc"), 0xFFFFFFFF00000000ull + 0xba7816bfull);
  // This digest starts with a byte below 0x80, so the 32-bit value is positive and the upper half
  // stays zero.
  EXPECT_EQ(mh.Sha256Hash32(
              "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            0x248d6a61ull);

  // A configuration with fields but no band settings is refused when the MinHash is built.
  RecordLinkageConfig partial;
  partial.setRecordsFields({"a"}, "a");
  EXPECT_THROW(MinHash x(partial), std::runtime_error);
}

} // namespace
