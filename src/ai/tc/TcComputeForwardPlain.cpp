#include "ai/tc/TcComputeForwardPlain.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "ai/tc/TensorCircuit.h"

namespace tilecrypt {

TcComputeForwardPlain::TcComputeForwardPlain(std::vector<DoubleTensor>& outputs)
  : outputs(outputs)
{
}

void TcComputeForwardPlain::apply(
  const TensorCircuit& circuit,
  const std::vector<std::shared_ptr<const DoubleTensor>>& inputs)
{
  if (outputs.size() != static_cast<size_t>(circuit.getNumNodes()))
    throw std::invalid_argument(
      "Tensor circuit plain forward pass needs one output element per node: " +
      std::to_string(circuit.getNumNodes()) + " nodes, " +
      std::to_string(outputs.size()) + " elements given");
  const std::vector<int> order = circuit.getGraph().getTopologicalOrder();
  const int inputIndex = circuit.getInputNodeIndex();
  circuit.assertHasFlags(
    {TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH},
    "Running compute-forward-plain");

  DoubleTensor input = *inputs.at(0);
  input.changeOrder(
    circuit.getNode(inputIndex).inputShapes.at(0).getOrder());
  outputs.at(inputIndex) = std::move(input);

  for (int index : order) {
    if (index == inputIndex)
      continue;
    const TcNode& node = circuit.getNode(index);
    std::vector<DoubleTensor> nodeInputs;
    for (const TcNode* producer : node.inputNodes)
      nodeInputs.push_back(outputs.at(producer->index));
    const std::string failed = "Tensor circuit plain forward pass of " +
                               node.getTypeAndNameAsString() + " layer failed";
    try {
      outputs.at(index) = node.tcComputeForwardPlainWrapper(nodeInputs);
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(failed + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(failed + ": unknown exception");
    }
  }
}

} // namespace tilecrypt
