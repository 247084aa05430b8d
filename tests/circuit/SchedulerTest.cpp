// The HEFT, embarrassingly parallel and MTile-on-CPU schedulers.

#include <gtest/gtest.h>

#include <sstream>

#include "CircuitTestUtils.h"
#include "circuit/BuildMtileOnCpuScheduler.h"
#include "circuit/CircuitBootstrapEvaluator.h"
#include "circuit/CircuitContext.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

int64_t cost(RunStats::OperationType op, int ci) { return 100 * (op + 1) + ci; }

/// A mockup context with the cost model above.
MockupContext& costedHe()
{
  static MockupContext he;
  static const bool initialised = [] {
    he.init(HeConfigRequirement::insecure(16, 6, 40, 10));
    he.setEstimatedMeasures(costModel(16));
    return true;
  }();
  (void)initialised;
  return he;
}

std::vector<WorkerMetadata> workers(const std::vector<Device>& devices,
                                    int64_t memory = 1000000000)
{
  std::vector<WorkerMetadata> res;
  for (const Device& d : devices)
    res.emplace_back(d.first, d.second, memory);
  return res;
}

const Device CPU0(DEVICE_CPU, 0), CPU1(DEVICE_CPU, 1), CPU2(DEVICE_CPU, 2),
  CPU3(DEVICE_CPU, 3), GPU0(DEVICE_GPU, 0), GPU1(DEVICE_GPU, 1);

/// Each list's nodes come after their inputs of the same list.
void expectListsInOrder(const Schedule& s)
{
  s.validate();
  for (const auto& list : s.workerAssignments) {
    std::set<uint64_t> before;
    for (uint64_t id : list) {
      for (uint64_t in : s.circuit.getNodeById(id)->getInputIds())
        if (std::find(list.begin(), list.end(), in) != list.end())
          EXPECT_TRUE(before.count(in)) << in << " after " << id;
      before.insert(id);
    }
  }
}

} // namespace

TEST(HeftSchedulerTest, PricesEveryRecordedKind)
{
  HeftScheduler heft(costedHe(), VERBOSITY_NONE);
  const WorkerMetadata cpu(DEVICE_CPU, 0, 0), gpu(DEVICE_GPU, 0, 0),
    gpu1(DEVICE_GPU, 1, 0);
  using R = RunStats;
  struct Case
  {
    std::shared_ptr<Node> node;
    int64_t expected;
  };
  const int ci = 2;
  const std::vector<Case> cases = {
    {makeNode<InputCtxtNode>(1, {}), 0},
    {makeNode<OutputNode>(1, {}), 0},
    {makeNode<BarrierNode>(1, {}), 0},
    {makeNode<SetCINode>(1, {}, 1), 0},
    {makeNode<MulNode>(1, {}),
     cost(R::MULTIPLY_RAW, 3) + cost(R::RELINEARIZE, 3) + cost(R::RESCALE_RAW, 3)},
    {makeNode<MulRawNode>(1, {}), cost(R::MULTIPLY_RAW, 2)},
    {makeNode<MulPlainNode>(1, {}),
     cost(R::MULTIPLY_PLAIN_RAW, 3) + cost(R::RESCALE_RAW, 3)},
    {makeNode<SquareNode>(1, {}),
     cost(R::SQUARE_RAW, 3) + cost(R::RELINEARIZE, 3) + cost(R::RESCALE_RAW, 3)},
    {makeNode<RescRawNode>(1, {}), cost(R::RESCALE_RAW, 3)},
    {makeNode<ToDeviceNode>(1, {}, GPU0), cost(R::TO_DEVICE, 2)},
    {makeNode<AddScalarComplexNode>(1, {}, std::complex<double>(1, 1)),
     cost(R::ADD_PLAIN_RAW, 2)},
    {makeNode<MultiplyScalarComplexNode>(1, {}, std::complex<double>(1, 1)),
     cost(R::MULTIPLY_PLAIN_RAW, 2)},
    {makeNode<NullifyImaginaryPartNode>(1, {}),
     cost(R::CONJUGATE, 3) + cost(R::ADD_RAW, 3) +
       cost(R::MULTIPLY_PLAIN_RAW, 3) + cost(R::RESCALE_RAW, 3)},
  };
  for (const Case& c : cases) {
    c.node->setChainIndex(ci);
    EXPECT_EQ(c.expected, heft.getNodeEstimatedDuration(c.node, cpu))
      << c.node->getGateListName();
  }
  // Lowering the chain index: a scalar product that consumes a level pays its
  // rescale; SET_CI costs nothing here, but on SEAL with accurate scaling it
  // is a product with one and a rescale.
  auto input = makeNode<InputCtxtNode>(1, {});
  input->setChainIndex(ci + 1);
  auto scalar = makeNode<MultiplyScalarDoubleNode>(2, {1}, 0.5);
  auto lower = makeNode<SetCINode>(3, {1}, ci);
  for (const std::shared_ptr<Node>& n : std::vector<std::shared_ptr<Node>>{scalar, lower}) {
    n->setChainIndex(ci);
    n->appendInputNode(input);
  }
  EXPECT_EQ(cost(R::MULTIPLY_PLAIN_RAW, 3) + cost(R::RESCALE_RAW, 3),
            heft.getNodeEstimatedDuration(scalar, cpu));
  EXPECT_EQ(0, heft.getNodeEstimatedDuration(lower, cpu));
  const std::map<std::string, int64_t> sealCosts = sealHe().getEstimatedMeasures();
  auto sealCost = [&](R::OperationType op) {
    return R::getOperationTime(sealCosts, op, ci + 1, sealHe().slotCount(),
                               DEVICE_CPU);
  };
  ASSERT_TRUE(sealHe().getUseAccurateScaling());
  EXPECT_EQ(sealCost(R::MULTIPLY_PLAIN_RAW) + sealCost(R::RESCALE_RAW),
            HeftScheduler(sealHe(), VERBOSITY_NONE)
              .getNodeEstimatedDuration(lower, cpu));
  // Transfers: free between CPUs or equal workers, once between a CPU and a
  // GPU, twice between two GPUs.
  auto n = makeNode<NegNode>(1, {});
  n->setChainIndex(4);
  const int64_t move = cost(R::TO_DEVICE, 4) / 10;
  EXPECT_EQ(0, heft.getEstimatedCommunicationDuration(n, cpu, WorkerMetadata(DEVICE_CPU, 3, 5)));
  EXPECT_EQ(0, heft.getEstimatedCommunicationDuration(n, gpu, gpu));
  EXPECT_EQ(move, heft.getEstimatedCommunicationDuration(n, cpu, gpu));
  EXPECT_EQ(2 * move, heft.getEstimatedCommunicationDuration(n, gpu, gpu1));
  // A context without a cost model for a key fails with the lookup's error.
  MockupContext bare;
  bare.init(HeConfigRequirement::insecure(16, 6, 40, 10));
  EXPECT_NE(std::string::npos,
            errorOf([&] { HeftScheduler(bare, VERBOSITY_NONE)
                            .getNodeEstimatedDuration(n, cpu); })
              .find("key doesn't exists"));
}

TEST(HeftSchedulerTest, ChainsStayAndGapsSplit)
{
  // Two equal CPU workers: the chain 1 -> 2 -> 3 stays on worker 0; the
  // independent 4 -> 5, coming later in the order, finishes earlier on
  // worker 1.
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1}),
             makeNode<NegNode>(3, {2}), makeNode<InputCtxtNode>(4, {}),
             makeNode<NegNode>(5, {4}), makeNode<OutputNode>(6, {3})});
  Schedule s;
  HeftScheduler(costedHe(), VERBOSITY_NONE)
    .compute(s, c, workers({CPU0, CPU1}));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 6}), s.workerAssignments[0]);
  EXPECT_EQ((std::vector<uint64_t>{4, 5}), s.workerAssignments[1]);
  const int64_t neg = cost(RunStats::NEGATE, 0);
  EXPECT_EQ(2 * neg, s.circuit.getNodeById(3)->getExpectedExecutionEnd());
  EXPECT_EQ(CPU0, *s.circuit.getNodeById(5)->getExecutingDevice());
  expectListsInOrder(s);

  // Gaps: a free node takes a point of a gap, a priced one starts at its
  // ready time inside the gap and leaves the part before it idle.
  HeftScheduler heft(costedHe(), VERBOSITY_NONE);
  Schedule g;
  g.workerMetadata = workers({CPU0});
  g.workerAssignments.assign(1, {});
  auto in = makeNode<InputCtxtNode>(1, {});
  in->setExpectedExecutionWindow(0, 20);
  auto setCi = makeNode<SetCINode>(2, {1}, 0);
  setCi->appendInputNode(in);
  auto negate = makeNode<NegNode>(3, {1});
  negate->appendInputNode(in);
  std::map<uint64_t, int32_t> placement{{1, 0}};
  std::vector<HeftScheduler::Timeline> t(1);
  t[0] = {{10, 50}, {60, 1000000}};
  heft.assignNodeToWorker(setCi, g, t, placement);
  EXPECT_EQ((HeftScheduler::Timeline{{10, 20}, {20, 50}, {60, 1000000}}), t[0]);
  t[0] = {{10, 5000}, {6000, 1000000}};
  heft.assignNodeToWorker(negate, g, t, placement);
  EXPECT_EQ(
    (HeftScheduler::Timeline{{10, 20}, {20 + neg, 5000}, {6000, 1000000}}),
    t[0]);
  EXPECT_EQ(20, negate->getExpectedExecutionStart());
  // A node fits only strictly inside a gap: the next gap takes it.
  t[0] = {{0, neg}, {neg + 5, 1000000}};
  auto early = makeNode<NegNode>(4, {});
  heft.assignNodeToWorker(early, g, t, placement);
  EXPECT_EQ(neg + 5, early->getExpectedExecutionStart());
}

TEST(HeftSchedulerTest, ListsFollowThePlannedStarts)
{
  // Worker 1 runs 3 in [0, neg], then 5 from the end of the product 2 on
  // worker 0; 6, independent and later in the order, fills the gap between
  // them and so comes before 5 in worker 1's list.
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<MulNode>(2, {1, 1}),
             makeNode<NegNode>(3, {1}), makeNode<AddNode>(4, {2, 3}),
             makeNode<NegNode>(5, {2}), makeNode<NegNode>(6, {1})});
  Schedule s;
  HeftScheduler(costedHe(), VERBOSITY_NONE)
    .compute(s, c, workers({CPU0, CPU1}));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 4}), s.workerAssignments[0]);
  EXPECT_EQ((std::vector<uint64_t>{3, 6, 5}), s.workerAssignments[1]);
  const int64_t neg = cost(RunStats::NEGATE, 0);
  EXPECT_EQ(neg, s.circuit.getNodeById(6)->getExpectedExecutionStart());
  expectListsInOrder(s);
}

TEST(EmbarrassinglyParallelTest, ComponentsPoolsAndRepeatedScheduling)
{
  // Block: three components {2,3}, {4}, {5}, and (when four) {7}; 4 and 5
  // are linked only through 6, outside the block.
  auto build = [](bool four, bool nested) {
    Circuit c;
    c.addNode(makeNode<InputCtxtNode>(1, {}));
    c.startGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL + " 1", false);
    if (nested)
      c.startGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL + "b", false);
    c.addNode(makeNode<NegNode>(2, {1}));
    c.addNode(makeNode<NegNode>(3, {2}));
    c.addNode(makeNode<NegNode>(4, {1}));
    if (nested)
      c.endGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL + "b");
    c.endGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL + " 1");
    c.addNode(makeNode<NegNode>(6, {4}));
    c.startGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL + " 2", false);
    c.addNode(makeNode<NegNode>(5, {6}));
    if (four)
      c.addNode(makeNode<NegNode>(7, {1}));
    c.endGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL + " 2");
    c.startGroup("other", false);
    c.addNode(makeNode<NegNode>(8, {1}));
    c.endGroup("other");
    c.uniteNodeMaps();
    c.populateNodesToGroups();
    c.populateGroupsToNodes();
    c.buildEdges();
    return c;
  };
  {
    Circuit c = build(false, false);
    EmbarrassinglyParallelScheduler emb;
    auto comps = emb.getConnectedComponents(
      c, c.getGroupsToNodes().begin()->second);
    ASSERT_EQ(2u, comps.size());
    EXPECT_EQ(2u, comps[0].size());
  }
  struct Case
  {
    std::vector<Device> devices;
    std::map<uint64_t, size_t> where; // node -> list
  };
  const std::vector<Case> cases = {
    // Blocks in name order: {2,3} -> 0, {4} -> 1; then {5} -> 0, {7} -> 1.
    {{CPU0, CPU1, CPU2}, {{2, 0}, {3, 0}, {4, 1}, {5, 0}, {7, 1}, {8, 0}}},
    // Only one eligible worker (GPU 0 never is): everything on worker 0.
    {{GPU0, CPU1}, {{2, 0}, {4, 0}, {5, 0}, {7, 0}}},
    {{CPU0}, {{2, 0}, {4, 0}, {5, 0}, {7, 0}}},
  };
  for (const Case& k : cases) {
    Circuit c = build(true, false);
    Schedule s;
    EmbarrassinglyParallelScheduler emb;
    emb.compute(s, c, workers(k.devices));
    for (const auto& [id, list] : k.where) {
      const auto& l = s.workerAssignments.at(list);
      EXPECT_NE(l.end(), std::find(l.begin(), l.end(), id)) << id;
      EXPECT_EQ(k.devices[0], *s.circuit.getNodeById(id)->getExecutingDevice());
    }
    expectListsInOrder(s);
    // Scheduling the scheduled circuit again (its nodes carry devices now)
    // spreads the blocks again instead of placing a component twice.
    Schedule again;
    emb.compute(again, s.circuit, workers(k.devices));
    expectListsInOrder(again);
    EXPECT_EQ(s.circuit.getNumNodes(), again.circuit.getNumNodes());
  }
  // A component placed by the preference of its inputs in the first pass is
  // not placed again in the second.
  {
    Circuit c = build(false, false);
    c.getNodeById(1)->setExecutingDevice(CPU1);
    Schedule s;
    EmbarrassinglyParallelScheduler().compute(s, c, workers({CPU0, CPU1, CPU2}));
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), s.workerAssignments[1]);
    EXPECT_EQ((std::vector<uint64_t>{1, 4, 6, 5, 8}), s.workerAssignments[0]);
  }
  // Three components on three workers in the order of their smallest ids;
  // a fourth goes to worker 0 again.
  {
    Circuit c;
    c.addNode(makeNode<InputCtxtNode>(1, {}));
    c.startGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
    for (uint64_t id = 2; id <= 5; ++id)
      c.addNode(makeNode<NegNode>(id, {1}));
    c.endGroup(SchedulerHints::EMBARRASSINGLY_PARALLEL);
    addAll(c, {});
    Schedule s;
    EmbarrassinglyParallelScheduler().compute(s, c, workers({CPU0, CPU1, CPU2}));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 5}), s.workerAssignments[0]);
    EXPECT_EQ(std::vector<uint64_t>{3}, s.workerAssignments[1]);
    EXPECT_EQ(std::vector<uint64_t>{4}, s.workerAssignments[2]);
  }
  // A node in two nested blocks of the kind.
  Circuit nested = build(false, true);
  Schedule s;
  EXPECT_NE(std::string::npos,
            errorOf([&] { EmbarrassinglyParallelScheduler().compute(
                            s, nested, workers({CPU0, CPU1})); })
              .find("appears in 2 embarrassingly parallel groups"));
}

// A recorded matrix product marks its independent work (plaintexts,
// rotations, the d products) as blocks: the embarrassingly parallel
// scheduler gives every worker a share of the products, and a runner with
// one kept thread per worker computes it, run after run.
TEST(EmbarrassinglyParallelTest, RecordedMatrixProductSpreadsOverWorkers)
{
  const HeContext& he = mockupHe();
  const int d = 4;
  TTShape shape({d, d, 1});
  shape.setOriginalSizes({d, d, 1});
  DoubleTensor a({d, d, 1}), b({d, d, 1});
  a.initRandom(-1, 1, 0);
  b.initRandom(-1, 1, 0);
  CTileTensor ca(he), cb(he), direct(he);
  TTEncoder(he).encodeEncrypt(ca, shape, a);
  TTEncoder(he).encodeEncrypt(cb, shape, b);
  MatrixEvaluator(he, {d, d, 1}, false).mult(ca, cb, direct);
  const DoubleTensor want = TTEncoder(he).decryptDecodeDouble(direct);

  CircuitContext rec;
  rec.imitate(he);
  CTileTensor ra(rec), rb(rec), rout(rec);
  TTEncoder(rec).encodeEncrypt(ra, shape, a);
  TTEncoder(rec).encodeEncrypt(rb, shape, b);
  rec.labelCtxt(ra, "a");
  rec.labelCtxt(rb, "b");
  MatrixEvaluator(rec, {d, d, 1}, false).mult(ra, rb, rout);
  rec.labelCtxt(rout, "out");
  rec.flush();
  EXPECT_TRUE(rec.circuit.getOpenGroups().empty());
  Circuit c(rec.circuit);
  CircuitOptimizerMoveSetCI(he, VERBOSITY_NONE).optimize(c);
  CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
  CircuitOptimizerRotationDependency(VERBOSITY_NONE).optimize(c);

  Schedule s;
  EmbarrassinglyParallelScheduler().compute(s, c,
                                            workers({CPU0, CPU1, CPU2, CPU3}));
  expectListsInOrder(s);
  for (const auto& list : s.workerAssignments) {
    int products = 0;
    for (uint64_t id : list)
      products += s.circuit.getNodeById(id)->getGateListName() == "MUL";
    EXPECT_EQ(1, products);
  }
  Runner r(he, s);
  r.preRun();
  for (int run = 0; run < 3; ++run) {
    r.setByLabelCopy("a", ca);
    r.setByLabelCopy("b", cb);
    r.run();
    CTileTensor out(he);
    r.getCTileTensorByLabel("out", out);
    const DoubleTensor got = TTEncoder(he).decryptDecodeDouble(out);
    ASSERT_EQ(want.size(), got.size());
    for (int i = 0; i < want.size(); ++i)
      ASSERT_NEAR(want.data()[i], got.data()[i], 1e-9) << run << " " << i;
    r.clearAfterRun();
  }
}

TEST(MtileOnCpuSchedulerTest, TurnsQuotasAndBarriers)
{
  // n tiles, each cut and encoded, multiplied into one ciphertext chain.
  auto build = [](int n) {
    Circuit c;
    std::vector<std::shared_ptr<Node>> nodes{makeNode<InputCtxtNode>(1, {})};
    uint64_t last = 1;
    for (int i = 0; i < n; ++i) {
      const uint64_t m = 2 + 3 * i;
      nodes.push_back(std::make_shared<ExtractMTileNode>(m, 0, i));
      nodes.push_back(std::make_shared<EncodeNode>(m + 1, m, 0));
      nodes.push_back(makeNode<MulPlainRawNode>(m + 2, {last, m + 1}));
      last = m + 2;
    }
    addAll(c, nodes);
    return c;
  };
  const int64_t tile = 16 * 2 * 8;
  {
    // One GPU and three CPUs: tiles in turn, the rest on the GPU worker.
    Circuit c = build(6);
    Schedule s;
    BuildMtileOnCpuScheduler(16).compute(s, c,
                                         workers({CPU0, GPU0, CPU2, CPU3}, 100 * tile));
    EXPECT_EQ((std::vector<uint64_t>{2, 11}), s.workerAssignments[0]);
    EXPECT_EQ((std::vector<uint64_t>{5, 14}), s.workerAssignments[2]);
    EXPECT_EQ((std::vector<uint64_t>{8, 17}), s.workerAssignments[3]);
    EXPECT_EQ(13u, s.workerAssignments[1].size());
    EXPECT_EQ(GPU0, *s.circuit.getNodeById(3)->getExecutingDevice());
    expectListsInOrder(s);
  }
  // Limit 10 tiles: quota 1; at every tenth tile in flight a barrier on the
  // oldest noted encoding enters the CPU list right after that tile.
  {
    Circuit c = build(12);
    Schedule s;
    BuildMtileOnCpuScheduler sched(16);
    sched.compute(s, c, workers({GPU0, CPU1}, 10 * tile));
    EXPECT_EQ(1u, sched.getTracks()[0].mtileQuota);
    const auto& cpu = s.workerAssignments[1];
    ASSERT_EQ(12u + 3u, cpu.size());
    int barriers = 0;
    for (size_t i = 0; i < cpu.size(); ++i) {
      auto n = s.circuit.getNodeById(cpu[i]);
      if (std::string(n->getGateListName()) != "BARRIER")
        continue;
      ++barriers;
      // Waits on the encoding of the tile (barriers - 1) of this track.
      EXPECT_EQ(3u + 3 * (barriers - 1), n->getInputIds().at(0));
    }
    EXPECT_EQ(3, barriers);
    expectListsInOrder(s);
    // The schedule with its barriers saves and loads.
    std::stringstream ss;
    s.save(ss);
    Schedule loaded;
    loaded.load(ss);
    EXPECT_EQ(s.workerAssignments, loaded.workerAssignments);
  }
  // Refusals.
  Circuit c = build(2);
  Schedule s;
  EXPECT_THROW(BuildMtileOnCpuScheduler(16).compute(s, c, workers({CPU0, CPU1})),
               assert_error);
  EXPECT_THROW(BuildMtileOnCpuScheduler(16).compute(s, c, workers({GPU0, GPU1, CPU0})),
               assert_error);
  EXPECT_THROW(BuildMtileOnCpuScheduler(16).compute(s, c, workers({GPU0})),
               assert_error);
  EXPECT_EQ("CPU memory size too low for the quota factor, MTile quota size is zero",
            errorOf([&] {
              BuildMtileOnCpuScheduler(16).compute(s, c, workers({GPU0, CPU1}, 9 * tile));
            }));
  Circuit twoConsumers;
  addAll(twoConsumers,
         {std::make_shared<ExtractMTileNode>(1, 0, 0),
          std::make_shared<EncodeNode>(2, 1, 0), std::make_shared<EncodeNode>(3, 1, 0)});
  EXPECT_THROW(BuildMtileOnCpuScheduler(16).compute(s, twoConsumers,
                                                    workers({GPU0, CPU1}, 100 * tile)),
               assert_error);
}

TEST(RunnerDeviceTest, NodesOnAGpuNeedAContextWithOne)
{
  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1})});
  c.setLabelCtxt("x", 1);
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, workers({GPU0}));
  // SEAL over the engine has no GPU; the mockup simulates one.
  EXPECT_EQ("Runner::init - node 1 is to run on GPU 0, a device this context "
            "does not have (it has 0 of that type)",
            errorOf([&] { Runner r(sealHe(), s); }));
  Runner r(mockupHe(), s);
  r.setByLabelCopy("x", *encrypt(mockupHe(), {1.5}));
  r.run();
  // CPU workers of any index run on the CPU.
  SingleThreadRecordedScheduler().compute(s, c, workers({CPU3}));
  Runner cpu(sealHe(), s);
  cpu.setByLabelCopy("x", *encrypt(sealHe(), {1.5}));
  cpu.run();
  EXPECT_EQ(cpu.getTotalNodes(), cpu.getComputedNodes());
}
