/*
 * Empties each node's plain weights, lets the node clear its other confidential data, and only
 * then swaps the circuit's plain_weights flag for confidential_info_cleared.
 */
#include "ai/tc/steps/StepClearConfidentialInfo.h"

#include "ai/tc/TensorCircuit.h"

namespace tilecrypt {

void StepClearConfidentialInfo::apply(TensorCircuit& circuit)
{
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    TcNode& node = circuit.getNode(i);
    node.plainWeights.clear();
    node.stepClearConfidentialInfo();
  }
  circuit.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  circuit.setFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
}

} // namespace tilecrypt
