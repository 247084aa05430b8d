#include <gtest/gtest.h>

#include "HeaanTestUtils.h"
#include "seal/CtileProgram.h"
#include "seal/SealTestUtils.h"

namespace tilecrypt {
namespace {

using namespace ctileprogram;

// The same tile program on SEAL_CKKS and HEaaN_CKKS, both of 512 slots and
// depth 4: the same chain indexes, and values that agree with each other
// and with the clear values within CKKS precision.
TEST(HeaanSealCtileProgramTest, sameProgramOnSealAndHeaan)
{
  std::vector<Step> seal = runProgram(sealtest::accurateContext());
  std::vector<Step> heaan = runProgram(heaantest::smallContext());
  ASSERT_EQ(seal.size(), heaan.size());
  for (size_t s = 0; s < seal.size(); ++s) {
    SCOPED_TRACE(seal[s].name);
    EXPECT_EQ(heaan[s].name, seal[s].name);
    EXPECT_EQ(heaan[s].chainIndex, seal[s].chainIndex);
    double errHeaan = 0, between = 0;
    for (size_t i = 0; i < seal[s].expected.size(); ++i) {
      errHeaan = std::max(errHeaan, std::abs(heaan[s].values[i] - heaan[s].expected[i]));
      between = std::max(between, std::abs(heaan[s].values[i] - seal[s].values[i]));
    }
    EXPECT_LT(errHeaan, 1e-6);
    EXPECT_LT(between, 1e-3);
  }
}

} // namespace
} // namespace tilecrypt
