/*
 * Groups a circuit's POLY activation nodes that read the same tensor, together with the
 * element-wise nodes fed only from the group, and tags the roots and exits of large groups. run
 * walks the nodes in topological order, filling groupOf (node to group id) and groupOfInput
 * (producer node to the group that reads it). It then computes each group's sinks and tags the
 * qualifying groups on the circuit's nodes. groupOf stays readable after run.
 */
#include "ai/nn/TransformerCircuitSemantics.h"

#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

TransformerCircuitSemantics::TransformerCircuitSemantics(TensorCircuit& c,
                                                         int v)
  : circuit(&c), verbosity(v)
{
}

bool TransformerCircuitSemantics::isElementwise(int nodeIndex,
                                                const TcNode& node) const
{
  if (node.getType() == POLY_NODE)
    return true;
  const std::vector<int> parents =
    circuit->getGraph().getInboundNodes(nodeIndex);
  auto dimsOf = [&](int p) {
    return circuit->getNode(p).outputShape.getDimSizes();
  };
  if (dynamic_cast<const ElementwiseBroadcastingUnaryNode*>(&node) != nullptr) {
    always_assert(parents.size() == 1);
    const std::vector<int> in = dimsOf(parents[0]);
    std::vector<int> op = node.getPlainWeightShapes().at(0);
    // Nodes made in code may declare no shape; the weight itself has it.
    if (op.empty() && !node.getPlainWeights().empty())
      op = node.getPlainWeights().at(0).getShape();
    // The weight shape is matched against the input's trailing dimensions, none larger: input [4,
    // 8, 16] accepts [8, 1] or [16] but not [32] or a longer shape.
    if (op.size() > in.size())
      return false;
    const size_t shift = in.size() - op.size();
    for (size_t i = 0; i < op.size(); ++i)
      if (op[i] > in[shift + i])
        return false;
    return true;
  }
  if (dynamic_cast<const ElementwiseBroadcastingBinaryNode*>(&node) != nullptr) {
    always_assert(parents.size() == 2);
    // Both operands must already have equal dims; a binary node that broadcasts one side does not
    // count as element-wise.
    return dimsOf(parents[0]) == dimsOf(parents[1]);
  }
  if (dynamic_cast<const ReshapeNode*>(&node) != nullptr) {
    always_assert(parents.size() == 1);
    // Only a reshape that leaves the dims unchanged counts.
    return node.outputShape.getDimSizes() == dimsOf(parents[0]);
  }
  return false;
}

void TransformerCircuitSemantics::run()
{
  const Graph& g = circuit->getGraph();
  const std::vector<int> order = g.getTopologicalOrder();
  // -1 marks a node, or a producer, with no group.
  groupOf.assign(circuit->getNumNodes(), -1);
  groupOfInput.assign(circuit->getNumNodes(), -1);
  std::vector<Group> groups;
  for (int d : order) {
    const TcNode& node = circuit->getNode(d);
    if (!isElementwise(d, node))
      continue;
    const std::vector<int> inputs = g.getInboundNodes(d);
    std::set<int> s;
    // Topological order means every parent's group is already known. A node joins a group only
    // when all its parents lie in that one group; parents in two groups, or outside any group,
    // stop growth there.
    for (int p : inputs)
      s.insert(groupOf.at(p));
    if (s.size() == 1 && *s.begin() != -1) {
      const int gi = *s.begin();
      groupOf.at(d) = gi;
      groups.at(gi).members.push_back(d);
      continue;
    }
    // A POLY node that extends no group is keyed by its single input. For example, if two POLY
    // nodes read node 5, the first creates the group and the second joins it as another root.
    if (node.getType() != POLY_NODE)
      continue;
    always_assert(inputs.size() == 1);
    const int p = inputs[0];
    const int h = groupOfInput.at(p);
    if (h == -1) {
      Group grp;
      grp.roots = {d};
      grp.members = {d};
      grp.id = static_cast<int>(groups.size());
      groupOf.at(d) = grp.id;
      groupOfInput.at(p) = grp.id;
      groups.push_back(grp);
    } else {
      groups.at(h).roots.push_back(d);
      groups.at(h).members.push_back(d);
      groupOf.at(d) = h;
    }
  }
  for (Group& grp : groups)
    computeSinks(grp);
  markTags(groups);
  if (verbosity > 1) {
    std::cout << groups.size() << " Groups:" << std::endl;
    // At most the first ten groups are printed.
    for (size_t i = 0; i < groups.size() && i < 10; ++i)
      printGroup(groups.at(i));
    std::cout << groups.size() << " Groups:" << std::endl;
  }
}

void TransformerCircuitSemantics::computeSinks(Group& group) const
{
  group.sinks.clear();
  group.isolatedSinks = true;
  for (int m : group.members) {
    const std::vector<int> consumers = circuit->getGraph().getOutboundNodes(m);
    int outside = 0;
    for (int c : consumers)
      if (groupOf.at(c) != group.id)
        ++outside;
    if (outside > 0) {
      group.sinks.push_back(m);
      // A sink that also feeds members of its own group clears isolatedSinks; a member with no
      // consumers is never a sink.
      if (outside < static_cast<int>(consumers.size()))
        group.isolatedSinks = false;
    }
  }
}

void TransformerCircuitSemantics::markTags(const std::vector<Group>& groups)
{
  int tagged = 0;
  int skipped = 0;
  int memberSum = 0;
  for (const Group& grp : groups) {
    // Groups below MIN_TAGGED_MEMBERS members are dropped without being counted; only large groups
    // whose sinks are not isolated count as skipped.
    if (static_cast<int>(grp.members.size()) < MIN_TAGGED_MEMBERS)
      continue;
    if (!grp.isolatedSinks) {
      ++skipped;
      continue;
    }
    ++tagged;
    memberSum += static_cast<int>(grp.members.size());
    for (int r : grp.roots)
      circuit->getNode(r).tags.insert(TAG_LARGE_ACTIVATION_ROOT);
    for (int s : grp.sinks)
      circuit->getNode(s).tags.insert(TAG_LARGE_ACTIVATION_END);
  }
  if (verbosity >= 1) {
    std::cout << "Tensor circuit semantics tagged " << tagged << " groups";
    if (tagged > 0)
      std::cout << ", " << static_cast<double>(memberSum) / tagged
                << " members per group.";
    else
      std::cout << ".";
    std::cout << " Skipped " << skipped << " groups" << std::endl;
  }
}

void TransformerCircuitSemantics::printGroup(const Group& group) const
{
  const Graph& g = circuit->getGraph();
  auto nameOf = [&](int n) { return circuit->getNode(n).name; };
  std::cout << "Group: " << group.members.size() << " members" << std::endl;
  std::cout << "\tIsolated-sinks=" << (group.isolatedSinks ? "true" : "false")
            << std::endl;
  for (int r : group.roots) {
    std::cout << "\tRoot: " << r << " " << nameOf(r) << std::endl;
    for (int q : g.getInboundNodes(r))
      std::cout << "\t\tParent: " << q << " " << nameOf(q) << std::endl;
  }
  for (int m : group.members)
    for (int c : g.getOutboundNodes(m))
      if (groupOf.at(c) != group.id)
        std::cout << "\tConsumer " << c << " " << nameOf(c) << std::endl
                  << "\t\tOf: " << m << " " << nameOf(m) << std::endl;
}

int TransformerCircuitSemantics::extractNumberFromLayerName(
  const std::string& name)
{
  static const std::regex number("(\\d+)");
  std::smatch m;
  if (!std::regex_search(name, m, number))
    throw std::runtime_error("Cannot find number in layer name: " + name);
  // For example, "block12_fc3" gives 12; std::stoi throws std::out_of_range for a digit run beyond
  // int.
  return std::stoi(m.str(1));
}

} // namespace tilecrypt
