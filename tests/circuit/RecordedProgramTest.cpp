// Tile-tensor programs recorded on the recording context, run before and
// after the optimisers, against the same code run directly.

#include <gtest/gtest.h>

#include <omp.h>

#include "CircuitTestUtils.h"
#include "circuit/CircuitContext.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/Runner.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

/// Ring degree 2^13 with room for the program's depth.
const HeContext& sealDeep()
{
  // Initialised once on first use and shared by every later call; the static shared_ptr keeps the
  // context alive for the whole test program.
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(4096, 5, 40, 10));
    return c;
  }();
  return *he;
}

/// Turns message-tile recording on for its lifetime.
struct MessageTileRecording
{
  // Construction sets the internal flag and destruction clears it, so only code within the
  // lifetime of one instance encodes with message tiles.
  MessageTileRecording() { tilecryptInternalFlags().encodeWithMTile = true; }
  ~MessageTileRecording() { tilecryptInternalFlags().encodeWithMTile = false; }
};

const std::vector<double> COEFS = {0.125, 0.5, 0.25};

// Worked: v = -0.5 gives 0.125 - 0.25 + 0.0625 = -0.0625.
double activation(double v) { return COEFS[0] + COEFS[1] * v + COEFS[2] * v * v; }

/// A matrix M (rows x cols) and a vector v, the input being v repeated on
/// every row (three tiles along the rows).
struct Program
{
  int rows, cols;
  TTShape shape;
  DoubleTensor m, x;
  std::vector<double> v;

  explicit Program(const HeContext& he)
  {
    // The mockup's 16 slots give 4 x 4 tiles; otherwise 64 x 64 tiles fill the 4096 slots
    // requested in sealDeep.
    const int tile = he.slotCount() == 16 ? 4 : 64;
    // With tile 4 there are 10 rows over three tiles of 4 rows, so the last tile is only partly
    // filled.
    rows = 3 * tile - 2;
    cols = tile;
    shape = TTShape({tile, tile});
    m = DoubleTensor({rows, cols});
    x = DoubleTensor({rows, cols});
    v.resize(cols);
    for (int j = 0; j < cols; ++j)
      v[j] = -0.5 + (j % 7) * 0.15;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        // Entries of m lie in [-0.05, 0.05] and those of v in [-0.5, 0.4].
        m.at(i, j) = 0.01 * ((i * 3 + j * 5) % 11) - 0.05;
        x.at(i, j) = v[j];
      }
  }

  /// M times the activated vector, and the sum of its entries.
  std::pair<std::vector<double>, double> expected() const
  {
    std::vector<double> mv(rows, 0.0);
    double sum = 0;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j)
        mv[i] += m.at(i, j) * activation(v[j]);
      sum += mv[i];
    }
    return {mv, sum};
  }

  /// The program itself, written against tile tensors only.
  std::pair<CTileTensor, CTileTensor> run(const HeContext& he,
                                          const CTileTensor& in,
                                          bool bootstrap) const
  {
    PTileTensor pm(he);
    TTEncoder(he, LAZY_ENCODING).encode(pm, shape, m);
    CTileTensor a = in;
    TTFunctionEvaluator(he).polyEvalInPlace(a, COEFS);
    // The bootstrap runs only when asked; the test asks for it only on the mockup.
    if (bootstrap)
      a.bootstrap();
    // Multiplying by M and summing along dim 1 leaves one value per row; summing that along dim 0
    // gives the total.
    CTileTensor mv = a.getMultiplyPlainAndSum(pm, 1);
    CTileTensor sum = mv.getSumOverDim(0);
    return {mv, sum};
  }
};

struct Outputs
{
  std::vector<double> mv;
  double sum;
  std::vector<int> chainIndexes;
};

Outputs read(const Program& p,
             const CTileTensor& mv,
             const CTileTensor& sum)
{
  TTEncoder enc(mv.getHeContext());
  Outputs o;
  DoubleTensor dmv = enc.decryptDecodeDouble(mv);
  for (int i = 0; i < p.rows; ++i)
    o.mv.push_back(dmv.at(i, 0));
  o.sum = enc.decryptDecodeDouble(sum).at(0, 0);
  // Collects the chain index of every used tile, those of mv first and then those of sum, so whole
  // runs compare as one list.
  for (const CTileTensor* t : {&mv, &sum})
    for (int i = 0; i < t->getShape().getNumUsedTiles(); ++i)
      o.chainIndexes.push_back(t->getTileByFlatIndex(i).getChainIndex());
  return o;
}

std::map<std::string, int> countKinds(const Circuit& c)
{
  std::map<std::string, int> res;
  for (const auto& n : c.getNodes())
    ++res[n->getGateListName()];
  return res;
}

using RecordedProgramTest = ::testing::TestWithParam<std::string>;

TEST_P(RecordedProgramTest, RecordedAndOptimisedRunsEqualTheDirectRun)
{
  const bool mockup = GetParam() == "mockup";
  const HeContext& he = mockup ? static_cast<const HeContext&>(mockupHe())
                               : sealDeep();
  const double eps = mockup ? 1e-9 : 1e-3;
  const Program p(he);

  CTileTensor x(he);
  TTEncoder(he).encodeEncrypt(x, p.shape, p.x);
  const auto direct = p.run(he, x, mockup);
  const Outputs want = read(p, direct.first, direct.second);
  const auto numpy = p.expected();
  for (int i = 0; i < p.rows; ++i)
    ASSERT_NEAR(numpy.first[i], want.mv[i], eps) << i;
  // The tolerance grows with rows because the sum adds rows values, each within eps.
  ASSERT_NEAR(numpy.second, want.sum, eps * p.rows);

  CircuitContext rec;
  // The recorder imitates he, and the check below expects the recorded chain indexes to equal
  // those of the direct run.
  rec.imitate(he);
  {
    MessageTileRecording mtiles;
    CTileTensor rx(rec);
    TTEncoder(rec).encodeEncrypt(rx, p.shape, p.x);
    rec.labelCtxt(rx, "input");
    const auto out = p.run(rec, rx, mockup);
    rec.labelCtxt(out.first, "mv");
    rec.labelCtxt(out.second, "sum");
    rec.flush();
    // The recording's chain indexes are those of the direct run.
    EXPECT_EQ(want.chainIndexes, read(p, out.first, out.second).chainIndexes);
  }
  // Message-tile recording must have produced EXTRACT_MTILE nodes, and on the mockup the bootstrap
  // must appear as BOOTSTRAPREAL.
  EXPECT_GT(countKinds(rec.circuit)["EXTRACT_MTILE"], 0);
  if (mockup)
    EXPECT_GT(countKinds(rec.circuit)["BOOTSTRAPREAL"], 0);

  Circuit optimized(rec.circuit);
  CircuitOptimizerMoveSetCI(he, VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerRotationDependency(VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(optimized);
  CircuitOptimizerAddScalar0(VERBOSITY_NONE).optimize(optimized);

  for (const Circuit* c : {&rec.circuit, &optimized}) {
    SCOPED_TRACE(c == &optimized ? "optimised" : "recorded");
    Runner r(he, *c);
    r.preRun();
    r.setByLabelCopy("input", x);
    r.run();
    CTileTensor mv(he), sum(he);
    r.getCTileTensorByLabel("mv", mv);
    r.getCTileTensorByLabel("sum", sum);
    const Outputs got = read(p, mv, sum);
    // Each output at the chain index its node carries: the recorded one
    // (that of the direct run) before the passes, the lowest one after.
    std::vector<int> noted;
    // For each tile of both labelled outputs, finds the node under that tile's label and reads the
    // chain index it carries.
    for (const std::string label : {"mv", "sum"}) {
      const int tiles = (label == "mv" ? mv : sum).getShape().getNumUsedTiles();
      for (int i = 0; i < tiles; ++i)
        noted.push_back(
          c->getNodeById(c->getNodeIdByLabel(
                           Circuit::getTileTensorTileLabel(label, i)))
            ->getChainIndex());
    }
    EXPECT_EQ(noted, got.chainIndexes);
    if (c == &rec.circuit)
      EXPECT_EQ(want.chainIndexes, got.chainIndexes);
    for (int i = 0; i < p.rows; ++i)
      ASSERT_NEAR(want.mv[i], got.mv[i], eps) << i;
    ASSERT_NEAR(want.sum, got.sum, eps * p.rows);
  }
  std::map<std::string, int> before = countKinds(rec.circuit);
  std::map<std::string, int> after = countKinds(optimized);
  // The passes must not add multiplications, rotations or bootstraps to this program.
  EXPECT_LE(after["MUL"] + after["SQ"], before["MUL"] + before["SQ"]);
  EXPECT_LE(after["ROTATE"], before["ROTATE"]);
  EXPECT_LE(after["BOOTSTRAP"] + after["BOOTSTRAPREAL"],
            before["BOOTSTRAP"] + before["BOOTSTRAPREAL"]);
}

INSTANTIATE_TEST_SUITE_P(Contexts,
                         RecordedProgramTest,
                         ::testing::Values("mockup", "seal"));

// Eight threads record at once: ids stay unique and the run is right.
TEST(RecordingThreadsTest, EightThreadsRecordOneCircuit)
{
  const HeContext& he = mockupHe();
  CircuitContext rec;
  rec.imitate(he);
  const int n = 8;
  // All tiles are created before the parallel loop, so the vector never reallocates while threads
  // hold references into it.
  std::vector<CTile> tiles;
  for (int k = 0; k < n; ++k) {
    tiles.emplace_back(rec);
    Encoder(rec).encodeEncrypt(tiles.back(), ramp(he.slotCount(), 0.1 * k));
    rec.labelCtxt(tiles.back(), "in" + std::to_string(k));
  }
#pragma omp parallel for num_threads(n)
  // Each thread changes only its own tile, but every thread records into the one shared circuit.
  for (int k = 0; k < n; ++k) {
    CTile& t = tiles[k];
    for (int step = 0; step < 20; ++step) {
      t.multiplyScalarRaw(0.5);
      t.addScalar(0.25);
      t.rotate(1);
    }
  }
  for (int k = 0; k < n; ++k)
    rec.labelCtxt(tiles[k], "out" + std::to_string(k));
  rec.flush();
  // Per step: a plaintext product with its plaintext input, an addition
  // and a rotation.
  EXPECT_EQ(n * (1 + 20 * 4 + 1), rec.circuit.getNumNodes());

  Runner r(he, rec.circuit);
  std::vector<std::vector<double>> inputs;
  for (int k = 0; k < n; ++k) {
    inputs.push_back(ramp(he.slotCount(), 0.1 * k));
    r.setByLabelCopy("in" + std::to_string(k), *encrypt(he, inputs.back()));
  }
  r.preRun();
  r.run();
  for (int k = 0; k < n; ++k) {
    // The expectation replays the same twenty steps directly on the mockup context.
    CTile want = *encrypt(he, inputs[k]);
    for (int step = 0; step < 20; ++step) {
      want.multiplyScalarRaw(0.5);
      want.addScalar(0.25);
      want.rotate(1);
    }
    std::vector<double> got = decrypt(he, r.getCTileByLabel("out" + std::to_string(k)));
    std::vector<double> exp = decrypt(he, want);
    for (size_t i = 0; i < exp.size(); ++i)
      ASSERT_NEAR(exp[i], got[i], 1e-9) << k << " " << i;
  }
}

} // namespace
