/*
 * Builds and recognizes mode names made from the fixed base strings below. withOrder appends
 * "_<order>D" except for -1, and each predicate compares prefixes only, so a flattening name such
 * as "conv_internal_stride_flattening_3D" also passes isConvInternalStride.
 */
#include "ai/nn/NeuralNetModes.h"

namespace tilecrypt {

namespace {

// -1 means no order, e.g. ("regular", 4) gives "regular_4D" and ("regular", -1) gives "regular".
// Any other value, negative ones included, is appended as it stands.
std::string withOrder(const std::string& name, int tileOrder)
{
  if (tileOrder == -1)
    return name;
  return name + "_" + std::to_string(tileOrder) + "D";
}

// When s is shorter than prefix, the whole of s is compared and differs, so the result is false.
// An empty prefix matches every string.
bool startsWith(const std::string& s, const std::string& prefix)
{
  return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

const std::string NeuralNetModes::regular = "regular";
const std::string NeuralNetModes::convInterExtSizePlan =
  "conv_inter_ext_size_plan";
const std::string NeuralNetModes::convInternalStride = "conv_internal_stride";
const std::string NeuralNetModes::convInternalStrideFlattening =
  "conv_internal_stride_flattening";
// No name builder or predicate below uses this base.
const std::string NeuralNetModes::convImageToCol = "conv_image_to_col";

std::string NeuralNetModes::getRegularName(int tileOrder)
{
  return withOrder(regular, tileOrder);
}

std::string NeuralNetModes::getConvInterExtSizePlanName(int tileOrder)
{
  return withOrder(convInterExtSizePlan, tileOrder);
}

std::string NeuralNetModes::getConvInternalStrideName(int tileOrder)
{
  return withOrder(convInternalStride, tileOrder);
}

std::string NeuralNetModes::getConvInternalStrideFlatteningName(int tileOrder)
{
  return withOrder(convInternalStrideFlattening, tileOrder);
}

bool NeuralNetModes::isRegular(const std::string& mode)
{
  return startsWith(mode, regular);
}

bool NeuralNetModes::isConvInterExtSizePlan(const std::string& mode)
{
  return startsWith(mode, convInterExtSizePlan);
}

bool NeuralNetModes::isConvInternalStride(const std::string& mode)
{
  return startsWith(mode, convInternalStride);
}

bool NeuralNetModes::isConvInternalStrideFlattening(const std::string& mode)
{
  return startsWith(mode, convInternalStrideFlattening);
}

} // namespace tilecrypt
