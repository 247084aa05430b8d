#ifndef SRC_HEBASE_UTILS_GRAPH_H
#define SRC_HEBASE_UTILS_GRAPH_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// A directed graph of nodes numbered 0 .. n-1. For each node it keeps the
/// list of its inbound nodes, in the order the edges were added.
class Graph : public SaveableBasic
{
public:
  /// Upper bound on the node count and on the length of any stored list;
  /// a graph never grows beyond it, so that every graph can be saved and
  /// loaded back.
  static constexpr int32_t MAX_NUM_NODES = 100000;

  Graph() = default;
  Graph(const Graph& src) = default;
  Graph& operator=(const Graph& src) = default;
  ~Graph() override;

  /// Appends a node with no inbound nodes; returns its id.
  int addNode();

  /// Adds the edge from -> to unless it exists, growing the graph to hold
  /// both ids.
  void addEdge(int from, int to);

  /// Removes the edge from -> to if present.
  void removeEdge(int from, int to);

  /// Removes the node and renumbers the nodes above it.
  void removeNode(int node);

  /// Whether the edge from -> to exists; false when either id is no node.
  bool doesEdgeExists(int from, int to) const;

  std::vector<int> getInboundNodes(int node) const;

  /// The ids c, ascending, for which the edge node -> c exists.
  std::vector<int> getOutboundNodes(int node) const;

  /// Position of inboundNode in node's inbound list.
  int getInboundNodeIndex(int node, int inboundNode) const;

  /// Inserts an unconnected node between target and its inbound nodes.
  void placeBefore(int node, int target);

  /// Inserts an unconnected node between target and its outbound nodes.
  void placeAfter(int node, int target);

  /// Moves node to sit just before target.
  void repositionBefore(int node, int target);

  /// Moves node to sit just after target.
  void repositionAfter(int node, int target);

  /// Connects the node's inbound nodes to its outbound nodes and disconnects
  /// the node.
  void bypassNode(int node);

  /// All node ids in topological order, smallest id first among the ready
  /// nodes. The order is cached.
  std::vector<int> getTopologicalOrder() const;

  /// The nodes reachable from start along edges forward, backward or both,
  /// start included.
  std::set<int> getReachableNodes(int start, bool forward, bool backward) const;

  bool doAllNodesReachableFrom(int node) const;
  bool doAllNodesReach(int node) const;
  bool isSingleComponent() const;

  int getNumNodes() const;
  int getNumEdges() const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::streamoff save(std::ostream& out) const override;

  /// Replaces the graph with the one read. A corrupt stream leaves the graph
  /// unchanged.
  std::streamoff load(std::istream& in) override;

private:
  std::vector<std::vector<int32_t>> graph;
  mutable std::vector<int32_t> topologicalOrder;

  void validateNode(int node) const;
  /// Refuses a node id the saved form could not hold.
  void assertCanHoldNode(int64_t node) const;
  bool isNode(int node) const;
  void assertUnconnected(int node) const;
  /// For each node, its outbound nodes in ascending order, each once.
  std::vector<std::vector<int>> computeOutbound() const;
};

} // namespace tilecrypt

#endif
