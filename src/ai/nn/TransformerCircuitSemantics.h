#ifndef SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H
#define SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H

#include <string>
#include <vector>

namespace tilecrypt {

class TcNode;
class TensorCircuit;

/// Finds, in a transformer network's circuit, the groups of activations that
/// read one tensor, grown through the element-wise nodes that follow them,
/// and tags the roots and exits of every large group with clean exits. The
/// activation layer compresses its packing between those tags.
///
/// One object per analysis; its lasting effect is the tags.
class TransformerCircuitSemantics
{
public:
  /// The first node of a group of large activations.
  static inline const std::string TAG_LARGE_ACTIVATION_ROOT =
    "large_activation_root";
  /// A node where the values of such a group leave it.
  static inline const std::string TAG_LARGE_ACTIVATION_END =
    "large_activation_end";
  /// Groups of more members than this are tagged.
  static constexpr int MIN_TAGGED_MEMBERS = 21;

  struct Group
  {
    std::vector<int> roots;
    std::vector<int> members;
    std::vector<int> sinks;
    int id = -1;
    bool isolatedSinks = true;
  };

  /// verbosity 0: silent; 1: a summary line; 2: the groups as well.
  TransformerCircuitSemantics(TensorCircuit& circuit, int verbosity);

  void run();
  /// Whether the node keeps its input's shape element for element.
  bool isElementwise(int nodeIndex, const TcNode& node) const;
  void computeSinks(Group& group) const;
  void markTags(const std::vector<Group>& groups);
  void printGroup(const Group& group) const;
  /// The first run of decimal digits in a layer name.
  static int extractNumberFromLayerName(const std::string& name);

  const std::vector<int>& getGroupOf() const { return groupOf; }

private:
  std::vector<int> groupOf;
  std::vector<int> groupOfInput;
  TensorCircuit* circuit;
  int verbosity;
};

} // namespace tilecrypt

#endif
