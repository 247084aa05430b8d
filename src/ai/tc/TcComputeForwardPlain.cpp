/*
 * Evaluates a tensor circuit on cleartext data in topological order and writes each node's result
 * into the caller's vector at that node's index. The input tensor seeds the input node's slot.
 * Every other node reads its producers' slots, which are moved out for the call and moved back
 * afterwards, so a full copy per consumer is avoided.
 */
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

  // The input is copied, converted to the order the input node declares for its first input shape,
  // and stored as the input node's output. The loop below skips that node.
  DoubleTensor input = *inputs.at(0);
  input.changeOrder(
    circuit.getNode(inputIndex).inputShapes.at(0).getOrder());
  outputs.at(inputIndex) = std::move(input);

  for (int index : order) {
    if (index == inputIndex)
      continue;
    const TcNode& node = circuit.getNode(index);
    // The producers' outputs are lent to the node and given back after it
    // ran (or failed), instead of being copied for every consumer. A
    // producer feeding the node more than once lends its output once and is
    // copied for the further uses.
    const size_t numInputs = node.inputNodes.size();
    std::vector<DoubleTensor> nodeInputs(numInputs);
    std::vector<bool> lent(numInputs, false);
    for (size_t i = 0; i < numInputs; ++i) {
      const int producer = node.inputNodes[i]->index;
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j)
        seen = node.inputNodes[j]->index == producer;
      if (seen) {
        nodeInputs[i] = outputs.at(producer);
      } else {
        nodeInputs[i] = std::move(outputs.at(producer));
        lent[i] = true;
      }
    }
    // Runs on success and in both handlers, so every producer's output is back in place for later
    // consumers and for the caller whatever the node did.
    auto giveBack = [&]() noexcept {
      for (size_t i = 0; i < numInputs; ++i)
        if (lent[i])
          outputs[node.inputNodes[i]->index] = std::move(nodeInputs[i]);
    };
    const std::string failed = "Tensor circuit plain forward pass of " +
                               node.getTypeAndNameAsString() + " layer failed";
    try {
      // The result goes to a local first and is stored only after the inputs are returned, so a
      // failing node leaves its own slot untouched.
      DoubleTensor res = node.tcComputeForwardPlainWrapper(nodeInputs);
      giveBack();
      outputs.at(index) = std::move(res);
    } catch (const std::exception& e) {
      giveBack();
      // The original exception stays nested inside the new one, and the message adds the node's
      // type and name.
      std::throw_with_nested(std::runtime_error(failed + ": " + e.what()));
    } catch (...) {
      giveBack();
      throw std::runtime_error(failed + ": unknown exception");
    }
  }
}

} // namespace tilecrypt
