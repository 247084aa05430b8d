/*
 * Tests GenericPackingUtils. getShape picks tile sizes for a tensor shape, packing option and slot
 * count. validateConfig checks that the option and batch dimension fit the shape. getChainIndex
 * derives a chain index from a requirement. errorOf turns a validation refusal into its message so
 * exact texts can be compared.
 */
#include <gtest/gtest.h>

#include "hebase/HeConfigRequirement.h"
#include "math/GenericPackingUtils.h"

using namespace tilecrypt;

namespace {

std::string errorOf(const std::vector<int>& shape,
                    const GenericPackingConfig& config)
{
  try {
    GenericPackingUtils::validateConfig(shape, config);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

GenericPackingConfig config(GenericPackingOption option,
                            std::optional<int> batchDim = std::nullopt)
{
  GenericPackingConfig c;
  c.option = option;
  c.batchDim = batchDim;
  return c;
}

} // namespace

TEST(GenericPackingUtilsTest, ChoosesTileSizes)
{
  struct Case
  {
    std::vector<int> shape;
    GenericPackingConfig config;
    int slots;
    std::vector<int> expected;
  };
  // In each case the tile sizes multiply to the slot count. BATCH_PACKING puts every slot on batch
  // dimension 0, and SEPARATE_ELEMENTS leaves that dimension at 1. LOW_SPACE gives {4,4} even with
  // a batch dimension of 9.
  std::vector<Case> cases = {
      {{1, 5, 1, 1}, config(LOW_SPACE), 16, {2, 8, 1, 1}},
      {{1, 1, 1}, config(LOW_SPACE), 8, {8, 1, 1}},
      {{4, 3}, config(SEPARATE_ELEMENTS, 0), 8, {1, 8}},
      {{10, 7}, config(BATCH_PACKING, 0), 1024, {1024, 1}},
      {{7}, config(BATCH_PACKING, 0), 64, {64}},
      {{3, 4}, config(LOW_SPACE, 9), 16, {4, 4}},
      {{6, 6, 6}, config(LOW_SPACE), 64, {4, 4, 4}},
      {{100, 3}, config(LOW_SPACE), 32, {16, 2}},
      {{2, 1}, config(SEPARATE_ELEMENTS, 0), 4, {1, 4}},
      {{5}, config(LOW_SPACE), 1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(GenericPackingUtils::getShape(c.shape, c.config, c.slots)
                  .getTileSizes(),
              c.expected);
  }
  // An empty shape is refused.
  EXPECT_THROW(GenericPackingUtils::getShape({}, config(LOW_SPACE), 8),
               std::runtime_error);
}

TEST(GenericPackingUtilsTest, ValidatesConfig)
{
  const std::string noBatch =
      "Generic packing configuration with generic packing option of "
      "SEPARATE_ELEMENTS or BATCH_PACKING must indicate a batch dimension";
  EXPECT_EQ(errorOf({3, 4}, config(SEPARATE_ELEMENTS)), noBatch);
  EXPECT_EQ(errorOf({3, 4}, config(BATCH_PACKING)), noBatch);
  EXPECT_EQ(errorOf({3, 4}, config(BATCH_PACKING, 2)),
            "Generic packing configuration indicates a batch dimension of 2 "
            "which is not a valid dimension for a tensor of shape [3,4]");
  // A negative batch dimension is refused; only the refusal is checked, not its text.
  EXPECT_NE(errorOf({3, 4}, config(SEPARATE_ELEMENTS, -1)), "");
  EXPECT_EQ(errorOf({5}, config(SEPARATE_ELEMENTS, 0)),
            "Cannot generically pack a 1D tensor with generic packing option of "
            "SEPARATE_ELEMENTS");
  // A 1D tensor can be batch packed but not packed with SEPARATE_ELEMENTS. LOW_SPACE accepts even
  // an out-of-range batch dimension such as 7.
  EXPECT_EQ(errorOf({5}, config(BATCH_PACKING, 0)), "");
  EXPECT_EQ(errorOf({3, 4}, config(LOW_SPACE, 7)), "");
}

TEST(GenericPackingUtilsTest, ChainIndex)
{
  HeConfigRequirement req;
  req.multiplicationDepth = 6;
  // Without bootstrapping, the chain index equals the multiplication depth, 6.
  EXPECT_EQ(GenericPackingUtils::getChainIndex(req), 6);
  req.bootstrappable = true;
  // A bootstrappable requirement needs a bootstrap config. Once one is given,
  // minChainIndexForBootstrapping of 3 yields 4, and the depth of 6 no longer decides the result.
  EXPECT_THROW(GenericPackingUtils::getChainIndex(req), std::runtime_error);
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  EXPECT_EQ(GenericPackingUtils::getChainIndex(req), 4);
}
