#ifndef SRC_AI_NN_NEURALNETJSONPARSER_H
#define SRC_AI_NN_NEURALNETJSONPARSER_H

#include <iosfwd>
#include <string>
#include <vector>

namespace tilecrypt {

class AddBinaryNode;
class AveragePoolingNode;
class BatchNormNode;
class ConcatNode;
class ConvolutionNode;
class FcNode;
class FlattenNode;
class InputNode;
class JsonSubtree;
class PolyNode;
class TcNode;
class TensorCircuit;

/// Reads the architecture document of a Keras model (the layer-list JSON of
/// a Sequential or Functional model) into an empty TensorCircuit: one node
/// per layer with the layer's settings, connected in a chain (Sequential)
/// or as the layers' inbound references say (Functional). Weights are not
/// read; they are loaded afterwards (for example from HDF5).
///
/// On failure the nodes added so far stay in the circuit. One object per
/// read; not shared between threads.
class NeuralNetJsonParser
{
public:
  static void loadArchFromStream(std::istream& in, TensorCircuit& circuit);
  static void loadArchFromFile(const std::string& fileName,
                               TensorCircuit& circuit);
  static void loadArchFromString(const std::string& jsonText,
                                 TensorCircuit& circuit);

  /// The position of the first element equal to name, or -1.
  static int getIndexInVector(const std::vector<std::string>& names,
                              const std::string& name);

private:
  explicit NeuralNetJsonParser(TensorCircuit& circuit) : circuit(circuit) {}

  void parseArch(const JsonSubtree& root);
  TcNode* parseLayer(const JsonSubtree& layer);
  std::vector<int> getInboundIndices(
    const JsonSubtree& layer,
    const std::string& layerName,
    const std::vector<std::string>& layerNames) const;

  InputNode* parseInputLayer(const JsonSubtree& layer, bool withName);
  FcNode* parseDenseLayer(const JsonSubtree& layer);
  ConvolutionNode* parseConv2DLayer(const JsonSubtree& layer);
  AveragePoolingNode* parseAveragePooling2DLayer(const JsonSubtree& layer);
  BatchNormNode* parseBatchNormLayer(const JsonSubtree& layer);
  PolyNode* parseActivationLayer(const JsonSubtree& layer);
  FlattenNode* parseFlattenLayer(const JsonSubtree& layer);
  TcNode* parseAddLayer(const JsonSubtree& layer);
  TcNode* parseConcatLayer(const JsonSubtree& layer);

  /// The common steps: reads "config.name", adds a node of the type with no
  /// inputs and names it.
  TcNode& addNamedNode(const JsonSubtree& layer, int type);
  /// Refuses a "config.activation" other than "linear" (or absent).
  static void validateLinearActivation(const JsonSubtree& layer,
                                       const std::string& kind);
  /// Reads "config.padding" as a padding mode (0 valid, 1 same).
  static int parsePaddingMode(const JsonSubtree& layer,
                              const std::string& kind);
  static void validateChannelsLast(const JsonSubtree& layer);
  static std::vector<int> parsePair(const JsonSubtree& layer,
                                    const std::string& key,
                                    const std::string& what);

  TensorCircuit& circuit;
};

} // namespace tilecrypt

#endif
