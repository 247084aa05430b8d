#ifndef SRC_AI_NN_NEURALNETCONFIG_H
#define SRC_AI_NN_NEURALNETCONFIG_H

#include <iostream>
#include <optional>

#include "math/FunctionEvaluator.h"

namespace tilecrypt {

/// The user-visible options of a neural network. The tensor circuit of a
/// network points at its network's configuration.
class NeuralNetConfig
{
public:
  /// Process-wide verbosity of the networks and the circuit steps.
  static int verbosity;

  /// Whether the network and its input are channels last.
  bool channelsLast = true;
  /// Whether a sliding 2-D layer clears unknown values from its input when
  /// that is needed only to fit the physical padding mode.
  bool clearForPhysicalPadding = true;
  /// Ratio between the highest value seen over the representative data and
  /// the overflow threshold, in (0,1].
  double overflowMargin = 0.5;
  /// Normalise polynomial activations to a leading coefficient of one;
  /// unset lets the node decide.
  std::optional<bool> normalizePolyActivation;
  /// Evaluation method forced on polynomial activations; unset lets the node
  /// choose by degree.
  std::optional<EvalType> polyActivationEvalType;
  bool allowConvInternalStride = false;
  /// Adapts the computation to little memory; only with lazy encoding.
  bool extraLowMemory = false;
  /// Whether the network is set up for training.
  bool fitMode = false;

  bool getChannelsLast() const { return channelsLast; }
  bool getClearForPhysicalPadding() const { return clearForPhysicalPadding; }
  void setClearForPhysicalPadding(bool v) { clearForPhysicalPadding = v; }
  double getOverflowMargin() const { return overflowMargin; }
  void setOverflowMargin(double v) { overflowMargin = v; }
  std::optional<bool> getNormalizePolyActivation() const
  {
    return normalizePolyActivation;
  }
  void setNormalizePolyActivation(bool v) { normalizePolyActivation = v; }
  std::optional<EvalType> getPolyActivationEvalType() const
  {
    return polyActivationEvalType;
  }
  void setPolyActivationEvalType(EvalType v) { polyActivationEvalType = v; }
  bool getExtraLowMemory() const { return extraLowMemory; }
  void setExtraLowMemory(bool v) { extraLowMemory = v; }

  std::streamoff save(std::ostream& out) const;
  /// Reads the saved form, setting every field (an absent optional is
  /// cleared); unchanged on failure.
  std::streamoff load(std::istream& in);
};

} // namespace tilecrypt

#endif
