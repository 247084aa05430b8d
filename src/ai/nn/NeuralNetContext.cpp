/*
 * Accessors for the context's two non-owning pointers; each asserts that its pointer was set
 * before dereferencing it.
 */
#include "ai/nn/NeuralNetContext.h"

#include "hebase/utils/Assert.h"

namespace tilecrypt {

const TensorCircuit& NeuralNetContext::getTensorCircuit() const
{
  always_assert(tensorCircuit != NULL);
  return *tensorCircuit;
}

const NeuralNet& NeuralNetContext::getNeuralNet() const
{
  always_assert(neuralNet != NULL);
  return *neuralNet;
}

} // namespace tilecrypt
