/*
 * Checks the security table: for each supported ring degree and level (128, 192 or 256 bits),
 * maxModulusBits must return the listed largest total modulus. Level 0 gives kNoModulusBound, and
 * unsupported degrees give 0. checkSecurity must accept totals at or below that bound and throw
 * std::invalid_argument otherwise, with a message holding a specific fragment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/Security.h"

using namespace tilecrypt::engine;

TEST(Security, TableOfLargestModuli) {
  struct Row {
    size_t n;
    int b128, b192, b256;
  };
  const Row rows[] = {{1024, 27, 19, 14},    {2048, 54, 37, 29},    {4096, 109, 75, 58},
                      {8192, 218, 152, 118}, {16384, 438, 305, 237}, {32768, 881, 611, 476},
                      {65536, 1772, 1228, 956}};
  for (const Row& r : rows) {
    EXPECT_EQ(maxModulusBits(r.n, 128), r.b128);
    EXPECT_EQ(maxModulusBits(r.n, 192), r.b192);
    EXPECT_EQ(maxModulusBits(r.n, SecurityLevel::Bits256), r.b256);
    // Level 0 places no bound on the modulus.
    EXPECT_EQ(maxModulusBits(r.n, 0), kNoModulusBound);
  }
  // 512 is below the table and 3000 is not a listed degree; both get 0, so they pass only at level
  // 0.
  EXPECT_EQ(maxModulusBits(512, 128), 0);
  EXPECT_EQ(maxModulusBits(3000, 192), 0);
  EXPECT_EQ(maxModulusBits(65536, 0), kNoModulusBound);
  // 100 is not a supported level.
  EXPECT_THROW(maxModulusBits(4096, 100), std::invalid_argument);
}

TEST(Security, CheckerAcceptsSecureAndRefusesInsecureParameters) {
  EXPECT_NO_THROW(checkSecurity(8192, 218.0, 128));
  // Fractional bit counts are compared as they are; 880.5 is under the 881 bound.
  EXPECT_NO_THROW(checkSecurity(32768, 880.5, 128));
  EXPECT_NO_THROW(checkSecurity(65536, 1771.9, 128));
  EXPECT_NO_THROW(checkSecurity(4096, 58.0, 256));
  EXPECT_NO_THROW(checkSecurity(4096, 1000.0, 0));
  EXPECT_NO_THROW(checkSecurity(65536, 1600.0, SecurityLevel::None));

  struct Bad {
    size_t n;
    double bits;
    int level;
    const char* fragment;
  } bad[] = {
      {8192, 218.01, 128, "exceeds the 218-bit bound"},
      {4096, 76.0, 192, "level 0"},
      {512, 10.0, 128, "accepted only at security level 0"},
      {65536, 1772.5, 128, "exceeds the 1772-bit bound"},
      {1000, 10.0, 256, "accepted only at security level 0"},
      {4096, 50.0, 64, "unsupported security level 64"},
      {4096, NAN, 128, "invalid total modulus"},
      {4096, -1.0, 0, "invalid total modulus"},
  };
  for (const Bad& b : bad) {
    try {
      checkSecurity(b.n, b.bits, b.level);
      ADD_FAILURE() << "accepted N=" << b.n << " bits=" << b.bits << " level=" << b.level;
    } catch (const std::invalid_argument& e) {
      // Only a substring of the message is matched, so the wording around it may vary.
      EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << e.what();
    }
  }
}
