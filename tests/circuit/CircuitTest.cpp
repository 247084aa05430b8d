// The circuit graph: recording from many threads, labels, groups, ordering,
// rewriting, parameters, text views, saving, copying and moving.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "CircuitTestUtils.h"
#include "circuit/CtxtCache.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

// Serialises the whole circuit into a string so that two circuits can be compared byte for byte,
// and so that save errors can be caught through errorOf.
std::string saved(const Circuit& c)
{
  std::ostringstream os;
  c.save(os);
  return os.str();
}

// Returns the gate-list text, the readable view used to check that the graph's content is equal
// after copying or loading.
std::string gateList(const Circuit& c)
{
  std::ostringstream os;
  c.writeGateList(os);
  return os.str();
}

/// Records: input 1 (unlabeled parameter), input 2 labelled "input",
/// 3 = 1 * 2 inside group "g", 4 = rotate(3) in era "late", output
/// labelled "output".
Circuit smallCircuit()
{
  Circuit c;
  // An unlabeled input holding cleartext values becomes a parameter. The later getUnlabeledInputs
  // checks and the PARAM line of the gate list both expect node 1 with chain index 2.
  c.addInputNode(c.drawNodeId(), {{0.5, 0}, {1, 0}}, 2, {DEVICE_CPU, 0});
  c.addInputNode(c.drawNodeId(), {{3, 0}, {4, 0}}, 2, {DEVICE_CPU, 0});
  // Labelling an input node maps the label straight to that node (id 2). Labelling a computed
  // node, as with "output" below, instead adds an OUTPUT node with the next id (5).
  c.setLabelCtxt("input", 2);
  // With false the group keeps its plain name "g". With true, as in
  // GroupsOpenOnceAndCloseByNameOrPrefix, the stored name gets a " #" suffix.
  c.startGroup("g", false);
  auto mul = std::make_shared<MulRawNode>(c.drawNodeId());
  mul->addInputId(1);
  mul->addInputId(2);
  c.addNode(mul);
  c.endGroup("g");
  // Nodes recorded after this belong to era index 1, as the rotate node's getEraIndex check shows.
  c.startEra("late");
  auto rot = std::make_shared<RotateNode>(c.drawNodeId(), 1);
  rot->addInputId(3);
  c.addNode(rot);
  c.setLabelCtxt("output", 4);
  TTShape shape({2});
  shape.setOriginalSizes({2});
  c.setTensorMetadata("input", shape);
  // These four steps finish recording in the same order addAll uses. Later lookups, gate lists and
  // saving expect the graph to be built.
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
  return c;
}

/// An in-memory store of raw values, for the parameters' road.
class RawValuesCache : public CtxtCache
{
public:
  using CtxtCache::CtxtCache;
  // Only the raw-value store inherited from CtxtCache is used by these tests, so every ciphertext
  // query here reports nothing.
  bool hasIdReady(const uint64_t& id) const override { return false; }
  void setByIdShare(const uint64_t&, std::shared_ptr<Tile>) override {}
  void translateLabelsToIds(const std::map<std::string, uint64_t>&) override {}
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
  CacheType getCacheType() const override { return CACHE_RAM; }
  std::string getClassNameImpl() const override { return "RawValuesCache"; }
};

TEST(CircuitTest, ConcurrentRecordingGivesUniqueIdsAndACompleteGraph)
{
  Circuit c;
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 12500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&c] {
      // Each thread draws its own ids. The test relies on drawNodeId never handing the same id to
      // two threads.
      const uint64_t root = c.drawNodeId();
      auto in = std::make_shared<InputCtxtNode>(root);
      c.addNode(in);
      uint64_t prev = root;
      for (int i = 1; i < PER_THREAD; ++i) {
        auto n = std::make_shared<NegNode>(c.drawNodeId());
        n->addInputId(prev);
        c.addNode(n);
        prev = n->getId();
      }
    });
  }
  // Groups and labels change meanwhile from other threads.
  std::thread grouper([&c] {
    for (int i = 0; i < 200; ++i) {
      c.startGroup("block", true);
      c.endGroup("block");
    }
  });
  std::thread labeller([&c] {
    for (int i = 0; i < 200; ++i) {
      try {
        // Targets ids 1 to 8, which may not exist yet while the recorders run. A successful call
        // adds an output node, so the node count grows by one per label that succeeds.
        c.setLabelCtxt("l" + std::to_string(i), 1 + i % 8);
      } catch (const std::runtime_error&) {
        // The node may not be recorded yet.
      }
    }
  });
  for (auto& t : threads)
    t.join();
  grouper.join();
  labeller.join();
  c.uniteNodeMaps();
  c.buildEdges();
  // For example, with 8 × 12500 = 100000 recorded nodes and 3 successful labels, getNumNodes is
  // 100003 and the next id is 100004. This holds because ids start at 1 and none are skipped.
  const int labelledOutputs = c.getNumNodes() - THREADS * PER_THREAD;
  EXPECT_GE(labelledOutputs, 0);
  EXPECT_EQ(THREADS * PER_THREAD + labelledOutputs + 1, c.getNextNodeId());
  // The topological order must cover every node; a node lost in a race would shrink it.
  EXPECT_EQ(static_cast<size_t>(c.getNumNodes()),
            c.getNodesInTopologicalOrder().size());
  // Each startGroup was matched by an endGroup, so no group may stay open after the threads
  // finish.
  EXPECT_TRUE(c.getOpenGroups().empty());
}

TEST(CircuitTest, GroupsOpenOnceAndCloseByNameOrPrefix)
{
  Circuit c;
  c.startGroup("a", false);
  EXPECT_EQ("Trying to start group a but it is already open",
            errorOf([&] { c.startGroup("a", true); }));
  c.endGroup("a");
  // When the second argument is true, the node's group name starts with "a #" (checked below)
  // rather than the bare name.
  c.startGroup("a", true);
  EXPECT_EQ("Trying to start group a but it already open",
            errorOf([&] { c.startGroup("a", false); }));
  EXPECT_FALSE(c.tryStartGroup("a", true));
  c.startGroup("b", false);
  auto n = std::make_shared<InputCtxtNode>(c.drawNodeId());
  c.addNode(n);
  // A node picks up every group that is open when it is added, in the order the groups were
  // opened, and takes era 0 since no era was started.
  ASSERT_EQ(2u, n->getGroups().size());
  EXPECT_EQ("a #", n->getGroups()[0].substr(0, 3));
  EXPECT_EQ("b", n->getGroups()[1]);
  EXPECT_EQ(0, n->getEraIndex());
  c.endGroup("a");
  c.endGroup("b");
  EXPECT_EQ("Ending group a but it is not open",
            errorOf([&] { c.endGroup("a"); }));
  EXPECT_TRUE(c.getOpenGroups().empty());

  // Nodes must arrive without groups; the circuit assigns groups itself while recording.
  auto grouped = std::make_shared<NegNode>(99);
  grouped->getGroupsRef().push_back("x");
  EXPECT_EQ("Edges are not built but a node already has groups set.",
            errorOf([&] { c.addNode(grouped); }));
}

TEST(CircuitTest, LabelsParametersAndLookups)
{
  Circuit c = smallCircuit();
  EXPECT_EQ(2u, c.getNodeIdByLabel("input"));
  // "output" resolves to the added OUTPUT node 5, not to the labelled node 4.
  EXPECT_EQ(5u, c.getNodeIdByLabel("output"));
  EXPECT_EQ("OUTPUT", std::string(c.getNodeById(5)->getGateListName()));
  EXPECT_EQ(1u, c.getUnlabeledInputs().size());
  EXPECT_EQ(1u, c.getUnlabeledInputs().count(1));
  EXPECT_EQ("Unknown label nope", errorOf([&] { c.getNodeIdByLabel("nope"); }));
  EXPECT_EQ("Could not find node with id 42",
            errorOf([&] { c.getNodeById(42); }));
  // Tile labels count from one: tile index 0 becomes "-tensor-1" and index 9 becomes "-tensor-10".
  EXPECT_EQ("x-tensor-1", Circuit::getTileTensorTileLabel("x", 0));
  EXPECT_EQ("x-tensor-10", Circuit::getTileTensorTileLabel("x", 9));
  // Computed values are labelled only while recording.
  EXPECT_NE("", errorOf([&] { c.setLabelCtxt("late", 4); }));
  // The rejected label added no output node.
  EXPECT_EQ(5, c.getNumNodes());

  // The raw values of a plaintext input come back in complex form whatever
  // form they are stored in.
  Circuit p;
  // Values are stored as LeveledRawValues and read back through getRawValues as complex numbers.
  addAll(p, {makeNode<InputPtxtNode>(1, {}, LeveledRawValues({{1, 0}, {2, 0}}, 0))});
  EXPECT_EQ((std::vector<std::complex<double>>{{1, 0}, {2, 0}}),
            p.getRawValues(1));
  EXPECT_EQ("Cannot find plaintext with id 2",
            errorOf([&] { p.getRawValues(2); }));
}

TEST(CircuitTest, ParametersMovedToACacheStayReusable)
{
  // The model's road: values move to the cache, then the parameters are
  // marked reusable.
  Circuit c = smallCircuit();
  RawValuesCache cache(mockupHe());
  // A null cache is refused before any values move.
  EXPECT_EQ("Circuit::saveUnlabeledInputs - given cache is nullptr.",
            errorOf([&] { c.saveUnlabeledInputs(nullptr, true); }));
  // Moves node 1's cleartext values into the cache, which empties the set of unlabeled inputs; the
  // cache now holds one entry.
  c.saveUnlabeledInputs(&cache, true);
  EXPECT_TRUE(c.getUnlabeledInputs().empty());
  EXPECT_EQ(1u, cache.getNumRawValues());
  // Only the parameter node becomes reusable; the labelled input 2 stays non-reusable.
  c.reuseParams(true);
  EXPECT_TRUE(c.getNodeById(1)->isReusable());
  EXPECT_FALSE(c.getNodeById(2)->isReusable());
  // The node still counts as a parameter after its values left, so removing it is refused.
  EXPECT_TRUE(c.isUnlabeledParameters(c.getNodeById(1)));
  EXPECT_EQ("Removing an unlabeled parameter leaks information",
            errorOf([&] { c.removeNode(c.getNodeById(1)); }));
  // Copies know them too.
  Circuit copy(c);
  // The copy holds cloned nodes, so resetting its flags leaves the original's node 1 reusable.
  copy.reuseParams(false);
  EXPECT_FALSE(copy.getNodeById(1)->isReusable());
  EXPECT_TRUE(c.getNodeById(1)->isReusable());
}

TEST(CircuitTest, OrderRemovalAndBypasses)
{
  Circuit c;
  // Ordering requires buildEdges first, even for an empty circuit.
  EXPECT_EQ("Expecting edges to be built when calling getNodesInTopologicalOrder",
            errorOf([&] { c.getNodesInTopologicalOrder(); }));
  c.buildEdges();
  EXPECT_TRUE(c.getNodesInTopologicalOrder().empty());

  Circuit d;
  auto a = makeNode<InputCtxtNode>(1, {});
  auto b = makeNode<InputCtxtNode>(2, {});
  // Node 1 gets execution index 9. The expected order places it after nodes 2 and 3, while 4 and 5
  // still follow all of their inputs.
  a->setExecutionIndex(9);
  auto neg = makeNode<NegNode>(3, {2});
  auto add = makeNode<AddNode>(4, {3, 1});
  auto out = makeNode<OutputNode>(5, {4});
  addAll(d, {a, b, neg, add, out});
  std::vector<uint64_t> ids;
  for (const auto& n : d.getNodesInTopologicalOrder())
    ids.push_back(n->getId());
  EXPECT_EQ((std::vector<uint64_t>{2, 3, 1, 4, 5}), ids);

  EXPECT_EQ("Cannot remove an output node",
            errorOf([&] { d.removeNode(out); }));
  EXPECT_EQ("Can't remove a node with consumers",
            errorOf([&] { d.removeNode(neg); }));
  std::shared_ptr<Node> n = neg;
  // Node 3 is cut out and add's first input becomes node 2, in the same position, so the input ids
  // read {2, 1}. Node 2 is left with add as its one consumer.
  d.deleteUnaryNodeAndReconnectInputToOutputs(n);
  EXPECT_EQ((std::vector<uint64_t>{2, 1}), add->getInputIds());
  EXPECT_FALSE(d.hasNodeWithOutputId(3));
  EXPECT_EQ(1u, b->getConsumers().size());

  Circuit cyc;
  // Each node is the other's input, so no order exists and the error names the cycle.
  addAll(cyc, {makeNode<NegNode>(1, {2}), makeNode<NegNode>(2, {1})});
  EXPECT_NE(std::string::npos,
            errorOf([&] { cyc.getNodesInTopologicalOrder(); }).find("circle"));

  Circuit bs;
  // Selector 1 (node 4) feeds output 7 and selector 0 (node 5) feeds output 6.
  addAll(bs, {makeNode<InputCtxtNode>(1, {}), makeNode<InputCtxtNode>(2, {}),
              makeNode<BootstrapRealNode>(3, {1, 2}),
              makeNode<SelectorNode>(4, {3}, 1),
              makeNode<SelectorNode>(5, {3}, 0), makeNode<OutputNode>(6, {5}),
              makeNode<OutputNode>(7, {4})});
  std::shared_ptr<Node> brn = bs.getNodeById(3);
  // Each selector's consumers are rewired to the matching bootstrap input: selector 0 to input 1
  // and selector 1 to input 2. The bootstrap and both selectors are then dropped, leaving 4 of the
  // 7 nodes.
  bs.deleteBootstrapRealNodeAndReconnectInputsToOutputs(brn);
  EXPECT_EQ((std::vector<uint64_t>{1}), bs.getNodeById(6)->getInputIds());
  EXPECT_EQ((std::vector<uint64_t>{2}), bs.getNodeById(7)->getInputIds());
  EXPECT_EQ(4, bs.getNumNodes());
}

TEST(CircuitTest, GateListAndStatistics)
{
  Circuit c = smallCircuit();
  // The gate list writes, in this order: parameters with chain index and values, labels, tensor
  // metadata, inputs as READ, one line per operation with its input ids then arguments, and
  // finally each group with its member ids.
  EXPECT_EQ("PARAM 1 CI=2 ((0.5,0), (1,0))\n"
            "LABEL 2 input\n"
            "LABEL 5 output\n"
            "META_SHAPE input " + [] {
              TTShape s({2});
              s.setOriginalSizes({2});
              std::ostringstream os;
              os << s;
              return os.str();
            }() + "\n"
            "READ (1)\n"
            "READ (2)\n"
            "MUL_RAW (3) 1 2\n"
            "ROTATE (4) 3 1\n"
            "OUTPUT (5) 4\n"
            "GROUP \"g\" 3\n",
            gateList(c));
  EXPECT_EQ(1, c.getNodeById(4)->getEraIndex());

  Circuit s;
  // The first value has a non-zero imaginary part and counts as complex; the second counts as
  // real.
  addAll(s, {makeNode<InputPtxtNode>(1, {}, LeveledRawValues({{1, 1}}, 0)),
             makeNode<InputPtxtNode>(2, {}, LeveledRawValues({{1, 0}}, 0)),
             makeNode<ExtractMTileNode>(3, {}, 1, 0)});
  std::ostringstream stats;
  s.printStats(stats);
  EXPECT_EQ("Circuit stats: \n"
            "Number of nodes         : 3\n"
            "Input PTiles complex    : 1\n"
            "Input PTiles real       : 1\n"
            "Input PTiles real 8dup64: 0\n"
            "Input MTiles            : 1\n",
            stats.str());
}

TEST(CircuitTest, SavesOnlyWithoutCleartextUnlessAllowed)
{
  Circuit c = smallCircuit();
  // Unlabeled cleartext parameters block saving unless saving raw values is allowed.
  EXPECT_NE(std::string::npos,
            errorOf([&] { saved(c); }).find("cleartext values"));

  // Once the values moved to a cache the circuit saves as usual.
  Circuit cached = smallCircuit();
  RawValuesCache cache(mockupHe());
  cached.saveUnlabeledInputs(&cache, true);
  cached.reuseParams(true);
  std::istringstream in(saved(cached));
  auto loaded =
    std::dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
  ASSERT_NE(nullptr, loaded);
  // The reusable flag survives saving and loading.
  EXPECT_TRUE(loaded->getNodeById(1)->isReusable());

  // An explicit opt-in writes an owner-only file.
  c.setAllowSavingRawValues(true);
  const std::string file = "circuit_with_values.bin";
  c.saveToOwnerOnlyFile(file);
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  // Only the owner may read and write the file.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  auto fromFile = std::dynamic_pointer_cast<Circuit>(
    Saveable::loadFromFileWithoutContext(file));
  // The file is deleted before the assertions so that a failure does not leave it behind.
  std::remove(file.c_str());
  ASSERT_NE(nullptr, fromFile);
  EXPECT_EQ(1u, fromFile->getUnlabeledInputs().size());

  // Nodes were added but uniteNodeMaps was never called, which saving treats as an unflushed
  // circuit.
  Circuit unflushed;
  unflushed.addNode(makeNode<InputCtxtNode>(1, {}));
  std::ostringstream os;
  EXPECT_EQ("Circuit::saveImpl - can't save a circuit before calling "
            "CircuitContext::flush().",
            errorOf([&] { unflushed.save(os); }));
  // The refusal happens before anything is written to the stream.
  EXPECT_EQ(0, os.tellp());
}

TEST(CircuitTest, SaveLoadRoundTripRebuildsEverything)
{
  Circuit c = smallCircuit();
  c.setAllowSavingRawValues(true);
  // Drawing a tensor id changes the repository's state, so the round trip also covers that state.
  c.getTensorRepository()->drawTensorId();
  const std::string bytes = saved(c);
  std::istringstream in(bytes);
  auto loaded =
    std::dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
  ASSERT_NE(nullptr, loaded);
  loaded->setAllowSavingRawValues(true);
  // Saving the loaded circuit again must reproduce the same bytes.
  EXPECT_EQ(bytes, saved(*loaded));
  EXPECT_EQ(gateList(c), gateList(*loaded));
  EXPECT_TRUE(loaded->areEdgesBuilt());
  // Five nodes were loaded, so the counter continues at 6. An empty circuit continues at 1.
  EXPECT_EQ(6, loaded->getNextNodeId());
  EXPECT_EQ((std::vector<std::string>{"g"}), loaded->getNodeById(3)->getGroups());
  ASSERT_EQ(2u, loaded->getEras().size());
  EXPECT_EQ("late", loaded->getEras()[1]->getName());

  Circuit empty;
  empty.buildEdges();
  std::istringstream e(saved(empty));
  auto emptyLoaded =
    std::dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(e));
  EXPECT_EQ(1, emptyLoaded->getNextNodeId());
}

TEST(CircuitTest, FailedLoadLeavesTheCircuitUnchanged)
{
  Circuit c = smallCircuit();
  c.setAllowSavingRawValues(true);
  const std::string before = saved(c);
  // A group naming a node the circuit does not hold, and a node id that
  // the 32-bit counter cannot continue from.
  Circuit other = smallCircuit();
  other.setAllowSavingRawValues(true);
  std::string bytes = saved(other);
  const std::string group = std::string("g") + '\0';
  const size_t at = bytes.rfind(group);
  ASSERT_NE(std::string::npos, at);
  const uint64_t missing = 77;
  std::string badGroup = bytes;
  // Overwrites the 8 bytes that start 8 bytes after the last "g" and its terminating zero with id
  // 77. No node in the circuit has that id.
  std::memcpy(&badGroup[at + group.size() + 8], &missing, 8);
  // The second bad stream is the valid one with its last three bytes cut off.
  for (const std::string& bad : {badGroup, bytes.substr(0, bytes.size() - 3)}) {
    std::istringstream in(bad);
    EXPECT_THROW(c.load(in), std::exception);
    // A failed load must leave c exactly as it was saved before.
    EXPECT_EQ(before, saved(c));
    EXPECT_EQ(gateList(other), gateList(c));
  }
}

TEST(CircuitTest, CopiesCloneNodesAndMovesHandThemOver)
{
  Circuit c = smallCircuit();
  c.setAllowSavingRawValues(true);
  Circuit copy(c);
  EXPECT_TRUE(copy.areEdgesBuilt());
  // Copying clones each node rather than sharing it.
  EXPECT_NE(c.getNodeById(3).get(), copy.getNodeById(3).get());
  // The copy's edges point at the copy's own clones.
  EXPECT_EQ(copy.getNodeById(1), copy.getNodeById(3)->getInputs()[0]);
  // The tensor repository and the eras are shared between original and copy, not cloned.
  EXPECT_EQ(c.getTensorRepository(), copy.getTensorRepository());
  EXPECT_EQ(c.getEras()[1], copy.getEras()[1]);
  EXPECT_EQ(saved(c), saved(copy));

  Circuit assigned;
  addAll(assigned, {makeNode<InputCtxtNode>(50, {})});
  assigned = c;
  // Assignment drops the target's earlier nodes.
  EXPECT_FALSE(assigned.hasNodeWithOutputId(50));
  EXPECT_EQ(saved(c), saved(assigned));
  // Self-assignment must leave the content intact.
  assigned = assigned;
  EXPECT_EQ(saved(c), saved(assigned));

  Circuit unbuilt;
  unbuilt.addNode(makeNode<InputCtxtNode>(1, {}));
  unbuilt.addNode(makeNode<NegNode>(2, {1}));
  Circuit unbuiltCopy(unbuilt);
  EXPECT_FALSE(unbuiltCopy.areEdgesBuilt());
  // The copy keeps the unbuilt state, so the node maps must be united before the count sees both
  // nodes.
  unbuiltCopy.uniteNodeMaps();
  EXPECT_EQ(2, unbuiltCopy.getNumNodes());

  const std::string bytes = saved(c);
  Circuit moved(std::move(c));
  EXPECT_EQ(bytes, saved(moved));
  // The moved-from circuit is left with no nodes and no tensor repository.
  EXPECT_EQ(0, c.getNumNodes());
  EXPECT_EQ(nullptr, c.getTensorRepository());
  Circuit target;
  target = std::move(moved);
  EXPECT_EQ(bytes, saved(target));
  EXPECT_TRUE(target.areEdgesBuilt());
}

TEST(CircuitTest, ValuesByLabel)
{
  const HeContext& he = mockupHe();
  Circuit c = smallCircuit();
  // Every node gets an executing device before any values are read.
  for (const auto& n : c.getNodes())
    n->setExecutingDevice(Device(DEVICE_CPU, 0));
  CTileTensor out(he);
  // The tensor read goes through the per-tile labels taken from the "input" shape {2}, which has
  // one tile, "input-tensor-1".
  EXPECT_EQ("Unknown label input-tensor-1",
            errorOf([&] { c.getCTileTensorByLabel("input", out); }));
  // A tile tensor of one tile labelled "input" is read back by label.
  c.setLabelCtxt("input-tensor-1", 2);
  // The label now exists but its node holds no value yet.
  EXPECT_NE(std::string::npos,
            errorOf([&] { c.getCTileTensorByLabel("input", out); })
              .find("holds no ciphertext"));
  // A label without a value gives nullptr instead of throwing.
  EXPECT_EQ(nullptr, c.getCTileByLabel("output"));
  CTile tile = *encrypt(he, {1, 2});
  c.setByLabelCopy("input-tensor-1", tile);
  c.getCTileTensorByLabel("input", out);
  EXPECT_EQ(1.0, decrypt(he, out.getTileByFlatIndex(0))[0]);
}

} // namespace
