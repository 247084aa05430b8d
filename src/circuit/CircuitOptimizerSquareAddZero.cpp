// The square and add-zero optimisers.

#include <cmath>
#include <iostream>

#include "circuit/CircuitOptimizer.h"
#include "circuit/Nodes.h"
#include "hebase/mockup/TimerSectionGuard.h"

namespace tilecrypt {
namespace circuit {

CircuitOptimizerReplaceMulWithSqr::~CircuitOptimizerReplaceMulWithSqr() =
  default;

// Matches by gate list name alone, whatever the node's class.
bool CircuitOptimizerReplaceMulWithSqr::isMulNode(std::shared_ptr<Node> node)
{
  return std::string(node->getGateListName()) == "MUL";
}

// Iterates over a copy of the topological order, so nodes can be removed from the circuit inside
// the loop.
void CircuitOptimizerReplaceMulWithSqr::optimize(Circuit& circuit)
{
  TimerSectionGuard timer("CircuitOptimizerReplaceMulWithSqr::optimize");
  beginPass(circuit,
            "Circuit optimization: Replace nodes Mul(In, In) with SQ(In)");
  int replaced = 0;
  std::vector<std::shared_ptr<Node>> order =
    circuit.getNodesInTopologicalOrder();
  for (std::shared_ptr<Node>& m : order) {
    if (!isMulNode(m))
      continue;
    const std::vector<std::shared_ptr<Node>> inputs = m->getInputs();
    const std::vector<uint64_t> ids = m->getInputIds();
    // Only a two-input MUL whose two input ids are equal becomes a square; MUL(a,b) and nodes with
    // other input counts stay as they are.
    if (ids.size() != 2 || ids[0] != ids[1])
      continue;
    // The square records its input by id only and takes over m's metadata.
    auto square = std::make_shared<SquareNode>(circuit.drawNodeId());
    square->addInputId(ids[0]);
    square->copyMetadata(m);
    // Consumers and inputs are copied first because replaceInputs and removeConsumer change those
    // lists.
    const std::vector<std::shared_ptr<Node>> consumers = m->getConsumers();
    for (const auto& c : consumers)
      Node::replaceInputs(c, m, square);
    for (const auto& in : inputs)
      in->removeConsumer(m->getId());
    if (verbosity >= VERBOSITY_DETAILED)
      std::cout << "replace (" << m->getId() << "):" << m->getGateListName()
                << "  with (" << square->getId()
                << "): " << square->getGateListName() << std::endl;
    circuit.addNode(square);
    circuit.removeNode(m);
    // Drops the copied order's hold on m.
    m.reset();
    ++replaced;
  }
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Replace mul with sqr - replaced "
              << replaced << " nodes" << std::endl;
  // Edges are built here only when the circuit reports them unbuilt.
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
}

CircuitOptimizerAddScalar0::~CircuitOptimizerAddScalar0() = default;

// An integer offset must be exactly 0; a double offset counts as zero when its magnitude is below
// 1e-10.
bool CircuitOptimizerAddScalar0::isAddScalar0(std::shared_ptr<Node> node)
{
  if (auto* i = dynamic_cast<const AddScalarIntNode*>(node.get()))
    return i->getParam() == 0;
  if (auto* d = dynamic_cast<const AddScalarDoubleNode*>(node.get()))
    return std::abs(d->getParam()) < 1e-10;
  return false;
}

void CircuitOptimizerAddScalar0::optimize(Circuit& circuit)
{
  TimerSectionGuard timer("CircuitOptimizerAddScalar0::optimize");
  beginPass(circuit, "Circuit optimization: Remove Add Scalar 0");
  int removed = 0;
  for (const std::shared_ptr<Node>& n : circuit.getNodesInTopologicalOrder()) {
    if (!isAddScalar0(n))
      continue;
    const std::vector<std::shared_ptr<Node>> inputs = n->getInputs();
    const std::vector<std::shared_ptr<Node>> consumers = n->getConsumers();
    for (const auto& c : consumers)
      Node::replaceInputs(c, n, inputs.at(0));
    for (const auto& in : inputs)
      in->removeConsumer(n->getId());
    if (verbosity >= VERBOSITY_DETAILED)
      std::cout << "Remove Add Scalar with 0: remove node (" << n->getId()
                << ") " << std::endl;
    circuit.removeNode(n);
    ++removed;
  }
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Remove Add Scalar with 0 - removed "
              << removed << " nodes" << std::endl;
}

} // namespace circuit
} // namespace tilecrypt
