#ifndef SRC_AI_NN_NEURALNETUTILS_H
#define SRC_AI_NN_NEURALNETUTILS_H

#include <optional>
#include <vector>

namespace tilecrypt {

/// Small helpers shared by the encrypted layers.
class NeuralNetUtils
{
public:
  NeuralNetUtils() = delete;

  /// Index of the first entry of a packed-to-original list that holds no
  /// original dimension; std::runtime_error when every entry holds one.
  static int getFirstUnmappedLocation(
    const std::vector<std::optional<int>>& packedToOrig);
};

} // namespace tilecrypt

#endif
