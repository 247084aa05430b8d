// Checks the numeric kernels of DoubleTensor against an independent
// computation with numpy: the test writes its inputs in the tensors' saved
// form, runs a small script under /usr/bin/python3 and compares the results.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/DoubleTensor.h"
#include "math/Padding2d.h"

namespace tilecrypt {
namespace {

namespace fs = std::filesystem;

// Fixed interpreter path; SetUp skips every test when it is not executable or cannot import numpy.
const char* const PYTHON = "/usr/bin/python3";

// Reads and writes the tensors' saved form: int32 order, int32 sizes, then
// float64 values with the first dimension fastest.
const char* const SCRIPT = R"PY(
import sys, os
import numpy as np

d = sys.argv[1]

def load(name):
    raw = open(os.path.join(d, name + ".bin"), "rb").read()
    k = int(np.frombuffer(raw, "<i4", 1, 0)[0])
    shape = tuple(int(s) for s in np.frombuffer(raw, "<i4", k, 4))
    vals = np.frombuffer(raw, "<f8", -1, 4 + 4 * k)
    return vals.reshape(shape, order="F")

def save(name, x):
    x = np.asarray(x, dtype=np.float64)
    with open(os.path.join(d, name + ".bin"), "wb") as f:
        f.write(np.array([x.ndim] + list(x.shape), "<i4").tobytes())
        f.write(x.ravel(order="F").astype("<f8").tobytes())

def pad(x, up, down, left, right):
    return np.pad(x, ((up, down), (left, right), (0, 0), (0, 0)))

def windows(x, fr, fc, sr, sc, up, down, left, right):
    p = pad(x, up, down, left, right)
    orows = (p.shape[0] - fr) // sr + 1
    ocols = (p.shape[1] - fc) // sc + 1
    # w[i, j, a, b, ...] = p[i*sr + a, j*sc + b, ...]
    w = np.empty((orows, ocols, fr, fc) + x.shape[2:])
    for a in range(fr):
        for b in range(fc):
            w[:, :, a, b] = p[a:a + sr * orows:sr, b:b + sc * ocols:sc][:orows, :ocols]
    return w

for line in open(os.path.join(d, "jobs.txt")):
    job = line.split()
    name, op, args = job[0], job[1], [int(v) for v in job[2:]]
    if op == "matmul":
        a, b = load(name + "_a"), load(name + "_b")
        if a.ndim == 2 and b.ndim == 2:
            r = a @ b
        else:
            if a.ndim == 2:
                a = np.repeat(a[:, :, None], b.shape[2], axis=2)
            if b.ndim == 2:
                b = np.repeat(b[:, :, None], a.shape[2], axis=2)
            r = np.einsum("ijt,jkt->ikt", a, b)
        save(name + "_ref", r)
    elif op == "conv":
        sr, sc, up, down, left, right, depthwise, hasbias = args
        x, f = load(name + "_a"), load(name + "_b")
        w = windows(x, f.shape[0], f.shape[1], sr, sc, up, down, left, right)
        if depthwise:
            r = np.einsum("ijabht,abh->ijht", w, f[:, :, :, 0])
        else:
            r = np.einsum("ijabht,abhk->ijkt", w, f)
        if hasbias:
            r = r + load(name + "_bias").ravel(order="F")[None, None, :r.shape[2], None]
        save(name + "_ref", r)
    elif op == "pool":
        fr, fc, sr, sc, up, down, left, right, average = args
        x = load(name + "_a")
        s = windows(x, fr, fc, sr, sc, up, down, left, right).sum(axis=(2, 3))
        if average:
            ones = np.ones(x.shape[:2] + (1, 1))
            n = windows(ones, fr, fc, sr, sc, up, down, left, right).sum(axis=(2, 3))
            s = s / n
        save(name + "_ref", s)
    elif op == "transpose":
        save(name + "_ref", np.transpose(load(name + "_a"), args))
    elif op == "rowmajor":
        save(name + "_ref", load(name + "_a").ravel(order="C"))
    else:
        raise SystemExit("unknown job " + op)
)PY";

/// Runs a program with arguments (no shell) and returns its exit status.
int run(const std::vector<std::string>& argv)
{
  // fork and execv run the program without a shell, so arguments need no quoting; argv[0] must be
  // a full path since execv does no PATH search.
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // execv returns only on failure; _exit(127) then ends the child without running the parent's
    // atexit handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0)
    return -1;
  // -1 covers a failed fork, a failed wait and a child ended by a signal, so callers comparing
  // with 0 treat all of them as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// One computation checked against numpy: its inputs, the job line and the
/// C++ result.
struct Job
{
  // Prefix of the file names: inputs go to name_suffix.bin and the script writes name_ref.bin.
  std::string name;
  // Script operation: matmul, conv, pool, transpose or rowmajor.
  std::string op;
  // Integer parameters appended to the job line in the order the script unpacks them.
  std::vector<int> args;
  // Suffix and tensor of each input; the script reads a, b and, when asked, bias.
  std::vector<std::pair<std::string, DoubleTensor>> inputs;
  // Tensor computed by the C++ code, compared against name_ref.
  DoubleTensor result;
};

DoubleTensor randomTensor(const std::vector<int>& shape, double seedShift)
{
  DoubleTensor t(shape);
  // initRandom restarts from a fixed seed, so the shift of the range is what makes operands of one
  // shape differ.
  t.initRandom(-1 + seedShift, 1 + seedShift, 0);
  return t;
}

class NumpyReferenceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // GTEST_SKIP in SetUp skips the test body; TearDown still runs with dir empty.
    if (access(PYTHON, X_OK) != 0 || run({PYTHON, "-c", "import numpy"}) != 0)
      GTEST_SKIP() << "numpy under " << PYTHON << " is not available";
    // TILECRYPT_TEMP_DIR, when set, replaces the system temporary directory as the parent.
    const char* base = std::getenv("TILECRYPT_TEMP_DIR");
    fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string tmpl = (root / "numpy-ref-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory; a null result fails the
    // test.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }

  void TearDown() override
  {
    // Removes the directory only when SetUp got as far as creating it.
    if (!dir.empty())
      fs::remove_all(dir);
  }

  void save(const std::string& name, const DoubleTensor& t)
  {
    // Writes the saved form that the script's load function reads.
    std::ofstream out(dir / (name + ".bin"), std::ios::binary);
    t.save(out);
  }

  DoubleTensor load(const std::string& name)
  {
    std::ifstream in(dir / (name + ".bin"), std::ios::binary);
    DoubleTensor t;
    // load replaces the default tensor's shape with the stored one.
    t.load(in);
    return t;
  }

  /// Writes every job's inputs, runs numpy once and compares each result.
  void check(const std::vector<Job>& jobs)
  {
    {
      // The inner scope closes jobs.txt and ref.py, flushing them before the script runs.
      std::ofstream jobsFile(dir / "jobs.txt");
      for (const Job& j : jobs) {
        for (const auto& [suffix, t] : j.inputs)
          save(j.name + "_" + suffix, t);
        jobsFile << j.name << " " << j.op;
        for (int a : j.args)
          jobsFile << " " << a;
        jobsFile << "\n";
      }
      std::ofstream script(dir / "ref.py");
      script << SCRIPT;
    }
    // One interpreter run handles all jobs; a nonzero status stops the test before any result is
    // read.
    ASSERT_EQ(run({PYTHON, (dir / "ref.py").string(), dir.string()}), 0);
    for (const Job& j : jobs) {
      DoubleTensor ref = load(j.name + "_ref");
      // Shapes must match before values are compared.
      ASSERT_EQ(j.result.getShape(), ref.getShape()) << j.name;
      // Summation orders differ from numpy's; allow for rounding only.
      EXPECT_NO_THROW(j.result.assertEquals(ref, j.name, 1e-11, false)) << j.name;
    }
  }

  // Per-test temporary directory, empty until SetUp creates it.
  fs::path dir;
};

TEST_F(NumpyReferenceTest, MatrixProducts)
{
  struct Case
  {
    std::string name;
    std::vector<int> a, b;
  };
  // Sizes straddle the blocking of the product and reach its threaded path.
  const std::vector<Case> cases = {
      {"small", {2, 3}, {3, 4}},
      {"odd", {37, 53}, {53, 29}},
      {"blocked", {150, 260}, {260, 70}},
      {"batch", {20, 30, 6}, {30, 10, 6}},
      {"batchThreaded", {40, 50, 3}, {50, 60, 3}},
      {"leftShared", {20, 30}, {30, 10, 6}},
      {"rightShared", {20, 30, 6}, {30, 10}},
  };
  std::vector<Job> jobs;
  for (const Case& c : cases) {
    DoubleTensor a = randomTensor(c.a, 0);
    DoubleTensor b = randomTensor(c.b, 0.5);
    DoubleTensor out;
    a.getMatrixMultiply(b, out);
    // Inputs and result are stored in the job; numpy redoes the product from the saved inputs.
    jobs.push_back({c.name, "matmul", {}, {{"a", a}, {"b", b}}, out});
  }
  check(jobs);
}

TEST_F(NumpyReferenceTest, ConvolutionAndPooling)
{
  struct ConvCase
  {
    std::string name;
    std::vector<int> image, filters;
    int strideRows, strideCols;
    Padding2d padding;
    bool sumOverChannels, bias;
  };
  const std::vector<ConvCase> convs = {
      {"conv", {9, 8, 5, 3}, {3, 4, 5, 6}, 2, 1, Padding2d(2, 1, 1, 0), true, true},
      {"convPlain", {6, 6, 2, 1}, {2, 2, 2, 3}, 1, 1, Padding2d(), true, false},
      {"depthwise", {7, 7, 4, 2}, {3, 3, 4, 1}, 1, 1, Padding2d::same(7, 7, 3, 3, 1, 1),
       false, true},
      {"strided", {10, 11, 3, 2}, {3, 3, 3, 4}, 3, 2, Padding2d(1, 1, 1, 1), true, false},
  };
  std::vector<Job> jobs;
  for (const ConvCase& c : convs) {
    DoubleTensor img = randomTensor(c.image, 0);
    DoubleTensor flt = randomTensor(c.filters, 0.25);
    // Summing over channels yields one output channel per filter (dim 3); depthwise keeps the
    // image's channel count (dim 2).
    const int outChannels = c.sumOverChannels ? c.filters[3] : c.image[2];
    std::optional<DoubleTensor> bias;
    if (c.bias)
      bias = randomTensor({outChannels}, 3);
    DoubleTensor out;
    img.calcConvolution(out, flt, bias, c.strideRows, c.strideCols, c.padding,
                        c.sumOverChannels);
    // The args follow the script's unpacking order; the depthwise flag is sent as the negation of
    // sumOverChannels.
    Job j{c.name,
          "conv",
          {c.strideRows, c.strideCols, c.padding.up, c.padding.down, c.padding.left,
           c.padding.right, c.sumOverChannels ? 0 : 1, c.bias ? 1 : 0},
          {{"a", img}, {"b", flt}},
          out};
    if (c.bias)
      j.inputs.emplace_back("bias", *bias);
    jobs.push_back(j);
  }
  struct PoolCase
  {
    std::string name;
    std::vector<int> image;
    int fr, fc, sr, sc;
    Padding2d padding;
    bool average;
  };
  for (const PoolCase& c : std::vector<PoolCase>{
           {"sumPool", {9, 8, 5, 3}, 3, 2, 2, 2, Padding2d(1, 1, 1, 0), false},
           {"avgPool", {9, 8, 5, 3}, 3, 2, 2, 2, Padding2d(1, 1, 1, 0), true},
           {"avgPoolSame", {6, 7, 2, 2}, 3, 3, 1, 1, Padding2d::same(6, 7, 3, 3, 1, 1), true}}) {
    DoubleTensor img = randomTensor(c.image, 0);
    DoubleTensor out;
    // For average pooling the script divides each window sum by the number of unpadded cells in
    // that window, found by pooling a tensor of ones.
    img.calcPooling(out, c.average, c.fr, c.fc, c.sr, c.sc, c.padding);
    jobs.push_back({c.name,
                    "pool",
                    {c.fr, c.fc, c.sr, c.sc, c.padding.up, c.padding.down, c.padding.left,
                     c.padding.right, c.average ? 1 : 0},
                    {{"a", img}},
                    out});
  }
  check(jobs);
}

TEST_F(NumpyReferenceTest, LayoutChanges)
{
  DoubleTensor t = randomTensor({3, 4, 5, 2}, 0);
  DoubleTensor r = t;
  // Permutes to dims {2,0,3,1}; np.transpose with the same axes gives the reference.
  r.reorderDims({2, 0, 3, 1});
  DoubleTensor flat({t.size()});
  // Rebuilds the tensor as a 1-D vector of its row-major values, which the script produces with a
  // C-order ravel.
  flat.init(t.getFlattened(false), true);
  check({{"reorder", "transpose", {2, 0, 3, 1}, {{"a", t}}, r},
         {"rowMajor", "rowmajor", {}, {{"a", t}}, flat}});
}

} // namespace
} // namespace tilecrypt
