/*
 * Holds what an HE context must provide: slot count, multiplication depth, precision, security
 * level, bootstrapping and device choices, optional bootstrap and multi-party configurations, and
 * the public functions. The numeric fields use -1 as "not set", and assertComplete checks for it.
 * The five-number constructor refuses levels below 128, while insecure() builds at 128 and then
 * lowers the level to 0. save and load use one fixed field order, with a presence flag before each
 * optional configuration, and load fills a fresh object before replacing this one. toJson,
 * fromJson and operator== cover every field except the device choices.
 */
#include "hebase/HeConfigRequirement.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// Capitalised words used by debugPrint for flag values.
const char* trueFalse(bool b) { return b ? "True" : "False"; }

} // namespace

HeConfigRequirement::HeConfigRequirement() = default;

HeConfigRequirement::HeConfigRequirement(int numSlots,
                                         int multiplicationDepth,
                                         int fractionalPartPrecision,
                                         int integerPartPrecision,
                                         int securityLevel)
  : numSlots(numSlots),
    multiplicationDepth(multiplicationDepth),
    fractionalPartPrecision(fractionalPartPrecision),
    integerPartPrecision(integerPartPrecision),
    securityLevel(securityLevel)
{
  // Refuses any level under 128, including 0, so insecure() is the way to get a level-0
  // requirement.
  always_assert(securityLevel >= 128);
}

HeConfigRequirement::~HeConfigRequirement() = default;

HeConfigRequirement HeConfigRequirement::insecure(int numSlots,
                                                  int multiplicationDepth,
                                                  int fractionalPartPrecision,
                                                  int integerPartPrecision)
{
  // Built at level 128 so the constructor's check passes, then lowered to 0 below.
  HeConfigRequirement req(numSlots,
                          multiplicationDepth,
                          fractionalPartPrecision,
                          integerPartPrecision,
                          128);
  req.securityLevel = 0;
  return req;
}

void HeConfigRequirement::assertComplete() const
{
  // -1 is the not-set value the four precision and size fields start with, so each check fails for
  // a field nobody assigned; securityLevel starts at 128 and fails only if set to -1.
  always_assert(securityLevel != -1);
  always_assert(numSlots != -1);
  always_assert(multiplicationDepth != -1);
  always_assert(fractionalPartPrecision != -1);
  always_assert(integerPartPrecision != -1);
}

int HeConfigRequirement::getNumRotationKeys() const
{
  // The count follows the rotation policy: the length of the custom step list, a value derived
  // from the slot count, or zero.
  switch (publicFunctions.rotate) {
  case CUSTOM_ROTATIONS:
    return publicFunctions.rotationSteps.size();
  case DEFAULT_ROTATIONS:
    if (numSlots < 1)
      throw std::runtime_error(
        "The number of default rotation keys needs a positive number of "
        "slots, while numSlots=" +
        std::to_string(numSlots));
    // Twice the base-2 logarithm of the slot count, less one, truncated to int: 8 slots give 2*3-1
    // = 5 keys, and 6 slots give about 4.17, so 4.
    return static_cast<int>(2 * std::log2(static_cast<double>(numSlots)) - 1);
  case NO_ROTATIONS:
    return 0;
  }
  // Reached only if rotate holds a value outside the three handled enumerators.
  throw std::runtime_error("Unknown rotation policy");
}

std::streamoff HeConfigRequirement::save(std::ostream& out) const
{
  // The return value is the distance the write position moves, which is the serialised size in
  // bytes.
  std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, numSlots);
  BinIoUtils::writeInt32(out, multiplicationDepth);
  BinIoUtils::writeInt32(out, fractionalPartPrecision);
  BinIoUtils::writeInt32(out, integerPartPrecision);
  BinIoUtils::writeInt32(out, securityLevel);
  BinIoUtils::writeBool(out, bootstrappable);
  BinIoUtils::writeBool(out, automaticBootstrapping);
  BinIoUtils::writeInt32(out, defaultDevice);
  BinIoUtils::writeInt32(out, defaultDeviceId);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  // Each optional configuration is preceded by a presence flag that load reads to decide whether
  // to emplace and read it, so save and load must keep the same field order.
  BinIoUtils::writeBool(out, bootstrapConfig.has_value());
  if (bootstrapConfig.has_value())
    bootstrapConfig->save(out);
  BinIoUtils::writeBool(out, multiPartyConfig.has_value());
  if (multiPartyConfig.has_value())
    multiPartyConfig->save(out);
  publicFunctions.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff HeConfigRequirement::load(std::istream& in)
{
  // Read aside, so that a failed load leaves the requirement as it was.
  std::streamoff start = in.tellg();
  HeConfigRequirement res;
  // The upper bound stops a corrupt stream before a context sizes tables from the slot count; the
  // lower bound is the full int32 range, so -1 (not set) still loads.
  res.numSlots = BinIoUtils::readInt32Checked(
    in, std::numeric_limits<int32_t>::min(), MAX_NUM_SLOTS);
  res.multiplicationDepth = BinIoUtils::readInt32(in);
  res.fractionalPartPrecision = BinIoUtils::readInt32(in);
  res.integerPartPrecision = BinIoUtils::readInt32(in);
  res.securityLevel = BinIoUtils::readInt32(in);
  res.bootstrappable = BinIoUtils::readBool(in);
  res.automaticBootstrapping = BinIoUtils::readBool(in);
  // Only values from DEVICE_CPU to DEVICE_GPU pass the check, so the cast never gives the enum an
  // out-of-range value from the stream.
  res.defaultDevice = static_cast<DeviceType>(
    BinIoUtils::readInt32Checked(in, DEVICE_CPU, DEVICE_GPU));
  res.defaultDeviceId = BinIoUtils::readInt32(in);
  res.hybridDeviceUtilization = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in)) {
    res.bootstrapConfig.emplace();
    res.bootstrapConfig->load(in);
  }
  if (BinIoUtils::readBool(in)) {
    res.multiPartyConfig.emplace();
    res.multiPartyConfig->load(in);
  }
  res.publicFunctions.load(in);
  *this = std::move(res);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void HeConfigRequirement::toJson(JsonWrapper& jw,
                                 const std::string& prefix) const
{
  // The wrapper must already be initialised; each scalar is stored under prefix plus a fixed key
  // name.
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "security_level", securityLevel);
  jw.setInt(prefix + "integer_part_precision", integerPartPrecision);
  jw.setInt(prefix + "fractional_part_precision", fractionalPartPrecision);
  jw.setInt(prefix + "num_slots", numSlots);
  jw.setInt(prefix + "multiplication_depth", multiplicationDepth);
  jw.setBool(prefix + "bootstrappable", bootstrappable);
  jw.setBool(prefix + "automatic_bootstrapping", automaticBootstrapping);
  // The .exists flag tells fromJson whether to read the nested configuration, which uses its fixed
  // prefix and not prefix.
  jw.setBool(prefix + "bootstrap_config.exists", bootstrapConfig.has_value());
  if (bootstrapConfig.has_value())
    bootstrapConfig->toJson(jw, "bootstrap_config.");
  jw.setBool(prefix + "multi_party_config.exists",
             multiPartyConfig.has_value());
  if (multiPartyConfig.has_value())
    multiPartyConfig->toJson(jw, "multi_party_config.");
  publicFunctions.toJson(jw, "public_functions.");
}

void HeConfigRequirement::fromJson(const JsonWrapper& jw,
                                   const std::string& prefix)
{
  always_assert(jw.isInitialized());
  securityLevel = jw.getInt(prefix + "security_level");
  integerPartPrecision = jw.getInt(prefix + "integer_part_precision");
  fractionalPartPrecision = jw.getInt(prefix + "fractional_part_precision");
  numSlots = jw.getInt(prefix + "num_slots");
  multiplicationDepth = jw.getInt(prefix + "multiplication_depth");
  bootstrappable = jw.getBool(prefix + "bootstrappable");
  automaticBootstrapping = jw.getBool(prefix + "automatic_bootstrapping");
  // Reset first so a configuration from earlier state does not survive when the JSON marks it
  // absent.
  bootstrapConfig.reset();
  if (jw.getBool(prefix + "bootstrap_config.exists")) {
    bootstrapConfig.emplace();
    bootstrapConfig->fromJson(jw, "bootstrap_config.");
  }
  multiPartyConfig.reset();
  if (jw.getBool(prefix + "multi_party_config.exists")) {
    multiPartyConfig.emplace();
    multiPartyConfig->fromJson(jw, "multi_party_config.");
  }
  publicFunctions.fromJson(jw, "public_functions.");
}

bool HeConfigRequirement::operator==(const HeConfigRequirement& other) const
{
  // Scalars are compared first; the device fields are left out, so two requirements that differ
  // only in device choice compare equal.
  if (numSlots != other.numSlots ||
      multiplicationDepth != other.multiplicationDepth ||
      fractionalPartPrecision != other.fractionalPartPrecision ||
      integerPartPrecision != other.integerPartPrecision ||
      securityLevel != other.securityLevel ||
      bootstrappable != other.bootstrappable ||
      automaticBootstrapping != other.automaticBootstrapping)
    return false;
  // Presence must match, and contents are compared only when both sides hold a configuration.
  if (bootstrapConfig.has_value() != other.bootstrapConfig.has_value())
    return false;
  if (bootstrapConfig.has_value() && *bootstrapConfig != *other.bootstrapConfig)
    return false;
  if (multiPartyConfig.has_value() != other.multiPartyConfig.has_value())
    return false;
  if (multiPartyConfig.has_value() &&
      *multiPartyConfig != *other.multiPartyConfig)
    return false;
  return publicFunctions == other.publicFunctions;
}

bool HeConfigRequirement::operator!=(const HeConfigRequirement& other) const
{
  return !(*this == other);
}

void HeConfigRequirement::debugPrint(const std::string& title,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  // VERBOSITY_NONE prints nothing; every other level prints the same lines.
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "He configuration requirement:" << std::endl;
  out << "Security level: " << securityLevel << std::endl;
  out << "Integer part precision: " << integerPartPrecision << std::endl;
  out << "Fractional part precision: " << fractionalPartPrecision
      << std::endl;
  out << "Number of slots: " << numSlots << std::endl;
  out << "Multiplication depth: " << multiplicationDepth << std::endl;
  out << "Bootstrappable: " << trueFalse(bootstrappable) << std::endl;
  out << "Automatic bootstrapping: " << trueFalse(automaticBootstrapping)
      << std::endl;
  if (multiPartyConfig.has_value()) {
    out << "Multi-Party: True" << std::endl;
    multiPartyConfig->debugPrint("", verbosity, out);
  }
  switch (publicFunctions.rotate) {
  case CUSTOM_ROTATIONS:
    out << "Rotation keys policy: custom, "
        << publicFunctions.rotationSteps.size()
        << " keys required:" << std::endl;
    out << publicFunctions.rotationSteps << std::endl;
    break;
  case DEFAULT_ROTATIONS:
    out << "Rotation keys policy: default rotation keys" << std::endl;
    break;
  case NO_ROTATIONS:
    out << "Rotation keys policy: no rotation keys" << std::endl;
    break;
  // A rotation policy value outside the three known ones throws instead of printing.
  default:
    throw std::runtime_error("Invalid rotation type: " +
                             std::to_string(publicFunctions.rotate));
  }
  // The level-0 and level-1 key lists are printed only when hierarchical rotation keys are on.
  if (publicFunctions.useHierarchicalRotationKeys) {
    out << "Using hierarchical rotation keys, "
        << publicFunctions.level0RotationKeys.size()
        << " level-0 keys:" << std::endl;
    out << publicFunctions.level0RotationKeys << ", "
        << publicFunctions.level1RotationKeys.size()
        << " level-1 keys:" << std::endl;
    out << publicFunctions.level1RotationKeys << std::endl;
  }
}

} // namespace tilecrypt
