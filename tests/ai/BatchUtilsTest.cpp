// Batch sizes for dividing and generating inputs, cutting inputs into
// batches and joining them back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/BatchUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace tilecrypt;

namespace {

// Wraps countingTensor in a pointer to const, the element type of BatchUtils::Tensors. The offset
// separates the inputs of one test: with offsets 0 and 100, a row that reached the wrong input or
// batch would show other values.
std::shared_ptr<const DoubleTensor> tensorOf(const std::vector<int>& shape,
                                             double offset)
{
  return std::make_shared<DoubleTensor>(countingTensor(shape, offset));
}

// Short name for an empty optional, so that each row of the case tables fits on one line.
constexpr std::optional<int> NO = std::nullopt;

} // namespace

TEST(BatchUtilsTest, BatchSizeForInputDivision)
{
  struct Case
  {
    bool hasBatchDim, isFitMode;
    std::optional<int> fitBatchSize;
    int systemBatchSize;
    std::optional<int> fixedBatchSize, result;
  };
  // Each row holds hasBatchDim, isFitMode, fitBatchSize, systemBatchSize, fixedBatchSize and the
  // expected size. Outside fit mode a batch dimension gives the system size 16. Without a batch
  // dimension there is no size unless one is fixed, and the fixed 4 is then returned. In fit mode
  // the fit size 8 is returned, or no size when the fit size is empty.
  const std::vector<Case> cases = {
    {true, false, NO, 16, NO, 16}, {false, false, NO, 16, NO, NO},
    {false, false, NO, 16, 4, 4},  {true, true, 8, 16, NO, 8},
    {true, true, NO, 16, NO, NO},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(BatchUtils::computeBatchSizeForInputDivision(
                c.hasBatchDim, c.isFitMode, c.fitBatchSize, c.systemBatchSize,
                c.fixedBatchSize),
              c.result)
      << "case " << i;
  }
  // Fit mode without a batch dimension is asserted against rather than answered.
  EXPECT_THROW(
    BatchUtils::computeBatchSizeForInputDivision(false, true, 8, 16, NO),
    assert_error);
}

TEST(BatchUtilsTest, BatchSizeForRandomGeneration)
{
  struct Case
  {
    bool isFitMode;
    std::optional<int> fitBatchSize;
    int systemBatchSize;
    std::optional<int> fixedBatchSize;
    int result;
  };
  // This function always returns a number. A fixed size wins (2). Otherwise fit mode takes the fit
  // size (8), or falls back to the system size (16) when the fit size is empty. Outside fit mode
  // the fit size is ignored.
  const std::vector<Case> cases = {
    {false, 8, 16, NO, 16},
    {true, 8, 16, NO, 8},
    {true, NO, 16, NO, 16},
    {true, 8, 16, 2, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(
                c.isFitMode, c.fitBatchSize, c.systemBatchSize,
                c.fixedBatchSize),
              c.result)
      << "case " << i;
  }
}

TEST(BatchUtilsTest, ExtractThenJoinGivesTheInputs)
{
  // Ten rows cut by 4 give batches of 4, 4 and 2 rows. Both inputs are cut at the same rows,
  // whatever their other dimensions are.
  const BatchUtils::Tensors inputs = {tensorOf({10, 3}, 0),
                                      tensorOf({10, 5}, 100)};
  const std::vector<BatchUtils::Tensors> batches =
    BatchUtils::extractBatches(inputs, 0, 4);
  ASSERT_EQ(batches.size(), 3u);
  const std::vector<int> rows = {4, 4, 2};
  for (size_t b = 0; b < 3; ++b) {
    ASSERT_EQ(batches[b].size(), 2u);
    EXPECT_EQ(batches[b][0]->getShape(), (std::vector<int>{rows[b], 3}));
    EXPECT_EQ(batches[b][1]->getShape(), (std::vector<int>{rows[b], 5}));
  }
  // The second batch starts at row 4 of its input.
  EXPECT_EQ(batches[1][0]->at(0, 0), inputs[0]->at(4, 0));
  const BatchUtils::Tensors joined = BatchUtils::joinBatches(batches, 0);
  ASSERT_EQ(joined.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(joined[i]->getShape(), inputs[i]->getShape());
    EXPECT_EQ(joined[i]->getFlattened(false), inputs[i]->getFlattened(false));
  }

  // Along another dimension, and with one batch holding copies.
  const BatchUtils::Tensors wide = {tensorOf({2, 7}, 0)};
  // Seven columns cut by 3 along dimension 1 give three batches, with 3, 3 and 1 columns. Joining
  // them along the same dimension restores the tensor.
  const auto columns = BatchUtils::extractBatches(wide, 1, 3);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(BatchUtils::joinBatches(columns, 1)[0]->getFlattened(false),
            wide[0]->getFlattened(false));
  const auto whole = BatchUtils::extractBatches(inputs, 0, 10);
  ASSERT_EQ(whole.size(), 1u);
  // A batch size equal to the row count gives one batch. That batch is still a separate object
  // holding the same values, not the input pointer itself.
  EXPECT_NE(whole[0][0].get(), inputs[0].get());
  EXPECT_EQ(whole[0][0]->getFlattened(false), inputs[0]->getFlattened(false));
}

TEST(BatchUtilsTest, RefusedInputs)
{
  try {
    BatchUtils::extractBatches({tensorOf({10, 3}, 0), tensorOf({9, 3}, 0)}, 0,
                               4);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message names input #0 and the first input whose row count differs, with both counts.
    EXPECT_EQ(std::string(e.what()),
              "HE model bad inputs: all inputs must have the same number of "
              "elements along the batch dimension. Received input #0 with 10 "
              "elements and input #1 with 9 elements");
  }
  // An empty input list, or an empty list of batches, fails an assertion. So do batches holding
  // different numbers of tensors.
  EXPECT_THROW(BatchUtils::extractBatches({}, 0, 4), assert_error);
  EXPECT_THROW(BatchUtils::joinBatches({}, 0), assert_error);
  const auto t = tensorOf({2, 2}, 0);
  EXPECT_THROW(BatchUtils::joinBatches({{t, t}, {t}}, 0), assert_error);
  // Batches that hold no tensors join to an empty list without error.
  EXPECT_TRUE(BatchUtils::joinBatches({{}, {}}, 0).empty());
}

TEST(BatchUtilsTest, BatchSizeOfEncryptedInputs)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(64, 2, 40, 10));
  TTEncoder encoder(he);
  auto encrypt = [&](int rows) {
    auto c = std::make_shared<CTileTensor>(he);
    // Tiles are 8x8, so 32 rows span several tiles along dimension 0. The batch size read back is
    // the original size set here, not the tile size.
    TTShape shape({8, 8});
    shape.setOriginalSizes({rows, 3});
    encoder.encodeEncrypt(*c, shape, *tensorOf({rows, 3}, 0), -1);
    return std::shared_ptr<const CTileTensor>(c);
  };
  // With no inputs, -1 is returned instead of a size.
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({}, 0), -1);
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({encrypt(32)}, 0), 32);
  try {
    BatchUtils::getBatchSizeAndVerifyAllSame(
      {encrypt(32), encrypt(32), encrypt(16)}, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Received multiple input items with different number of "
              "elements along the batch dimension (item 0 has 32 elements "
              "while item 2 has 16");
  }
  // Dimension 2 does not exist in a two-dimensional shape, so the call must throw.
  EXPECT_ANY_THROW(BatchUtils::getBatchSizeAndVerifyAllSame({encrypt(4)}, 2));
}
