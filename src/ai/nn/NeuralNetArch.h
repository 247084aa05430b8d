#ifndef SRC_AI_NN_NEURALNETARCH_H
#define SRC_AI_NN_NEURALNETARCH_H

#include <string>

namespace tilecrypt {

class TensorCircuit;

/// Whether a packing mode applies to a network's architecture, and the
/// alignment of a circuit to a mode.
class NeuralNetArch
{
public:
  /// A 4-D input and at least one convolution or average pooling.
  static bool isConvInterExtSizePlanModeApplicable(const TensorCircuit& tc);
  /// A 4-D input, a sliding-window node, power-of-two strides, only node
  /// kinds the internal-stride packing handles, binary operations on equal
  /// shapes and reshapes that change nothing.
  static bool isConvInternalStrideModeApplicable(const TensorCircuit& tc);
  static bool isConvInternalStrideFlatteningModeApplicable(
    const TensorCircuit& tc);
  /// One convolution on a one-channel input without groups or padding, fed
  /// by the input alone, one flatten, and only kinds image-to-column handles.
  static bool isConvImageToColModeApplicable(const TensorCircuit& tc);

  /// Refuses a mode the architecture does not allow, moves the flatten nodes
  /// where the mode needs them and re-derives the circuit's plain shapes.
  static void alignToMode(const std::string& mode, TensorCircuit& tc);
};

} // namespace tilecrypt

#endif
