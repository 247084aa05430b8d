/*
 * Holds a network as a graph of node ids plus a vector of nodes, where graph node k is nodes[k]
 * and each node's inputNodes and outputNodes pointers mirror the graph's edges. Restructuring
 * edits the graph first, then connectNodesByGraph rebuilds pointers and indices from it; copies
 * and loads end the same way. String flags record which stages the circuit has passed, and
 * operations assert them before running. Saving and loading handle the graph, configuration, nodes
 * by type code and flags, in that order.
 */
#include "ai/tc/TensorCircuit.h"

#include <algorithm>
#include <stdexcept>

#include "ai/tc/nodes/SliceNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

const std::string TensorCircuit::FLAG_INIT_ARCH = "init_arch";
const std::string TensorCircuit::FLAG_PLAIN_WEIGHTS = "plain_weights";
const std::string TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED =
  "confidential_info_cleared";

TensorCircuit::TensorCircuit(const TensorCircuitConfig& config)
  : config(config)
{
}

TensorCircuit::TensorCircuit(const TensorCircuit& other)
  : SaveableBasic(other), config(other.config)
{
  copyFrom(other);
}

TensorCircuit& TensorCircuit::operator=(const TensorCircuit& other)
{
  if (this != &other) {
    config = other.config;
    copyFrom(other);
  }
  // Also runs on self-assignment, where it only rebuilds links that already match the graph.
  connectNodesByGraph();
  return *this;
}

TensorCircuit::~TensorCircuit() = default;

void TensorCircuit::copyFrom(const TensorCircuit& other)
{
  heContext = other.heContext;
  graph = other.graph;
  flags = other.flags;
  // The clones carry no weights, so the copy drops the plain-weights flag even when the source had
  // it; copyPlainWeights sets it again.
  flags.erase(FLAG_PLAIN_WEIGHTS);
  std::vector<std::shared_ptr<TcNode>> clones;
  for (const auto& node : other.nodes) {
    std::shared_ptr<TcNode> clone = node->cloneWithoutWeights();
    clone->tensorCircuit = this;
    clones.push_back(std::move(clone));
  }
  nodes = std::move(clones);
  // Links are rebuilt from the copied graph so they refer to this circuit's own nodes.
  connectNodesByGraph();
}

int TensorCircuit::getNumNodes(NodeType type) const
{
  return getNumNodes(std::set<NodeType>{type});
}

int TensorCircuit::getNumNodes(const std::set<NodeType>& types) const
{
  int res = 0;
  for (const auto& node : nodes)
    if (types.count(node->getType()) > 0)
      ++res;
  return res;
}

int TensorCircuit::getNumParameters() const
{
  int res = 0;
  for (const auto& node : nodes)
    res += node->getNumParameters();
  return res;
}

bool TensorCircuit::getChannelsLast() const
{
  always_assert(!nodes.empty());
  return nodes[0]->outputShape.getChannelsLast();
}

int TensorCircuit::getInputNodeIndex() const
{
  // The input node is the first node of the topological order; at() throws on an empty graph.
  return graph.getTopologicalOrder().at(0);
}

int TensorCircuit::getLastNodeIndex() const
{
  return graph.getTopologicalOrder().back();
}

std::vector<int> TensorCircuit::getNodesFedByInput() const
{
  std::vector<int> res = graph.getOutboundNodes(getInputNodeIndex());
  std::sort(res.begin(), res.end());
  return res;
}

// Prefers the lowest-index convolution or average-pooling node fed directly by the input;
// otherwise falls back to the second node of the topological order.
int TensorCircuit::getLeadingFirstNodeIndex() const
{
  const std::vector<int> fedByInput = getNodesFedByInput();
  always_assert(!fedByInput.empty());
  for (int id : fedByInput) {
    const NodeType type = nodes.at(id)->getType();
    if (type == CONV_2D_NODE || type == AVERAGE_POOLING_NODE)
      return id;
  }
  return graph.getTopologicalOrder().at(1);
}

std::shared_ptr<TcNode> TensorCircuit::addNode(
  NodeType type,
  const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  // The node's index starts as its graph id, while connectNodesByGraph later resets indices to
  // vector positions, so graph id k and nodes[k] must stay the same node.
  const int id = graph.addNode();
  std::shared_ptr<TcNode> node = TcNode::constructByType(type);
  node->tensorCircuit = this;
  node->index = id;
  nodes.push_back(node);
  for (const auto& input : inputs)
    connectNodes(input->index, id);
  return node;
}

void TensorCircuit::connectNodes(int from, int to)
{
  connectNodesInternalPointers(from, to);
  graph.addEdge(from, to);
}

void TensorCircuit::connectNodesInternalPointers(int from, int to)
{
  nodes.at(from)->outputNodes.push_back(nodes.at(to).get());
  nodes.at(to)->inputNodes.push_back(nodes.at(from).get());
}

void TensorCircuit::connectNodesByGraph()
{
  for (size_t k = 0; k < nodes.size(); ++k) {
    nodes[k]->inputNodes.clear();
    nodes[k]->outputNodes.clear();
    // Indices are rewritten to vector positions because erasing a node, as aggregateSliceNodes
    // does, shifts the later nodes down.
    nodes[k]->index = static_cast<int>(k);
  }
  // Only inbound lists are walked, and each call links both directions, so every edge is linked
  // exactly once.
  for (size_t p = 0; p < nodes.size(); ++p)
    for (int q : graph.getInboundNodes(static_cast<int>(p)))
      connectNodesInternalPointers(q, static_cast<int>(p));
}

void TensorCircuit::alignFlattenNodes(bool afterConvolution)
{
  for (int i = 0; i < getNumNodes(); ++i) {
    if (nodes[i]->getType() != FLATTEN_NODE)
      continue;
    // Walks from the flatten node one step at a time while the current node has exactly one
    // consumer: backwards through first inputs when afterConvolution, forwards otherwise. It stops
    // at the first non-polynomial node, e.g. conv → poly → flatten moves the flatten directly
    // after the conv.
    int b = i;
    while (graph.getOutboundNodes(b).size() == 1) {
      b = afterConvolution ? graph.getInboundNodes(b).at(0)
                           : graph.getOutboundNodes(b).at(0);
      if (nodes.at(b)->getType() != POLY_NODE)
        break;
    }
    if (afterConvolution) {
      if (nodes.at(b)->getType() == CONV_2D_NODE)
        graph.repositionAfter(i, b);
    } else if (nodes.at(b)->getType() == FULLY_CONNECTED_NODE) {
      graph.repositionBefore(i, b);
    }
  }
  connectNodesByGraph();
}

namespace {

/// Whether the slice `inner` taken from the output of `outer` merges into
/// one slice: every axis both slice needs an inner range inside the outer
/// one. Otherwise both stay, and validation refuses the bad one.
bool canMergeSlices(const SliceNode& outer, const SliceNode& inner)
{
  // Starts or ends shorter than the axis list can't be read per axis, so such slices are left
  // unmerged.
  if (inner.starts.size() < inner.axes.size() ||
      inner.ends.size() < inner.axes.size() ||
      outer.starts.size() < outer.axes.size() ||
      outer.ends.size() < outer.axes.size())
    return false;
  for (size_t n = 0; n < inner.axes.size(); ++n) {
    auto it = std::find(outer.axes.begin(), outer.axes.end(), inner.axes[n]);
    if (it == outer.axes.end())
      continue;
    const size_t k = static_cast<size_t>(it - outer.axes.begin());
    // For an axis in both slices, the inner range must be non-empty and lie within the outer
    // length; e.g. outer [2,10) has length 8, so inner [1,4) fits and [5,9) does not.
    const long length = static_cast<long>(outer.ends[k]) - outer.starts[k];
    if (inner.starts[n] < 0 || inner.starts[n] >= inner.ends[n] ||
        inner.ends[n] > length)
      return false;
  }
  return true;
}

} // namespace

void TensorCircuit::aggregateSliceNodes()
{
  int i = 0;
  // The index advances only when node i is kept; after a merge, the next node has shifted into
  // position i and is examined there.
  while (i < getNumNodes()) {
    if (nodes[i]->getType() != SLICE_NODE) {
      ++i;
      continue;
    }
    always_assert(graph.getInboundNodes(i).size() == 1);
    const int f = graph.getInboundNodes(i).at(0);
    // Merging needs the outer slice to feed only this one; otherwise its other consumers would see
    // the narrowed range.
    if (graph.getOutboundNodes(f).size() > 1 ||
        nodes.at(f)->getType() != SLICE_NODE) {
      ++i;
      continue;
    }
    auto& outer = static_cast<SliceNode&>(*nodes[f]);
    const auto& inner = static_cast<const SliceNode&>(*nodes[i]);
    if (!canMergeSlices(outer, inner)) {
      ++i;
      continue;
    }
    for (size_t n = 0; n < inner.axes.size(); ++n) {
      const int a = inner.axes[n];
      auto it = std::find(outer.axes.begin(), outer.axes.end(), a);
      if (it != outer.axes.end()) {
        const size_t k = static_cast<size_t>(it - outer.axes.begin());
        const int outerStart = outer.starts[k];
        // Inner offsets are relative to the outer slice's output, so outer [2,10) with inner [1,4)
        // becomes [3,6).
        outer.starts[k] = outerStart + inner.starts[n];
        outer.ends[k] = outerStart + inner.ends[n];
      } else {
        // An axis cut only by the inner slice is added to the outer slice unchanged.
        outer.axes.push_back(a);
        outer.starts.push_back(inner.starts[n]);
        outer.ends.push_back(inner.ends[n]);
      }
    }
    // The inner slice leaves the graph and the vector together, which keeps graph ids and vector
    // positions aligned for connectNodesByGraph.
    graph.bypassNode(i);
    graph.removeNode(i);
    nodes.erase(nodes.begin() + i);
  }
  connectNodesByGraph();
}

void TensorCircuit::copyPlainWeights(const TensorCircuit& other)
{
  // Every node is checked in a first pass before any weight is set, so a failed assert leaves this
  // circuit's weights unchanged. Only each node's first weight shape is compared.
  always_assert(getNumNodes() == other.getNumNodes());
  other.assertHasFlags({FLAG_PLAIN_WEIGHTS}, "copying plain weights");
  for (int d = 0; d < getNumNodes(); ++d) {
    const TcNode& src = other.getNode(d);
    const TcNode& dst = getNode(d);
    always_assert(dst.getWeightNames().size() == src.getWeightNames().size());
    if (!src.getWeightNames().empty())
      always_assert(dst.getPlainWeightShapes().at(0) ==
                    src.getPlainWeightShapes().at(0));
  }
  for (int d = 0; d < getNumNodes(); ++d) {
    const TcNode& src = other.getNode(d);
    for (size_t w = 0; w < src.getWeightNames().size(); ++w)
      nodes[d]->setPlainWeight(static_cast<int>(w), src.getPlainWeights().at(w));
  }
  setFlags({FLAG_PLAIN_WEIGHTS});
}

const HeContext& TensorCircuit::getHeContext() const
{
  if (heContext == nullptr)
    throw std::runtime_error("Tensor circuit has uninitialized HE");
  return *heContext;
}

const NeuralNetConfig& TensorCircuit::getNeuralNetConfig() const
{
  if (neuralNetConfig == nullptr)
    throw std::runtime_error("NeuralNetConfig not set");
  return *neuralNetConfig;
}

void TensorCircuit::setFlags(const std::vector<std::string>& names)
{
  flags.insert(names.begin(), names.end());
}

void TensorCircuit::clearFlags(const std::vector<std::string>& names)
{
  for (const std::string& name : names)
    flags.erase(name);
}

bool TensorCircuit::hasFlags(const std::vector<std::string>& names) const
{
  for (const std::string& name : names)
    if (flags.count(name) == 0)
      return false;
  return true;
}

void TensorCircuit::assertHasFlags(const std::vector<std::string>& names,
                                   const std::string& context) const
{
  // Gathers all missing flags so the message names every one, not only the first.
  std::vector<std::string> missing;
  for (const std::string& name : names)
    if (flags.count(name) == 0)
      missing.push_back(name);
  if (!missing.empty())
    throw std::runtime_error(context +
                             ": tensor-circuit is missing required flags " +
                             PrintUtils::toString(missing, false, false));
}

void TensorCircuit::assertNoFlags(const std::vector<std::string>& names,
                                  const std::string& context) const
{
  std::vector<std::string> present;
  for (const std::string& name : names)
    if (flags.count(name) > 0)
      present.push_back(name);
  if (!present.empty())
    throw std::runtime_error(
      context + ": tensor-circuit has flags not allowed in this operation, " +
      PrintUtils::toString(present, false, false));
}

std::string TensorCircuit::getFlagsAsString() const
{
  return PrintUtils::toString(
    std::vector<std::string>(flags.begin(), flags.end()), false, true);
}

void TensorCircuit::validateAllNodesLeadToOutput() const
{
  if (nodes.empty())
    throw std::runtime_error("Tensor circuit is empty");
  const int output = getLastNodeIndex();
  // Uses the graph's reachability from the last node of the topological order; every other node
  // must be in that set.
  const std::set<int> leading = graph.getReachableNodes(output, false, true);
  for (int i = 0; i < getNumNodes(); ++i)
    if (i != output && leading.count(i) == 0)
      throw std::runtime_error(
        "Node " + nodes[i]->getTypeAndNameAsString() + " (index " +
        std::to_string(i) +
        ") does not lead to the network output; training needs every node "
        "on a path to the output");
}

void TensorCircuit::validateLegalSimpleCircuit() const
{
  // Graph and vector sizes must agree for the per-index checks below. The checks run in order, so
  // an empty circuit is reported before any input-node rule.
  always_assert(graph.getNumNodes() == static_cast<int>(nodes.size()));
  if (nodes.empty())
    throw std::runtime_error("Tensor circuit is empty");
  if (getNumNodes(INPUT_NODE) != 1)
    throw std::runtime_error("Tensor circuit must contain a single input node");
  if (nodes[0]->getType() != INPUT_NODE)
    throw std::runtime_error(
      "The first node of the tensor circuit be an input node");
  if (nodes.size() == 1)
    throw std::runtime_error("Tensor circuit contains an input node only");
  if (!graph.isSingleComponent())
    throw std::runtime_error("Tensor circuit is not a single component");
  for (int i = 0; i < getNumNodes(); ++i) {
    const TcNode& node = *nodes[i];
    const int inbound = static_cast<int>(graph.getInboundNodes(i).size());
    if (inbound != static_cast<int>(node.inputNodes.size()))
      throw std::runtime_error("Node " + std::to_string(i) +
                               " inputs mismatches graph");
    if (node.getExpectedNumInputs() != inbound)
      throw std::runtime_error(
        "Node " + node.getTypeAndNameAsString() + " is expected to have " +
        std::to_string(node.getExpectedNumInputs()) + " inputs, " +
        std::to_string(inbound) + " given");
  }
}

std::streamoff TensorCircuit::save(std::ostream& out) const
{
  // Returns the bytes written. Layout: graph, configuration, node count, then per node its type
  // code as a 32-bit integer and its own data, then the flags as a string list.
  const std::streampos start = out.tellp();
  graph.save(out);
  config.save(out);
  BinIoUtils::writeSizeT(out, nodes.size());
  for (const auto& node : nodes) {
    BinIoUtils::writeInt32(out, node->getType());
    node->save(out);
  }
  BinIoUtils::writeStringVector(
    out, std::vector<std::string>(flags.begin(), flags.end()));
  return out.tellp() - start;
}

std::streamoff TensorCircuit::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  auto corrupt = [](const std::string& why) {
    return std::runtime_error("Input stream is corrupt: tensor circuit: " + why);
  };
  // Everything is read into a temporary circuit and moved into this one only after the whole
  // stream has checked out, so a corrupt stream leaves this circuit as it was. The temporary
  // shares this circuit's context and network configuration pointers.
  TensorCircuit res(TensorCircuitConfig{});
  res.heContext = heContext;
  res.neuralNetConfig = neuralNetConfig;
  res.graph.load(in);
  res.config.load(in);
  const size_t numNodes =
    BinIoUtils::readSizeTChecked(in, Graph::MAX_NUM_NODES);
  if (!in)
    throw corrupt("unexpected end of data");
  // The stored node count must match the graph, so that graph id k names the k-th stored node.
  if (static_cast<int>(numNodes) != res.graph.getNumNodes())
    throw corrupt(std::to_string(numNodes) + " nodes for a graph of " +
                  std::to_string(res.graph.getNumNodes()) + " nodes");
  // Every edge must point forward in a topological order: the graph is then
  // acyclic, and the stored order, if any, is a real one.
  std::vector<int> order;
  try {
    order = res.graph.getTopologicalOrder();
  } catch (const std::exception&) {
    throw corrupt("the graph has a cycle");
  }
  // position[v] is v's place in the order; e.g. order [0,2,1] gives position [0,2,1], and any edge
  // whose source is not placed before its target is refused.
  std::vector<int> position(order.size());
  for (size_t k = 0; k < order.size(); ++k)
    position.at(order[k]) = static_cast<int>(k);
  for (int node = 0; node < res.graph.getNumNodes(); ++node)
    for (int from : res.graph.getInboundNodes(node))
      if (position[from] >= position[node])
        throw corrupt("the graph has a cycle");
  for (size_t i = 0; i < numNodes; ++i) {
    const int code = BinIoUtils::readInt32(in);
    if (!in)
      throw corrupt("unexpected end of data");
    std::shared_ptr<TcNode> node =
      TcNode::constructByType(static_cast<NodeType>(code));
    // Nodes point at the temporary while loading and are pointed at this circuit after the move.
    node->tensorCircuit = &res;
    node->index = static_cast<int>(i);
    node->load(in);
    res.nodes.push_back(std::move(node));
  }
  const std::vector<std::string> loadedFlags =
    BinIoUtils::readStringVector(in, MAX_FLAGS, MAX_FLAG_LENGTH);
  if (!in)
    throw corrupt("unexpected end of data");

  graph = std::move(res.graph);
  config = res.config;
  nodes = std::move(res.nodes);
  for (const auto& node : nodes)
    node->tensorCircuit = this;
  // Duplicate stored flag names collapse into one.
  flags = std::set<std::string>(loadedFlags.begin(), loadedFlags.end());
  connectNodesByGraph();
  return in.tellg() - start;
}

void TensorCircuit::runHe(
  const std::map<std::string, std::shared_ptr<const CTileTensor>>& inputs) const
{
  throw std::runtime_error("TensorCircuit::runHe not implemented");
}

} // namespace tilecrypt
