// The run protocol of circuit nodes, driven in topological order on the
// mockup context and on SEAL CKKS.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "CircuitTestUtils.h"
#include "circuit/TensorRepository.h"
#include "math/MTile.h"
#include "math/TTShape.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

// Compares only the first expected.size() slots, so a decrypted vector longer than the expectation
// still passes; the first mismatch stops the test and names its slot.
void expectNear(const std::vector<double>& expected,
                const std::vector<double>& actual,
                double eps)
{
  ASSERT_GE(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected[i], actual[i], eps) << "slot " << i;
}

using NodeRunTest = ContextParamTest;

// Each node here has exactly one consumer, so the chain is expected to hand the placed ciphertext
// from node to node rather than copy it.
TEST_P(NodeRunTest, SingleConsumerChainRunsWithoutCopies)
{
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1}),
             makeNode<RotateNode>(3, {2}, 1), makeNode<OutputNode>(4, {3})});
  prepare(c, he());
  const std::vector<double> x = ramp(8, 1.0);
  std::shared_ptr<CTile> in = encrypt(he(), x);
  CTile* placed = in.get();
  dynamic_cast<InputCtxtNode&>(*c.getNodeById(1)).initOutput(in);
  // Drops the test's own reference so the circuit alone holds the tile; placed keeps only its
  // address for the identity check after the run.
  in.reset();
  runOnce(c);

  // Every working operand was the input's own value.
  std::shared_ptr<Tile> out = c.getNodeById(4)->getOutput();
  EXPECT_EQ(placed, out.get());
  for (uint64_t id : {1, 2, 3})
    EXPECT_EQ(RETIRED, c.getNodeById(id)->getState()) << id;
  EXPECT_EQ(READY, c.getNodeById(4)->getState());
  EXPECT_EQ(0, c.getNodeById(4)->getNumRemainingConsumers());
  std::vector<double> expected(8);
  // Rotation by 1 moves slot i+1 into slot i, so slot 0 holds -x[1]; slot 7 would draw on a slot
  // past the eight ramp values, so the expectation is cut to seven slots.
  for (int i = 0; i < 7; ++i)
    expected[i] = -x[i + 1];
  expected.resize(7);
  expectNear(expected, decrypt(he(), *out), eps());
  // A retired node has handed its value on, so asking it for an output throws.
  EXPECT_THROW(c.getNodeById(2)->getOutput(), std::runtime_error);
}

// The add reads node 1 in both operand positions, so the input counts two consumers, one per
// position.
TEST_P(NodeRunTest, InputTakenTwiceIsCopiedOnceAndRetiresAfterTheOperation)
{
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<AddNode>(2, {1, 1}),
             makeNode<OutputNode>(3, {2})});
  prepare(c, he());
  const std::vector<double> x = ramp(8, -0.5);
  std::shared_ptr<CTile> in = encrypt(he(), x);
  dynamic_cast<InputCtxtNode&>(*c.getNodeById(1)).initOutput(in);
  std::shared_ptr<Node> input = c.getNodeById(1);
  EXPECT_EQ(2, input->getNumRemainingConsumers());

  // Steps through the nodes by hand instead of runOnce, so the state after bringing the operands
  // but before the addition can be inspected.
  c.getNodeById(1)->execute();
  std::shared_ptr<Node> add = c.getNodeById(2);
  add->bringInputs();
  // Operand 1 is shared, operand 0 a deep copy; the input still counts
  // the read-only use.
  EXPECT_EQ(in.get(), add->getInputs()[0]->getOutput().get());
  EXPECT_EQ(READY, input->getState());
  EXPECT_EQ(1, input->getNumRemainingConsumers());

  // A second circuit fed the same tile runs the whole protocol; the add is the input's last user,
  // so the input retires once the add has run.
  Circuit c2;
  addAll(c2, {makeNode<InputCtxtNode>(1, {}), makeNode<AddNode>(2, {1, 1}),
              makeNode<OutputNode>(3, {2})});
  prepare(c2, he());
  dynamic_cast<InputCtxtNode&>(*c2.getNodeById(1)).initOutput(in);
  runOnce(c2);
  EXPECT_EQ(RETIRED, c2.getNodeById(1)->getState());
  std::shared_ptr<Tile> out = c2.getNodeById(3)->getOutput();
  // The result is a different tile from the one placed, which the next check shows still holds x.
  EXPECT_NE(in.get(), out.get());
  std::vector<double> twice = x;
  for (double& v : twice)
    v *= 2;
  expectNear(twice, decrypt(he(), *out), eps());
  // The placed value itself was never changed.
  expectNear(x, decrypt(he(), *in), eps());
}

TEST_P(NodeRunTest, ReusableInputKeepsItsValueAcrossRuns)
{
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
             makeNode<MulRawNode>(3, {1, 2}), makeNode<NegNode>(4, {1}),
             makeNode<OutputNode>(5, {3}), makeNode<OutputNode>(6, {4})});
  // Node 1 is marked reusable so its value survives clearAfterRun, while node 2 gets a fresh
  // ciphertext on every run.
  c.getNodeById(1)->setReusable(true);
  prepare(c, he());
  const std::vector<double> w = ramp(8, 0.5);
  std::shared_ptr<CTile> param = encrypt(he(), w);
  dynamic_cast<InputCtxtNode&>(*c.getNodeById(1)).initOutput(param);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Run 0 uses a ramp from 1.0 and run 1 from 2.0, so a stale second operand would show up in
    // the product.
    const std::vector<double> x = ramp(8, run + 1.0);
    dynamic_cast<InputCtxtNode&>(*c.getNodeById(2))
      .initOutput(encrypt(he(), x));
    runOnce(c);
    std::vector<double> prod(8), neg(8);
    for (int i = 0; i < 8; ++i) {
      prod[i] = w[i] * x[i];
      neg[i] = -w[i];
    }
    expectNear(prod, decrypt(he(), *c.getNodeById(5)->getOutput()), eps());
    expectNear(neg, decrypt(he(), *c.getNodeById(6)->getOutput()), eps());
    clearAfterRun(c);
    // The kept value is intact and the node stays ready.
    EXPECT_EQ(READY, c.getNodeById(1)->getState());
    EXPECT_EQ(param.get(), c.getNodeById(1)->getOutput().get());
    expectNear(w, decrypt(he(), *param), eps());
    // After clearing, the product waits only on node 2, because node 1 stays ready.
    EXPECT_EQ(1, c.getNodeById(3)->getNumUnreadyInputs());
  }
}

TEST_P(NodeRunTest, PlaintextInputsAndMessageTilesEncodeAtRunTime)
{
  Circuit c;
  const int slots = he().slotCount();
  const std::vector<double> x = ramp(slots, 0.25);
  // A plaintext input and a message tile of a repository tensor, both
  // multiplied into one ciphertext.
  std::vector<std::complex<double>> pv(slots);
  // pv repeats 0.5, 0.51, ..., 0.56 every seven slots; only its real part enters the expected
  // product.
  for (int i = 0; i < slots; ++i)
    pv[i] = 0.5 + 0.01 * (i % 7);
  TTShape shape({slots});
  shape.setOriginalSizes({slots});
  DoubleTensor t({slots});
  for (int i = 0; i < slots; ++i)
    t.data()[i] = 1.0 - 0.001 * i;
  // Registers t under id 7; the ExtractMTileNode below names tensor 7 and tile 0, and EncodeNode 5
  // encodes the output of node 4 at the top chain index.
  c.getTensorRepository()->add(7, t, shape);
  const int ci = he().getTopChainIndex();
  addAll(c, {makeNode<InputCtxtNode>(1, {}),
             makeNode<InputPtxtNode>(2, {}, LeveledRawValues(pv, ci)),
             makeNode<MulPlainRawNode>(3, {1, 2}),
             makeNode<ExtractMTileNode>(4, {}, 7, 0),
             makeNode<EncodeNode>(5, {}, uint64_t(4), ci),
             makeNode<MulPlainRawNode>(6, {3, 5}),
             makeNode<OutputNode>(7, {6})});
  prepare(c, he());
  dynamic_cast<InputCtxtNode&>(*c.getNodeById(1)).initOutput(encrypt(he(), x));
  runOnce(c);
  std::vector<double> expected(slots);
  for (int i = 0; i < slots; ++i)
    expected[i] = x[i] * pv[i].real() * t.data()[i];
  expectNear(expected, decrypt(he(), *c.getNodeById(7)->getOutput()), eps());
  // The message-tile node retires once the encode node has consumed its value.
  EXPECT_EQ(RETIRED, c.getNodeById(4)->getState());
}

// Every TEST_P of this suite runs once on the mockup context and once on SEAL CKKS.
INSTANTIATE_TEST_SUITE_P(Contexts,
                         NodeRunTest,
                         ::testing::Values("mockup", "seal"));

TEST(NodeRunMockupTest, BootstrapRealFeedsTwoSelectorsWithoutCopies)
{
  const HeContext& he = mockupHe();
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
             makeNode<BootstrapRealNode>(3, {1, 2}),
             makeNode<SelectorNode>(4, {3}, 0),
             makeNode<SelectorNode>(5, {3}, 1), makeNode<OutputNode>(6, {4}),
             makeNode<OutputNode>(7, {5})});
  prepare(c, he);
  auto a = std::make_shared<CTile>(he);
  // Both inputs are encrypted at chain index 0, so a greater index on the result can only come
  // from the bootstrap.
  Encoder(he).encodeEncrypt(*a, ramp(8, 1), 0);
  auto b = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*b, ramp(8, 2), 0);
  CTile* second = b.get();
  dynamic_cast<InputCtxtNode&>(*c.getNodeById(1)).initOutput(a);
  dynamic_cast<InputCtxtNode&>(*c.getNodeById(2)).initOutput(b);
  a.reset();
  b.reset();
  runOnce(c);
  std::shared_ptr<Tile> out1 = c.getNodeById(7)->getOutput();
  // Selector 1 yields the second bootstrapped value, and it is the very tile placed as input b, so
  // no copy was made on the way.
  EXPECT_EQ(second, out1.get());
  // The context's own evaluator refreshes to its target chain index.
  EXPECT_GT(out1->getChainIndex(), 0);
  expectNear(ramp(8, 2), decrypt(he, *out1), 1e-9);
  expectNear(ramp(8, 1), decrypt(he, *c.getNodeById(6)->getOutput()), 1e-9);
  // Once both selectors have taken their results, the bootstrap node retires.
  EXPECT_EQ(RETIRED, c.getNodeById(3)->getState());
}

TEST(NodeRunMockupTest, BarrierReducesEachInputOnceAndProducesNothing)
{
  const HeContext& he = mockupHe();
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1}),
             makeNode<NegNode>(3, {1}), makeNode<NegNode>(4, {1}),
             makeNode<BarrierNode>(5, {2, 3, 4}), makeNode<OutputNode>(6, {2}),
             makeNode<OutputNode>(7, {3}), makeNode<OutputNode>(8, {4})});
  prepare(c, he);
  dynamic_cast<InputCtxtNode&>(*c.getNodeById(1)).initOutput(
    encrypt(he, ramp(4, 1)));
  c.getNodeById(1)->execute();
  // Each negation feeds both the barrier and its own output node, hence two remaining consumers
  // after it runs.
  for (uint64_t id : {2, 3, 4}) {
    c.getNodeById(id)->execute();
    EXPECT_EQ(2, c.getNodeById(id)->getNumRemainingConsumers());
  }
  // The barrier takes one use from each input and yields no value, leaving each negation with one
  // consumer, its output node.
  c.getNodeById(5)->execute();
  for (uint64_t id : {2, 3, 4})
    EXPECT_EQ(1, c.getNodeById(id)->getNumRemainingConsumers());
  EXPECT_EQ(nullptr, c.getNodeById(5)->getOutput());
}

TEST(NodeRunMockupTest, ProtocolErrors)
{
  const HeContext& he = mockupHe();
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1}),
             makeNode<OutputNode>(3, {2})});
  prepare(c, he);
  // Node 1 was never given a value or executed, so node 2 cannot take its input.
  EXPECT_EQ("Node::bringExclusiveInputCopy - input node is not ready.",
            errorOf([&] { c.getNodeById(2)->execute(); }));
  EXPECT_EQ("Node::getOutputs - node has 1 output.",
            errorOf([&] { c.getNodeById(1)->getOutputs(); }));
  EXPECT_EQ("Node::bringInputFromOutputsVector - input node is not ready.",
            errorOf([&] { c.getNodeById(2)->bringInputFromOutputsVector(0); }));
  // After prepare the node already carries edge information, so adding another input id is
  // refused.
  EXPECT_EQ("Node::validateNoEdgesInformation failed",
            errorOf([&] { c.getNodeById(2)->addInputId(1); }));
  std::ostringstream saved;
  c.getNodeById(1)->save(saved);
  std::istringstream in(saved.str());
  // Loading into node 1, which carries runtime information after prepare, is refused even though
  // the stream came from that same node.
  EXPECT_EQ("Node::validateNoRuntimeInformation failed",
            errorOf([&] { c.getNodeById(1)->load(in); }));
}

} // namespace
