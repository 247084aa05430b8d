// The broadcasting rules of the two-operand layers and their saved record.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "ai/nn/NeuralNetUtils.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {
namespace {

using Mapping = std::vector<std::optional<int>>;

// Returns what() of any std::exception that f throws, or an empty string when f returns normally;
// an empty result never contains a non-empty expected message, so a call that fails to throw fails
// its check.
std::string failureOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(BinaryBroadcastingTest, ElementWiseAndMatrixRules)
{
  // In stable, entry i names the original dim held by packed dim i, with nullopt where there is
  // none; sumDim is -1 for the element-wise rules.
  struct Case
  {
    const char* name;
    Mapping stable;
    std::vector<int> stableShape, otherShape;
    bool matMul;
    std::vector<int> perm, dupOther, dupStable;
    int sumDim;
    Mapping output;
  };
  // Trailing vector: other [4] lines up with stable's last dim, so perm {-1,-1,0} places it on
  // packed dim 2 and it is duplicated along packed dims 0 and 1. Matrix: [4,6] times [6,5] puts
  // other on packed dims 1 and 2, duplicates other along the 4 rows and stable along the 5
  // columns, and sums over packed dim 1 of size 6, which has no original dim in the output.
  const std::vector<Case> cases = {
    {"trailing vector", {0, 1, 2}, {2, 3, 4}, {4}, false,
     {-1, -1, 0}, {0, 1}, {}, -1, {0, 1, 2}},
    {"other has more dims", {std::nullopt, 0, 1}, {3, 1}, {5, 3, 4}, false,
     {0, 1, 2}, {}, {0, 2}, -1, {0, 1, 2}},
    {"same shapes", {1, 0}, {3, 4}, {3, 4}, false,
     {1, 0}, {}, {}, -1, {1, 0}},
    {"matrix, other on the right", {0, 1, std::nullopt}, {4, 6}, {6, 5}, true,
     {-1, 0, 1}, {0}, {2}, 1, {0, std::nullopt, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BinaryOpInfo info =
      c.matMul ? BinaryBroadcastingUtils::deduceMatMulInfo(
                   TensorDimensionMapping(c.stable), c.stableShape,
                   c.otherShape, false, MULTIPLY_AND_SUM)
               : BinaryBroadcastingUtils::deduceElementWiseInfo(
                   TensorDimensionMapping(c.stable), c.stableShape,
                   c.otherShape);
    EXPECT_EQ(info.permToApplyOnOther, c.perm);
    EXPECT_EQ(info.dimsToDupInOther, c.dupOther);
    EXPECT_EQ(info.dimsToDupInStable, c.dupStable);
    EXPECT_EQ(info.sumDim, c.sumDim);
    EXPECT_EQ(info.outputLayout.getPackedToOrigMapping(), c.output);

    // The record survives save and load, but for the other operand's layout.
    BinaryOpInfo withOther = info;
    // otherLayout is not part of the saved record: it is set before saving yet comes back
    // default-constructed.
    withOther.otherLayout = TensorDimensionMapping({0});
    std::stringstream s;
    const std::streamoff written = withOther.save(s);
    BinaryOpInfo loaded;
    // load reports the same number of bytes that save wrote.
    EXPECT_EQ(loaded.load(s), written);
    EXPECT_EQ(loaded.permToApplyOnOther, info.permToApplyOnOther);
    EXPECT_EQ(loaded.dimsToDupInOther, info.dimsToDupInOther);
    EXPECT_EQ(loaded.dimsToDupInStable, info.dimsToDupInStable);
    EXPECT_EQ(loaded.sumDim, info.sumDim);
    EXPECT_EQ(loaded.outputLayout, info.outputLayout);
    EXPECT_EQ(loaded.otherLayout, TensorDimensionMapping());
  }
}

TEST(BinaryBroadcastingTest, EdgeCasesAndRefusals)
{
  struct Order
  {
    std::vector<int> a, b;
    int order;
  };
  // A plain matrix product needs a tile of order 3; a leading batch of 1 adds nothing, while a
  // batch of 5 raises the order to 4.
  for (const Order& o : std::vector<Order>{{{2, 3}, {3, 4}, 3},
                                           {{1, 2, 3}, {1, 3, 4}, 3},
                                           {{5, 2, 3}, {3, 4}, 4},
                                           {{5, 2, 3}, {1, 3, 4}, 4}})
    EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(o.a, o.b),
              o.order);

  int dim = 0, size = 0;
  // Two original dims are aligned to the end of a frame of 4, so packed dim 1 has no original dim
  // (-1, size 1) and packed dim 3 is original dim 1 of size 8.
  BinaryBroadcastingUtils::getInfoForOrigDim({7, 8}, 4, 1, dim, size);
  EXPECT_EQ(std::make_pair(dim, size), std::make_pair(-1, 1));
  BinaryBroadcastingUtils::getInfoForOrigDim({7, 8}, 4, 3, dim, size);
  EXPECT_EQ(std::make_pair(dim, size), std::make_pair(1, 8));

  const TensorDimensionMapping general =
    TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1}, {2}}, 3);
  // In this general layout, stable's size 1 against other's size 3 on dim 0 makes stable the
  // operand duplicated there.
  const BinaryOpInfo bin =
    BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(
      general, {1, 4, 4}, {3, 4, 4});
  EXPECT_EQ(bin.dimsToDupInStable, std::vector<int>{0});
  const BinaryOpInfo gen =
    BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(
      TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3),
      {1, 4, 8}, {8});
  EXPECT_EQ(gen.dimsToDupInOther, std::vector<int>{1});

  struct Refusal
  {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Each refusal is matched by a substring of the thrown text, so the assertion-based ones match
  // the condition that failed.
  const std::vector<Refusal> refusals = {
    {"result order above tile order",
     [] {
       BinaryBroadcastingUtils::deduceElementWiseInfo(
         TensorDimensionMapping(Mapping{0, 1}), {3, 1}, {5, 3, 4});
     },
     "Cannot perform element-wise binary operation with broadcasting on "
     "tensors with result of order 3 in a tile of order 2"},
    {"frame too small",
     [] {
       int d, s;
       // Three original dims do not fit a frame of two, so the gap goes negative.
       BinaryBroadcastingUtils::getInfoForOrigDim({1, 2, 3}, 2, 0, d, s);
     },
     "gap >= 0"},
    {"general layout to the plain rule",
     [&] {
       // The plain rule and the generalized rule each refuse the other's kind of layout.
       BinaryBroadcastingUtils::deduceElementWiseInfo(general, {1, 2, 3},
                                                      {3});
     },
     "not implemented for generalized"},
    {"plain layout to the general rule",
     [] {
       BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(
         TensorDimensionMapping(Mapping{0, 1, 2}), {1, 2, 3}, {1, 2, 3});
     },
     "not generalized"},
    {"general shapes disagree",
     [&] {
       BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(
         general, {3, 4, 4}, {2, 4, 4});
     },
     "stableShape[i] == otherShape[i]"},
    {"matrix result order",
     [] {
       BinaryBroadcastingUtils::deduceMatMulInfo(
         TensorDimensionMapping(Mapping{0, 1}), {4, 6}, {2, 6, 5}, false,
         MULTIPLY_AND_SUM);
     },
     "Cannot matrix-multiply tensors with result of order 3 in a tile of "
     "order 2"},
    {"diagonalized with other on the left",
     [] {
       BinaryBroadcastingUtils::deduceMatMulInfo(
         TensorDimensionMapping(Mapping{2, 1, 0}), {1, 2, 3}, {3, 2}, true,
         DIAGONALIZED_MAT_MAT);
     },
     "DIAGONALIZED_MAT_MAT currently not supported when \"other\" is left"},
    {"no free packed dim",
     [] { NeuralNetUtils::getFirstUnmappedLocation({0, 1}); },
     "Internal: NeuralNetUtils: no unmapped dimensions left"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(failureOf(r.call).find(r.message), std::string::npos)
      << failureOf(r.call);
  }

  // A plain other operand is brought into the packed order.
  DoubleTensor w(std::vector<int>{2, 3});
  // The tensor grows to the perm's length: [2,3] becomes [1,2,3], with the new size-1 dim first.
  BinaryBroadcastingUtils::applyPermOnOther(w, {2, 0, 1});
  EXPECT_EQ(w.getShape(), (std::vector<int>{1, 2, 3}));
}

} // namespace
} // namespace tilecrypt
