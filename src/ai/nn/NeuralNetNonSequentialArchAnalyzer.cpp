/*
 * Computes, once at construction, two per-node tables over the circuit: whether a node's output
 * scale is independent of its input scale, and, for each two-input node, which input's scale
 * source can be changed without the change reaching the other input. The constructor fills the
 * indicators first, because both helpers read them. calcIsSafeToChangeMultipleInputsScales then
 * uses getOutputScaleAffectedNodes, which also reads the safeToChange entries being built.
 */
#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

NeuralNetNonSequentialArchAnalyzer::NeuralNetNonSequentialArchAnalyzer(
  const TensorCircuit& circuit)
  : tensorCircuit(circuit)
{
  initScaleIndependentIndicators();
  calcIsSafeToChangeMultipleInputsScales();
}

NeuralNetNonSequentialArchAnalyzer::~NeuralNetNonSequentialArchAnalyzer() =
  default;

void NeuralNetNonSequentialArchAnalyzer::initScaleIndependentIndicators()
{
  isOutputScaleIndependentOfInputScale.clear();
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    isOutputScaleIndependentOfInputScale.push_back(
      tensorCircuit.getNode(i).isOutputScaleIndependentOfInputScale());
}

int NeuralNetNonSequentialArchAnalyzer::
  getFirstOutputScaleIndependentOfInputScaleNode(int x) const
{
  const Graph& graph = tensorCircuit.getGraph();
  // Walks back through single-input nodes until it reaches a scale-independent node. For example,
  // a reshape (node 4) fed by a convolution (node 3) gives 3. at() throws on an index out of
  // range.
  while (!isOutputScaleIndependentOfInputScale.at(x)) {
    const std::vector<int> inbound = graph.getInboundNodes(x);
    if (inbound.size() != 1)
      return -1;
    x = inbound[0];
  }
  return x;
}

std::set<int> NeuralNetNonSequentialArchAnalyzer::getOutputScaleAffectedNodes(
  int start,
  int stop) const
{
  const int node = start;
  // start must itself be a scale source.
  always_assert(isOutputScaleIndependentOfInputScale[node]);
  const Graph& graph = tensorCircuit.getGraph();
  std::set<int> result = {start};
  std::set<int> frontier = {start};
  while (!frontier.empty()) {
    std::set<int> next;
    for (int x : frontier) {
      for (int y : graph.getOutboundNodes(x)) {
        // Only nodes that pass their input scale on join the set; scale-independent nodes stop the
        // spread.
        if (!isOutputScaleIndependentOfInputScale.at(y))
          next.insert(y);
        // The node being analysed is never crossed, so its own inputs are judged without assuming
        // anything about it.
        if (y == stop)
          continue;
        const std::vector<int> inbound = graph.getInboundNodes(y);
        if (inbound.size() != 2)
          continue;
        // If x feeds input 0 of y and y may lower its input 1, the scale source of y's other input
        // joins too, so the change spreads through y's other branch.
        if (x == inbound[0] && safeToChange.at(y).second)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(inbound[1]));
        if (x == inbound[1] && safeToChange.at(y).first)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(inbound[0]));
      }
    }
    // Drops the -1 that is returned when the other branch has no single scale source.
    next.erase(-1);
    frontier.clear();
    // Only nodes seen for the first time enter the next frontier, so the loop ends even when paths
    // rejoin.
    for (int n : next)
      if (result.insert(n).second)
        frontier.insert(n);
  }
  return result;
}

void NeuralNetNonSequentialArchAnalyzer::calcIsSafeToChangeMultipleInputsScales()
{
  // Nodes with fewer than two inputs, and multiplicative ones, keep {false, false}.
  safeToChange.assign(tensorCircuit.getNumNodes(), {false, false});
  const Graph& graph = tensorCircuit.getGraph();
  // Topological order means the entries read for nodes earlier in the order are already computed;
  // entries not yet reached are still false.
  for (int x : graph.getTopologicalOrder()) {
    const std::vector<int> inboundNodes = graph.getInboundNodes(x);
    if (inboundNodes.size() <= 1)
      continue;
    always_assert(inboundNodes.size() == 2);
    if (tensorCircuit.getNode(x).isMultiplicativeBinaryOp())
      continue;
    const int a = inboundNodes[0];
    const int b = inboundNodes[1];
    const int ga = getFirstOutputScaleIndependentOfInputScaleNode(a);
    const int gb = getFirstOutputScaleIndependentOfInputScaleNode(b);
    // Example: an add fed by two separate convolutions a and b gives ga = a, and a's affected set
    // lacks b, so the entry is true. If b is a reshape of a instead, b is in a's affected set, so
    // the entry is false.
    safeToChange[x].first =
      ga != -1 && getOutputScaleAffectedNodes(ga, x).count(b) == 0;
    safeToChange[x].second =
      gb != -1 && getOutputScaleAffectedNodes(gb, x).count(a) == 0;
  }
}

} // namespace tilecrypt
