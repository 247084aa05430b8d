#ifndef SRC_AI_NN_NEURALNETMODES_H
#define SRC_AI_NN_NEURALNETMODES_H

#include <string>

namespace tilecrypt {

/// The names of the ways a network is packed into tiles. All but
/// "conv_image_to_col" take a tile-order suffix in a ModelMode name
/// ("regular_5D"); the predicates test the prefix, so they match any suffix.
class NeuralNetModes
{
public:
  static const std::string regular;
  static const std::string convInterExtSizePlan;
  static const std::string convInternalStride;
  static const std::string convInternalStrideFlattening;
  static const std::string convImageToCol;

  /// The bare name for -1, else name + "_" + tileOrder + "D".
  static std::string getRegularName(int tileOrder);
  static std::string getConvInterExtSizePlanName(int tileOrder);
  static std::string getConvInternalStrideName(int tileOrder);
  static std::string getConvInternalStrideFlatteningName(int tileOrder);

  static bool isRegular(const std::string& mode);
  static bool isConvInterExtSizePlan(const std::string& mode);
  /// Also true for every conv_internal_stride_flattening name.
  static bool isConvInternalStride(const std::string& mode);
  static bool isConvInternalStrideFlattening(const std::string& mode);
};

} // namespace tilecrypt

#endif
