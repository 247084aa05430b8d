#ifndef SRC_AI_NN_NEURALNETCONTEXT_H
#define SRC_AI_NN_NEURALNETCONTEXT_H

#include <iostream>

#include "ai/nn/NeuralNetConfig.h"

namespace tilecrypt {

class NeuralNet;
class TensorCircuit;

/// The shared state of one network: its options and non-owning pointers to
/// the network's tensor circuit and to the encrypted network owning it (null
/// in a plain network). The owner wires the pointers; only the options are
/// saved.
class NeuralNetContext
{
public:
  NeuralNetConfig config;

  NeuralNetContext() = default;

  const TensorCircuit& getTensorCircuit() const;
  const NeuralNet& getNeuralNet() const;
  void setTensorCircuit(const TensorCircuit* c) { tensorCircuit = c; }
  void setNeuralNet(const NeuralNet* n) { neuralNet = n; }

  NeuralNetConfig& getConfig() { return config; }
  const NeuralNetConfig& getConfig() const { return config; }

  /// The options only; the pointers are neither written nor read.
  std::streamoff save(std::ostream& out) const { return config.save(out); }
  std::streamoff load(std::istream& in) { return config.load(in); }

private:
  const TensorCircuit* tensorCircuit = nullptr;
  const NeuralNet* neuralNet = nullptr;
};

} // namespace tilecrypt

#endif
