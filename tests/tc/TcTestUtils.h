#ifndef TESTS_TC_TCTESTUTILS_H
#define TESTS_TC_TCTESTUTILS_H

#include <string>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"

namespace tilecrypt {

inline std::string tcDataPath(const std::string& name)
{
  return std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/tc/" + name;
}

/// The fixture network of tools/make_tc_fixtures.py, nodes 0 to 7: input
/// [0, 1, 6, 6] (or [0, 6, 6, 1] channels last), conv1, bn1, square, pool1,
/// dw1, flatten, fc1. The residual variant adds dw1 and pool1 (node 6)
/// before the flatten, so that flatten and fc1 become nodes 7 and 8.
inline void buildFixtureNetwork(TensorCircuit& c, bool channelsLast, bool residual = false)
{
  c.config.channelsLast = channelsLast;
  auto in = c.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape(
    channelsLast ? std::vector<int>{0, 6, 6, 1} : std::vector<int>{0, 1, 6, 6},
    channelsLast, false));
  auto conv1 = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {in}));
  conv1->name = "conv1";
  conv1->kernelRows = conv1->kernelCols = 3;
  conv1->strideRows = conv1->strideCols = 1;
  conv1->paddingMode = PADDING_SAME;
  conv1->numFilters = 4;
  auto bn1 = std::dynamic_pointer_cast<BatchNormNode>(c.addNode(BATCH_NORM_NODE, {conv1}));
  bn1->name = "bn1";
  bn1->axis = channelsLast ? 3 : 1;
  bn1->epsilon = 1e-3;
  auto sq = std::dynamic_pointer_cast<PolyNode>(c.addNode(POLY_NODE, {bn1}));
  sq->activationType = PolyNode::squareActivation;
  auto pool1 = std::dynamic_pointer_cast<AveragePoolingNode>(c.addNode(AVERAGE_POOLING_NODE, {sq}));
  pool1->name = "pool1";
  pool1->kernelRows = pool1->kernelCols = 2;
  pool1->strideRows = pool1->strideCols = 2;
  pool1->padding = Padding2d(1, 1, 1, 1);
  auto dw1 = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {pool1}));
  dw1->name = "dw1";
  dw1->kernelRows = dw1->kernelCols = 3;
  dw1->strideRows = dw1->strideCols = 1;
  dw1->padding = Padding2d(1, 1, 1, 1);
  dw1->numFilters = dw1->numGroups = 4;
  std::shared_ptr<TcNode> last = dw1;
  if (residual)
    last = c.addNode(ADD_BINARY_NODE, {dw1, pool1});
  auto flat = c.addNode(FLATTEN_NODE, {last});
  auto fc1 = std::dynamic_pointer_cast<FcNode>(c.addNode(FULLY_CONNECTED_NODE, {flat}));
  fc1->name = "fc1";
  fc1->numUnits = 10;
}

/// Dense weights whose rows follow a channels-first flatten [c, h, w],
/// re-ordered for a channels-last one [h, w, c].
inline void permuteDenseRowsToChannelsLast(TcNode& fc, int channels, int rows, int cols)
{
  DoubleTensor w = fc.getPlainWeights().at(0);
  const int units = w.getShape().at(1);
  w.reshapeLastOrder({channels, rows, cols, units}, false);
  w.reorderDims({1, 2, 0, 3});
  w.reshapeLastOrder({channels * rows * cols, units}, false);
  fc.setPlainWeight(0, w);
}

} // namespace tilecrypt

#endif
