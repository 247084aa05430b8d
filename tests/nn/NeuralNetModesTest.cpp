// Mode names and the architecture checks that say which packing modes a
// network allows.

#include <gtest/gtest.h>

#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

namespace tilecrypt {
namespace {

TEST(NeuralNetModesTest, NamesAndPrefixes)
{
  // -1 yields the bare name; a non-negative count appends "_<n>D".
  EXPECT_EQ(NeuralNetModes::getRegularName(-1), "regular");
  EXPECT_EQ(NeuralNetModes::getRegularName(5), "regular_5D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideFlatteningName(4),
            "conv_internal_stride_flattening_4D");
  // A negative count still gets the suffix.
  EXPECT_EQ(NeuralNetModes::getConvInterExtSizePlanName(-2),
            "conv_inter_ext_size_plan_-2D");
  EXPECT_TRUE(NeuralNetModes::isRegular("regular_5D"));
  EXPECT_FALSE(NeuralNetModes::isRegular("conv_image_to_col"));
  // A flattening name also counts as internal stride, while the plain internal-stride name is not
  // flattening.
  EXPECT_TRUE(NeuralNetModes::isConvInternalStride(
    NeuralNetModes::getConvInternalStrideFlatteningName(3)));
  EXPECT_FALSE(NeuralNetModes::isConvInternalStrideFlattening(
    NeuralNetModes::getConvInternalStrideName(3)));
  EXPECT_TRUE(NeuralNetModes::isConvInterExtSizePlan(
    NeuralNetModes::getConvInterExtSizePlanName(2)));
}

/// input [batch,9,9,channels] -> conv (stride, 2 filters) -> [extra] ->
/// flatten -> dense 3.
struct Net
{
  int stride = 2;
  int channels = 1;
  // Selects the node inserted after the convolution; an unrecognized value inserts nothing.
  std::string extra; // "", "slice", "transpose", "add", "broadcastAdd"
};

TensorCircuit build(const Net& n)
{
  TensorCircuit c{TensorCircuitConfig()};
  auto in = c.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(
    NnDataShape({0, 9, 9, n.channels}, true, false));
  // Each call adds a convolution reading the input, so "add" joins two parallel convolutions.
  auto conv = [&](int filters) {
    auto node = c.addNode(CONV_2D_NODE, {in});
    auto& cv = dynamic_cast<ConvolutionNode&>(*node);
    cv.kernelRows = cv.kernelCols = 3;
    cv.strideRows = cv.strideCols = n.stride;
    cv.numFilters = filters;
    return node;
  };
  std::shared_ptr<TcNode> last = conv(2);
  if (n.extra == "slice") {
    auto s = c.addNode(SLICE_NODE, {last});
    auto& sl = dynamic_cast<SliceNode&>(*s);
    sl.axes = {1};
    sl.starts = {0};
    // Keeps only row 0 along axis 1.
    sl.ends = {1};
    last = s;
  } else if (n.extra == "transpose") {
    auto t = c.addNode(TRANSPOSE_NODE, {last});
    // Swaps rows and columns of the convolution output.
    dynamic_cast<TransposeNode&>(*t).perm = {0, 2, 1, 3};
    last = t;
  } else if (n.extra == "add" || n.extra == "broadcastAdd") {
    // Two filters match the first convolution's shape; one filter makes the add broadcast over
    // channels.
    last = c.addNode(ADD_BINARY_NODE,
                     {last, conv(n.extra == "add" ? 2 : 1)});
  }
  auto flat = c.addNode(FLATTEN_NODE, {last});
  dynamic_cast<FcNode&>(*c.addNode(FULLY_CONNECTED_NODE, {flat})).numUnits = 3;
  // Fills the plain shapes, which the applicability checks read.
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
  return c;
}

TEST(NeuralNetModesTest, ArchitectureChecks)
{
  struct Case
  {
    Net net;
    bool interExt, internalStride, imageToCol;
  };
  // The inter-ext plan accepts every case. A stride of 3, a slice, a transpose or a broadcast add
  // rule out internal stride. Any extra node other than a same-shape add, or two channels, rules
  // out image-to-col.
  const std::vector<Case> cases = {
    {{2, 1, ""}, true, true, true},
    {{3, 1, ""}, true, false, true},
    {{2, 1, "slice"}, true, false, false},
    {{2, 1, "transpose"}, true, false, false},
    {{2, 1, "add"}, true, true, false},
    {{2, 1, "broadcastAdd"}, true, false, false},
    {{2, 2, ""}, true, true, false},
  };
  for (const Case& c : cases) {
    const TensorCircuit tc = build(c.net);
    const std::string label = std::to_string(c.net.stride) + "/" +
                              std::to_string(c.net.channels) + "/" +
                              c.net.extra;
    EXPECT_EQ(NeuralNetArch::isConvInterExtSizePlanModeApplicable(tc),
              c.interExt)
      << label;
    EXPECT_EQ(NeuralNetArch::isConvInternalStrideModeApplicable(tc),
              c.internalStride)
      << label;
    // The flattening variant is expected to follow the plain internal-stride check exactly.
    EXPECT_EQ(NeuralNetArch::isConvInternalStrideFlatteningModeApplicable(tc),
              c.internalStride)
      << label;
    EXPECT_EQ(NeuralNetArch::isConvImageToColModeApplicable(tc), c.imageToCol)
      << label;
  }
}

TEST(NeuralNetModesTest, AlignToModeRefusesWhatTheArchitectureForbids)
{
  // Returns the runtime_error text, or an empty string when alignToMode accepts.
  auto refusal = [](const Net& net, const std::string& mode) -> std::string {
    TensorCircuit tc = build(net);
    try {
      NeuralNetArch::alignToMode(mode, tc);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  // The flattening mode is refused with the message for convInternalStride.
  EXPECT_EQ(refusal({3, 1, ""},
                    NeuralNetModes::getConvInternalStrideFlatteningName(4)),
            "NN convInternalStride mode is not applicable with respect to the "
            "NN architecture");
  EXPECT_EQ(refusal({2, 1, "add"}, NeuralNetModes::convImageToCol),
            "NN convImageToCol mode is not applicable with respect to the NN "
            "architecture");
  // Regular mode and image-to-col both pass with stride 3, since neither depends on the stride.
  EXPECT_EQ(refusal({3, 1, ""}, NeuralNetModes::getRegularName(4)), "");
  EXPECT_EQ(refusal({3, 1, ""}, NeuralNetModes::convImageToCol), "");
}

} // namespace
} // namespace tilecrypt
