#ifndef SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H
#define SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H

#include <string>

namespace tilecrypt {

/// Node tags of transformer circuits.
struct TransformerCircuitSemantics
{
  /// The first node of a group of large activations.
  static inline const std::string TAG_LARGE_ACTIVATION_ROOT =
    "large_activation_root";
  /// The last node of a group of large activations.
  static inline const std::string TAG_LARGE_ACTIVATION_END =
    "large_activation_end";
};

} // namespace tilecrypt

#endif
