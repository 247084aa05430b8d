/*
 * Writes and reads a bootstrapping configuration as a fixed sequence of 32-bit integers and
 * booleans, and exports and imports its two chain indices as JSON. Configurations are compared
 * field by field. save and load must keep the same field order; load validates the verbosity and
 * range values and derives useEncodingFactors, which the binary form does not hold.
 */
#include "math/bootstrap/BootstrapConfig.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

namespace tilecrypt {

BootstrapConfig::BootstrapConfig() = default;

BootstrapConfig::~BootstrapConfig() = default;

std::streamoff BootstrapConfig::save(std::ostream& out) const
{
  // Returns the number of bytes written, measured from the stream position before and after.
  std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, nT);
  BinIoUtils::writeBool(out, supportComplexData);
  BinIoUtils::writeBool(out, duplicateRealInput);
  BinIoUtils::writeInt32(out, targetChainIndex);
  BinIoUtils::writeInt32(out, minChainIndexForBootstrapping);
  BinIoUtils::writeInt32(out, verbose);
  BinIoUtils::writeBool(out, loadEncMatrices);
  BinIoUtils::writeBool(out, storeEncMatrices);
  BinIoUtils::writeBool(out, slot2coefViaFFT);
  BinIoUtils::writeBool(out, coef2slotViaFFT);
  BinIoUtils::writeBool(out, reservedFlag);
  BinIoUtils::writeBool(out, useMockSin);
  BinIoUtils::writeBool(out, useMockMod);
  BinIoUtils::writeInt32(out, range);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff BootstrapConfig::load(std::istream& in)
{
  // Read aside, so that a failed load leaves the configuration as it was.
  std::streamoff start = in.tellg();
  // Fields not in the binary form keep their current values through this copy.
  BootstrapConfig res(*this);
  res.nT = BinIoUtils::readInt32(in);
  res.supportComplexData = BinIoUtils::readBool(in);
  res.duplicateRealInput = BinIoUtils::readBool(in);
  res.targetChainIndex = BinIoUtils::readInt32(in);
  res.minChainIndexForBootstrapping = BinIoUtils::readInt32(in);
  // readInt32Checked refuses a verbosity outside VERBOSITY_NONE to VERBOSITY_EXTRA_DETAILED before
  // the cast.
  res.verbose = static_cast<Verbosity>(
    BinIoUtils::readInt32Checked(in, VERBOSITY_NONE, VERBOSITY_EXTRA_DETAILED));
  res.loadEncMatrices = BinIoUtils::readBool(in);
  res.storeEncMatrices = BinIoUtils::readBool(in);
  res.slot2coefViaFFT = BinIoUtils::readBool(in);
  res.coef2slotViaFFT = BinIoUtils::readBool(in);
  res.reservedFlag = BinIoUtils::readBool(in);
  res.useMockSin = BinIoUtils::readBool(in);
  res.useMockMod = BinIoUtils::readBool(in);
  int32_t rangeValue = BinIoUtils::readInt32(in);
  // Only the two known ranges are accepted; any other value throws and leaves *this unchanged.
  if (rangeValue != DEFAULT_RANGE && rangeValue != EXTENDED_RANGE)
    throw std::runtime_error("Input stream is corrupt: unknown bootstrap "
                             "range " +
                             std::to_string(rangeValue));
  res.range = static_cast<BootstrapRange>(rangeValue);
  // Not in the binary form: the factors go into the encoding transforms
  // exactly when the modular reduction does not apply them itself.
  res.useEncodingFactors = !res.reservedFlag;
  *this = res;
  // Returns the number of bytes consumed.
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void BootstrapConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  // Only the two chain indices go to JSON, under the given key prefix, and jw must be initialized.
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "target_chain_index", targetChainIndex);
  jw.setInt(prefix + "min_chain_index_for_bootstrapping",
            minChainIndexForBootstrapping);
}

void BootstrapConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Reads only the two chain indices; every other field keeps its value.
  targetChainIndex = jw.getInt(prefix + "target_chain_index");
  minChainIndexForBootstrapping =
    jw.getInt(prefix + "min_chain_index_for_bootstrapping");
}

bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b)
{
  // Compares every serialized field plus the derived useEncodingFactors.
  return !(a.nT == b.nT && a.supportComplexData == b.supportComplexData &&
           a.duplicateRealInput == b.duplicateRealInput &&
           a.targetChainIndex == b.targetChainIndex &&
           a.minChainIndexForBootstrapping == b.minChainIndexForBootstrapping &&
           a.verbose == b.verbose && a.storeEncMatrices == b.storeEncMatrices &&
           a.loadEncMatrices == b.loadEncMatrices && a.range == b.range &&
           a.slot2coefViaFFT == b.slot2coefViaFFT &&
           a.coef2slotViaFFT == b.coef2slotViaFFT &&
           a.reservedFlag == b.reservedFlag &&
           a.useEncodingFactors == b.useEncodingFactors &&
           a.useMockSin == b.useMockSin && a.useMockMod == b.useMockMod);
}

bool operator==(const BootstrapConfig& a, const BootstrapConfig& b)
{
  // Defined through operator!=, so the two operators cannot disagree.
  return !(a != b);
}

} // namespace tilecrypt
