// The optimiser base and the chain-index mover.

#include "circuit/CircuitOptimizer.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "circuit/Nodes.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"

namespace tilecrypt {
namespace circuit {

CircuitOptimizer::~CircuitOptimizer() = default;

int CircuitOptimizer::getNodeDepthConsumption(const std::shared_ptr<Node>& node)
{
  // Bootstraps and SET_CI report 0 whatever their indexes. A bootstrap's output index lies above
  // its input's and would otherwise trip the rise check below.
  const std::string g = node->getGateListName();
  if (g == "BOOTSTRAP" || g == "BOOTSTRAPREAL" || g == "SET_CI")
    return 0;
  if (node->getInputs().empty())
    return 0;
  // The smallest input index counts: inputs at 5 and 4 feeding a node at 3 give 4 - 3 = 1.
  int m = node->getInputs()[0]->getChainIndex();
  for (const auto& in : node->getInputs())
    m = std::min(m, in->getChainIndex());
  if (node->getChainIndex() > m)
    throw std::runtime_error("Unexpected rise of CI ");
  return m - node->getChainIndex();
}

int CircuitOptimizer::getMaxConsumerNeeds(const std::shared_ptr<Node>& node,
                                          std::map<uint64_t, int32_t>& needs)
{
  int res = 0;
  // needs.at throws for a consumer without an entry, so every consumer must be handled before its
  // producer, as the reverse topological walk of upwardPass does.
  for (const auto& c : node->getConsumers())
    res = std::max(res, needs.at(c->getId()));
  return res;
}

void CircuitOptimizer::beginPass(Circuit& circuit, const char* banner) const
{
  // Both passes walk consumer lists, which exist only once edges are built.
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << banner << std::endl;
}

// ---------------------------------------------------------------------------
// Chain-index mover

namespace {

void count(CircuitOptimizerMoveSetCI::NamedCounters& counters,
           const std::string& name,
           int by = 1)
{
  counters[name] += by;
}

} // namespace

CircuitOptimizerMoveSetCI::CircuitOptimizerMoveSetCI(const HeContext& he,
                                                     Verbosity verbosity)
    : CircuitOptimizer(verbosity)
{
  // Without bootstrapping the minimum stays 0.
  if (he.getBootstrappable())
    minChainIndexForBootstrapping = he.getMinChainIndexForBootstrapping();
}

CircuitOptimizerMoveSetCI::~CircuitOptimizerMoveSetCI() = default;

void CircuitOptimizerMoveSetCI::optimize(Circuit& circuit)
{
  TimerSectionGuard timer("CircuitOptimizerMoveSetCI::optimize");
  beginPass(circuit, "Circuit optimization: Move Set CI");
  // needs[id] is the chain index a node requires of its inputs, and depth[id] is what the node
  // consumes. The upward pass fills both, and the downward pass uses them to set every index.
  std::map<uint64_t, int32_t> needs;
  std::map<uint64_t, int32_t> depth;
  NamedCounters counters;
  upwardPass(circuit, needs, depth, counters);
  downwardPass(circuit, needs, depth, counters);
  if (verbosity >= VERBOSITY_LOW) {
    std::cout << "Circuit optimization: Move Set CI - " << std::endl;
    for (const auto& [name, n] : counters)
      std::cout << "Circuit optimization:   " << name << ": " << n
                << std::endl;
  }
}

void CircuitOptimizerMoveSetCI::upwardPass(Circuit& circuit,
                                           std::map<uint64_t, int32_t>& needs,
                                           std::map<uint64_t, int32_t>& depth,
                                           NamedCounters& counters)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Going up" << std::endl;
  const std::vector<std::shared_ptr<Node>> order =
    circuit.getNodesInTopologicalOrder();
  // Reverse topological order makes each consumer's need known before its producer reads it.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::shared_ptr<Node> node = *it;
    const uint64_t i = node->getId();
    const std::string g = node->getGateListName();
    depth[i] = getNodeDepthConsumption(node);
    // n is the index this node's output must carry: the largest need among its consumers.
    const int n = getMaxConsumerNeeds(node, needs);
    const bool bootstrap = g == "BOOTSTRAP" || g == "BOOTSTRAPREAL";
    // Every recorded SET_CI is dropped; the downward pass reinserts one wherever a consumer needs
    // less. A bootstrap is dropped when its consumers need no more than
    // minChainIndexForBootstrapping. Its input must hold that index anyway, so the bootstrap gains
    // nothing.
    if (g == "SET_CI" || (bootstrap && n <= minChainIndexForBootstrapping)) {
      if (verbosity >= VERBOSITY_DETAILED)
        std::cout << "Removing " << g << " (" << i << ")" << std::endl;
      // A BOOTSTRAPREAL is removed together with its two SELECTOR nodes, counted separately. A
      // removed node gets no needs entry, and its consumers now hang on its producer, which this
      // reverse walk reaches later.
      if (g == "BOOTSTRAPREAL") {
        circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(node);
        count(counters, "removed SELECTOR", 2);
      } else {
        circuit.deleteUnaryNodeAndReconnectInputToOutputs(node);
      }
      count(counters, "removed " + g);
    } else if (bootstrap) {
      // A kept bootstrap asks its input only for the minimum bootstrapping index, whatever its
      // consumers need.
      needs[i] = minChainIndexForBootstrapping;
    } else {
      // Example: consumers needing 2 and 3, plus a node consuming 1, give a need of 3 + 1 = 4 for
      // its inputs.
      needs[i] = n + depth.at(i);
    }
  }
}

void CircuitOptimizerMoveSetCI::downwardPass(
  Circuit& circuit,
  std::map<uint64_t, int32_t>& needs,
  std::map<uint64_t, int32_t>& depth,
  NamedCounters& counters)
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Circuit optimization: Going down" << std::endl;
  const std::vector<std::shared_ptr<Node>> order =
    circuit.getNodesInTopologicalOrder();
  // Forward topological order sets each node's index before its consumers are compared against it.
  for (const std::shared_ptr<Node>& node : order) {
    const uint64_t i = node->getId();
    const std::string g = node->getGateListName();
    int c;
    // Lowers a plaintext's recorded index to its need and returns the new index. A need above the
    // recorded index throws, since this pass only ever lowers.
    auto lower = [&](int old, const char* what, auto&& set) {
      const int need = needs[i];
      if (old != need) {
        if (old < need)
          throw std::runtime_error(
            "Unexpected rise in chain index due to optimization");
        if (verbosity >= VERBOSITY_DETAILED)
          std::cout << "Lowering chain index of " << what << " (" << i
                    << ") from " << old << " to " << need << std::endl;
        set(need);
        count(counters, "reduced " + g);
      }
      return need;
    };
    if (g == "SET") {
      auto* p = dynamic_cast<InputPtxtNode*>(node.get());
      if (p == nullptr)
        throw std::runtime_error("expecting InputPtxtNode");
      c = lower(p->getValues().getChainIndex(), "plain input",
                [&](int v) { p->setValuesChainIndex(v); });
    } else if (g == "ENCODE") {
      auto* e = dynamic_cast<EncodeNode*>(node.get());
      if (e == nullptr)
        throw std::runtime_error("expecting EncodeNode");
      c = lower(e->getEncodeChainIndex(), "encode node",
                [&](int v) { e->setEncodeChainIndex(v); });
    } else if (g == "READ") {
      // A ciphertext input keeps its recorded index; it is only checked to cover its need.
      if (dynamic_cast<InputCtxtNode*>(node.get()) == nullptr)
        throw std::runtime_error("expecting InputCtxtNode");
      c = node->getChainIndex();
      if (needs[i] > c)
        throw std::runtime_error(
          "Unexpected rise in chain index due to optimization");
    } else if (g == "BOOTSTRAP" || g == "BOOTSTRAPREAL") {
      // A bootstrap's output index comes from bootstrapping, so the recorded index stays.
      c = node->getChainIndex();
    } else if (g == "SELECTOR") {
      // A selector passes on its input's index unchanged and records that index as its need.
      c = node->getInputs().at(0)->getChainIndex();
      needs.at(i) = c;
    } else {
      // Other nodes take their largest consumer need, i.e. their own need minus their consumption:
      // 4 - 1 = 3 in the example above.
      c = needs.at(i) - depth.at(i);
    }
    node->setChainIndex(c);
    // Its consumers are selectors that copy its index in the branch above, so no SET_CI goes
    // between them.
    if (g == "BOOTSTRAPREAL")
      continue;
    // Copied, since addSetCINode removes the consumer from this node's list.
    const std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
    for (const std::shared_ptr<Node>& k : consumers) {
      const int nk = needs[k->getId()];
      // A consumer that needs less gets a SET_CI at exactly its need: a node at 5 feeding a
      // consumer that needs 3 gets SetCI(3) in between. The new node is not in order and so is
      // never visited.
      if (nk < c) {
        addSetCINode(circuit, node, k, nk);
        count(counters, "reduced CI");
      }
    }
  }
}

std::shared_ptr<Node> CircuitOptimizerMoveSetCI::addSetCINode(
  Circuit& circuit,
  const std::shared_ptr<Node>& source,
  const std::shared_ptr<Node>& consumer,
  int32_t ci)
{
  const uint64_t id = circuit.drawNodeId();
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Adding SetCI(" << id << ") " << ci << " node between "
              << source->getId() << " and " << consumer->getId()
              << std::endl;
  // Takes the source's metadata and device but the consumer's execution index, so it runs in the
  // consumer's turn.
  auto node = std::make_shared<SetCINode>(id, ci);
  node->addInputId(source->getId());
  node->copyMetadata(source);
  node->setChainIndex(ci);
  node->setExecutionIndex(consumer->getExecutionIndex());
  node->setDevice(source->getDevice());
  // The new node works for its consumer alone and runs just ahead of it, so
  // it joins the consumer's groups: a parallel block then keeps it with its
  // consumer instead of leaving it outside (where the "emb" scheduler puts it
  // on worker 0, and the lowering of every block input would run there).
  node->getGroupsRef() = consumer->getGroups();
  // The consumer now reads the new node instead of source, and source no longer lists that
  // consumer; addNode then puts the new node into the circuit.
  Node::replaceInputs(consumer, source, node);
  source->removeConsumer(consumer->getId());
  circuit.addNode(node);
  return node;
}

} // namespace circuit
} // namespace tilecrypt
