/*
 * Equalises scale factors of a tensor circuit in two phases, both run by the constructor. First
 * each producer-consumer edge is made to agree. Then two-input additive nodes get one scale on
 * both inputs where the analyzer allows it, and the edge phase is re-run after each such change.
 * Each phase repeats full passes until one changes nothing.
 */
#include "ai/tc/steps/StepScaleHandling.h"

#include <iostream>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

constexpr double SCALE_TOLERANCE = 1e-10;

bool isVerbose() { return NeuralNetConfig::verbosity > 2; }

bool isLess(double a, double b)
{
  return MathUtils::isLess(a, b, SCALE_TOLERANCE);
}

} // namespace

StepScaleHandling::StepScaleHandling(TensorCircuit& circuit)
  : tensorCircuit(circuit)
{
  TimerSectionGuard guard("StepScaleHandling");
  {
    // The analyzer is scoped so it is destroyed once it has yielded, per node, whether input 0
    // (first) and input 1 (second) may be lowered.
    NeuralNetNonSequentialArchAnalyzer analyzer(circuit);
    safeToChange = analyzer.getSafeToChange();
  }
  makeNeighborsScalesEqual();
  makeMultipleInputsScalesEqual();
}

StepScaleHandling::~StepScaleHandling() = default;

void StepScaleHandling::makeNeighborsScalesEqual()
{
  const int n = tensorCircuit.getNumNodes();
  if (n == 0)
    return;
  const Graph& graph = tensorCircuit.getGraph();
  bool changed = true;
  while (changed) {
    changed = false;
    for (int i = 0; i < n; ++i) {
      TcNode& node = tensorCircuit.getNode(i);
      // inbound[k] feeds input slot k of node i, so its output scale is compared with
      // inputScaleFactors[k].
      const std::vector<int> inbound = graph.getInboundNodes(i);
      for (size_t k = 0; k < inbound.size(); ++k) {
        const int p = inbound[k];
        TcNode& producer = tensorCircuit.getNode(p);
        const double out = producer.getOutputScaleFactor();
        const double in = node.inputScaleFactors.at(k);
        bool edgeChanged = false;
        // The larger side drops to the smaller. A producer output of 2^30 against an input of 2^40
        // sets the input to 2^30; the reverse lowers the producer output.
        if (isLess(out, in)) {
          node.setInputScaleFactor(out, static_cast<int>(k));
          edgeChanged = true;
        } else if (isLess(in, out)) {
          producer.setOutputScaleFactor(in);
          edgeChanged = true;
        }
        const std::vector<double> inPerFeatureScales =
          node.getInputPerFeatureScaleFactors();
        const std::vector<double> outPerFeatureScales =
          producer.getOutputPerFeatureScaleFactors();
        // Per-feature scales are copied across the edge toward the side that lacks them; otherwise
        // both lists must already be equal.
        if (inPerFeatureScales.empty() && !outPerFeatureScales.empty()) {
          node.updatePerFeatureScaleFactors(outPerFeatureScales, true);
          edgeChanged = true;
        } else if (!inPerFeatureScales.empty() && outPerFeatureScales.empty()) {
          producer.updatePerFeatureScaleFactors(inPerFeatureScales, false);
          edgeChanged = true;
        } else {
          always_assert(inPerFeatureScales == outPerFeatureScales);
        }
        if (edgeChanged && isVerbose())
          std::cout << "Made output scale of node " << p << " (" << out
                    << ") equal input scale of the following node " << i
                    << " (" << in << ")" << std::endl;
        // Any change forces another pass, because a lowered producer output can now disagree with
        // its other consumers.
        changed = changed || edgeChanged;
      }
    }
  }
}

void StepScaleHandling::makeMultipleInputsScalesEqual()
{
  if (isVerbose())
    std::cout << "Making multiple inputs scales equal" << std::endl;
  const std::vector<int> order = tensorCircuit.getGraph().getTopologicalOrder();
  bool changed = true;
  while (changed) {
    changed = false;
    for (int a : order) {
      TcNode& node = tensorCircuit.getNode(a);
      const std::vector<double> inputsScales = node.getInputScaleFactors();
      // Single-input nodes are skipped, more than two inputs fails the assertion, and
      // multiplicative nodes keep differing input scales.
      if (inputsScales.size() <= 1)
        continue;
      always_assert(inputsScales.size() == 2);
      if (node.isMultiplicativeBinaryOp())
        continue;
      const double s0 = inputsScales[0];
      const double s1 = inputsScales[1];
      if (MathUtils::isEqual(s0, s1, SCALE_TOLERANCE))
        continue;
      // The higher input drops to the lower: s0 = 2^30 and s1 = 2^40 set input 1 to 2^30, but only
      // if the node's second flag allows it. Otherwise the pair stays unequal.
      const bool lowerInput1 = isLess(s0, s1);
      const bool allowed =
        lowerInput1 ? safeToChange.at(a).second : safeToChange.at(a).first;
      if (!allowed)
        continue;
      if (isVerbose())
        std::cout << "Making inputs scale factors of layer " << a << " equal"
                  << std::endl;
      node.setInputScaleFactor(lowerInput1 ? s0 : s1, lowerInput1 ? 1 : 0);
      // The lowered input now disagrees with its producer, so the edge phase carries the new value
      // back along the graph.
      makeNeighborsScalesEqual();
      changed = true;
    }
  }
  if (isVerbose()) {
    std::cout << "Done making multiple inputs scales equal" << std::endl;
    for (int a : order) {
      printScales(a);
      std::cout << "Chain index at end of node " << a << ": "
                << tensorCircuit.getNode(a).outputMetadata.chainIndex
                << std::endl;
    }
  }
}

void StepScaleHandling::printScales(int a) const
{
  const TcNode& node = tensorCircuit.getNode(a);
  std::cout << "Layer " << a << ", inputs scale factors:";
  for (size_t j = 0; j < node.getInputScaleFactors().size(); ++j)
    std::cout << " " << j << ": " << node.getInputScaleFactors()[j];
  std::cout << ", output scale factor: " << node.getOutputScaleFactor()
            << std::endl;
}

} // namespace tilecrypt
