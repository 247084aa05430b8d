#ifndef SRC_AI_NN_LAYERS_LAYER_H
#define SRC_AI_NN_LAYERS_LAYER_H

#include <iostream>
#include <string>

#include "ai/tc/nodes/NodeType.h"

namespace tilecrypt {

class NeuralNetContext;
class TcNode;

/// The root of every layer of an encrypted network: ties the layer to its
/// node of the network's tensor circuit and keeps the two initialisation
/// marks every other layer operation checks. Copies share the context.
class Layer
{
public:
  static constexpr int64_t MAX_NAME_LENGTH = 10240;

  Layer(const NeuralNetContext& nnContext, int layerIndex);
  Layer(const Layer& other) = default;
  virtual ~Layer();

  /// Requires both marks; writes the reserved byte, the marks, the name and
  /// the index.
  virtual std::streamoff save(std::ostream& out) const;
  /// Reads the record save writes into a copy and takes it over only when it
  /// is whole; the context and the type stay.
  virtual std::streamoff load(std::istream& in);

  void markInit() { initialized = true; }
  void validateInit() const;
  void markInitWeights();
  void validateInitWeights() const;
  bool isInitialized() const { return initialized; }
  bool isWeightsInitialized() const { return weightsInitialized; }

  const TcNode& getTcNode() const;
  const TcNode& getTcNode();

  std::string getTypeAsString() const;
  std::string getTypeAndNameAsString() const;
  void validateNumInputs(int numInputs, int expectedNumInputs) const;

  const std::string& getName() const { return name; }
  int getLayerIndex() const { return layerIndex; }
  NodeType getType() const { return type; }
  const NeuralNetContext& getNnContext() const { return nnContext; }

protected:
  const NeuralNetContext& nnContext;
  std::string name;
  /// Only carried through save and load.
  bool reservedFlag = false;
  bool initialized = false;
  bool weightsInitialized = false;
  int layerIndex;
  NodeType type = INPUT_NODE;
};

} // namespace tilecrypt

#endif
