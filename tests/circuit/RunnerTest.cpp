// Schedules, the recorded schedulers and the runner, on hand-built circuits.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "CircuitTestUtils.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

// Gives each real value an imaginary part of zero.
std::vector<std::complex<double>> complexOf(const std::vector<double>& v)
{
  return std::vector<std::complex<double>>(v.begin(), v.end());
}

/// What a recording of ((x*x - q) - q + x*p) * w leaves: parameters p (top
/// chain index) and q (one below), input x labelled "input", a duplicate
/// negation, a plaintext w and the labelled output.
struct MiniModel
{
  // Per-slot parameter and weight values of the model, and the hand-built circuit over them.
  std::vector<double> p, q, w;
  Circuit c;

  explicit MiniModel(const HeContext& he)
  {
    // The parameter values repeat every 16 slots, which keeps them small for any slot count.
    const int n = he.slotCount();
    const int top = he.getTopChainIndex();
    p = ramp(n, 0.25);
    q = ramp(n, -0.5);
    w = ramp(n, 0.5);
    for (int i = 0; i < n; ++i) {
      p[i] = 0.01 * (i % 16) + 0.25;
      q[i] = -0.5 + 0.02 * (i % 16);
      w[i] = 0.5 + 0.03 * (i % 16);
    }
    const Device cpu(DEVICE_CPU, 0);
    // Node 1 holds p at the top chain index and node 3 holds q one below. Both are unlabeled, so
    // they are the parameters the cache later takes over.
    c.addInputNode(c.drawNodeId(), complexOf(p), top, cpu);                // 1
    c.addInputNode(c.drawNodeId(), complexOf(p), top, cpu);                // 2
    // Node 2 is the labelled input. Each prediction replaces its value through the runner.
    c.setLabelCtxt("input", 2);
    c.addInputNode(c.drawNodeId(), complexOf(q), top - 1, cpu);            // 3
    auto add = [&](std::shared_ptr<Node> node,
                   const std::vector<uint64_t>& inputs) {
      for (uint64_t in : inputs)
        node->addInputId(in);
      c.addNode(node);
    };
    // Node 4 multiplies the input by itself, which the squaring optimiser turns into SQ.
    add(std::make_shared<MulNode>(c.drawNodeId()), {2, 2});               // 4
    // Nodes 5 and 6 negate q identically, a duplicate the merging optimiser may collapse.
    add(std::make_shared<NegNode>(c.drawNodeId()), {3});                  // 5
    add(std::make_shared<NegNode>(c.drawNodeId()), {3});                  // 6
    add(std::make_shared<AddNode>(c.drawNodeId()), {4, 5});               // 7
    // Node 8 yields x² − 2q, matching the 2*q[i] term in expected.
    add(std::make_shared<AddNode>(c.drawNodeId()), {7, 6});               // 8
    // Node 9 is x*p, from the input and parameter node 1.
    add(std::make_shared<MulNode>(c.drawNodeId()), {2, 1});               // 9
    add(std::make_shared<AddNode>(c.drawNodeId()), {8, 9});               // 10
    // Small imaginary parts keep the plaintext in the complex form, which
    // the pre-run encodes once; the real parts of the products are unchanged.
    std::vector<std::complex<double>> wc = complexOf(w);
    for (auto& v : wc)
      v += std::complex<double>(0, 1e-3);
    add(std::make_shared<InputPtxtNode>(c.drawNodeId(),
                                        LeveledRawValues(wc, top - 1)),
        {});                                                              // 11
    // Node 12 multiplies the sum by the plaintext w and is labelled as the output.
    add(std::make_shared<MulPlainNode>(c.drawNodeId()), {10, 11});        // 12
    c.setLabelCtxt("output", 12);
    // The maps are united, groups populated and edges built so that optimisers and schedulers get
    // a finished circuit.
    c.uniteNodeMaps();
    c.populateNodesToGroups();
    c.populateGroupsToNodes();
    c.buildEdges();
  }

  // Computes the real result slot by slot. The 1e-3 imaginary parts of w do not change the real
  // parts.
  std::vector<double> expected(const std::vector<double>& x) const
  {
    std::vector<double> r(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      r[i] = (x[i] * x[i] - 2 * q[i] + x[i] * p[i]) * w[i];
    return r;
  }
};

// Builds n CPU workers numbered 0 to n−1, all with the same fixed value in the third field.
std::vector<WorkerMetadata> cpuWorkers(int n)
{
  std::vector<WorkerMetadata> res;
  for (int i = 0; i < n; ++i)
    res.emplace_back(DEVICE_CPU, i, 1000000000);
  return res;
}

// Renders the gate list as text so tests can check which gates remain after optimisation.
std::string gates(const Circuit& c)
{
  std::ostringstream os;
  c.writeGateList(os);
  return os.str();
}

using RunnerModelTest = ContextParamTest;

// The model road in miniature: optimise, move the parameters to a cache,
// schedule, pre-run once and predict three times.
TEST_P(RunnerModelTest, ModelRoadForEveryRecordedStrategy)
{
  const HeContext& h = he();
  // The empty string selects the single-thread recorded scheduler; "split" deals its result over
  // three workers.
  for (const std::string strategy :
       {"", "dev_pres", "gpu_mem", "split", "heft", "emb"}) {
    SCOPED_TRACE(strategy);
    // Optimisers and the cache change the circuit, so each strategy starts from a new model.
    MiniModel m(h);
    CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(m.c);
    CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(m.c);
    CircuitOptimizerAddScalar0(VERBOSITY_NONE).optimize(m.c);
    EXPECT_NE(std::string::npos, gates(m.c).find("SQ"));
    CtxtCacheMem cache(h);
    // The unlabeled inputs, nodes 1 and 3, move into the cache and are marked for reuse before
    // being encrypted there.
    m.c.saveUnlabeledInputs(&cache, true);
    m.c.reuseParams(true);
    cache.encrypt();
    // The cached parameters are decrypted now so the end of the loop can check that three runs
    // left them unchanged.
    std::map<uint64_t, std::vector<double>> before;
    for (uint64_t id : cache.getCtxtIdsInMemory()) {
      std::shared_ptr<CTile> t;
      cache.getCtxtById(t, id);
      before[id] = decrypt(h, *t);
    }
    ASSERT_EQ(2u, before.size());

    Schedule s;
    if (strategy.empty())
      SingleThreadRecordedScheduler().compute(s, m.c, cpuWorkers(2));
    else if (strategy == "dev_pres" || strategy == "gpu_mem")
      DevicePreservingRecordedScheduler(strategy == "gpu_mem")
        .compute(s, m.c, cpuWorkers(2));
    else if (strategy == "heft")
      HeftScheduler(h, VERBOSITY_NONE).compute(s, m.c, cpuWorkers(3));
    else if (strategy == "emb")
      EmbarrassinglyParallelScheduler().compute(s, m.c, cpuWorkers(3));
    else {
      // Three workers, lists consistent with one topological order.
      SingleThreadRecordedScheduler().compute(s, m.c, cpuWorkers(3));
      // The single-thread order is dealt round-robin: position i goes to worker i % 3, so worker 0
      // gets positions 0, 3, 6. Workers then wait on each other's nodes.
      std::vector<uint64_t> all = s.workerAssignments[0];
      s.workerAssignments.assign(3, {});
      for (size_t i = 0; i < all.size(); ++i)
        s.workerAssignments[i % 3].push_back(all[i]);
    }
    if (strategy == "gpu_mem") {
      // The GPU-memory variant moves one reusable node into worker 0's pre-run list.
      EXPECT_EQ(1u, s.workerPreRunAssignments[0].size());
      EXPECT_TRUE(s.circuit.getNodeById(s.workerPreRunAssignments[0][0])
                    ->isReusable());
      // The pre-run lists survive a save and load.
      std::stringstream ss;
      s.save(ss);
      Schedule loaded;
      loaded.load(ss);
      EXPECT_EQ(s.workerPreRunAssignments, loaded.workerPreRunAssignments);
      // The reloaded schedule is used for the run, so the run also exercises the loaded pre-run
      // lists.
      s = loaded;
    }
    Runner r(h, s);
    // The cached parameters are handed to the runner before the pre-run, which executes the
    // pre-run lists once for all three predictions.
    r.fillUnlabeledData(cache);
    r.preRun();
    for (int k = 0; k < 3; ++k) {
      std::vector<double> x(h.slotCount());
      // Inputs are shifted by k so each prediction has different values.
      for (size_t i = 0; i < x.size(); ++i)
        x[i] = -0.5 + 0.05 * ((i + k) % 16);
      r.setByLabelCopy("input", *encrypt(h, x));
      r.run();
      EXPECT_EQ(r.getTotalNodes(), r.getComputedNodes());
      std::vector<double> got = decrypt(h, r.getCTileByLabel("output"));
      std::vector<double> want = m.expected(x);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(want[i], got[i], eps()) << "prediction " << k << " slot " << i;
      // Per-run outputs are cleared before the next input is set; the reused parameters stay.
      r.clearAfterRun();
    }
    for (const auto& [id, values] : before) {
      std::shared_ptr<CTile> t;
      cache.getCtxtById(t, id);
      EXPECT_EQ(values, decrypt(h, *t)) << id;
    }
  }
}

// Every test of the suite runs once on the mockup context and once on SEAL.
INSTANTIATE_TEST_SUITE_P(Contexts,
                         RunnerModelTest,
                         ::testing::Values("mockup", "seal"));

/// A node that fails or takes its time, for failure injection.
class ProbeNode : public Node
{
public:
  ProbeNode(uint64_t id, bool fail, int sleepMs)
    : Node(id), fail(fail), sleepMs(sleepMs)
  {}
  // Sleeps for sleepMs, then throws if fail is set, so a test can inject a slow or a failing node.
  void executeOp() override
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    if (fail)
      throw std::runtime_error("probe failed");
  }
  const char* getGateListName() const override { return "PROBE"; }
  NodeInputType getNodeInputType() const override { return UNARY; }
  std::shared_ptr<Node> clone() const override
  {
    return std::make_shared<ProbeNode>(*this);
  }
  std::string getClassNameImpl() const override { return "ProbeNode"; }

private:
  bool fail;
  int sleepMs;
};

/// input 1 -> NEG 2 -> probe 3 -> NEG 4, over two workers.
Schedule probeSchedule(bool fail, int sleepMs)
{
  Circuit c;
  auto probe = std::make_shared<ProbeNode>(3, fail, sleepMs);
  probe->addInputId(2);
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1}), probe,
             makeNode<NegNode>(4, {3})});
  Schedule s;
  // The single-thread schedule is overwritten so node 4 runs on worker 1 and must wait for probe 3
  // on worker 0.
  SingleThreadRecordedScheduler().compute(s, c, cpuWorkers(2));
  s.workerAssignments = {{1, 2, 3}, {4}};
  return s;
}

TEST(RunnerFailureTest, FailingNodeTimeLimitAndCorruptSchedules)
{
  MockupContext& h = mockupHe();
  // The flag is saved to check that a failed run restores it.
  const bool autoBefore = h.getAutomaticBootstrapping();
  std::vector<double> x = ramp(h.slotCount(), 1);
  // The hand-built circuit has no labels, so the input node 1 is filled directly with an encrypted
  // ramp.
  auto setInput = [&](Runner& r) {
    dynamic_cast<InputCtxtNode&>(*r.getSchedule().circuit.getNodeById(1))
      .initOutput(encrypt(h, x));
  };
  {
    Runner r(h, probeSchedule(true, 0));
    setInput(r);
    // The probe's exception reaches the caller of run, and node 4 never runs.
    EXPECT_EQ("probe failed", errorOf([&] { r.run(); }));
    EXPECT_EQ(autoBefore, h.getAutomaticBootstrapping());
    EXPECT_LT(r.getComputedNodes(), r.getTotalNodes());
  }
  {
    // After a time-limited run, clearing makes the runner work again.
    Runner r(h, probeSchedule(false, 1100));
    setInput(r);
    // A limit of 0 seconds with a probe sleeping 1.1 s makes the run stop after the probe, leaving
    // only node 4 unrun: "1 of 4". With no stats file, the per-node profiling CSV goes to stdout.
    Runner::profilingTime = 0;
    Runner::timeStatsFile = "";
    testing::internal::CaptureStdout();
    const std::string err = errorOf([&] { r.run(); });
    const std::string stats = testing::internal::GetCapturedStdout();
    // Clearing the limit lets the second run go to completion.
    Runner::profilingTime.reset();
    EXPECT_EQ("Runner - the time limit of 0 seconds passed; 1 of 4 nodes were "
              "not run",
              err);
    EXPECT_NE(std::string::npos, stats.find(Node::getProfilingCsvHeader()));
    // Clearing the runner and setting the input again makes the same runner compute all 4 nodes.
    r.clearAfterRun();
    setInput(r);
    r.run();
    EXPECT_EQ(4u, r.getComputedNodes());
  }
  Schedule good = probeSchedule(false, 0);
  struct Case
  {
    std::vector<std::vector<uint64_t>> lists;
    std::string error;
  } cases[] = {
    {{{1, 2, 3}, {4, 2}}, "Schedule::validate - node 2 is listed more than once"},
    {{{1, 2, 3}, {4, 9}}, "Schedule::validate - listed node 9 is not a node of "
                          "the circuit"},
    {{{1, 2, 3}}, "Schedule::validate - expecting one main list and one pre-run "
                  "list per worker"},
  };
  for (const Case& t : cases) {
    // Each case puts its lists into a copy of the good schedule; the Runner constructor validates
    // them and throws.
    Schedule s = good;
    s.workerAssignments = t.lists;
    EXPECT_EQ(t.error, errorOf([&] { Runner r(h, s); }));
  }
  // A cycle: 2 and 3 consume each other.
  Schedule cyc;
  // Node 2 reads node 3 and node 3 reads node 2, so no topological order exists.
  addAll(cyc.circuit, {makeNode<InputCtxtNode>(1, {}),
                       makeNode<AddNode>(2, {1, 3}), makeNode<NegNode>(3, {2})});
  cyc.workerMetadata = cpuWorkers(1);
  cyc.workerAssignments = {{1, 2, 3}};
  cyc.workerPreRunAssignments = {{}};
  EXPECT_EQ("Schedule::validate - the circuit has a cycle",
            errorOf([&] { Runner r(h, cyc); }));
}

TEST(RunnerTest, EmptyRunAndCircuitConstructor)
{
  MockupContext& h = mockupHe();
  Circuit empty;
  // Even an empty circuit needs united maps and built edges before it is scheduled.
  empty.uniteNodeMaps();
  empty.buildEdges();
  Schedule s;
  // Each of the 3 workers gets a main list and a pre-run list, all of them empty.
  SingleThreadRecordedScheduler().compute(s, empty, cpuWorkers(3));
  EXPECT_EQ(3u, s.workerAssignments.size());
  EXPECT_EQ(3u, s.workerPreRunAssignments.size());
  EXPECT_EQ(std::vector<int>({0, 0, 0}), s.getNumberOfAssignedNodes());
  Runner r(h, s);
  // A run with nothing to do must return promptly, within 500 ms.
  const auto start = std::chrono::steady_clock::now();
  r.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(500));
  EXPECT_EQ(0u, r.getTotalNodes());

  Circuit c;
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1})});
  // Built from a circuit alone, the runner makes its own schedule: one CPU worker 0 running every
  // node in order.
  Runner one(h, c);
  EXPECT_EQ(std::vector<WorkerMetadata>({WorkerMetadata(DEVICE_CPU, 0, 1000000000)}),
            one.getSchedule().workerMetadata);
  EXPECT_EQ(std::vector<std::vector<uint64_t>>({{1, 2}}),
            one.getSchedule().workerAssignments);
  // At regular verbosity, run prints its start line, the output count and per-operation timing.
  one.verbosity = VERBOSITY_REGULAR;
  dynamic_cast<InputCtxtNode&>(*one.getSchedule().circuit.getNodeById(1))
    .initOutput(encrypt(h, ramp(h.slotCount(), 1)));
  testing::internal::CaptureStdout();
  one.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Starting circuit run\n#Nodes on workers: "));
  EXPECT_NE(std::string::npos, out.find("Completed execution of 2 outputs.\n"
                                        "Time statistics per operation type:\n"
                                        "NEG "));
  EXPECT_EQ(-1.0, decrypt(h, *one.getSchedule().circuit.getNodeById(2)->getOutput())[0]);
}

TEST(ScheduleTest, RecordedSchedulersAndSaveLoad)
{
  LeveledRawValues plain({{1, 0.5}}, 0);
  Circuit c;
  auto gpuNode = makeNode<NegNode>(4, {1});
  addAll(c, {makeNode<InputCtxtNode>(1, {}), makeNode<NegNode>(2, {1}),
             makeNode<InputPtxtNode>(3, {}, plain),
             makeNode<MulPlainNode>(5, {2, 3})});
  // Two workers on CPU 0: the later one takes every node.
  std::vector<WorkerMetadata> workers = {{DEVICE_CPU, 0, 5}, {DEVICE_CPU, 0, 7},
                                         {DEVICE_CPU, 1, 9}};
  Schedule s;
  DevicePreservingRecordedScheduler(false).compute(s, c, workers);
  // All four nodes go to worker 1, the later of the two workers on CPU 0.
  EXPECT_EQ(std::vector<int>({0, 4, 0}), s.getNumberOfAssignedNodes());
  EXPECT_TRUE(s.workerPreRunAssignments[1].empty());
  // With the flag set, plaintext input 3 moves to worker 1's pre-run list, leaving three nodes in
  // its main list.
  DevicePreservingRecordedScheduler(true).compute(s, c, workers);
  EXPECT_EQ(std::vector<uint64_t>({3}), s.workerPreRunAssignments[1]);
  EXPECT_EQ(std::vector<int>({0, 3, 0}), s.getNumberOfAssignedNodes());
  for (const auto& n : s.circuit.getNodes())
    EXPECT_EQ(Device(DEVICE_CPU, 0), n->getExecutingDevice().value());
  EXPECT_EQ(-1, s.getContextId());

  std::stringstream ss;
  s.save(ss);
  const std::string bytes = ss.str();
  auto loaded = std::make_shared<Schedule>();
  loaded->load(ss);
  EXPECT_EQ(s.workerMetadata, loaded->workerMetadata);
  EXPECT_EQ(s.workerAssignments, loaded->workerAssignments);
  EXPECT_EQ(s.workerPreRunAssignments, loaded->workerPreRunAssignments);
  // A stream that ends after the main lists loads with empty pre-run lists.
  const size_t tail = 8 + 3 * 4 + 8;
  std::stringstream old(bytes.substr(0, bytes.size() - tail));
  auto oldLoaded = std::make_shared<Schedule>();
  oldLoaded->load(old);
  EXPECT_EQ(s.workerAssignments, oldLoaded->workerAssignments);
  EXPECT_EQ(3u, oldLoaded->workerPreRunAssignments.size());
  EXPECT_TRUE(oldLoaded->workerPreRunAssignments[1].empty());
  // A truncated stream fails; the schedule keeps its content.
  std::stringstream cut(bytes.substr(0, bytes.size() - tail - 4));
  Schedule keep = s;
  EXPECT_NE("", errorOf([&] { keep.load(cut); }));
  EXPECT_EQ(s.workerAssignments, keep.workerAssignments);

  // Single thread: all on worker 0, in topological order.
  SingleThreadRecordedScheduler().compute(s, c, workers);
  EXPECT_EQ(std::vector<int>({4, 0, 0}), s.getNumberOfAssignedNodes());
  for (const auto& n : s.circuit.getNodes())
    EXPECT_EQ(Device(DEVICE_CPU, 0), n->getExecutingDevice().value());

  // A node recorded for GPU 1 with CPU workers only.
  Circuit g;
  // No worker runs on GPU 1, so the device-preserving scheduler refuses node 4 by id and gate
  // name.
  gpuNode->setDevice(Device(DEVICE_GPU, 1));
  addAll(g, {makeNode<InputCtxtNode>(1, {}), gpuNode});
  EXPECT_EQ("DevicePreservingRecordedScheduler::computeSchedule - there is no "
            "worker with device for node 4(NEG). Required device: GPU1",
            errorOf([&] {
              DevicePreservingRecordedScheduler(false).compute(s, g, workers);
            }));
  EXPECT_NE("", errorOf([&] {
              // With no workers at all, scheduling fails.
              SingleThreadRecordedScheduler().compute(s, g, {});
            }));
}

} // namespace
