/*
 * Keeps a directed graph as one inbound-id list per node and derives everything else from it:
 * outbound lists are rebuilt on demand by scanning every list, and a topological order is cached
 * in a mutable member that mutating methods empty. Structural edits such as placing, repositioning
 * and bypassing a node are built from addEdge, removeEdge and the inbound and outbound queries.
 * save and load write and read the inbound lists and the cached order as int32 vectors, both
 * bounded by MAX_NUM_NODES.
 */
#include "hebase/utils/Graph.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// Every load failure goes through here, before any member is assigned.
[[noreturn]] void reportCorruptGraph(const std::string& details)
{
  throw std::runtime_error("Input stream is corrupt.\n" + details);
}

} // namespace

Graph::~Graph() {}

bool Graph::isNode(int node) const
{
  return node >= 0 && node < static_cast<int>(graph.size());
}

void Graph::validateNode(int node) const
{
  if (!isNode(node))
    throw std::runtime_error("Node " + std::to_string(node) +
                             " does not exist in graph");
}

void Graph::assertUnconnected(int node) const
{
  if (!getInboundNodes(node).empty() || !getOutboundNodes(node).empty())
    throw std::runtime_error("Node " + std::to_string(node) +
                             " must not be connected");
}

// Inverts the inbound lists in one pass and skips ids out of range. For example, graph = [[], [0],
// [0,1]] gives outbound [[1,2], [2], []].
std::vector<std::vector<int>> Graph::computeOutbound() const
{
  std::vector<std::vector<int>> outbound(graph.size());
  for (size_t c = 0; c < graph.size(); ++c) {
    for (int p : graph[c]) {
      if (!isNode(p))
        continue;
      // c grows monotonically, so a repeated p of the same list is adjacent.
      if (outbound[p].empty() || outbound[p].back() != static_cast<int>(c))
        outbound[p].push_back(static_cast<int>(c));
    }
  }
  return outbound;
}

void Graph::assertCanHoldNode(int64_t node) const
{
  if (node >= MAX_NUM_NODES)
    throw std::runtime_error("Graph cannot hold node " + std::to_string(node) +
                             ": at most " + std::to_string(MAX_NUM_NODES) +
                             " nodes are allowed");
}

// At the limit the new id equals graph.size(), e.g. 100000, and is refused before anything grows.
int Graph::addNode()
{
  assertCanHoldNode(static_cast<int64_t>(graph.size()));
  graph.emplace_back();
  topologicalOrder.clear();
  return static_cast<int>(graph.size()) - 1;
}

// A present edge returns early, before any id is checked. Negative ids are refused, and ids beyond
// the end grow the graph with empty lists: addEdge(2, 5) on an empty graph yields six nodes with
// graph[5] = [2].
void Graph::addEdge(int from, int to)
{
  if (doesEdgeExists(from, to))
    return;
  if (from < 0)
    validateNode(from);
  if (to < 0)
    validateNode(to);
  assertCanHoldNode(std::max(from, to));
  size_t needed = static_cast<size_t>(std::max(from, to)) + 1;
  if (needed > graph.size())
    graph.resize(needed);
  graph[to].push_back(from);
  topologicalOrder.clear();
}

// Both ids must exist; a missing edge is not an error, though the cached order is still dropped.
// Only the first matching entry is erased.
void Graph::removeEdge(int from, int to)
{
  validateNode(from);
  validateNode(to);
  auto& inbound = graph[to];
  auto it = std::find(inbound.begin(), inbound.end(), from);
  if (it != inbound.end())
    inbound.erase(it);
  topologicalOrder.clear();
}

// The node's own list goes first. Each remaining list then drops its first entry equal to node and
// shifts larger ids down by one, so removing node 1 turns a list [0,2] into [0,1].
void Graph::removeNode(int node)
{
  validateNode(node);
  graph.erase(graph.begin() + node);
  for (auto& inbound : graph) {
    auto it = std::find(inbound.begin(), inbound.end(), node);
    if (it != inbound.end())
      inbound.erase(it);
    for (auto& id : inbound)
      if (id > node)
        --id;
  }
  topologicalOrder.clear();
}

bool Graph::doesEdgeExists(int from, int to) const
{
  if (!isNode(from) || !isNode(to))
    return false;
  const auto& inbound = graph[to];
  return std::find(inbound.begin(), inbound.end(), from) != inbound.end();
}

std::vector<int> Graph::getInboundNodes(int node) const
{
  validateNode(node);
  return std::vector<int>(graph[node].begin(), graph[node].end());
}

// Probes every node's inbound list, so the cost grows with the edge count; scanning c upwards
// yields ascending ids.
std::vector<int> Graph::getOutboundNodes(int node) const
{
  validateNode(node);
  std::vector<int> res;
  for (int c = 0; c < static_cast<int>(graph.size()); ++c)
    if (doesEdgeExists(node, c))
      res.push_back(c);
  return res;
}

// Gives the position of the first occurrence, e.g. 1 for inboundNode 7 in a list [3,7,9]; throws
// when the edge is absent.
int Graph::getInboundNodeIndex(int node, int inboundNode) const
{
  validateNode(node);
  validateNode(inboundNode);
  const auto& inbound = graph[node];
  auto it = std::find(inbound.begin(), inbound.end(), inboundNode);
  if (it == inbound.end())
    throw std::runtime_error("Node " + std::to_string(inboundNode) +
                             " is not an inbound node of node " +
                             std::to_string(node));
  return static_cast<int>(it - inbound.begin());
}

// node must exist and have no edges. Target's inbound nodes become node's in the same order, and
// node becomes target's only inbound node: a target with inbound [a,b] ends with node inbound
// [a,b] and target inbound [node].
void Graph::placeBefore(int node, int target)
{
  topologicalOrder.clear();
  assertUnconnected(node);
  std::vector<int> inboundOfTarget = getInboundNodes(target);
  for (int p : inboundOfTarget) {
    addEdge(p, node);
    removeEdge(p, target);
  }
  addEdge(node, target);
}

// Mirror of placeBefore: target's outbound edges move to node, and target -> node is added. Each
// moved edge is appended to the child's inbound list, so node takes the last position there, not
// the position target held.
void Graph::placeAfter(int node, int target)
{
  topologicalOrder.clear();
  assertUnconnected(node);
  std::vector<int> outboundOfTarget = getOutboundNodes(target);
  for (int c : outboundOfTarget) {
    addEdge(node, c);
    removeEdge(target, c);
  }
  addEdge(target, node);
}

// If node is already directly before target, nothing is done. Otherwise bypassNode first
// disconnects node, which the unconnected check in placeBefore needs.
void Graph::repositionBefore(int node, int target)
{
  if (doesEdgeExists(node, target))
    return;
  bypassNode(node);
  placeBefore(node, target);
}

// Same pattern as repositionBefore, with the edge and placement reversed.
void Graph::repositionAfter(int node, int target)
{
  if (doesEdgeExists(target, node))
    return;
  bypassNode(node);
  placeAfter(node, target);
}

// Each outbound node gets node's inbound list spliced in where node stood. With node inbound
// [a,b], a child list [x,node,y] becomes [x,a,b,y].
void Graph::bypassNode(int node)
{
  std::vector<int> inbound = getInboundNodes(node);
  std::vector<int> outbound = getOutboundNodes(node);
  // Work on a copy, so that a failed check leaves the graph unchanged.
  std::vector<std::vector<int32_t>> res = graph;
  // Clears only node's inbound list; its outbound edges go away as each child's entry is replaced
  // below.
  res[node].clear();
  for (int c : outbound) {
    auto& inboundsOfOutput = res[c];
    auto it = std::find(inboundsOfOutput.begin(), inboundsOfOutput.end(), node);
    always_assert(it != inboundsOfOutput.end());
    it = inboundsOfOutput.erase(it);
    inboundsOfOutput.insert(it, inbound.begin(), inbound.end());
  }
  graph.swap(res);
}

// Kahn's algorithm with a std::set as the ready queue, so the smallest ready id always goes next.
// An empty cache means the order is not computed yet. When a cycle leaves nodes unreached, the
// cache is emptied and the check below fails.
std::vector<int> Graph::getTopologicalOrder() const
{
  if (topologicalOrder.empty()) {
    std::vector<std::vector<int>> outbound = computeOutbound();
    std::vector<size_t> inDegree(graph.size());
    std::set<int> ready;
    for (size_t i = 0; i < graph.size(); ++i) {
      inDegree[i] = graph[i].size();
      if (inDegree[i] == 0)
        ready.insert(static_cast<int>(i));
    }
    while (!ready.empty()) {
      int v = *ready.begin();
      ready.erase(ready.begin());
      topologicalOrder.push_back(v);
      for (int c : outbound[v]) {
        if (--inDegree[c] == 0)
          ready.insert(c);
      }
    }
    if (topologicalOrder.size() != graph.size())
      topologicalOrder.clear();
    always_assert(topologicalOrder.size() == graph.size());
  }
  return std::vector<int>(topologicalOrder.begin(), topologicalOrder.end());
}

// Breadth-first search in which res is also the visited set, so each node is queued once. Forward
// steps follow outbound lists computed once up front; backward steps follow the stored inbound
// lists.
std::set<int> Graph::getReachableNodes(int start,
                                       bool forward,
                                       bool backward) const
{
  if (!forward && !backward)
    throw std::runtime_error("Calculating reachable nodes in graph must go at "
                             "least in one direction: forward or backward");
  validateNode(start);
  std::vector<std::vector<int>> outbound;
  if (forward)
    outbound = computeOutbound();
  std::set<int> res{start};
  std::deque<int> queue{start};
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    std::vector<int> neighbours;
    if (forward)
      neighbours.insert(neighbours.end(), outbound[v].begin(),
                        outbound[v].end());
    if (backward)
      neighbours.insert(neighbours.end(), graph[v].begin(), graph[v].end());
    for (int u : neighbours) {
      if (res.insert(u).second)
        queue.push_back(u);
    }
  }
  return res;
}

bool Graph::doAllNodesReachableFrom(int node) const
{
  return static_cast<int>(getReachableNodes(node, true, false).size()) ==
         getNumNodes();
}

bool Graph::doAllNodesReach(int node) const
{
  return static_cast<int>(getReachableNodes(node, false, true).size()) ==
         getNumNodes();
}

// Starts at node 0, so an empty graph throws from validateNode. Walking both directions tests
// whether the graph is weakly connected.
bool Graph::isSingleComponent() const
{
  return static_cast<int>(getReachableNodes(0, true, true).size()) ==
         getNumNodes();
}

int Graph::getNumNodes() const { return static_cast<int>(graph.size()); }

// Each entry of an inbound list counts as one edge.
int Graph::getNumEdges() const
{
  size_t res = 0;
  for (const auto& inbound : graph)
    res += inbound.size();
  return static_cast<int>(res);
}

void Graph::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "Graph", title);
    out << std::endl;
  }
  out << "Graph of " << getNumNodes() << " nodes and " << getNumEdges()
      << " edges" << std::endl;
  for (size_t i = 0; i < graph.size(); ++i) {
    out << "Node " << i << " inbound nodes: ";
    for (int p : graph[i])
      out << p << " ";
    out << std::endl;
  }
}

// Writes the node count as a size_t, then one int32 vector per inbound list in id order, then the
// cached order, which is empty when not computed. Returns the bytes written as a difference of
// tellp positions.
std::streamoff Graph::save(std::ostream& out) const
{
  // Refuse, before writing anything, what load could not read back.
  size_t longest = topologicalOrder.size();
  for (const auto& inbound : graph)
    longest = std::max(longest, inbound.size());
  if (graph.size() > static_cast<size_t>(MAX_NUM_NODES) ||
      longest > static_cast<size_t>(MAX_NUM_NODES))
    throw std::runtime_error("Cannot save a graph of " +
                             std::to_string(graph.size()) +
                             " nodes whose longest list has " +
                             std::to_string(longest) + " entries: at most " +
                             std::to_string(MAX_NUM_NODES) + " are allowed");
  std::streampos start = out.tellp();
  BinIoUtils::writeSizeT(out, graph.size());
  for (const auto& inbound : graph)
    BinIoUtils::writeInt32Vector(
        out, std::vector<int>(inbound.begin(), inbound.end()));
  BinIoUtils::writeInt32Vector(
      out, std::vector<int>(topologicalOrder.begin(), topologicalOrder.end()));
  return out.tellp() - start;
}

std::streamoff Graph::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // The node count and every list length are read against MAX_NUM_NODES, the same limit save
  // enforces.
  size_t numNodes = BinIoUtils::readSizeTChecked(in, MAX_NUM_NODES);
  int n = static_cast<int>(numNodes);
  std::vector<std::vector<int32_t>> newGraph(numNodes);
  for (int i = 0; i < n; ++i) {
    std::vector<int> inbound = BinIoUtils::readInt32Vector(in, MAX_NUM_NODES);
    for (int p : inbound)
      if (p < 0 || p >= n)
        reportCorruptGraph("Node " + std::to_string(i) +
                           " lists inbound node " + std::to_string(p) +
                           " of a graph of " + std::to_string(n) + " nodes");
    newGraph[i].assign(inbound.begin(), inbound.end());
  }
  std::vector<int> order = BinIoUtils::readInt32Vector(in, MAX_NUM_NODES);
  // An empty order is taken as not computed. Otherwise it must name each node exactly once:
  // [2,0,1] passes for three nodes and [0,0,1] is corrupt. Whether it respects the edges is not
  // checked.
  if (!order.empty()) {
    if (static_cast<int>(order.size()) != n)
      reportCorruptGraph("Stored topological order has " +
                         std::to_string(order.size()) +
                         " entries for a graph of " + std::to_string(n) +
                         " nodes");
    std::vector<bool> seen(n, false);
    for (int v : order) {
      if (v < 0 || v >= n || seen[v])
        reportCorruptGraph("Stored topological order is not an order of the " +
                           std::to_string(n) + " nodes of the graph");
      seen[v] = true;
    }
  }
  // Members are replaced only after every check has passed.
  graph.swap(newGraph);
  topologicalOrder.assign(order.begin(), order.end());
  return in.tellg() - start;
}

} // namespace tilecrypt
