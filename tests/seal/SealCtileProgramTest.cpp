/*
 * Runs the same ctile program on the accurate-scaling SEAL context and on a mockup context with
 * the same requirement, and compares the two step by step. Both must reach the same chain index at
 * each step; SEAL values may differ from the expected values by less than 1e-3, the exact mockup
 * only by less than 1e-9.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>

#include "CtileProgram.h"
#include "SealTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"

namespace tilecrypt {
namespace {

using namespace sealtest;
using namespace ctileprogram;

TEST(SealCtileProgramTest, sameProgramOnSealAndMockup)
{
  std::vector<Step> seal = runProgram(accurateContext());
  MockupContext mock;
  mock.init(smallRequirement());
  std::vector<Step> mockup = runProgram(mock);
  ASSERT_EQ(seal.size(), mockup.size());
  for (size_t s = 0; s < seal.size(); ++s) {
    SCOPED_TRACE(seal[s].name);
    EXPECT_EQ(seal[s].chainIndex, mockup[s].chainIndex);
    double errSeal = 0, errMock = 0;
    for (size_t i = 0; i < seal[s].expected.size(); ++i) {
      errSeal = std::max(errSeal, std::abs(seal[s].values[i] - seal[s].expected[i]));
      errMock = std::max(errMock, std::abs(mockup[s].values[i] - mockup[s].expected[i]));
    }
    EXPECT_LT(errSeal, 1e-3);
    EXPECT_LT(errMock, 1e-9);
  }
  // These steps fix where the program consumes levels: from index 4 down to 1.
  EXPECT_EQ(seal[0].chainIndex, 4);
  EXPECT_EQ(seal[2].chainIndex, 3);
  EXPECT_EQ(seal[8].chainIndex, 2);
  EXPECT_EQ(seal[9].chainIndex, 1);
}

} // namespace
} // namespace tilecrypt
