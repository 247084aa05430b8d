// Node kinds: loading by class name, gate-list texts, edges and profiling.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "CircuitTestUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

// Returns the node's one-line gate-list text, which a loaded copy must reproduce.
std::string gateText(const Node& n)
{
  std::ostringstream os;
  n.writeGateListString(os);
  return os.str();
}

// Serialises any Saveable so that originals, loaded copies and clones can be compared byte for
// byte.
std::string saved(const Saveable& s)
{
  std::ostringstream os;
  s.save(os);
  return os.str();
}

/// One node of every kind, with parameters and base fields set.
std::vector<std::shared_ptr<Node>> oneOfEachKind()
{
  const LeveledRawValues raw({{1, 0}, {2, 0}}, 2);
  // The kinds are listed in the loader registry's order, and the registry test checks them by
  // position. The vector index is always the id minus one.
  std::vector<std::shared_ptr<Node>> n = {
    makeNode<InputCtxtNode>(1, {}),
    makeNode<InputPtxtNode>(2, {}, raw),
    makeNode<ExtractMTileNode>(3, {}, 2, 5),
    makeNode<EncodeNode>(4, {}, uint64_t(3), 1),
    makeNode<BarrierNode>(5, {1, 2}),
    makeNode<SubNode>(6, {1, 1}),
    makeNode<SubRawNode>(7, {1, 1}),
    makeNode<AddNode>(8, {1, 1}),
    makeNode<AddRawNode>(9, {1, 1}),
    makeNode<MulNode>(10, {1, 1}),
    makeNode<MulRawNode>(11, {1, 1}),
    makeNode<SubPlainNode>(12, {1, 2}),
    makeNode<SubPlainRawNode>(13, {1, 2}),
    makeNode<AddPlainNode>(14, {1, 2}),
    makeNode<AddPlainRawNode>(15, {1, 2}),
    makeNode<MulPlainNode>(16, {1, 2}),
    makeNode<MulPlainRawNode>(17, {1, 2}),
    makeNode<OutputNode>(18, {1}),
    makeNode<SquareNode>(19, {1}),
    makeNode<SquareRawNode>(20, {1}),
    makeNode<RelinNode>(21, {1}),
    makeNode<RescNode>(22, {1}),
    makeNode<RescRawNode>(23, {1}),
    makeNode<NegNode>(24, {1}),
    makeNode<ConjNode>(25, {1}),
    makeNode<ConjRawNode>(26, {1}),
    makeNode<BootstrapNode>(27, {1}),
    makeNode<ToDeviceNode>(28, {1}, Device(DEVICE_GPU, 1)),
    makeNode<SetCINode>(29, {1}, 3),
    makeNode<BootstrapRealNode>(30, {1, 1}),
    makeNode<RotateNode>(31, {1}, -3),
    makeNode<AddScalarIntNode>(32, {1}, 7),
    makeNode<AddScalarDoubleNode>(33, {1}, 0.1),
    makeNode<AddScalarComplexNode>(34, {1}, std::complex<double>(1, -2)),
    makeNode<MultiplyScalarIntNode>(35, {1}, -4),
    makeNode<MultiplyScalarDoubleNode>(36, {1}, 2.5e-7),
    makeNode<MultiplyScalarComplexNode>(37, {1}, std::complex<double>(0, 1)),
    makeNode<MultiplyImaginaryUnitNode>(38, {1}),
    makeNode<NullifyImaginaryPartNode>(39, {1}),
    makeNode<SelectorNode>(40, {30}, 1),
  };
  // The modulo patterns give the base fields non-default, differing values, so the round trip
  // checks that each field is written and read back.
  for (size_t i = 0; i < n.size(); ++i) {
    n[i]->setChainIndex(static_cast<int>(i % 4));
    n[i]->setDevice({DEVICE_CPU, static_cast<int>(i % 3)});
    n[i]->setEraIndex(static_cast<int>(i % 2));
    // Every third node, starting with index 0, gets a GPU executing device and an expected
    // execution window.
    if (i % 3 == 0) {
      n[i]->setExecutingDevice(Device(DEVICE_GPU, 2));
      n[i]->setExpectedExecutionWindow(120, 135);
    }
    // Indices 0, 5, 10 and so on are reusable.
    n[i]->setReusable(i % 5 == 0);
    n[i]->setExecutionIndex(static_cast<int>(1000 - i));
  }
  return n;
}

TEST(NodeModelTest, EveryKindRoundTripsThroughTheLoaderRegistry)
{
  const std::vector<std::shared_ptr<Node>> nodes = oneOfEachKind();
  ASSERT_EQ(40u, getNodeKindClassNames().size());
  std::set<std::string> seen;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = *nodes[i];
    SCOPED_TRACE(n.getClassNameImpl());
    // Position i in the registry must name the kind at index i.
    EXPECT_EQ(getNodeKindClassNames()[i], n.getClassNameImpl());
    seen.insert(n.getClassNameImpl());
    std::istringstream in(saved(n));
    auto loaded = std::dynamic_pointer_cast<Node>(Saveable::loadWithoutContext(in));
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(saved(n), saved(*loaded));
    EXPECT_EQ(gateText(n), gateText(*loaded));
    EXPECT_EQ(n.getExecutionIndex(), loaded->getExecutionIndex());
    EXPECT_EQ(n.getExecutingDevice(), loaded->getExecutingDevice());
    EXPECT_EQ(n.isReusable(), loaded->isReusable());
    // Loading always starts a node in the PENDING state, whatever the saved state was.
    EXPECT_EQ(PENDING, loaded->getState());
    // Clones keep the kind's fields too.
    EXPECT_EQ(saved(n), saved(*n.clone()));
  }
  EXPECT_EQ(40u, seen.size());
  // Index 32 holds the AddScalarDoubleNode with id 33; its 0.1 must round-trip exactly.
  const auto& d = dynamic_cast<const AddScalarDoubleNode&>(*nodes[32]);
  std::istringstream in(saved(d));
  EXPECT_EQ(0.1, std::dynamic_pointer_cast<AddScalarDoubleNode>(
                   Saveable::loadWithoutContext(in))
                   ->getParam());
}

TEST(NodeModelTest, GateListTextsAndKindProperties)
{
  const std::vector<std::shared_ptr<Node>> nodes = oneOfEachKind();
  struct Case
  {
    size_t index;
    std::string text;
  };
  // Each index is one less than the node id shown in its text.
  const std::vector<Case> cases = {
    {7, "ADD (8) 1 1"},
    {30, "ROTATE (31) 1 -3"},
    {27, "TO_DEVICE (28) 1 GPU1"},
    {2, "EXTRACT_MTILE (3) Tensor ID: 2, Tile flat index: 5"},
    {33, "ADD_SCALAR_COMPLEX (34) 1"},
    {32, "ADD_SCALAR_DOUBLE (33) 1 0.1"},
    {28, "SET_CI (29) 1 3"},
    {1, "SET (2)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, gateText(*nodes[c.index]));
  // Only the add and multiply kinds on two ciphertexts count as commutative; subtraction and the
  // plaintext variants do not.
  for (const auto& n : nodes) {
    const std::string g = n->getGateListName();
    const bool commutative =
      g == "ADD" || g == "ADD_RAW" || g == "MUL" || g == "MUL_RAW";
    EXPECT_EQ(commutative, n->isCommutative()) << g;
  }
  EXPECT_EQ(NO_INPUT, nodes[0]->getNodeInputType());
  EXPECT_EQ(BINARY_PTXT, nodes[11]->getNodeInputType());
  EXPECT_EQ(BOOTSTRAP_REAL, nodes[29]->getNodeInputType());
  EXPECT_EQ(BARRIER, nodes[4]->getNodeInputType());
}

TEST(NodeModelTest, ReplaceInputsMovesOnlyTheLastUse)
{
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
             makeNode<AddNode>(3, {1, 1})});
  auto add = c.getNodeById(3);
  // Add uses node 1 twice, and only the last use is replaced, giving {1, 2}.
  Node::replaceInputs(add, c.getNodeById(1), c.getNodeById(2));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), add->getInputIds());
  EXPECT_EQ(c.getNodeById(2), add->getInputs()[1]);
  // Node 1 stays a consumer source once, through the remaining use, and node 2 gains one consumer.
  EXPECT_EQ(1u, c.getNodeById(1)->getConsumers().size());
  EXPECT_EQ(1u, c.getNodeById(2)->getConsumers().size());
  // Node 3 is not an input of add, so there is nothing to replace and the call throws.
  EXPECT_THROW(Node::replaceInputs(add, c.getNodeById(3), c.getNodeById(2)),
               std::runtime_error);
  // Removing a consumer id that is not present changes nothing.
  c.getNodeById(1)->removeConsumer(77);
  EXPECT_EQ(1u, c.getNodeById(1)->getConsumers().size());
}

TEST(NodeModelTest, ProfilingRows)
{
  EXPECT_EQ("Node id,Gate Name,Ripened,Started Executing,Finished Fetching "
            "Phase,Finished Executing,Retired,Executing Worker,(optional) "
            "Expected Execution Window",
            Node::getProfilingCsvHeader());
  AddNode n(17);
  n.setExecutingDevice(Device(DEVICE_CPU, 0));
  // Unset timestamps print as 0, and a missing window prints as "-".
  EXPECT_EQ("17,ADD,0,0,0,0,0,CPU0,-", n.getProfilingCsvData());
  const int64_t start = Node::Timestamps::startTime.load();
  // Timestamps are stored relative to startTime and divided by 1000 with truncation: 398000 prints
  // 398 and 611999 prints 611.
  n.getTimestampsRef().ripened = start + 398000;
  n.getTimestampsRef().retired = start + 611999;
  n.setExecutingDevice(Device(DEVICE_GPU, 1));
  n.setExpectedExecutionWindow(120, 135);
  EXPECT_EQ("17,ADD,398,0,0,0,611,GPU1,120-135", n.getProfilingCsvData());
  AddNode none(18);
  // Without an executing device the row cannot be built and the optional access throws.
  EXPECT_THROW(none.getProfilingCsvData(), std::bad_optional_access);

  std::ostringstream os;
  n.debugPrint("p", VERBOSITY_LOW, os);
  // Low verbosity prints the prefix, a tab, the gate name and the id; no verbosity prints nothing.
  EXPECT_EQ("p\tADD (17)\n", os.str());
  std::ostringstream quiet;
  n.debugPrint("p", VERBOSITY_NONE, quiet);
  EXPECT_EQ("", quiet.str());
}

TEST(NodeModelTest, LoadRefusesIdsTheCounterCannotHold)
{
  // The largest id shown to load is 0x7FFFFFFE, while 0x80000000 is refused on loading.
  AddNode n(0x7FFFFFFEULL);
  std::string bytes = saved(n);
  std::istringstream ok(bytes);
  EXPECT_NO_THROW(Saveable::loadWithoutContext(ok));
  AddNode big(0x80000000ULL);
  std::istringstream bad(saved(big));
  EXPECT_THROW(Saveable::loadWithoutContext(bad), std::runtime_error);
}

} // namespace
