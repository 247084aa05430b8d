/*
 * Tests Graph, a directed graph over integer node ids that keeps ordered inbound and outbound
 * lists, a cached topological order, structural edits (bypass, place, reposition, remove with
 * renumbering), reachability queries, debug printing and binary save and load. chain(n) builds the
 * path 0 -> 1 -> ... -> n-1, errorOf captures the message of any std::exception, and printed
 * renders the graph at regular verbosity so a test can compare full graph state before and after a
 * failed operation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Graph.h"

using namespace tilecrypt;
using Ids = std::vector<int>;

namespace {

// For n of 0 or 1 the result has no edges.
Graph chain(int n)
{
  Graph g;
  for (int i = 0; i < n; ++i)
    g.addNode();
  for (int i = 0; i + 1 < n; ++i)
    g.addEdge(i, i + 1);
  return g;
}

// Returns an empty string when f does not throw, so an expected message also proves the throw.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string printed(const Graph& g, const std::string& title = "")
{
  std::ostringstream ss;
  g.debugPrint(title, VERBOSITY_REGULAR, ss);
  return ss.str();
}

} // namespace

TEST(GraphTest, EmptyGraph)
{
  Graph g;
  EXPECT_EQ(g.getNumNodes(), 0);
  EXPECT_EQ(g.getNumEdges(), 0);
  EXPECT_TRUE(g.getTopologicalOrder().empty());
  // With no nodes the component check still looks up node 0 and fails on it.
  EXPECT_EQ(errorOf([&] { g.isSingleComponent(); }),
            "Node 0 does not exist in graph");
}

TEST(GraphTest, EdgesAndNeighbours)
{
  Graph g;
  // An edge to or from an unseen id grows the graph to cover it: edge 3 -> 1 creates nodes 0 to 3,
  // giving 4 nodes.
  g.addEdge(3, 1);
  EXPECT_EQ(g.getNumNodes(), 4);
  EXPECT_EQ(g.getInboundNodes(1), Ids({3}));
  g.addEdge(0, 1);
  g.addEdge(3, 2);
  // Inbound lists keep insertion order, so node 0 sits at index 1 of node 1's list after node 3.
  EXPECT_EQ(g.getInboundNodes(1), Ids({3, 0}));
  EXPECT_EQ(g.getOutboundNodes(3), Ids({1, 2}));
  EXPECT_EQ(g.getInboundNodeIndex(1, 0), 1);
  EXPECT_TRUE(g.doesEdgeExists(3, 1));
  EXPECT_FALSE(g.doesEdgeExists(1, 3));
  // Out-of-range ids make doesEdgeExists return false rather than throw.
  EXPECT_FALSE(g.doesEdgeExists(-1, 3));
  EXPECT_FALSE(g.doesEdgeExists(3, 9));
  EXPECT_EQ(g.getNumEdges(), 3);

  g.removeEdge(0, 1);
  // Removing an edge that is already gone is silently ignored.
  g.removeEdge(0, 1);
  EXPECT_EQ(g.getInboundNodes(1), Ids({3}));

  EXPECT_EQ(errorOf([&] { g.getInboundNodes(4); }),
            "Node 4 does not exist in graph");
  EXPECT_EQ(errorOf([&] { g.removeEdge(-1, 7); }),
            "Node -1 does not exist in graph");
  EXPECT_EQ(errorOf([&] { g.addEdge(-2, 0); }),
            "Node -2 does not exist in graph");
  // The graph never grows beyond what its saved form can hold.
  for (int id : {100000, INT_MAX})
    EXPECT_EQ(errorOf([&] { g.addEdge(0, id); }),
              "Graph cannot hold node " + std::to_string(id) +
                ": at most 100000 nodes are allowed");
  // Rejected edges leave the node count unchanged.
  EXPECT_EQ(g.getNumNodes(), 4);
  // Id 99999 is the largest allowed, so this edge fills the graph to exactly 100000 nodes and a
  // further addNode throws.
  g.addEdge(99999, 0);
  EXPECT_EQ(g.getNumNodes(), 100000);
  EXPECT_THROW(g.addNode(), std::runtime_error);
  g.removeNode(99999);
  // Node 1's only inbound node is 3 at this point, so asking for node 2's index fails.
  EXPECT_EQ(errorOf([&] { g.getInboundNodeIndex(1, 2); }),
            "Node 2 is not an inbound node of node 1");
}

TEST(GraphTest, RemoveNodeRenumbers)
{
  Graph g = chain(3);
  g.addEdge(0, 2);
  // Removing node 1 of 0 -> 1 -> 2 plus 0 -> 2 shifts node 2 down to id 1, keeping only its edge
  // from 0.
  g.removeNode(1);
  EXPECT_EQ(g.getNumNodes(), 2);
  EXPECT_EQ(g.getInboundNodes(1), Ids({0}));
}

TEST(GraphTest, TopologicalOrder)
{
  Graph g;
  for (int i = 0; i < 3; ++i)
    g.addNode();
  EXPECT_EQ(g.getTopologicalOrder(), Ids({0, 1, 2}));
  g.addEdge(2, 0);
  g.addEdge(1, 0);
  // Both 1 and 2 must precede 0, their shared output.
  EXPECT_EQ(g.getTopologicalOrder(), Ids({1, 2, 0}));

  // An existing edge added again keeps the cached order.
  g.addEdge(2, 0);
  std::ostringstream saved;
  g.save(saved);
  // The last 16 bytes of the saved form hold the cached order, so matching them shows the
  // duplicate edge did not discard the cache.
  EXPECT_EQ(saved.str().substr(saved.str().size() - 16),
            std::string("\x03\0\0\0\x01\0\0\0\x02\0\0\0\0\0\0\0", 16));

  // Edges 1 -> 0 and 0 -> 1 form a cycle, so the computed order is shorter than the graph and the
  // size assertion fires.
  g.addEdge(0, 1);
  try {
    g.getTopologicalOrder();
    FAIL() << "a cycle has no order";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: topologicalOrder.size() == graph.size()"),
              std::string::npos);
  }
  // A second call fails again, so the failed computation is not kept as a valid order.
  EXPECT_THROW(g.getTopologicalOrder(), assert_error);
}

TEST(GraphTest, BypassAndPlace)
{
  Graph g = chain(3);
  // Bypassing connects node 1's input straight to its output and leaves node 1 with no edges.
  g.bypassNode(1);
  EXPECT_EQ(g.getInboundNodes(2), Ids({0}));
  EXPECT_TRUE(g.getInboundNodes(1).empty());
  EXPECT_TRUE(g.getOutboundNodes(1).empty());

  Graph d = chain(3);
  d.addEdge(0, 2);
  d.bypassNode(1);
  // With 0 -> 2 already present, the bypass adds a second 0 -> 2, and the repeated inbound entry
  // makes topological ordering fail its assertion.
  EXPECT_EQ(d.getInboundNodes(2), Ids({0, 0}));
  EXPECT_THROW(d.getTopologicalOrder(), assert_error);

  Graph p = chain(3);
  p.addNode();
  // placeAfter(3, 1) inserts the unconnected node 3 between node 1 and its output 2.
  p.placeAfter(3, 1);
  EXPECT_EQ(p.getInboundNodes(3), Ids({1}));
  EXPECT_EQ(p.getInboundNodes(2), Ids({3}));
  EXPECT_EQ(p.getTopologicalOrder(), Ids({0, 1, 3, 2}));

  Graph b = chain(3);
  b.addNode();
  // placeBefore(3, 1) inserts node 3 between node 1 and its input 0.
  b.placeBefore(3, 1);
  EXPECT_EQ(b.getInboundNodes(3), Ids({0}));
  EXPECT_EQ(b.getInboundNodes(1), Ids({3}));
  // A node that already has edges cannot be placed again.
  EXPECT_EQ(errorOf([&] { b.placeBefore(3, 2); }),
            "Node 3 must not be connected");

  // Moving node 1 of 0 -> 1 -> 2 -> 3 to sit after 2.
  Graph r = chain(4);
  r.repositionAfter(1, 2);
  EXPECT_EQ(r.getTopologicalOrder(), Ids({0, 2, 1, 3}));
  Graph unchanged = chain(3);
  unchanged.repositionBefore(0, 1);
  // Node 0 already sits directly before node 1, so repositioning it there changes nothing.
  EXPECT_EQ(printed(unchanged), printed(chain(3)));
}

TEST(GraphTest, BypassOfSelfEdgeFailsWithoutChange)
{
  Graph g = chain(2);
  g.addEdge(1, 1);
  std::string before = printed(g);
  try {
    // A self-edge on node 1 makes the bypass assertion fail; the graph must print the same
    // afterwards.
    g.bypassNode(1);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: it != inboundsOfOutput.end()"),
              std::string::npos);
  }
  EXPECT_EQ(printed(g), before);
}

TEST(GraphTest, Reachability)
{
  Graph g = chain(3);
  g.addNode();
  // Reachable sets include the start node; forward from 1 gives {1, 2}, backward gives {0, 1}.
  EXPECT_EQ(g.getReachableNodes(1, true, false), std::set<int>({1, 2}));
  EXPECT_EQ(g.getReachableNodes(1, false, true), std::set<int>({0, 1}));
  // Isolated node 3 splits the graph until edge 2 -> 3 joins it.
  EXPECT_FALSE(g.isSingleComponent());
  g.addEdge(2, 3);
  EXPECT_TRUE(g.isSingleComponent());
  EXPECT_TRUE(g.doAllNodesReachableFrom(0));
  // Node 0 cannot be reached forward from node 1.
  EXPECT_FALSE(g.doAllNodesReachableFrom(1));
  EXPECT_TRUE(g.doAllNodesReach(3));
  // Both directions false is rejected rather than returning only the start node.
  EXPECT_EQ(errorOf([&] { g.getReachableNodes(0, false, false); }),
            "Calculating reachable nodes in graph must go at least in one "
            "direction: forward or backward");
}

TEST(GraphTest, DebugPrint)
{
  Graph g = chain(2);
  // The title line appears only when a title is given; each node lists its inbound ids, each
  // followed by a space.
  EXPECT_EQ(printed(g, "wiring"),
            "Graph wiring:\nGraph of 2 nodes and 1 edges\n"
            "Node 0 inbound nodes: \nNode 1 inbound nodes: 0 \n");
  std::ostringstream none;
  // At VERBOSITY_NONE nothing is written, not even the title.
  g.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(GraphTest, SaveAndLoad)
{
  Graph g = chain(3);
  g.addEdge(0, 2);
  g.getTopologicalOrder();
  std::stringstream ss;
  // save returns the number of bytes written, which equals the whole stream here, and load returns
  // the same count for the same bytes.
  std::streamoff written = g.save(ss);
  EXPECT_EQ(written, static_cast<std::streamoff>(ss.str().size()));
  Graph h;
  EXPECT_EQ(h.load(ss), written);
  EXPECT_EQ(printed(h), printed(g));
  EXPECT_EQ(h.getTopologicalOrder(), Ids({0, 1, 2}));

  std::stringstream noOrder;
  // A graph whose order was never computed saves an empty order, leaving four zero bytes at the
  // end.
  chain(2).save(noOrder);
  std::string bytes = noOrder.str();
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string(4, '\0'));
}

TEST(GraphTest, CorruptStreamsAreRejected)
{
  // Builds a saved form by hand: the node count, one int32 list per node, then the order list.
  auto bytesOf = [](size_t n, const std::vector<Ids>& lists, const Ids& order) {
    std::stringstream ss;
    BinIoUtils::writeSizeT(ss, n);
    for (const auto& l : lists)
      BinIoUtils::writeInt32Vector(ss, l);
    BinIoUtils::writeInt32Vector(ss, order);
    return ss.str();
  };
  struct Case
  {
    std::string bytes;
    std::string messagePart;
  };
  // The cases cover a node count too large to read, an id past the node count, a negative id, an
  // order of the wrong length, a repeated id in the order and an order id out of range.
  std::vector<Case> cases = {
      {bytesOf(size_t(1) << 40, {}, {}), "readSizeTChecked() failed"},
      {bytesOf(2, {{}, {5}}, {}), "Input stream is corrupt."},
      {bytesOf(2, {{-1}, {}}, {}), "Input stream is corrupt."},
      {bytesOf(2, {{}, {0}}, {0}), "Input stream is corrupt."},
      {bytesOf(2, {{}, {0}}, {0, 0}), "Input stream is corrupt."},
      {bytesOf(2, {{}, {0}}, {0, 2}), "Input stream is corrupt."},
  };
  for (const Case& c : cases) {
    Graph g = chain(3);
    std::string before = printed(g);
    std::istringstream in(c.bytes);
    std::string msg = errorOf([&] { g.load(in); });
    EXPECT_NE(msg.find(c.messagePart), std::string::npos) << msg;
    // A rejected load must leave the graph exactly as it was.
    EXPECT_EQ(printed(g), before);
  }
}
