/*
 * Validates a plain tensor circuit and has each node, in topological order, derive its shapes and
 * weight shapes. It then checks any stored weights against those shapes. Unnamed nodes get
 * generated names, repeated names throw, and init_arch is set only after every node has passed.
 */
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

#include <iostream>
#include <set>
#include <stdexcept>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

void StepValidatePlainCircuitAndInitPlainInfo::apply(TensorCircuit& c)
{
  // The pointer serves only the flags text in error messages, and the weights flag is read once,
  // before any node is visited.
  circuit = &c;
  hasPlainWeights = c.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  c.validateLegalSimpleCircuit();
  std::set<std::string> names;
  for (int id : c.getGraph().getTopologicalOrder()) {
    TcNode& node = c.getNode(id);
    // A Transpose node with id 7 becomes "Transpose_7_tilecrypt_autonamed". Generated names join
    // the same set, so one that collides with a given name also throws.
    if (node.name.empty())
      node.name = node.getTypeAsString() + "_" + std::to_string(id) +
                  "_tilecrypt_autonamed";
    if (!names.insert(node.name).second)
      throw std::runtime_error("Node with name " + node.name +
                               " already exists in the circuit, nodes names "
                               "must be unique");
    // On an exception, earlier nodes stay named and initialised while the circuit flags are left
    // unchanged.
    node.stepValidateAndInitPlainInfo();
    validatePlainShapes(node);
  }
  if (NeuralNetConfig::verbosity > 2)
    std::cout << "Validated tensor circuit of " << c.getNumNodes()
              << " nodes" << std::endl;
  c.setFlags({TensorCircuit::FLAG_INIT_ARCH});
}

void StepValidatePlainCircuitAndInitPlainInfo::validatePlainShapes(
  const TcNode& node) const
{
  always_assert(node.getWeightNames().size() ==
                node.getPlainWeightShapes().size());
  always_assert(node.getWeightNames().size() == node.getPlainWeights().size());
  for (size_t i = 0; i < node.getPlainWeights().size(); ++i) {
    const std::vector<int>& expected = node.getPlainWeightShapes()[i];
    const DoubleTensor& w = node.getPlainWeights()[i];
    // An empty expected shape is rejected whether or not weights are present.
    if (expected.empty())
      throw std::runtime_error("Node " + node.getTypeAndNameAsString() +
                               " has empty plain shape " + std::to_string(i));
    // With plain_weights set, each weight must match its shape exactly; without it, each must have
    // no elements.
    if (hasPlainWeights) {
      if (w.getShape() != expected)
        throw std::runtime_error(
          "Node " + node.getTypeAndNameAsString() + ", weight " +
          node.getWeightNames()[i] + ": shape meta data is " +
          PrintUtils::toString(expected, false, true) +
          " while actual shape is " + w.getShapeAsString());
    } else if (w.size() != 0) {
      throw std::runtime_error(
        "Node " + node.getTypeAndNameAsString() + " has non empty weight at " +
        std::to_string(i) + " of shape " + w.getShapeAsString() +
        " though the circuit has flags indicating no weights should exist "
        "this point " +
        (circuit != nullptr ? circuit->getFlagsAsString() : std::string()));
    }
  }
}

} // namespace tilecrypt
