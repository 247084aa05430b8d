/*
 * Checks DataPacking, a table of TensorPacking entries indexed by item and batch, and the
 * coordinate mapping of a single TensorPacking. Validation failures arrive as assert_error
 * messages, which validateError turns into strings. Each step changes one field and then checks
 * either which assertion fires or that none does.
 */
#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "math/DataPacking.h"

using namespace tilecrypt;

namespace {

// Returns the assertion text from validate, or an empty string when the packing passes. The checks
// below match only a substring of this text.
std::string validateError(const DataPacking& dp)
{
  try {
    dp.validate();
  } catch (const assert_error& e) {
    return e.what();
  }
  return "";
}

bool contains(const std::string& s, const std::string& part)
{
  return s.find(part) != std::string::npos;
}

} // namespace

TEST(DataPackingTest, TableAndValidation)
{
  DataPacking dp(3, 2);
  EXPECT_EQ(dp.getNumItems(), 3u);
  EXPECT_EQ(dp.getNumBatches(), 2u);
  // A fresh packing starts every item's slot count at -1, which validate rejects until each count
  // is set.
  EXPECT_EQ(dp.getNumSlotsInOrigTensors(), std::vector<int>({-1, -1, -1}));
  EXPECT_TRUE(contains(validateError(dp),
                       "Assertion failed: numSlotsInOrigTensors.at(item) > 0"));

  for (size_t item = 0; item < 3; ++item) {
    dp.setNumSlotsInOrigTensor(6, item);
    for (size_t batch = 0; batch < 2; ++batch)
      dp.at(item, batch).origShape = {2, 3};
  }
  EXPECT_EQ(validateError(dp), "");

  // Changing item 1's count to 5 while its tensors stay unchanged trips the per-item agreement
  // check. It is put back to 6 right after.
  dp.setNumSlotsInOrigTensor(5, 1);
  EXPECT_TRUE(contains(
      validateError(dp),
      "Assertion failed: numSlotsInOrigTensor == numSlotsInOrigTensors.at(item)"));
  dp.setNumSlotsInOrigTensor(6, 1);

  // A mapping must cover every packed position.
  TensorPacking& p = dp.at(2, 1);
  // Tiles {2,4} with original sizes {2,3} leave 6 original slots, so the mapping needs exactly 6
  // entries.
  p.shape = TTShape({2, 4});
  p.shape.setOriginalSizes({2, 3}, false);
  p.packedToOrigTensorMapping = {0, 1, 2};
  EXPECT_TRUE(contains(validateError(dp), "packedToOrigTensorMapping.size() == "
                                          "shape.getNumOriginalSlots()"));
  p.packedToOrigTensorMapping = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(validateError(dp), "");
  p.shape.setAllUnusedSlotsUnknown();
  EXPECT_TRUE(contains(validateError(dp),
                       "Assertion failed: !shape.containsUnknownUnusedSlots()"));

  EXPECT_THROW(dp.at(3, 0), std::out_of_range);
  EXPECT_THROW(dp.at(0, 2), std::out_of_range);
  // With zero batches, even getNumItems throws out_of_range.
  EXPECT_THROW(DataPacking(2, 0).getNumItems(), std::out_of_range);
}

TEST(DataPackingTest, PackedToOrigCoordinates)
{
  TensorPacking p;
  p.shape = TTShape({2, 4});
  p.shape.setOriginalSizes({2, 3}, false);
  p.origShape = {3, 2};
  // Packed position (i, j), flat i + 2 j, holds the transposed element (j, i)
  // of the original, flat j + 3 i.
  p.packedToOrigTensorMapping = {0, 3, 1, 4, 2, 5};

  // Packed (1,2) has flat index 1 + 2*2 = 5, and mapping[5] = 5. Flat 5 in {3,2} is (5 mod 3, 5 /
  // 3) = (2,1). Only the 6 original slots of the 8 packed ones get an entry.
  auto m = p.getPackedToOrigCordsMapping(2);
  ASSERT_EQ(m.size(), 6u);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(m.at({i, j}), std::vector<int>({j, i}));

  // Asking for 4 coordinates pads the two real ones with zeros.
  auto m4 = p.getPackedToOrigCordsMapping(4);
  EXPECT_EQ(m4.at({1, 2}), std::vector<int>({2, 1, 0, 0}));

  // With order 2, the trailing size-1 axis of {3,2,1} is dropped. Order 1 is refused by assertion.
  p.origShape = {3, 2, 1};
  EXPECT_EQ(p.getPackedToOrigCordsMapping(2).at({1, 2}), std::vector<int>({2, 1}));
  p.origShape = {3, 2};
  EXPECT_THROW(p.getPackedToOrigCordsMapping(1), assert_error);

  // An original flat index of 6 is past the 6 elements of {3,2} and fails an assertion. A mapping
  // shorter than the original slots throws out_of_range instead.
  p.packedToOrigTensorMapping = {0, 3, 1, 4, 2, 6};
  EXPECT_THROW(p.getPackedToOrigCordsMapping(2), assert_error);
  p.packedToOrigTensorMapping = {0, 3};
  EXPECT_THROW(p.getPackedToOrigCordsMapping(2), std::out_of_range);
}
