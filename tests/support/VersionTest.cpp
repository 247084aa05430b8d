/*
 * Tests the four-part version value: its dotted text and its form prefixed with "tilecrypt", and
 * packing into a 32-bit word with major in the top byte. It also tests ordering across all four
 * parts and the library and scheme name constants. currentVersion is expected to be 1.5.4.1.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Constants.h"
#include "hebase/utils/TilecryptVersion.h"

using namespace tilecrypt;

TEST(VersionTest, TextForms)
{
  TilecryptVersion v(1, 5, 4, 1);
  EXPECT_EQ(v.getVersionStr(), "1.5.4.1");
  std::ostringstream ss;
  ss << v;
  EXPECT_EQ(ss.str(), "tilecrypt 1.5.4.1");
  EXPECT_EQ(v.toString(VERBOSITY_DETAILED), "tilecrypt 1.5.4.1");
  EXPECT_EQ(TilecryptVersion(255, 0, 100, 9).getVersionStr(), "255.0.100.9");
  EXPECT_EQ(currentVersion.getVersionStr(), "1.5.4.1");
}

TEST(VersionTest, ConstructorsKeepLowByte)
{
  // Each part keeps only its low byte, so 256 becomes 0 and 257 becomes 1.
  TilecryptVersion v(256, 257, 4, 1);
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 1);
}

TEST(VersionTest, PackedForm)
{
  // Packs major<<24 | minor<<16 | patch<<8 | build. Changing only the top byte must change both
  // major and equality.
  uint32_t packed = (1u << 24) | (5u << 16) | (4u << 8) | 1u;
  EXPECT_TRUE(TilecryptVersion(packed) == currentVersion);
  TilecryptVersion top2((packed & 0x00ffffffu) | (2u << 24));
  TilecryptVersion top0(packed & 0x00ffffffu);
  EXPECT_EQ(top2.major, 2);
  EXPECT_EQ(top0.major, 0);
  EXPECT_FALSE(top2 == currentVersion);
  EXPECT_FALSE(top0 == currentVersion);
  TilecryptVersion v(packed);
  EXPECT_EQ(v.minor, 5);
  EXPECT_EQ(v.patch, 4);
  EXPECT_EQ(v.build, 1);
}

TEST(VersionTest, Ordering)
{
  const TilecryptVersion v(1, 5, 4, 1);
  // Comparison goes by major, minor, patch, then build, each compared as a number: 4 < 10 in patch
  // decides before build is looked at.
  EXPECT_TRUE(v < TilecryptVersion(1, 5, 10, 0));
  EXPECT_TRUE(v > TilecryptVersion(1, 5, 4, 0));
  EXPECT_TRUE(TilecryptVersion(2, 0, 0, 0) > TilecryptVersion(1, 255, 255, 255));
  EXPECT_TRUE(TilecryptVersion(1, 0, 0, 2) > TilecryptVersion(1, 0, 0, 1));

  std::vector<TilecryptVersion> vs = {v,
                                      TilecryptVersion(1, 5, 4, 2),
                                      TilecryptVersion(0, 9, 9, 9),
                                      TilecryptVersion(1, 5, 4, 1)};
  // For every pair, including a value equal to v, exactly one of <, == and > holds, and <= and >=
  // agree with them.
  for (const auto& a : vs) {
    for (const auto& b : vs) {
      int holds = (a < b) + (a == b) + (a > b);
      EXPECT_EQ(holds, 1);
      EXPECT_EQ(a <= b, a < b || a == b);
      EXPECT_EQ(a >= b, a > b || a == b);
    }
  }
}

TEST(VersionTest, LibraryAndSchemeNames)
{
  EXPECT_EQ(SEAL_LIBRARY_NAME, "SEAL");
  EXPECT_EQ(HEAAN_LIBRARY_NAME, "HEaaN");
  EXPECT_EQ(HELIB_LIBRARY_NAME, "HELIB");
  EXPECT_EQ(OPENFHE_LIBRARY_NAME, "OpenFHE");
  EXPECT_EQ(PALISADE_LIBRARY_NAME, "PALISADE");
  EXPECT_EQ(LATTIGO_LIBRARY_NAME, "Lattigo");
  EXPECT_EQ(MOCKUP_LIBRARY_NAME, "Mockup");
  EXPECT_EQ(EMPTY_LIBRARY_NAME, "Empty");
  EXPECT_EQ(CKKS_SCHEME_NAME, "CKKS");
  EXPECT_EQ(TFHE_SCHEME_NAME, "TFHE");
  EXPECT_EQ(BGV_SCHEME_NAME, "BGV");
  EXPECT_EQ(MOCKUP_SCHEME_NAME, "Mockup");
  EXPECT_EQ(EMPTY_SCHEME_NAME, "Empty");
  // The constants join with a literal underscore into a combined library and scheme name.
  EXPECT_EQ(SEAL_LIBRARY_NAME + "_" + CKKS_SCHEME_NAME, "SEAL_CKKS");
}
