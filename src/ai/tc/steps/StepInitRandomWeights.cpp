/*
 * Keeps the random range and sparsity given at construction and, when applied, has each node fill
 * its own weights from them.
 */
#include "ai/tc/steps/StepInitRandomWeights.h"

#include "ai/tc/TensorCircuit.h"

namespace tilecrypt {

StepInitRandomWeights::StepInitRandomWeights(double minRandValue,
                                             double maxRandValue,
                                             double sparseRate)
  : minRandValue(minRandValue),
    maxRandValue(maxRandValue),
    sparseRate(sparseRate)
{
}

void StepInitRandomWeights::apply(TensorCircuit& circuit)
{
  const std::string op = "Initializing random weights";
  // Requiring init_arch means validation has already given each node its weight shapes, and a
  // circuit that already holds plain weights is refused.
  circuit.assertHasFlags({TensorCircuit::FLAG_INIT_ARCH}, op);
  circuit.assertNoFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}, op);
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    circuit.getNode(i).stepInitRandomWeights(minRandValue, maxRandValue,
                                             sparseRate);
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

} // namespace tilecrypt
