/*
 * Holds the process-wide tuning switches in a single lazily built instance and lets callers set
 * some of them by name from strings. setParameter maps each accepted name to its member, parsing
 * booleans through stringToBool and the packing mode from its enumerator name. printHelp lists the
 * names registered in helpTexts.
 */
#include "hebase/utils/InternalFlags.h"

#include <iostream>
#include <stdexcept>

#include "hebase/utils/Directories.h"

namespace tilecrypt {

InternalFlags& tilecryptInternalFlags()
{
  // Created on first use, so that initialisers of other units may read it;
  // the reference below makes sure that happens while the library loads.
  static InternalFlags flags;
  return flags;
}

namespace {
const InternalFlags& flagsBuiltAtLoad = tilecryptInternalFlags();
} // namespace

// The cached circuit path reads TILECRYPT_OUTPUT_DIR once here, so later changes to the variable
// do not move it. helpTexts gets one entry for each name that setParameter accepts.
InternalFlags::InternalFlags()
    : cachedCircuitFile(getOutputDir() + "/cached_circuit.bin")
{
  helpTexts["allowPolyNormalization"] =
      "Whether polynomial nodes may be normalized to save multiplication "
      "depth.";
  helpTexts["leveledRawValuesSimpleDupCompression"] =
      "Whether to compress circuit InputPtxt nodes using repeated real "
      "values.";
  helpTexts["multiTcNodeActivationCompression"] =
      "Whether packing compression is performed before groups of activation "
      "nodes.";
  helpTexts["timeEachTcNodeSeparately"] =
      "Whether internal timer profiling is applied to each node separately.";
  helpTexts["transformerComplexPackedMode"] = "Type of complex packing used.";
  helpTexts["transformerUseSplitDims"] =
      "Whether transformer runs pack data with split dims.";
}

// Matching is exact and case-sensitive, so "True" or "1" throws.
bool InternalFlags::stringToBool(const std::string& value,
                                 const std::string& name)
{
  if (value == "true")
    return true;
  if (value == "false")
    return false;
  throw std::invalid_argument("Received illegal value '" + value +
                              "' for boolean parameter " + name +
                              ". Expecting 'true' or 'false'");
}

// Static, so it always writes the process-wide instance and never another InternalFlags object.
// The value is parsed before it is assigned, so a throw leaves the member as it was.
void InternalFlags::setParameter(const std::string& name,
                                 const std::string& value)
{
  InternalFlags& flags = tilecryptInternalFlags();
  if (name == "allowPolyNormalization")
    flags.allowPolyNormalization = stringToBool(value, name);
  else if (name == "transformerUseSplitDims")
    flags.transformerUseSplitDims = stringToBool(value, name);
  else if (name == "timeEachTcNodeSeparately")
    flags.timeEachTcNodeSeparately = stringToBool(value, name);
  else if (name == "multiTcNodeActivationCompression")
    flags.multiTcNodeActivationCompression = stringToBool(value, name);
  else if (name == "leveledRawValuesSimpleDupCompression")
    flags.leveledRawValuesSimpleDupCompression = stringToBool(value, name);
  else if (name == "transformerComplexPackedMode") {
    // Enumerator names are matched exactly; a numeric string such as "2" is rejected.
    if (value == "TRANSFORMER_COMPLEX_PACKED_NONE")
      flags.transformerComplexPackedMode = TRANSFORMER_COMPLEX_PACKED_NONE;
    else if (value == "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM")
      flags.transformerComplexPackedMode = TRANSFORMER_COMPLEX_PACKED_OTHER_DIM;
    else if (value == "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM")
      flags.transformerComplexPackedMode =
          TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
    else
      throw std::invalid_argument(
          "Illegal value '" + value +
          "' supplied to parameter transformerComplexPackedMode");
  } else
    throw std::invalid_argument("Unknown parameter '" + name + "'");
}

// std::map iterates keys in ascending order, so the list is alphabetical rather than in
// registration order.
void InternalFlags::printHelp()
{
  for (const auto& entry : tilecryptInternalFlags().helpTexts)
    std::cout << "\t" << entry.first << "\t\t" << entry.second << std::endl;
}

} // namespace tilecrypt
