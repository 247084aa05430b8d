/*
 * A plain value holder for the capability flags and the arithmetic modulus a backend reports. Each
 * field has one getter and one setter that copy the value with no check. No setter touches another
 * field, so related flags such as supportsBootstrapping and supportsCKKSBootstrapping, or isDebug
 * and isDebugEmpty, can disagree. HeContext keeps one HeTraits by value and hands it out through
 * getTraits(). Its BaseState keeps a copy so restoreBaseState() can put the flags back after a
 * failed init or load.
 */
#ifndef SRC_HEBASE_HETRAITS_H
#define SRC_HEBASE_HETRAITS_H

#include <cstdint>

namespace tilecrypt {

/// Flags by which a backend tells the upper layers what its scheme and
/// library support. Every flag is false (the modulus 0) after construction;
/// each backend's constructor switches on the flags that hold for it.
class HeTraits
{
public:
  // Kept apart from supportsBootstrapping. Turning this on does not turn that on, so a backend
  // sets each flag it means on its own.
  bool getSupportsCKKSBootstrapping() const { return supportsCKKSBootstrapping; }
  void setSupportsCKKSBootstrapping(bool val) { supportsCKKSBootstrapping = val; }

  bool getSupportsBootstrapping() const { return supportsBootstrapping; }
  void setSupportsBootstrapping(bool val) { supportsBootstrapping = val; }

  bool getSupportsExplicitRescale() const { return supportsExplicitRescale; }
  void setSupportsExplicitRescale(bool val) { supportsExplicitRescale = val; }

  // Stored apart from supportsChainIndices and supportsExplicitChainIndices. Nothing here keeps
  // the three consistent with one another.
  bool getAutomaticallyManagesChainIndices() const { return automaticallyManagesChainIndices; }
  void setAutomaticallyManagesChainIndices(bool val) { automaticallyManagesChainIndices = val; }

  bool getSupportsChainIndices() const { return supportsChainIndices; }
  void setSupportsChainIndices(bool val) { supportsChainIndices = val; }

  bool getArithmeticRequiresDefaultScale() const { return arithmeticRequiresDefaultScale; }
  void setArithmeticRequiresDefaultScale(bool val) { arithmeticRequiresDefaultScale = val; }

  bool getDefersRescale() const { return defersRescale; }
  void setDefersRescale(bool val) { defersRescale = val; }

  bool getSupportsExplicitChainIndices() const { return supportsExplicitChainIndices; }
  void setSupportsExplicitChainIndices(bool val) { supportsExplicitChainIndices = val; }

  bool getSupportsComplexNumbers() const { return supportsComplexNumbers; }
  void setSupportsComplexNumbers(bool val) { supportsComplexNumbers = val; }

  bool getSupportsBitwiseOperations() const { return supportsBitwiseOperations; }
  void setSupportsBitwiseOperations(bool val) { supportsBitwiseOperations = val; }

  bool getSupportsValuesLimitation() const { return supportsValuesLimitation; }
  void setSupportsValuesLimitation(bool val) { supportsValuesLimitation = val; }

  bool getSupportsBsValuesLimitation() const { return supportsBsValuesLimitation; }
  void setSupportsBsValuesLimitation(bool val) { supportsBsValuesLimitation = val; }

  bool getBootstrappingRequiresDefaultRotations() const { return bootstrappingRequiresDefaultRotations; }
  void setBootstrappingRequiresDefaultRotations(bool val) { bootstrappingRequiresDefaultRotations = val; }

  // Only a flag. It has no tie to arithmeticModulus below, and setting it leaves the modulus at
  // whatever value it already holds.
  bool getIsModularArithmetic() const { return isModularArithmetic; }
  void setIsModularArithmetic(bool val) { isModularArithmetic = val; }

  bool getSupportsScaledEncoding() const { return supportsScaledEncoding; }
  void setSupportsScaledEncoding(bool val) { supportsScaledEncoding = val; }

  // A plain uint64_t. Zero stays the value until a backend calls the setter, and the setter
  // accepts any value, including zero, whatever isModularArithmetic says.
  uint64_t getArithmeticModulus() const { return arithmeticModulus; }
  void setArithmeticModulus(uint64_t val) { arithmeticModulus = val; }

  bool getIsDebugEmpty() const { return isDebugEmpty; }
  void setIsDebugEmpty(bool val) { isDebugEmpty = val; }

  bool getIsDebug() const { return isDebug; }
  void setIsDebug(bool val) { isDebug = val; }

  bool getSupportsDecryptAddedNoise() const { return supportsDecryptAddedNoise; }
  void setSupportsDecryptAddedNoise(bool val) { supportsDecryptAddedNoise = val; }

  bool getIsMockup() const { return isMockup; }
  void setIsMockup(bool val) { isMockup = val; }

  bool getIsCircuitRecording() const { return isCircuitRecording; }
  void setIsCircuitRecording(bool val) { isCircuitRecording = val; }

  bool getSupportsSecKeySeed() const { return supportsSecKeySeed; }
  void setSupportsSecKeySeed(bool val) { supportsSecKeySeed = val; }

  bool getSupportsGpu() const { return supportsGpu; }
  void setSupportsGpu(bool val) { supportsGpu = val; }

  bool getHasGpuMeasures() const { return hasGpuMeasures; }
  void setHasGpuMeasures(bool val) { hasGpuMeasures = val; }

  bool getSupportsBootstrapTwoCiphertexts() const { return supportsBootstrapTwoCiphertexts; }
  void setSupportsBootstrapTwoCiphertexts(bool val) { supportsBootstrapTwoCiphertexts = val; }

  bool getSupportsHandleTransparentCiphertexts() const { return supportsHandleTransparentCiphertexts; }
  void setSupportsHandleTransparentCiphertexts(bool val) { supportsHandleTransparentCiphertexts = val; }

private:
  // In-class initialisers give every field a defined value, so the implicit copy constructor and
  // copy assignment (used by HeContext's BaseState) never copy an indeterminate value.
  bool supportsCKKSBootstrapping = false;
  bool supportsBootstrapping = false;
  bool supportsExplicitRescale = false;
  bool automaticallyManagesChainIndices = false;
  bool supportsChainIndices = false;
  bool arithmeticRequiresDefaultScale = false;
  bool defersRescale = false;
  bool supportsExplicitChainIndices = false;
  bool supportsComplexNumbers = false;
  bool supportsBitwiseOperations = false;
  bool supportsValuesLimitation = false;
  bool supportsBsValuesLimitation = false;
  bool bootstrappingRequiresDefaultRotations = false;
  bool isModularArithmetic = false;
  bool supportsScaledEncoding = false;
  uint64_t arithmeticModulus = 0;
  bool isDebugEmpty = false;
  bool isDebug = false;
  bool supportsDecryptAddedNoise = false;
  bool isMockup = false;
  bool isCircuitRecording = false;
  bool supportsSecKeySeed = false;
  bool supportsGpu = false;
  bool hasGpuMeasures = false;
  bool supportsBootstrapTwoCiphertexts = false;
  bool supportsHandleTransparentCiphertexts = false;
};

} // namespace tilecrypt

#endif
