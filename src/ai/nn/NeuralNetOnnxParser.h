#ifndef SRC_AI_NN_NEURALNETONNXPARSER_H
#define SRC_AI_NN_NEURALNETONNXPARSER_H

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/nn/CoefficientsState.h"
#include "ai/nn/NnDataShape.h"
#include "ai/nn/OnnxModel.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/Printable.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class BatchNormNode;
class ConvolutionNode;
class FcNode;
class TcNode;
class TensorCircuit;

/// Reads a neural network stored as an ONNX model into a TensorCircuit: one
/// node per operation that runs on encrypted data, with its attributes and
/// (unless random weights are requested) its weights. Constant
/// sub-expressions are evaluated while reading, and element-wise polynomial
/// chains on one data item fold into one polynomial node.
///
/// The whole read happens in the constructor; any failure throws, and the
/// nodes added before it stay in the caller's circuit. A data item is any
/// named value of the graph: the graph input, an initializer, a node output.
/// Not shared between threads.
class NeuralNetOnnxParser
{
public:
  /// The custom operator type of polynomial approximations.
  static const std::string POLY_APPROX_OPERATOR;

  /// The operator types the reader supports, in dispatch order.
  static const std::vector<std::string>& getSupportedOperators();

  NeuralNetOnnxParser(const std::string& fileName,
                      bool modelSpecifiedFixedBatchSize,
                      TensorCircuit& circuit,
                      bool initRandomWeights,
                      Verbosity verbosity);
  NeuralNetOnnxParser(std::istream& in,
                      bool modelSpecifiedFixedBatchSize,
                      TensorCircuit& circuit,
                      bool initRandomWeights,
                      Verbosity verbosity);
  NeuralNetOnnxParser(const NeuralNetOnnxParser&) = delete;
  NeuralNetOnnxParser& operator=(const NeuralNetOnnxParser&) = delete;

  static NodeType getNodeTypeForElementwise(const std::string& op,
                                            bool binary);

  // ---- Attribute access (static, usable on any node) -----------------------

  static int getNumInputs(const onnx::NodeProto& node);
  static void assertNumInputs(const onnx::NodeProto& node, int count);
  static void assertNumInputs(const onnx::NodeProto& node,
                              int minCount,
                              int maxCount);
  static void assertNumOutputs(const onnx::NodeProto& node, int count);
  static std::optional<onnx::AttributeProto> getNodeAttributeByNameIfExists(
    const onnx::NodeProto& node,
    const std::string& name);
  static onnx::AttributeProto getNodeAttributeByName(
    const onnx::NodeProto& node,
    const std::string& name);
  /// The attribute's integer narrowed to int32; refuses values outside it
  /// and attributes of other than integer type.
  static int getIntAttribute(const onnx::NodeProto& node,
                             const onnx::AttributeProto& attribute);
  /// FLOAT attributes give their float, INT attributes their integer; other
  /// types are refused.
  static double getDoubleAttribute(const onnx::NodeProto& node,
                                   const onnx::AttributeProto& attribute);
  static void setNodeAttributeByName(int& out,
                                     const onnx::NodeProto& node,
                                     const std::string& name);
  static void setNodeAttributeByName(double& out,
                                     const onnx::NodeProto& node,
                                     const std::string& name);
  static void setNodeAttributeByNameWithDefault(int& out,
                                                const onnx::NodeProto& node,
                                                const std::string& name,
                                                int defaultValue);
  static void setNodeAttributeByNameWithDefault(double& out,
                                                const onnx::NodeProto& node,
                                                const std::string& name,
                                                double defaultValue);
  static std::optional<std::string> getNodeStringAttributeByNameIfExists(
    const onnx::NodeProto& node,
    const std::string& name);
  static std::string getNodeStringAttributeByName(const onnx::NodeProto& node,
                                                  const std::string& name);
  /// The attribute's integers narrowed to int32: the largest and smallest
  /// 64-bit integers (ONNX's open ends) saturate, other values outside the
  /// int32 range are refused.
  static std::vector<int> attributeIntsToVector(
    const onnx::AttributeProto& attribute);
  static void validateNodeAttributes(const onnx::NodeProto& node,
                                     const std::vector<std::string>& allowed);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            const std::string& value);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            int value);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            const std::vector<int>& expected);

  // ---- Tensor conversion (static) ------------------------------------------

  static void parseTensorContent(const onnx::TensorProto& tensor,
                                 DoubleTensor& out);
  static void parseTypeExplicitTensorContent(std::vector<double>& values,
                                             const onnx::TensorProto& tensor);
  static void parseRawDataTensorContent(std::vector<double>& values,
                                        const onnx::TensorProto& tensor);
  static bool isAllZeros(const std::vector<int>& values);
  static bool isAllPositives(const std::vector<int>& values);
  /// A shape's element count, refused above INT32_MAX; `what` names the
  /// shape in the message.
  static int checkedElementCount(const std::vector<int>& shape,
                                 const std::string& what);

private:
  /// A number as "%f" writes it.
  static std::string fixedText(double v);

  // ---- Frame ----------------------------------------------------------------
  /// Decodes the model; a malformed one is refused naming `what`.
  void readModel(std::istream& in, const std::string& what);
  void parseArch();
  void validateSupportedOperators() const;
  std::string extractSingleInputName() const;
  std::string extractSingleOutputName() const;
  void parseInputLayer(const std::string& inputName);
  TcNode& addNode(const std::string& dataItemName,
                  NodeType type,
                  const std::vector<std::string>& inputDataItems);
  void finalizeNode(TcNode& node);
  void markContinuingDataItem(const std::string& fromDataItem,
                              const std::string& toDataItem);
  void addActivationLayerIfNeeded(const std::string& dataItemName);
  std::string getEquivalentName(const std::string& name) const;
  void replaceMinusOneInShape(std::vector<int>& shape,
                              const std::string& inputDataItem,
                              const onnx::NodeProto& node) const;
  void validateOutputReachability(int outputNodeIndex) const;
  /// batchSize when positive; else refuses with a message naming the node
  /// and asking for an export with a fixed batch size.
  int requirePositiveBatchSize(const onnx::NodeProto& node) const;
  void dispatch(const onnx::NodeProto& node);
  /// The constant operand's side of an element-wise or matrix-product node
  /// with a constant operand.
  static void setWeightIsLeftOperand(TcNode& node, bool first);
  static void setConcatAxis(TcNode& node, int axis);
  static void setAxes(TcNode& node, const std::vector<int>& axes);
  static void setSliceRanges(TcNode& node,
                             const std::vector<int>& starts,
                             const std::vector<int>& ends,
                             const std::vector<int>& axes);

  // ---- Graph access ---------------------------------------------------------
  const onnx::GraphProto& graph() const { return model.graph; }
  const onnx::NodeProto& getNode(int index) const;
  const onnx::NodeProto& getNode(const std::string& name) const;
  const onnx::NodeProto& getNodeByOutputName(const std::string& name) const;
  const onnx::NodeProto& getNodeByInputName(const std::string& name) const;
  const onnx::NodeProto* findNodeByOutputName(const std::string& name) const;
  const onnx::NodeProto& getPrevNode(const onnx::NodeProto& node) const;
  const onnx::NodeProto& getNextNode(const onnx::NodeProto& node) const;
  std::string getInputNameByIndex(const onnx::NodeProto& node,
                                  int index) const;
  std::optional<std::string> getInputNameByIndexIfExists(
    const onnx::NodeProto& node,
    int index) const;
  std::string getInputNameByIndex(int index) const;

  // ---- Tensor import and bookkeeping ----------------------------------------
  const onnx::TensorProto* getTensorByName(const std::string& name) const;
  const onnx::ValueInfoProto* getInputByName(const std::string& name) const;
  std::vector<int> getTensorShapeByName(const std::string& name) const;
  std::vector<int> getInputShapeByName(const std::string& name) const;
  NnDataShape getLayerOutputShape(const std::string& dataItemName) const;
  void parseTensorContent(const std::string& name, DoubleTensor& out) const;
  bool doesTensorExist(const std::string& dataItemName) const;
  bool isWeight(const std::string& dataItemName) const;
  bool isScalarWeight(const std::string& dataItemName) const;
  bool isNonScalarWeight(const std::string& dataItemName) const;
  void validateAndFillTensorAndCoeffsState(const std::string& dataItemName);
  void validateAndFillTensorAndCoeffsState(const onnx::NodeProto& node);
  DoubleTensor& importTensor(const std::string& name);
  double importScalar(const std::string& name);
  /// Stores a tensor under a name unless one is stored there already;
  /// returns the stored one.
  DoubleTensor& storeTensor(const std::string& name, const DoubleTensor& t);

  // ---- Folding state ----------------------------------------------------------
  bool doesCoeffsStateExist(const std::string& dataItemName) const;
  bool isConstantCoeffsState(const std::string& dataItemName) const;
  void assertCoeffsStateExist(const std::string& dataItemName) const;
  void storeCoeffsState(const std::string& name, const CoefficientsState& cs);

  // ---- Operators --------------------------------------------------------------
  void parseIdentityOperator(const onnx::NodeProto& node);
  void parseAddOperator(const onnx::NodeProto& node);
  void parseSubOperator(const onnx::NodeProto& node);
  void parseMulOperator(const onnx::NodeProto& node);
  void parseElementWiseBinaryOperator(
    const onnx::NodeProto& node,
    const std::function<CoefficientsState(const CoefficientsState&,
                                          const CoefficientsState&)>& combine,
    const std::string& op);
  void parseElementWiseBinaryTensorOperator(const onnx::NodeProto& node,
                                            const std::string& mainDataItem,
                                            const std::string& tensorDataItem,
                                            const std::string& op);
  void parseReciprocalOperator(const onnx::NodeProto& node);
  void parseCastOperator(const onnx::NodeProto& node);
  void parseDivOperator(const onnx::NodeProto& node);
  void parsePowOperator(const onnx::NodeProto& node);
  void parseNegOperator(const onnx::NodeProto& node);
  void parseShapeOperator(const onnx::NodeProto& node);
  void parseGatherOperator(const onnx::NodeProto& node);
  void parseTransposeOperator(const onnx::NodeProto& node);
  void parseConcatLayer(const onnx::NodeProto& node);
  void parseFlattenLayer(const onnx::NodeProto& node);

  void parseConv2DLayer(const onnx::NodeProto& node);
  void parseConv2DWeights(const onnx::NodeProto& node,
                          ConvolutionNode& conv) const;
  void parseGemmOperator(const onnx::NodeProto& node);
  void parseDenseNodeWeights(const onnx::NodeProto& node, FcNode& fc) const;
  void parseMatMulOperator(const onnx::NodeProto& node);
  void parseBatchNormLayer(const onnx::NodeProto& node);
  void parseBatchNormLayerWeights(const onnx::NodeProto& node,
                                  TcNode& bn) const;
  void parsePadOperator(const onnx::NodeProto& node);
  void parseConstantOperator(const onnx::NodeProto& node);
  void parsePolyApproxOperator(const onnx::NodeProto& node);
  std::vector<int> getPadOperatorPads(const onnx::NodeProto& node);
  void parseAveragePooling2DLayer(const onnx::NodeProto& node);
  std::vector<int> parseIntsFromInputOrAttributes(
    const onnx::NodeProto& node,
    const std::optional<std::string>& inputName,
    const std::vector<std::string>& attributeOptions,
    bool allowMissing);
  void parseSqueezeOperator(const onnx::NodeProto& node);
  void parseUnsqueezeOperator(const onnx::NodeProto& node);
  void parseReshapeOperator(const onnx::NodeProto& node);
  void parseExpandOperator(const onnx::NodeProto& node);
  void parseReduceSumOperator(const onnx::NodeProto& node);
  void parseReduceMeanOperator(const onnx::NodeProto& node);
  void parseReduceOperator(const onnx::NodeProto& node,
                           const std::string& opType);
  void parseSliceOperator(const onnx::NodeProto& node);

  onnx::ModelProto model;
  int batchSize = -1;
  bool modelSpecifiedFixedBatchSize;
  std::map<std::string, CoefficientsState> coeffsStates;
  std::map<std::string, DoubleTensor> tensors;
  std::map<std::string, std::shared_ptr<const TcNode>> nodesByDataItem;
  std::map<std::string, std::string> equivalences;
  TensorCircuit& circuit;
  bool initRandomWeights;
  Verbosity verbosity;
};

} // namespace tilecrypt

#endif
