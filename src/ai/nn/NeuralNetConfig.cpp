/*
 * Writes and reads the network configuration as a fixed sequence of binary fields, and both
 * directions return the byte count. Each optional field is preceded by a presence flag. load fills
 * a temporary, range-checks the evaluation type and checks the stream before assigning, so a
 * failed load leaves the object unchanged.
 */
#include "ai/nn/NeuralNetConfig.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

// The static verbosity is shared by all instances and is never written by save.
int NeuralNetConfig::verbosity = 0;

std::streamoff NeuralNetConfig::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, clearForPhysicalPadding);
  BinIoUtils::writeDouble(out, overflowMargin);
  // A presence flag precedes the value, so load reads the value only when the flag is true.
  BinIoUtils::writeBool(out, normalizePolyActivation.has_value());
  if (normalizePolyActivation.has_value())
    BinIoUtils::writeBool(out, *normalizePolyActivation);
  BinIoUtils::writeBool(out, polyActivationEvalType.has_value());
  if (polyActivationEvalType.has_value())
    BinIoUtils::writeInt32(out, *polyActivationEvalType);
  BinIoUtils::writeBool(out, allowConvInternalStride);
  BinIoUtils::writeBool(out, extraLowMemory);
  BinIoUtils::writeBool(out, fitMode);
  // The bytes written, measured from the stream position before and after.
  return out.tellp() - start;
}

std::streamoff NeuralNetConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  NeuralNetConfig res;
  res.channelsLast = BinIoUtils::readBool(in);
  res.clearForPhysicalPadding = BinIoUtils::readBool(in);
  res.overflowMargin = BinIoUtils::readDouble(in);
  if (BinIoUtils::readBool(in))
    res.normalizePolyActivation = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in)) {
    const int type = BinIoUtils::readInt32(in);
    // Values outside the enumeration's range are refused instead of being cast.
    if (type < PATERSONSTOCKMAYER || type > NUMERICAL_STABILITY)
      throw std::runtime_error(
        "Input stream is corrupt: unknown polynomial evaluation type " +
        std::to_string(type));
    res.polyActivationEvalType = static_cast<EvalType>(type);
  }
  res.allowConvInternalStride = BinIoUtils::readBool(in);
  res.extraLowMemory = BinIoUtils::readBool(in);
  res.fitMode = BinIoUtils::readBool(in);
  // One stream check after all reads catches a truncated input. The object stays unchanged in that
  // case.
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: neural network configuration is truncated");
  *this = res;
  // The bytes consumed, measured from the read positions.
  return in.tellg() - start;
}

} // namespace tilecrypt
