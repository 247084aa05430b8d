/*
 * Compares, writes and reads the tensor circuit settings as a fixed sequence of binary fields
 * through BinIoUtils. save and load must walk the fields in exactly the same order, so a field
 * added to one must be added at the same place in the other. Each optional is stored as a presence
 * flag followed by its value only when present. load builds a fresh object and copies it over this
 * one only after the stream checks out, so a truncated input leaves the configuration as it was.
 */
#include "ai/tc/TensorCircuitConfig.h"

#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

TensorCircuitConfig::TensorCircuitConfig() = default;

TensorCircuitConfig::~TensorCircuitConfig() = default;

// Every field takes part, the reserved ones included; two empty optionals compare equal, while an
// empty optional and one holding a value do not.
bool TensorCircuitConfig::operator==(const TensorCircuitConfig& o) const
{
  return verbosity == o.verbosity && channelsLast == o.channelsLast &&
         reservedFlagA == o.reservedFlagA && reservedFlagB == o.reservedFlagB &&
         reservedFlagC == o.reservedFlagC &&
         reservedOptionalFlag == o.reservedOptionalFlag &&
         reservedOptionalInt == o.reservedOptionalInt &&
         plainPolyActivationCoeffsInEncryptedNn ==
           o.plainPolyActivationCoeffsInEncryptedNn &&
         plainBatchNormInEncryptedNn == o.plainBatchNormInEncryptedNn &&
         reservedFlagD == o.reservedFlagD && mode == o.mode &&
         isEncryptedMode == o.isEncryptedMode &&
         reservedFlagE == o.reservedFlagE && reservedInt == o.reservedInt;
}

std::streamoff TensorCircuitConfig::save(std::ostream& out) const
{
  // The returned size is how far the put position moved while writing.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, verbosity);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, reservedFlagA);
  BinIoUtils::writeBool(out, reservedFlagB);
  BinIoUtils::writeBool(out, reservedFlagC);
  // The presence flag comes first so that load can tell whether a value follows; an absent
  // optional is stored as its flag alone.
  BinIoUtils::writeBool(out, reservedOptionalFlag.has_value());
  if (reservedOptionalFlag.has_value())
    BinIoUtils::writeBool(out, *reservedOptionalFlag);
  BinIoUtils::writeBool(out, reservedOptionalInt.has_value());
  if (reservedOptionalInt.has_value())
    BinIoUtils::writeInt32(out, *reservedOptionalInt);
  BinIoUtils::writeBool(out, reservedFlagD);
  // mode is the only field of variable length, and load refuses one longer than MAX_MODE_LENGTH.
  BinIoUtils::writeString(out, mode);
  BinIoUtils::writeBool(out, isEncryptedMode);
  BinIoUtils::writeBool(out, reservedFlagE);
  BinIoUtils::writeBool(out, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(out, plainBatchNormInEncryptedNn);
  BinIoUtils::writeInt32(out, reservedInt);
  return out.tellp() - start;
}

std::streamoff TensorCircuitConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Reading into a local object is what keeps this configuration unchanged when a read fails.
  TensorCircuitConfig res;
  res.verbosity = BinIoUtils::readInt32(in);
  res.channelsLast = BinIoUtils::readBool(in);
  res.reservedFlagA = BinIoUtils::readBool(in);
  res.reservedFlagB = BinIoUtils::readBool(in);
  res.reservedFlagC = BinIoUtils::readBool(in);
  // When the flag says absent, res keeps an empty optional, so loading clears a value that was set
  // before the load.
  if (BinIoUtils::readBool(in))
    res.reservedOptionalFlag = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in))
    res.reservedOptionalInt = BinIoUtils::readInt32(in);
  res.reservedFlagD = BinIoUtils::readBool(in);
  res.mode = BinIoUtils::readString(in, MAX_MODE_LENGTH);
  res.isEncryptedMode = BinIoUtils::readBool(in);
  res.reservedFlagE = BinIoUtils::readBool(in);
  res.plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(in);
  res.plainBatchNormInEncryptedNn = BinIoUtils::readBool(in);
  res.reservedInt = BinIoUtils::readInt32(in);
  // The stream state is checked once, after all reads, so res is dropped as a whole if any read
  // failed.
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: tensor circuit configuration is truncated");
  *this = res;
  return in.tellg() - start;
}

} // namespace tilecrypt
