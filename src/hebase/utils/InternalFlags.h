#ifndef SRC_HEBASE_UTILS_INTERNALFLAGS_H
#define SRC_HEBASE_UTILS_INTERNALFLAGS_H

#include <map>
#include <string>

namespace tilecrypt {

/// How transformer matrix multiplications use complex packing.
enum TransformerComplexPackedMode : int
{
  TRANSFORMER_COMPLEX_PACKED_NONE = 0,
  TRANSFORMER_COMPLEX_PACKED_OTHER_DIM = 1,
  TRANSFORMER_COMPLEX_PACKED_COMMON_DIM = 2
};

/// Process-wide tuning switches for implementation-level behaviour. Some of
/// them can be set by name with setParameter.
class InternalFlags
{
public:
  bool lazyGpu = false;
  bool useTileMappingRepository = false;
  bool optimizerFixedBootstrapConfig = false;
  bool transformerUseSplitDims = true;
  bool encodeWithMTile = false;
  bool gpuOptimizedMatVec = true;
  bool timeEachTcNodeSeparately = true;
  bool saveCircuitToFile = false;
  bool loadCircuitFromFile = false;
  /// getOutputDir() + "/cached_circuit.bin", taken at construction.
  std::string cachedCircuitFile;
  bool leveledRawValuesSimpleDupCompression = false;
  bool allowPolyNormalization = true;
  bool multiTcNodeActivationCompression = true;
  int gpuMemNumDevices = 4;
  TransformerComplexPackedMode transformerComplexPackedMode =
      TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
  /// Help text of each parameter that can be set by name.
  std::map<std::string, std::string> helpTexts;

  InternalFlags();

  /// Sets one switch of the process-wide instance by name. Throws
  /// std::invalid_argument for an unknown name or an illegal value, leaving
  /// the instance unchanged.
  static void setParameter(const std::string& name, const std::string& value);

  /// "true" gives true, "false" gives false; anything else throws
  /// std::invalid_argument naming the parameter.
  static bool stringToBool(const std::string& value, const std::string& name);

  /// Lists the parameters that can be set by name, with their help texts.
  static void printHelp();
};

/// The process-wide instance.
InternalFlags& tilecryptInternalFlags();

} // namespace tilecrypt

#endif
