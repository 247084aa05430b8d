// Plain inference with a tensor circuit: builds a small convolutional network
// in code, loads its trained weights from a Keras-layout HDF5 file, predicts
// a batch and prints the largest difference from torch's outputs.
//
// Usage: tilecrypt_tensor_circuit_plain [data directory]
// (default: the repository's tests/data/tc, written by
// tools/make_tc_fixtures.py).

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ai/H5Parser.h"
#include "ai/tc/TcComputeForwardPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

using namespace tilecrypt;

int main(int argc, char** argv)
{
  try {
    const std::string dir =
      argc > 1 ? argv[1] : std::string(TILECRYPT_SOURCE_DIR) + "/tests/data/tc";

    // input [batch, 1, 6, 6] -> conv 3x3 (4 filters, same padding) ->
    // batch norm -> x^2 -> average pooling 2x2 (stride 2, padding 1) ->
    // depthwise conv 3x3 -> flatten -> dense 64 -> 10. Channels first.
    TensorCircuit c{TensorCircuitConfig()};
    auto in = c.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 1, 6, 6}, false, false));
    auto conv1 = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {in}));
    conv1->name = "conv1";
    conv1->kernelRows = conv1->kernelCols = 3;
    conv1->strideRows = conv1->strideCols = 1;
    conv1->paddingMode = PADDING_SAME;
    conv1->numFilters = 4;
    auto bn1 = std::dynamic_pointer_cast<BatchNormNode>(c.addNode(BATCH_NORM_NODE, {conv1}));
    bn1->name = "bn1";
    bn1->axis = 1;
    bn1->epsilon = 1e-3;
    auto sq = std::dynamic_pointer_cast<PolyNode>(c.addNode(POLY_NODE, {bn1}));
    sq->activationType = PolyNode::squareActivation;
    auto pool1 = std::dynamic_pointer_cast<AveragePoolingNode>(
      c.addNode(AVERAGE_POOLING_NODE, {sq}));
    pool1->kernelRows = pool1->kernelCols = 2;
    pool1->strideRows = pool1->strideCols = 2;
    pool1->padding = Padding2d(1, 1, 1, 1);
    auto dw1 = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {pool1}));
    dw1->name = "dw1";
    dw1->kernelRows = dw1->kernelCols = 3;
    dw1->strideRows = dw1->strideCols = 1;
    dw1->padding = Padding2d(1, 1, 1, 1);
    dw1->numFilters = dw1->numGroups = 4;
    auto flat = c.addNode(FLATTEN_NODE, {dw1});
    auto fc1 = std::dynamic_pointer_cast<FcNode>(c.addNode(FULLY_CONNECTED_NODE, {flat}));
    fc1->name = "fc1";
    fc1->numUnits = 10;

    StepValidatePlainCircuitAndInitPlainInfo().apply(c);
    H5Parser weights(dir + "/tc_weights.h5");
    StepLoadWeightsFromH5(weights).apply(c);

    H5Parser reference(dir + "/tc_reference.h5");
    DoubleTensor batch, expected;
    reference.readData("input", batch);
    reference.readData("out_fc1", expected);
    std::vector<DoubleTensor> outputs(c.getNumNodes());
    TcComputeForwardPlain(outputs).apply(
      c, {std::make_shared<const DoubleTensor>(batch)});
    DoubleTensor diff = outputs.at(c.getLastNodeIndex());
    std::cout << "Predicted " << diff.getShape().at(0) << " samples of "
              << diff.getShape().at(1) << " classes" << std::endl;
    diff.elementSub(expected);
    std::cout << "Largest difference from torch: " << diff.maxAbs()
              << std::endl;
    return diff.maxAbs() < 1e-9 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}
