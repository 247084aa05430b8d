#ifndef SRC_AI_TC_NODES_TCNODE_H
#define SRC_AI_TC_NODES_TCNODE_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/nn/NnDataShape.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/Saveable.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class CTileTensor;
class HeContext;
class NeuralNetConfig;
class TensorCircuit;
class TensorCircuitConfig;
class TileTensor;

/// The abstract node of a tensor circuit: the cleartext description of one
/// operation of a neural network, with its links, shapes, output metadata,
/// scale factors and weights. Nodes compute on cleartext tensors only.
///
/// A circuit owns its nodes; the links and the circuit pointer never own.
/// One node runs one plain pass at a time (gradients change under const
/// operations).
class TcNode : public SaveableBasic
{
public:
  static constexpr int64_t MAX_NAME_LENGTH = 10240;
  static constexpr size_t MAX_SHAPES = 100;
  static constexpr size_t MAX_TAGS = 100;
  static constexpr size_t MAX_WEIGHTS = 100;
  static constexpr size_t MAX_HE_WEIGHTS = 10;
  static constexpr int MAX_VECTOR = 100000;
  static constexpr int64_t MAX_WEIGHT_NAME_LENGTH = 1024;

  std::string name;
  std::vector<const TcNode*> inputNodes;
  std::vector<const TcNode*> outputNodes;
  std::set<std::string> tags;
  std::vector<NnDataShape> inputShapes;
  NnDataShape outputShape;
  HeTensorMetadata outputMetadata;
  std::vector<double> inputScaleFactors;
  PerFeatureScalesPropagation perFeatureScalesPropagation = NO_PROPAGATION;
  std::vector<double> inputPerFeatureScaleFactors;
  std::vector<double> outputPerFeatureScaleFactors;
  std::vector<std::string> weightNames;
  std::vector<std::vector<int>> plainWeightShapes;
  std::vector<DoubleTensor> plainWeights;
  mutable std::vector<DoubleTensor> plainGradients;
  std::vector<std::shared_ptr<TileTensor>> heWeights;
  std::vector<TensorDimensionMapping> heWeightLayouts;
  std::vector<double> heWeightScales;
  TensorCircuit* tensorCircuit = nullptr;
  int index = 0;

  TcNode();
  explicit TcNode(const std::vector<std::string>& weightNames);
  /// Keeps names, shapes and scale factors; no weight values, gradients, HE
  /// weights, links or circuit.
  TcNode(const TcNode& other);
  TcNode& operator=(const TcNode&) = delete;
  ~TcNode() override;

  /// A new node of the kind; code 1 throws "not supported yet".
  static std::shared_ptr<TcNode> constructByType(const NodeType& type);
  static std::string convertTypeToString(NodeType type);

  std::streamoff save(std::ostream& out) const override;
  /// Reads the common members; refuses weight lists of different lengths.
  /// Unchanged on failure.
  std::streamoff load(std::istream& in) override;

  virtual std::shared_ptr<TcNode> cloneWithoutWeights() const = 0;
  virtual NodeType getType() const = 0;
  virtual std::string getTypeAsString() const = 0;
  virtual int getNumParameters() const { return 0; }
  virtual void stepValidateAndInitPlainInfo();
  virtual void stepInitRandomWeights(double minRandValue,
                                     double maxRandValue,
                                     double sparseRate);
  virtual void stepClearConfidentialInfo() {}
  virtual DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const;
  virtual std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const;
  virtual void stepRunHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    CTileTensor& output) const;
  virtual bool isOutputScaleIndependentOfInputScale() const { return false; }
  virtual void initScaleHandlingMembers();
  virtual void updatePerFeatureScaleFactors(const std::vector<double>& scales,
                                            bool isInput);
  virtual void setInputScaleFactor(double scale, int index);
  virtual void setOutputScaleFactor(double scale);
  virtual bool initiatesPerFeatureScales() const { return false; }
  virtual bool absorbsPerFeatureScales() const { return false; }
  virtual bool propagatesPerFeatureScales() const { return false; }
  virtual bool isMultiplicativeBinaryOp() const { return false; }
  virtual int getExpectedNumInputs() const { return 1; }
  virtual void updatePlainWeights(double learningRate);
  virtual bool isEncryptedParameters() const;
  virtual int getMinApplicableTileOrder() const;

  double getInputScaleFactor() const { return inputScaleFactors.at(0); }
  double getOutputScaleFactor() const { return outputMetadata.scaleFactor; }
  const std::vector<double>& getInputScaleFactors() const
  {
    return inputScaleFactors;
  }
  const std::vector<double>& getInputPerFeatureScaleFactors() const
  {
    return inputPerFeatureScaleFactors;
  }
  const std::vector<double>& getOutputPerFeatureScaleFactors() const
  {
    return outputPerFeatureScaleFactors;
  }
  const std::vector<std::string>& getWeightNames() const
  {
    return weightNames;
  }
  const std::vector<std::vector<int>>& getPlainWeightShapes() const
  {
    return plainWeightShapes;
  }
  const std::vector<DoubleTensor>& getPlainWeights() const
  {
    return plainWeights;
  }

  std::string getTypeAndNameAsString() const;
  void setPlainWeightShape(int weightIndex, const std::vector<int>& shape);
  void setPlainWeight(int weightIndex, const DoubleTensor& weight);
  int getWeightIndexByName(const std::string& weightName) const;
  void updatePlainGradient(int weightIndex, const DoubleTensor& gradient) const;
  void resetPlainGradients() const;

  const TensorCircuit& getTensorCircuit() const;
  const TensorCircuitConfig& getConfig() const;
  int getVerbosity() const;
  const HeContext& getHeContext() const;
  const NeuralNetConfig& getNeuralNetConfig() const;
  bool isVerbose() const;
  bool isFirstNode() const;

  /// The axis normalised to [0, order); the batch dimension only when the
  /// batch size is fixed by the model.
  int validateAxis(int axis) const;

  void printNodeStartSection(const std::string& title) const;
  void printPlainTensorsInfo(const std::string& label,
                             const std::vector<DoubleTensor>& tensors) const;

  DoubleTensor tcComputeForwardPlainWrapper(
    const std::vector<DoubleTensor>& inputs) const;
  std::vector<DoubleTensor> tcComputeBackwardPlainWrapper(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const;
};

} // namespace tilecrypt

#endif
