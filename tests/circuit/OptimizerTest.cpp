// The circuit rewrite passes: worked examples, edge cases, and a circuit that
// computes the same values after all five passes.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CircuitTestUtils.h"
#include "circuit/CircuitOptimizer.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

// Creates a node and stamps it with chain index ci, the value the passes read as the recorded
// index of its output.
template <typename T, typename... Args>
std::shared_ptr<T> at(int ci,
                      uint64_t id,
                      const std::vector<uint64_t>& inputs,
                      Args... args)
{
  auto n = makeNode<T>(id, inputs, args...);
  n->setChainIndex(ci);
  return n;
}

/// A built circuit whose id counter continues above the given nodes.
void build(Circuit& c, const std::vector<std::shared_ptr<Node>>& nodes)
{
  // Draws ids until the next one exceeds the largest given id, so nodes created by a pass get
  // fresh ids; nodes up to id 15, for example, push the counter past 15.
  uint64_t maxId = 0;
  for (const auto& n : nodes)
    maxId = std::max(maxId, n->getId());
  while (c.getNextNodeId() <= static_cast<int32_t>(maxId))
    c.drawNodeId();
  addAll(c, nodes);
}

std::string gates(const Circuit& c)
{
  // Writes one line per node in topological order, the gate-list string followed by "@" and the
  // chain index, so a whole rewrite can be compared as one string.
  std::ostringstream os;
  for (const auto& n : c.getNodesInTopologicalOrder()) {
    n->writeGateListString(os);
    os << "@" << n->getChainIndex() << "\n";
  }
  return os.str();
}

TEST(MoveSetCITest, WorkedExampleAndSummary)
{
  // The product is recorded in a group (as in a parallel block).
  Circuit c;
  // Ids 1 to 3 are assigned by hand, so the pass's new nodes draw 4 and 5.
  while (c.getNextNodeId() <= 3)
    c.drawNodeId();
  c.addNode(at<InputCtxtNode>(10, 1, {}));
  c.startGroup("block", false);
  // The input sits at chain index 10 and the product is recorded at 9.
  c.addNode(at<MulNode>(9, 2, {1, 1}));
  c.endGroup("block");
  addAll(c, {at<OutputNode>(9, 3, {2})});
  // x * x: two operand positions, two SET_CI nodes.
  CircuitOptimizerMoveSetCI pass(mockupHe(), VERBOSITY_LOW);
  testing::internal::CaptureStdout();
  pass.optimize(c);
  EXPECT_EQ("Circuit optimization: Move Set CI - \n"
            "Circuit optimization:   reduced CI: 2\n",
            testing::internal::GetCapturedStdout());
  // After the pass the product and the output sit at 0, and each operand position reads the input
  // through its own SET_CI at 1, ids 5 and 4.
  EXPECT_EQ("READ (1)@10\nSET_CI (4) 1 1@1\nSET_CI (5) 1 1@1\n"
            "MUL (2) 5 4@0\nOUTPUT (3) 2@0\n",
            gates(c));
  // The new nodes join their consumer's groups (a parallel block keeps them
  // with the product), not those of the input outside it.
  ASSERT_FALSE(c.getNodeById(2)->getGroups().empty());
  for (uint64_t id : {4, 5})
    EXPECT_EQ(c.getNodeById(2)->getGroups(), c.getNodeById(id)->getGroups());
  // The group now maps to the product and both new SET_CI nodes.
  EXPECT_EQ((std::set<uint64_t>{2, 4, 5}), c.getGroupsToNodes().at("block"));
}

TEST(MoveSetCITest, RemovesRecordedSetCIAndUnneededBootstrapsAndLowersPlaintexts)
{
  Circuit c;
  const int minBs = mockupHe().getMinChainIndexForBootstrapping();
  // Recorded chain: input at 6, a SET_CI to 5, a plaintext product at 4 and a bootstrap back up to
  // 6 before the output.
  build(c, {at<InputCtxtNode>(6, 1, {}), at<SetCINode>(5, 2, {1}, 5),
            at<InputPtxtNode>(5, 3, {}, LeveledRawValues({{2, 0}}, 5)),
            at<MulPlainNode>(4, 4, {2, 3}), at<BootstrapNode>(6, 5, {4}),
            at<OutputNode>(6, 6, {5})});
  CircuitOptimizerMoveSetCI pass(mockupHe(), VERBOSITY_NONE);
  pass.optimize(c);
  // Both the recorded SET_CI and the bootstrap are gone, the plaintext's values now carry chain
  // index 1 instead of 5, and the output ends at 0.
  EXPECT_FALSE(c.hasNodeWithOutputId(2));
  EXPECT_FALSE(c.hasNodeWithOutputId(5));
  EXPECT_EQ(1, dynamic_cast<InputPtxtNode&>(*c.getNodeById(3))
                 .getValues()
                 .getChainIndex());
  EXPECT_EQ(0, c.getNodeById(6)->getChainIndex());
  (void)minBs;

  // A recorded rise of the chain index outside a bootstrap is an error.
  Circuit bad;
  build(bad, {at<InputCtxtNode>(2, 1, {}), at<NegNode>(3, 2, {1}),
              at<OutputNode>(3, 3, {2})});
  // The negation is recorded at 3, above its input's 2, with no bootstrap between them, which the
  // pass rejects.
  EXPECT_EQ("Unexpected rise of CI ", errorOf([&] { pass.optimize(bad); }));
}

TEST(MergeNodesTest, MergesDuplicatesOnce)
{
  Circuit c;
  // Candidate pairs: additions in both operand orders, subtractions in both orders, a
  // negation-then-square chain twice, two equal rotations plus one with another step, and two raw
  // products.
  build(c, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
            makeNode<AddNode>(3, {1, 2}), makeNode<AddNode>(4, {2, 1}),
            makeNode<SubNode>(5, {1, 2}), makeNode<SubNode>(6, {2, 1}),
            makeNode<NegNode>(7, {1}), makeNode<SquareNode>(8, {7}),
            makeNode<NegNode>(9, {1}), makeNode<SquareNode>(10, {9}),
            makeNode<RotateNode>(11, {1}, 3), makeNode<RotateNode>(12, {1}, 3),
            makeNode<RotateNode>(13, {1}, 5), makeNode<MulRawNode>(14, {1, 2}),
            makeNode<MulRawNode>(15, {1, 2})});
  std::vector<std::shared_ptr<Node>> outs;
  for (uint64_t id = 3; id <= 15; ++id)
    outs.push_back(makeNode<OutputNode>(100 + id, {id}));
  for (const auto& o : outs)
    c.addNode(o);
  CircuitOptimizerMergeNodes pass(VERBOSITY_NONE);
  pass.optimize(c);
  // Addition merges across operand order while subtraction does not; the second negation goes and
  // with it the square built on it; of the rotations only the equal step merges; raw products 14
  // and 15 both stay.
  for (uint64_t gone : {4, 9, 10, 12})
    EXPECT_FALSE(c.hasNodeWithOutputId(gone)) << gone;
  for (uint64_t kept : {3, 5, 6, 7, 8, 11, 13, 14, 15})
    EXPECT_TRUE(c.hasNodeWithOutputId(kept)) << kept;
  // Output 110 used to read square 10 and now reads the kept square 8.
  EXPECT_EQ((std::vector<uint64_t>{8}), c.getNodeById(110)->getInputIds());
}

TEST(MergeNodesTest, KeepsTheEarlierExecutionAndSwapsBootstrapPairs)
{
  Circuit c;
  auto late = makeNode<NegNode>(2, {1});
  // Node 2 has the lower id but execution index 50, so of the two equal negations it is the one
  // dropped.
  late->setExecutionIndex(50);
  build(c, {makeNode<InputCtxtNode>(1, {}), late, makeNode<NegNode>(3, {1}),
            makeNode<OutputNode>(4, {2}), makeNode<OutputNode>(5, {3})});
  CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
  EXPECT_FALSE(c.hasNodeWithOutputId(2));
  EXPECT_EQ((std::vector<uint64_t>{3}), c.getNodeById(4)->getInputIds());

  Circuit bs;
  // Bootstrap 6 takes the same two ciphertexts as bootstrap 3, in the opposite order.
  build(bs, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
             makeNode<BootstrapRealNode>(3, {1, 2}),
             makeNode<SelectorNode>(4, {3}, 0), makeNode<SelectorNode>(5, {3}, 1),
             makeNode<BootstrapRealNode>(6, {2, 1}),
             makeNode<SelectorNode>(7, {6}, 0), makeNode<SelectorNode>(8, {6}, 1),
             makeNode<OutputNode>(9, {7}), makeNode<OutputNode>(10, {8})});
  testing::internal::CaptureStdout();
  CircuitOptimizerMergeNodes(VERBOSITY_LOW).optimize(bs);
  // The three removed nodes are bootstrap 6 and its two selectors.
  EXPECT_EQ("Circuit optimization: Merge Nodes - removed 3 nodes in total\n",
            testing::internal::GetCapturedStdout());
  // The pair came out exchanged: selector 0 of the duplicate is selector 1
  // of the kept node.
  EXPECT_EQ((std::vector<uint64_t>{5}), bs.getNodeById(9)->getInputIds());
  EXPECT_EQ((std::vector<uint64_t>{4}), bs.getNodeById(10)->getInputIds());

  // A kept pair bootstrap must deliver both results too.
  Circuit one;
  // Here the kept bootstrap 3 has only selector 0, while its duplicate 6 has both selectors.
  build(one, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
              makeNode<BootstrapRealNode>(3, {1, 2}),
              makeNode<SelectorNode>(4, {3}, 0),
              makeNode<BootstrapRealNode>(6, {1, 2}),
              makeNode<SelectorNode>(7, {6}, 0),
              makeNode<SelectorNode>(8, {6}, 1), makeNode<OutputNode>(9, {7}),
              makeNode<OutputNode>(10, {8}), makeNode<OutputNode>(11, {4})});
  testing::internal::CaptureStdout();
  // The merge throws, after printing a line that reports the single consumer.
  EXPECT_EQ("Number of consumers of bootstrap real node is not 2 ",
            errorOf([&] {
              CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(one);
            }));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("has 1 consumers"));
}

TEST(MergeNodesTest, PlaintextOperationsMergeOnlyOnEqualContent)
{
  for (bool byContent : {false, true}) {
    SCOPED_TRACE(byContent);
    Circuit c;
    // Nodes 2 and 3 hold equal values and node 4 different ones; with content comparison on,
    // product 6 merges into 5, otherwise it stays, and product 7 stays either way.
    build(c, {makeNode<InputCtxtNode>(1, {}),
              makeNode<InputPtxtNode>(2, {}, LeveledRawValues({{2, 0}}, 0)),
              makeNode<InputPtxtNode>(3, {}, LeveledRawValues({{2, 0}}, 0)),
              makeNode<InputPtxtNode>(4, {}, LeveledRawValues({{3, 0}}, 0)),
              makeNode<MulPlainNode>(5, {1, 2}), makeNode<MulPlainNode>(6, {1, 3}),
              makeNode<MulPlainNode>(7, {1, 4}), makeNode<OutputNode>(8, {5}),
              makeNode<OutputNode>(9, {6}), makeNode<OutputNode>(10, {7})});
    CircuitOptimizerMergeNodes(VERBOSITY_NONE, byContent).optimize(c);
    EXPECT_EQ(!byContent, c.hasNodeWithOutputId(6));
    EXPECT_TRUE(c.hasNodeWithOutputId(7));
  }
}

TEST(RotationDependencyTest, WorkedExamplesAndSlotCountChanges)
{
  struct Case
  {
    int slots;
    std::vector<int> offsets;
    // Expected input offset (0: the node itself) and step per offset.
    std::vector<std::pair<int, int>> expected;
  };
  // Worked: at 16 slots, offsets 1, 3, 5 become 1 from the input, 2 from rotation 1 and 4 from
  // rotation 1; 5, 6, 7 become 5, then 1 and 2 from rotation 5; 1 and 3 alone both stay on the
  // input; at 32 slots 17 becomes 16 from rotation 1.
  const std::vector<Case> cases = {
    {16, {1, 3, 5}, {{0, 1}, {1, 2}, {1, 4}}},
    {16, {5, 6, 7}, {{0, 5}, {5, 1}, {5, 2}}},
    {16, {1, 3}, {{0, 1}, {0, 3}}},
    {32, {1, 3, 17}, {{0, 1}, {1, 2}, {1, 16}}},
  };
  CircuitOptimizerRotationDependency pass(VERBOSITY_NONE);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.slots);
    Circuit c;
    HeConfigRequirement req = HeConfigRequirement::insecure(t.slots, 2, 40, 10);
    c.setRequirement(req);
    std::vector<std::shared_ptr<Node>> nodes = {makeNode<InputCtxtNode>(1, {})};
    for (size_t i = 0; i < t.offsets.size(); ++i) {
      nodes.push_back(makeNode<RotateNode>(10 + i, {1}, t.offsets[i]));
      nodes.push_back(makeNode<OutputNode>(20 + i, {10 + i}));
    }
    build(c, nodes);
    pass.optimize(c);
    std::map<int, uint64_t> idOfOffset;
    for (size_t i = 0; i < t.offsets.size(); ++i)
      idOfOffset[t.offsets[i]] = 10 + i;
    // Offset 0 stands for the input itself, so an expected pair starting with 0 means the rotation
    // still reads node 1.
    idOfOffset[0] = 1;
    for (size_t i = 0; i < t.offsets.size(); ++i) {
      auto r = std::dynamic_pointer_cast<RotateNode>(c.getNodeById(10 + i));
      EXPECT_EQ(idOfOffset.at(t.expected[i].first), r->getInputIds()[0]) << i;
      EXPECT_EQ(t.expected[i].second, r->getParam()) << i;
    }
  }
  // Read after the loop, whose last case is the 32-slot circuit.
  EXPECT_EQ((std::set<int>{-8, -4, -2, -1, 1, 2, 4, 8, 16}),
            pass.getSupportedOffsets());
}

TEST(SquareAndAddZeroTest, Tables)
{
  Circuit c;
  // Only MUL 3 multiplies a ciphertext by itself; MUL 4 has two different inputs and node 5 is a
  // raw product.
  build(c, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
            makeNode<MulNode>(3, {1, 1}), makeNode<MulNode>(4, {1, 2}),
            makeNode<MulRawNode>(5, {1, 1}), makeNode<OutputNode>(6, {3}),
            makeNode<OutputNode>(7, {4}), makeNode<OutputNode>(8, {5})});
  CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(c);
  EXPECT_FALSE(c.hasNodeWithOutputId(3));
  // The square that replaced node 3 is a new node, so its id lies above the ids 1 to 8 given to
  // build.
  const uint64_t sq = c.getNodeById(6)->getInputIds()[0];
  EXPECT_GT(sq, 8u);
  EXPECT_EQ("SQ", std::string(c.getNodeById(sq)->getGateListName()));
  int uses = 0;
  for (const auto& k : c.getNodeById(1)->getConsumers())
    uses += k->getId() == sq;
  // Input 1 lists the square once among its consumers, since the product's two operand positions
  // became one.
  EXPECT_EQ(1, uses);
  EXPECT_TRUE(c.hasNodeWithOutputId(4));
  EXPECT_TRUE(c.hasNodeWithOutputId(5));

  struct Case
  {
    std::shared_ptr<Node> node;
    bool removed;
  };
  // A double of magnitude 1e-11 counts as zero and 1e-10 does not; an integer 0 counts as zero, a
  // complex 0 does not.
  const std::vector<Case> cases = {
    {makeNode<AddScalarDoubleNode>(2, {1}, 1e-11), true},
    {makeNode<AddScalarDoubleNode>(2, {1}, -1e-11), true},
    {makeNode<AddScalarDoubleNode>(2, {1}, 1e-10), false},
    {makeNode<AddScalarIntNode>(2, {1}, 0), true},
    {makeNode<AddScalarIntNode>(2, {1}, 1), false},
    {makeNode<AddScalarComplexNode>(2, {1}, std::complex<double>(0, 0)), false},
  };
  for (const Case& t : cases) {
    Circuit z;
    // The add reads node 2 in both positions, so removing node 2 must rewire both positions to the
    // input.
    build(z, {makeNode<InputCtxtNode>(1, {}), t.node, makeNode<AddNode>(3, {2, 2}),
              makeNode<OutputNode>(4, {3})});
    CircuitOptimizerAddScalar0(VERBOSITY_NONE).optimize(z);
    EXPECT_EQ(!t.removed, z.hasNodeWithOutputId(2));
    EXPECT_EQ(t.removed ? (std::vector<uint64_t>{1, 1})
                        : (std::vector<uint64_t>{2, 2}),
              z.getNodeById(3)->getInputIds());
  }
}

using OptimizedRunTest = ContextParamTest;

std::map<std::string, int> countKinds(const Circuit& c)
{
  // Tallies the nodes by gate-list name.
  std::map<std::string, int> res;
  for (const auto& n : c.getNodes())
    ++res[n->getGateListName()];
  return res;
}

TEST_P(OptimizedRunTest, AllPassesKeepTheValues)
{
  const HeContext& h = he();
  const int top = h.getTopChainIndex();
  Circuit c;
  c.setRequirement(HeConfigRequirement::insecure(h.slotCount(), 2, 40, 10));
  std::vector<std::complex<double>> plain(h.slotCount());
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = 0.5 + 0.25 * (i % 3);
  // Offers each pass work: a SET_CI to the top index, x*x written as MUL, an addition of 0.0,
  // rotations by 1, 3 and 5, two equal negations of the input and a plaintext product.
  build(c, {makeNode<InputCtxtNode>(1, {}), makeNode<SetCINode>(2, {1}, top),
            makeNode<MulNode>(3, {2, 2}),
            makeNode<AddScalarDoubleNode>(4, {3}, 0.0),
            makeNode<RotateNode>(5, {4}, 1), makeNode<RotateNode>(6, {4}, 3),
            makeNode<RotateNode>(7, {4}, 5), makeNode<AddNode>(8, {5, 6}),
            makeNode<AddNode>(9, {8, 7}), makeNode<NegNode>(10, {1}),
            makeNode<NegNode>(11, {1}), makeNode<AddNode>(12, {9, 10}),
            makeNode<AddNode>(13, {12, 11}), makeNode<OutputNode>(14, {13}),
            makeNode<InputPtxtNode>(15, {}, LeveledRawValues(plain, top)),
            makeNode<MulPlainNode>(16, {1, 15}),
            makeNode<OutputNode>(17, {16})});
  // Values small enough for the last level of the chain.
  std::vector<double> x(h.slotCount());
  // x runs from -0.5 to 0.4375 in steps of 0.0625, repeating every 16 slots.
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = -0.5 + 0.0625 * (i % 16);
  // Prepares the circuit, places a fresh encryption of x and executes every node in topological
  // order; with record it stores each output's chain index on its node, otherwise it checks the
  // node's index against the output's, then returns both decrypted outputs.
  auto runCircuit = [&](Circuit& k, bool record) {
    prepare(k, h);
    dynamic_cast<InputCtxtNode&>(*k.getNodeById(1)).initOutput(encrypt(h, x));
    for (const auto& n : k.getNodesInTopologicalOrder()) {
      n->execute();
      std::shared_ptr<Tile> out = n->getOutput();
      if (record)
        n->setChainIndex(out->getChainIndex());
      else
        EXPECT_EQ(n->getChainIndex(), out->getChainIndex())
          << n->getGateListName() << " " << n->getId();
    }
    return std::make_pair(decrypt(h, *k.getNodeById(14)->getOutput()),
                          decrypt(h, *k.getNodeById(17)->getOutput()));
  };
  // The first run notes the chain indexes the recorder would have seen.
  Circuit recorded(c);
  // The copies taken from recorded after this run carry the chain indexes it noted.
  runCircuit(recorded, true);
  Circuit optimized(recorded);
  Circuit reference(recorded);
  // The unchanged recorded circuit gives the values every pass must preserve.
  const auto want = runCircuit(reference, false);

  CircuitOptimizerMoveSetCI(h, VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerRotationDependency(VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerAddScalar0(VERBOSITY_NONE).optimize(optimized);
  const auto got = runCircuit(optimized, false);
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_NEAR(want.first[i], got.first[i], eps()) << i;
    ASSERT_NEAR(want.second[i], got.second[i], eps()) << i;
  }
  // Fewer operations: no MUL left (a square), one NEG, no add of zero.
  std::map<std::string, int> before = countKinds(reference);
  std::map<std::string, int> after = countKinds(optimized);
  // The square replaces the MUL, the merge leaves one negation and the zero addition is gone;
  // rotations keep their number because the dependency pass rewires them, and outputs are
  // untouched.
  EXPECT_EQ(0, after["MUL"]);
  EXPECT_EQ(1, after["SQ"]);
  EXPECT_EQ(1, after["NEG"]);
  EXPECT_EQ(0, after["ADD_SCALAR_DOUBLE"]);
  EXPECT_EQ(before["ROTATE"], after["ROTATE"]);
  EXPECT_EQ(0, after["OUTPUT"] - before["OUTPUT"]);
}

INSTANTIATE_TEST_SUITE_P(Contexts,
                         OptimizedRunTest,
                         ::testing::Values("mockup", "seal"));

} // namespace
