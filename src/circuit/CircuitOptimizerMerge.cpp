// The node-merging optimiser.

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "circuit/CircuitBootstrapEvaluator.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/Nodes.h"
#include "hebase/mockup/TimerSectionGuard.h"

namespace tilecrypt {
namespace circuit {

namespace {

// Only these kinds get a signature; every other node gets an empty one and is never merged.
const std::set<std::string> MERGED_KINDS = {
  "PMUL", "MUL",       "PADD",      "ADD",           "PSUB",  "SUB",
  "SQ",   "NEG",       "ROTATE",    "BOOTSTRAP",     "BOOTSTRAPREAL",
  "SET_CI"};

const char* const WRONG_PLAIN_INPUT =
  "MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode "
  "or EncodeNode for PlainOp (like PMUL/PADD/PSUB)";

/// A merged node that begins a part of an embarrassingly parallel block (none
/// of its inputs lies in the block) now feeds the parts of both nodes it
/// stands for; kept in the block it would join them into one part. It leaves
/// the block and is computed ahead of it.
void leaveJoinedBlocks(Circuit& circuit, const std::shared_ptr<Node>& kept)
{
  // Copied, since removeFromGroup edits the node's list during the loop.
  const std::vector<std::string> groups = kept->getGroups();
  for (const std::string& g : groups) {
    if (!SchedulerHints::isBlock(g, SchedulerHints::EMBARRASSINGLY_PARALLEL))
      continue;
    // inside turns true when any input of kept belongs to the same block.
    bool inside = false;
    for (const std::shared_ptr<Node>& in : kept->getInputs()) {
      const std::vector<std::string>& ig = in->getGroups();
      inside = inside || std::find(ig.begin(), ig.end(), g) != ig.end();
    }
    if (!inside)
      circuit.removeFromGroup(kept, g);
  }
}

} // namespace

CircuitOptimizerMergeNodes::~CircuitOptimizerMergeNodes() = default;

std::string CircuitOptimizerMergeNodes::getNodeSignature(
  std::shared_ptr<Node> node,
  Circuit& circuit)
{
  std::ostringstream sig;
  const std::string g = node->getGateListName();
  // A signature is the kind followed by input ids and parameters. Equal signatures only mark
  // candidates, which areNodesWithEqualSignaturesActuallyDuplicates then confirms.
  if (MERGED_KINDS.count(g) == 0)
    return "";
  sig << g;
  std::vector<std::shared_ptr<Node>> inputs = node->getInputs();
  std::vector<uint64_t> ids = node->getInputIds();
  // With plainContentSignatures, a plaintext operation is keyed by its ciphertext input id and the
  // plaintext's content signature instead of the plaintext node's id. Two PMULs of x by equal
  // plaintexts from different nodes therefore match.
  if (plainContentSignatures && node->getNodeInputType() == BINARY_PTXT) {
    const Node* plain = inputs.size() > 1 ? inputs[1].get() : nullptr;
    if (auto* p = dynamic_cast<const InputPtxtNode*>(plain)) {
      sig << "-" << ids.at(0) << "-" << p->getValues().getSignature();
    } else if (auto* e = dynamic_cast<const EncodeNode*>(plain)) {
      // An encoded plaintext is keyed by its extracted tile's signature at the encode chain index,
      // so equal values encoded at different indexes get different keys.
      auto* x = dynamic_cast<const ExtractMTileNode*>(e->getInputs().at(0).get());
      if (x == nullptr)
        throw std::runtime_error("MergeNodes optimization: Expecting input of "
                                 "EncodeNode of type extractMTileNode");
      sig << "-" << ids.at(0) << "-"
          << x->getSignature(circuit, e->getEncodeChainIndex());
    } else {
      throw std::runtime_error(WRONG_PLAIN_INPUT);
    }
    return sig.str();
  }
  // Operands of commutative kinds in one canonical order (by id).
  if ((node->isCommutative() || isBootstrapRealNode(node)) &&
      inputs.size() == 2 && ids[0] > ids[1])
    std::swap(ids[0], ids[1]);
  // Rotations and SET_CI append their parameter after the single input id, so different offsets or
  // targets never match. Every other kind, including plaintext operations without content
  // signatures, lists all its input ids.
  if (auto* r = dynamic_cast<const RotateNode*>(node.get()))
    sig << "-" << ids.at(0) << "-" << r->getParam();
  else if (auto* s = dynamic_cast<const SetCINode*>(node.get()))
    sig << "-" << ids.at(0) << "-" << s->getParam();
  else
    for (uint64_t id : ids)
      sig << "-" << id;
  return sig.str();
}

bool CircuitOptimizerMergeNodes::areNodesWithEqualSignaturesActuallyDuplicates(
  std::shared_ptr<Node> kept,
  std::shared_ptr<Node> candidate,
  Circuit& circuit)
{
  // Equal signatures of plaintext operations are compared by content even
  // when the signatures were made of content hashes: a hash collision must
  // not merge different plaintexts.
  if (kept->getNodeInputType() != BINARY_PTXT)
    return true;
  // Only plaintext operations get past this point. They must share the kind and the ciphertext
  // input, and their plaintext operands must be equal by value.
  if (std::string(kept->getGateListName()) != candidate->getGateListName())
    return false;
  if (kept->getInputIds().at(0) != candidate->getInputIds().at(0))
    return false;
  const std::shared_ptr<Node>& a = kept->getInputs().at(1);
  const std::shared_ptr<Node>& b = candidate->getInputs().at(1);
  const std::string kind = a->getGateListName();
  if (kind == "SET") {
    auto* pa = dynamic_cast<const InputPtxtNode*>(a.get());
    auto* pb = dynamic_cast<const InputPtxtNode*>(b.get());
    if (pa == nullptr || pb == nullptr)
      throw std::runtime_error(
        "MergeNodes optimization: Expecting 2nd input node of type "
        "InputPtxtNode for PlainOp (like PMUL/PADD/PSUB) in compared nodes");
    // Plain inputs are compared by their values, not by a hash.
    return pa->getValues().equals(pb->getValues());
  }
  if (kind == "ENCODE") {
    auto* xa = dynamic_cast<const ExtractMTileNode*>(
      a->getInputs().empty() ? nullptr : a->getInputs()[0].get());
    auto* xb = dynamic_cast<const ExtractMTileNode*>(
      b->getInputs().empty() ? nullptr : b->getInputs()[0].get());
    if (xa == nullptr || xb == nullptr)
      throw std::runtime_error(
        "MergeNodes optimization: Expecting 2nd input node of type "
        "ExtractMTileNode for PlainOp (like PMUL/PADD/PSUB) in compared nodes");
    // Each tile is read in the form its tensor is held in.
    const auto* ea = static_cast<const EncodeNode*>(a.get());
    // a is known to be an encode from its kind, while b's kind was never checked; if b is not an
    // EncodeNode, the two nodes count as different.
    const auto* eb = dynamic_cast<const EncodeNode*>(b.get());
    // Requires the same encode index and equal real and complex raw values.
    return eb != nullptr &&
           ea->getEncodeChainIndex() == eb->getEncodeChainIndex() &&
           xa->getRawValues(circuit) == xb->getRawValues(circuit) &&
           xa->getRawValuesComplex(circuit) == xb->getRawValuesComplex(circuit);
  }
  // Any other plaintext kind throws.
  throw std::runtime_error(
    "MergeNodes optimization: unexpected plain input type for PlainOp (like "
    "PMUL/PADD/PSUB) in compared nodes");
}

bool CircuitOptimizerMergeNodes::isBootstrapRealNode(std::shared_ptr<Node> node)
{
  return std::string(node->getGateListName()) == "BOOTSTRAPREAL";
}

bool CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(
  std::shared_ptr<Node> kept,
  std::shared_ptr<Node> duplicate)
{
  // True when kept is a BOOTSTRAPREAL whose inputs are the duplicate's in reverse order. The
  // sorted signature lets such pairs match, and rewireBootstrapReal then maps result i of one to
  // result 1 - i of the other.
  if (!isBootstrapRealNode(kept))
    return false;
  const auto& a = kept->getInputIds();
  const auto& b = duplicate->getInputIds();
  return a.at(0) == b.at(1) && a.at(1) == b.at(0);
}

void CircuitOptimizerMergeNodes::checkExecutionIndex(
  std::shared_ptr<Node> consumer,
  std::shared_ptr<Node> oldInput,
  std::shared_ptr<Node> newInput)
{
  // Passes when the consumer runs no earlier than its new input; otherwise it prints the three
  // nodes and stops the pass.
  if (consumer->getExecutionIndex() >= newInput->getExecutionIndex())
    return;
  auto describe = [](const std::shared_ptr<Node>& n) {
    std::ostringstream os;
    os << n->getGateListName() << " (" << n->getId()
       << ") Execution-Index=" << n->getExecutionIndex();
    return os.str();
  };
  std::cout << "Consumer " << describe(consumer) << std::endl;
  std::cout << "Old input " << describe(oldInput) << std::endl;
  std::cout << "new input " << describe(newInput) << std::endl;
  throw std::runtime_error("Connecting consumer to a new input where the "
                           "consumer has a lower execution than the new input");
}

void CircuitOptimizerMergeNodes::removeNode(
  std::shared_ptr<Node>& node,
  Circuit& circuit,
  int& removedCount,
  std::map<std::string, int>& removedByName)
{
  // The name is read before removal, for the per-kind tally.
  const std::string name = node->getGateListName();
  circuit.removeNode(node);
  ++removedCount;
  ++removedByName[name];
}

void CircuitOptimizerMergeNodes::rewireBootstrapReal(
  const std::shared_ptr<Node>& kept,
  const std::shared_ptr<Node>& duplicate,
  Circuit& circuit,
  int& removedCount,
  std::map<std::string, int>& removedByName)
{
  // The duplicate's selectors map onto kept's selectors, crosswise when the two nodes' inputs are
  // swapped.
  const bool swapped = isSwapBootstrapRealDeadNode(kept, duplicate);
  // Consumer i carries result i: order the selectors by their output index
  // (the consumer lists follow the order in which edges were built).
  auto bySelector = [](std::vector<std::shared_ptr<Node>> v) {
    // Sorts a copy. A node that is not a selector sorts as output index 0, and stable_sort keeps
    // ties in list order.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      auto* sa = dynamic_cast<const SelectorNode*>(a.get());
      auto* sb = dynamic_cast<const SelectorNode*>(b.get());
      return (sa ? sa->getOutputIndex() : 0) < (sb ? sb->getOutputIndex() : 0);
    });
    return v;
  };
  const std::vector<std::shared_ptr<Node>> from =
    bySelector(duplicate->getConsumers());
  const std::vector<std::shared_ptr<Node>> to =
    bySelector(kept->getConsumers());
  for (const auto& [node, consumers] :
       {std::make_pair(duplicate, from), std::make_pair(kept, to)}) {
    // Both nodes must have exactly two consumers, their selectors; otherwise the node is printed
    // and the pass throws.
    if (consumers.size() != 2) {
      std::cout << "MergeNodes optimization: bootstrapReal node ("
                << node->getId() << ") " << node->getGateListName() << " has "
                << consumers.size() << " consumers. Must be 2" << std::endl;
      throw std::runtime_error(
        "Number of consumers of bootstrap real node is not 2 ");
    }
  }
  // Each consumer of the duplicate's selector i moves to kept's matching selector and must not run
  // before it, and the emptied selector is then removed. The caller removes the duplicate
  // BOOTSTRAPREAL itself.
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Node> f = from[i];
    const std::shared_ptr<Node>& t = to[swapped ? 1 - i : i];
    const std::vector<std::shared_ptr<Node>> cc = f->getConsumers();
    for (const auto& c : cc) {
      Node::replaceInputs(c, f, t);
      checkExecutionIndex(c, f, t);
    }
    removeNode(f, circuit, removedCount, removedByName);
  }
}

void CircuitOptimizerMergeNodes::optimize(Circuit& circuit)
{
  TimerSectionGuard timer("CircuitOptimizerMergeNodes::optimize");
  beginPass(circuit, "Circuit optimization: Merge nodes");
  // Holds the first node seen for each signature, the node later duplicates merge into.
  std::map<std::string, std::shared_ptr<Node>> bySignature;
  int removedCount = 0;
  std::map<std::string, int> removedByName;
  // Topological order merges a node's inputs before its own signature is built, so rewired input
  // ids can make its consumers' signatures equal in turn.
  const std::vector<std::shared_ptr<Node>> order =
    circuit.getNodesInTopologicalOrder();
  for (const std::shared_ptr<Node>& node : order) {
    const std::string sig = getNodeSignature(node, circuit);
    if (sig.empty())
      continue;
    auto it = bySignature.find(sig);
    if (it == bySignature.end()) {
      bySignature.emplace(sig, node);
      continue;
    }
    std::shared_ptr<Node> kept = it->second;
    if (!areNodesWithEqualSignaturesActuallyDuplicates(kept, node, circuit))
      continue;
    std::shared_ptr<Node> duplicate = node;
    // Keeps whichever node executes earlier, so every consumer moved onto it still runs after it.
    // The map then points to it for later matches.
    if (node->getExecutionIndex() < kept->getExecutionIndex()) {
      std::swap(kept, duplicate);
      it->second = kept;
    }
    if (verbosity >= VERBOSITY_DETAILED)
      std::cout << "removing node (" << duplicate->getId()
                << ") which duplicates (" << kept->getId() << "): " << sig
                << std::endl;
    // A BOOTSTRAPREAL's results are reached through its selectors, so the selectors' consumers are
    // rewired instead of its direct consumers.
    if (isBootstrapRealNode(duplicate)) {
      rewireBootstrapReal(kept, duplicate, circuit, removedCount,
                          removedByName);
    } else {
      const std::vector<std::shared_ptr<Node>> consumers =
        duplicate->getConsumers();
      // Each consumer of the duplicate is pointed at kept and checked to run no earlier than kept.
      for (const auto& c : consumers) {
        Node::replaceInputs(c, duplicate, kept);
        checkExecutionIndex(c, duplicate, kept);
      }
      // kept now feeds both nodes' consumers, so it may have to leave a parallel block.
      leaveJoinedBlocks(circuit, kept);
    }
    // Removal comes after rewiring, once no consumer reads the duplicate any more.
    removeNode(duplicate, circuit, removedCount, removedByName);
  }
  // The total is printed at VERBOSITY_LOW and the per-kind counts at VERBOSITY_REGULAR.
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Merge Nodes - removed " << removedCount
              << " nodes in total" << std::endl;
  if (verbosity >= VERBOSITY_REGULAR)
    for (const auto& [name, n] : removedByName)
      std::cout << "Circuit optimization: Merge Nodes -     removed " << n
                << " " << name << " nodes" << std::endl;
}

} // namespace circuit
} // namespace tilecrypt
