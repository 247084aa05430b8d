/*
 * Tests the double tensor operators, mostly by running one table of cases both through them and
 * through a numpy script and comparing the printed results. CASES drives both sides. runReference
 * passes the whole table to python3 in one call and reads one output line per case. runOurs builds
 * the same operands with makeOperand and formats its result in the script's OK;shape;values or ERR
 * form. The remaining tests pin exact refusal messages and show that refused calls leave the
 * tensor as it was. They also cover aliasing, reductions, squeeze, unsqueeze, gather and the
 * broadcasting index helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "hebase/utils/Assert.h"
#include "math/DoubleTensorOperators.h"

using namespace tilecrypt;
using Ops = DoubleTensorOperators;

namespace {

// An empty string gives an empty shape: an order-0 tensor of one element, as in the cases
// "add;2,3;" and "sub;;2,2".
std::vector<int> parseShape(const std::string& s)
{
  std::vector<int> res;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    res.push_back(std::stoi(item));
  return res;
}

std::vector<double> parseDoubles(const std::string& s)
{
  std::vector<double> res;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    res.push_back(std::stod(item));
  return res;
}

// getline drops a trailing empty field, so it is added back. "add;2,3;" splits into add, 2,3 and
// an empty third field, which runOurs reads as the scalar shape.
std::vector<std::string> split(const std::string& s, char sep)
{
  std::vector<std::string> res;
  std::string item;
  std::stringstream ss(s);
  while (std::getline(ss, item, sep))
    res.push_back(item);
  if (!s.empty() && s.back() == sep)
    res.push_back("");
  return res;
}

// An empty shape gives 1, matching the single element of a scalar.
int numElements(const std::vector<int>& shape)
{
  int n = 1;
  for (int s : shape)
    n *= s;
  return n;
}

// Operand values in row-major order, mirrored by the reference script:
// first operand 0.5 * k - 1, second operand (k mod 5) + 0.25, k = 1, 2, ...
DoubleTensor makeOperand(const std::vector<int>& shape, bool first)
{
  std::vector<double> vals(numElements(shape));
  for (size_t i = 0; i < vals.size(); ++i) {
    // k starts at 1, so the first operand begins -0.5, 0, 0.5. The second begins 1.25, 2.25 and
    // wraps to 0.25 at k = 5.
    double k = double(i + 1);
    vals[i] = first ? 0.5 * k - 1 : std::fmod(k, 5.0) + 0.25;
  }
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

DoubleTensor makeTensor(const std::vector<int>& shape,
                        const std::vector<double>& rowMajorVals)
{
  DoubleTensor t(shape);
  t.init(rowMajorVals, false);
  return t;
}

// Each case: op;shapeA;shapeB;axis;indices (the last two for gather only).
const std::vector<std::string> CASES = {
    "add;2,3;3",         "mul;2,1;1,3",         "sub;4,1,3;2,1",
    "add;1;3,1",         "mul;5,1,4;1,3,1",     "add;2,3;",
    "sub;;2,2",          "add;2,3,4;2,3,4",     "mul;3,1,2,1;4,1,5",
    "add;2,3;2",         "sub;3,2;4,3,2",       "add;3;3",
    "matmul;5,2,3;3,4",  "matmul;2,1,2,3;3,3,4", "matmul;1,2,3;4,3,2",
    "matmul;2,3;3,4",    "matmul;2,1;1,3",      "matmul;3,1,2,3;1,4,3,5",
    "matmul;2,3;4,5",    "matmul;2,3,4;5,4,2",  "expand;3,1;2,1,4",
    "expand;2,3;3",      "expand;4,1;1",        "reduceto;4,2,3;2,1",
    "reduceto;3,4;1,4",  "reduceto;2,3,5;5",    "reduceto;2,3;2,3",
    "gather;3,2;1,2;0;0,-1",  "gather;3,4;2;1;3,-4",
    "gather;2,3,2;2,2;-2;1,0,2,2", "gather;4;;0;-1",
};

// Prints NONUMPY and exits when numpy is missing; that single line does not match the case count,
// so runReference returns empty. Elementwise cases where neither operand reaches order 2 are
// reported as ERR, to match the operators' order > 1 refusal. reduceto sums leading axes until the
// orders agree, then sums with the axis kept wherever the target size is 1; for example, 4,2,3 to
// 2,1 becomes 2,3 and then 2,1. repr(float) prints enough digits to round-trip. The script must
// hold no single quote, since it is passed inside single quotes on the shell command line.
const char* REFERENCE_SCRIPT = R"PY(
import sys
try:
    import numpy as np
except ImportError:
    print("NONUMPY")
    sys.exit(0)

def shape(s):
    return tuple(int(x) for x in s.split(",") if x != "")

def operand(shp, first):
    k = np.arange(1, int(np.prod(shp)) + 1, dtype=float)
    v = 0.5 * k - 1 if first else np.fmod(k, 5.0) + 0.25
    return v.reshape(shp)

for line in sys.argv[1].split("|"):
    f = line.split(";")
    op, sa, sb = f[0], shape(f[1]), shape(f[2])
    a = operand(sa, True)
    try:
        if op in ("add", "sub", "mul"):
            if max(len(sa), len(sb)) < 2:
                raise ValueError("order")
            b = operand(sb, False)
            r = {"add": np.add, "sub": np.subtract, "mul": np.multiply}[op](a, b)
        elif op == "matmul":
            r = np.matmul(a, operand(sb, False))
        elif op == "expand":
            r = a * np.ones(sb)
        elif op == "reduceto":
            r = a
            while r.ndim > len(sb):
                r = r.sum(axis=0)
            for p in range(r.ndim):
                if sb[p] == 1:
                    r = r.sum(axis=p, keepdims=True)
        elif op == "gather":
            idx = np.array([int(x) for x in f[4].split(",")]).reshape(sb)
            r = np.take(a, idx, axis=int(f[3]))
        print("OK;" + ",".join(str(x) for x in r.shape) + ";" +
              ",".join(repr(float(x)) for x in r.reshape(-1)))
    except ValueError:
        print("ERR")
)PY";

// Runs the reference script over all cases; empty when python or numpy is
// missing.
std::vector<std::string> runReference()
{
  std::string table;
  // Cases are joined with | so the whole table reaches python3 as one argument. A case must
  // therefore hold neither | nor a single quote.
  for (const auto& c : CASES)
    table += (table.empty() ? "" : "|") + c;
  // stderr is discarded, so a missing interpreter shows up only as empty output.
  std::string cmd = "/usr/bin/python3 -c '" + std::string(REFERENCE_SCRIPT) +
                    "' '" + table + "' 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr)
    return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    out.append(buf, n);
  pclose(pipe);
  // The final newline leaves an empty last line, which is removed below before counting.
  std::vector<std::string> lines = split(out, '\n');
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  // Any other count, such as from NONUMPY or a crash partway, means the output cannot be lined up
  // case by case.
  if (lines.size() != CASES.size())
    return {};
  return lines;
}

// Runs one case on our operators; "ERR" when refused.
std::string runOurs(const std::string& c)
{
  // Every case in the table has at least three fields; f[3] and f[4] are read only for gather.
  std::vector<std::string> f = split(c, ';');
  std::vector<int> sa = parseShape(f[1]);
  std::vector<int> sb = parseShape(f[2]);
  DoubleTensor a = makeOperand(sa, true);
  DoubleTensor r;
  try {
    if (f[0] == "add")
      Ops::broadcastingAdd(a, makeOperand(sb, false), r);
    else if (f[0] == "sub")
      Ops::broadcastingSub(a, makeOperand(sb, false), r);
    else if (f[0] == "mul")
      Ops::broadcastingMul(a, makeOperand(sb, false), r);
    else if (f[0] == "matmul")
      Ops::broadcastingMatMul(a, makeOperand(sb, false), r);
    else if (f[0] == "expand") {
      // expand, reduceSumToShape and gather work in place, so they run on a copy of a.
      r = a;
      Ops::expand(r, sb);
    } else if (f[0] == "reduceto") {
      r = a;
      Ops::reduceSumToShape(r, sb);
    } else if (f[0] == "gather") {
      r = a;
      // The index tensor is built from doubles. The axis may be negative, as with -2 in the
      // order-3 case.
      Ops::gather(r, makeTensor(sb, parseDoubles(f[4])), std::stoi(f[3]));
    }
  } catch (const std::runtime_error&) {
    // A refusal becomes ERR, so it can match the script's ERR from a numpy ValueError or from its
    // order check.
    return "ERR";
  }
  std::string res = "OK;";
  std::vector<int> shape = r.getShape();
  for (size_t i = 0; i < shape.size(); ++i)
    res += (i ? "," : "") + std::to_string(shape[i]);
  res += ";";
  // false yields row-major order, which lines up with numpy's reshape(-1). Precision 17 keeps
  // enough digits for the 1e-12 relative tolerance.
  std::vector<double> vals = r.getFlattened(false);
  for (size_t i = 0; i < vals.size(); ++i) {
    std::ostringstream v;
    v.precision(17);
    v << vals[i];
    res += (i ? "," : "") + v.str();
  }
  return res;
}

// Returns what() of any std::exception thrown by f, or an empty string when f returns normally.
template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool contains(const std::string& s, const std::string& part)
{
  return s.find(part) != std::string::npos;
}

} // namespace

// Every case of the table against numpy broadcasting (add, subtract,
// multiply, matmul), broadcast_to, summation and take.
TEST(DoubleTensorOperatorsTest, MatchesNumpyOnShapeTable)
{
  std::vector<std::string> expected = runReference();
  if (expected.empty())
    GTEST_SKIP() << "python3 with numpy is not available";
  for (size_t i = 0; i < CASES.size(); ++i) {
    SCOPED_TRACE(CASES[i]);
    std::string ours = runOurs(CASES[i]);
    std::vector<std::string> e = split(expected[i], ';');
    std::vector<std::string> o = split(ours, ';');
    // The status must match before fields 1 and 2 are read, because an ERR line has no further
    // fields.
    ASSERT_EQ(o[0], e[0]);
    if (e[0] != "OK")
      continue;
    EXPECT_EQ(o[1], e[1]);
    std::vector<double> ev = parseDoubles(e[2]);
    std::vector<double> ov = parseDoubles(o[2]);
    ASSERT_EQ(ov.size(), ev.size());
    // The tolerance is relative: for an expected value of 100 the allowed gap is 1e-12 * 101.
    for (size_t k = 0; k < ev.size(); ++k)
      EXPECT_NEAR(ov[k], ev[k], 1e-12 * (1 + std::abs(ev[k])));
  }
}

TEST(DoubleTensorOperatorsTest, BroadcastRefusalsAndAliasing)
{
  DoubleTensor a = makeOperand({2, 3}, true);
  DoubleTensor r;
  // The order-1 operand {2} appears as [1,2] in the message. [2,3] and [1,2] cannot broadcast
  // because 3 and 2 differ.
  EXPECT_EQ(errorOf([&] { Ops::broadcastingAdd(a, makeOperand({2}, false), r); }),
            "Cannot add/multiply tensors of shapes [2,3] and [1,2]");
  // Elementwise operations refuse when both operands have order 1, matching the script's ERR when
  // the larger order is below 2.
  EXPECT_TRUE(contains(
      errorOf([&] { Ops::broadcastingAdd(makeOperand({3}, true),
                                         makeOperand({3}, false), r); }),
      "Assertion failed: order > 1"));
  EXPECT_TRUE(contains(
      errorOf([&] { Ops::broadcastingMatMul(a, makeOperand({3}, false), r); }),
      "Assertion failed: shape2.size() > 1"));
  EXPECT_EQ(
      errorOf([&] { Ops::broadcastingMatMul(a, makeOperand({4, 5}, false), r); }),
      "Cannot multiply two matrices of shapes [2,3] and [4,5]");
  // expand refuses an order-1 input and leaves its shape as it was.
  DoubleTensor ones({3});
  ones.setVal(1.0);
  EXPECT_TRUE(contains(errorOf([&] { Ops::expand(ones, {3}); }),
                       "Assertion failed: order > 1"));
  EXPECT_EQ(ones.getShape(), std::vector<int>({3}));

  // The result may be one of the operands.
  DoubleTensor b = makeTensor({3}, {10, 20, 30});
  DoubleTensor expected;
  Ops::broadcastingAdd(a, b, expected);
  // The sum computed into a separate tensor serves as the reference for the aliased call.
  DoubleTensor aliased = a;
  Ops::broadcastingAdd(aliased, b, aliased);
  EXPECT_EQ(aliased.getShape(), expected.getShape());
  EXPECT_EQ(aliased.getFlattened(true), expected.getFlattened(true));
  DoubleTensor m1 = makeOperand({2, 3}, true);
  DoubleTensor m2 = makeOperand({3, 3}, false);
  Ops::broadcastingMatMul(m1, m2, expected);
  // Here the output is the second operand, of shape {3,3}, and it becomes the {2,3} product.
  Ops::broadcastingMatMul(m1, m2, m2);
  EXPECT_EQ(m2.getFlattened(true), expected.getFlattened(true));
}

TEST(DoubleTensorOperatorsTest, Reductions)
{
  DoubleTensor t = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Summing axis 1 of rows 1,2,3 and 4,5,6 gives 6 and 15; keepDims false removes the axis.
  Ops::reduceSum(t, 1, false);
  EXPECT_EQ(t.getShape(), std::vector<int>({2}));
  EXPECT_EQ(t.getFlattened(true), std::vector<double>({6, 15}));

  DoubleTensor m = makeTensor({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
  // The row means are (1+2+3+4)/4 = 2.5 and (5+6+7+8)/4 = 6.5; keepDims true keeps the axis with
  // size 1.
  Ops::reduceMean(m, 1, true);
  EXPECT_EQ(m.getShape(), std::vector<int>({2, 1}));
  EXPECT_EQ(m.getFlattened(false), std::vector<double>({2.5, 6.5}));

  // Refused calls leave the tensor as it was.
  DoubleTensor v = makeTensor({3}, {1, 2, 3});
  // An order-1 tensor can be reduced only when the axis is kept, so dropping it is refused.
  // Negative dims are refused rather than counted from the end.
  EXPECT_TRUE(contains(errorOf([&] { Ops::reduceSum(v, 0, false); }),
                       "Assertion failed: shape.size() >= 2"));
  EXPECT_EQ(v.getFlattened(true), std::vector<double>({1, 2, 3}));
  EXPECT_TRUE(contains(errorOf([&] { Ops::reduceSum(v, -1, true); }),
                       "Assertion failed: dim >= 0"));
  EXPECT_TRUE(contains(errorOf([&] { Ops::reduceSum(v, 1, true); }),
                       "Assertion failed: dim < dt.order()"));
  // Keeping the axis turns {3} into {1}, holding 1+2+3.
  Ops::reduceSum(v, 0, true);
  EXPECT_EQ(v.getShape(), std::vector<int>({1}));
  EXPECT_EQ(v.at(0), 6);

  DoubleTensor big = makeOperand({4, 2, 3}, true);
  DoubleTensor before = big;
  // A refusal of reduceSumToShape leaves both shape and values unchanged.
  EXPECT_TRUE(contains(errorOf([&] { Ops::reduceSumToShape(big, {}); }),
                       "Assertion failed: shape.size() >= 2"));
  EXPECT_EQ(big.getShape(), before.getShape());
  EXPECT_EQ(big.getFlattened(true), before.getFlattened(true));
}

TEST(DoubleTensorOperatorsTest, SqueezeAndUnsqueeze)
{
  // error is a required prefix of the message; expectedShape is read only when error is empty.
  struct Case
  {
    bool squeeze;
    std::vector<int> shape, axes, expectedShape;
    std::string error;
  };
  // Squeeze with no axes removes every size-1 axis, so {1,1} becomes a scalar. Negative axes count
  // from the end, and a repeated axis is accepted. Unsqueeze axes index the result, so {3,4} with
  // {0,2} or {2,0} gives {1,3,1,4}, and -1 on {3} means the last of 2 axes.
  std::vector<Case> cases = {
      {true, {1, 3, 1}, {}, {3}, ""},
      {true, {3, 1}, {-1}, {3}, ""},
      {true, {3, 1}, {1, 1}, {3}, ""},
      {true, {1, 1}, {}, {}, ""},
      {true, {3, 1}, {0}, {},
       "Illegal axis 0 for squeeze with input "},
      {true, {3, 1}, {2}, {}, "Illegal axis 2 for squeeze with input "},
      {true, {3, 1}, {-3}, {}, "Illegal axis -3 for squeeze with input "},
      {false, {3, 4}, {0, 2}, {1, 3, 1, 4}, ""},
      {false, {3, 4}, {2, 0}, {1, 3, 1, 4}, ""},
      {false, {3}, {-1}, {3, 1}, ""},
      {false, {}, {0}, {1}, ""},
      {false, {3}, {5}, {}, "Illegal axis 5 for unsqueeze with input of order 2"},
      {false, {3}, {}, {}, "Empty axes were provided to Unsqueeze"},
      {false, {3}, {2, 2}, {}, "Illegal axis 2 for unsqueeze with input of order 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " axes " +
                 ::testing::PrintToString(c.axes));
    DoubleTensor t(c.shape);
    std::vector<double> vals(t.size());
    for (size_t i = 0; i < vals.size(); ++i)
      vals[i] = double(i);
    // Values 0..n-1 let the check below confirm that reshaping moved no data.
    t.init(vals, true);
    std::string err = errorOf([&] {
      if (c.squeeze)
        Ops::squeeze(t, c.axes);
      else
        Ops::unsqueeze(t, c.axes);
    });
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(t.getShape(), c.expectedShape);
      EXPECT_EQ(t.getFlattened(true), vals);
    } else {
      // rfind at position 0 tests for a prefix. Only squeezing axis 0 of {3,1}, an axis of size 3,
      // adds the size suffix; out-of-range axes do not.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
      bool notOne = c.squeeze && c.axes == std::vector<int>{0};
      EXPECT_EQ(contains(err, ", dimension size is not 1"), notOne) << err;
      // A refusal leaves the shape unchanged.
      EXPECT_EQ(t.getShape(), c.shape);
    }
  }
}

TEST(DoubleTensorOperatorsTest, GatherChecksIndicesFirst)
{
  DoubleTensor data = makeTensor({3, 2}, {1, 2, 3, 4, 5, 6});
  DoubleTensor idx = makeTensor({1, 2}, {0, -1});
  DoubleTensor g = data;
  // The result shape is the index shape {1,2} followed by the data axes after axis 0, which is
  // {2}. Index -1 selects row 2, so rows {1,2} and {5,6} come out.
  Ops::gather(g, idx, 0);
  EXPECT_EQ(g.getShape(), std::vector<int>({1, 2, 2}));
  EXPECT_EQ(g.getFlattened(false), std::vector<double>({1, 2, 5, 6}));

  DoubleTensor scalarIdx(std::vector<int>{});
  scalarIdx.at(0) = 1;
  g = data;
  // A scalar index removes the gathered axis: column 1 of {3,2} gives {2,4,6} with shape {3}.
  Ops::gather(g, scalarIdx, 1);
  EXPECT_EQ(g.getShape(), std::vector<int>({3}));
  EXPECT_EQ(g.getFlattened(true), std::vector<double>({2, 4, 6}));

  struct Bad
  {
    double index;
    int axis;
    std::string condition;
  };
  // For axis 0 of size 3, valid indices run from -3 to 2, and for order 2 the axis must lie in
  // -2..1. Fractional, NaN and int-overflowing values fail the integrality check.
  std::vector<Bad> bad = {{1.5, 0, "index == int(index)"},
                          {1e300, 0, "index == int(index)"},
                          {NAN, 0, "index == int(index)"},
                          {3, 0, "index < axisDimSize"},
                          {-4, 0, "index >= -axisDimSize"},
                          {0, 2, "axis < order"},
                          {0, -3, "axis >= -order"}};
  for (const auto& b : bad) {
    DoubleTensor d = data;
    std::string err =
        errorOf([&] { Ops::gather(d, makeTensor({1}, {b.index}), b.axis); });
    EXPECT_TRUE(contains(err, "Assertion failed: " + b.condition)) << err;
    // Each refusal leaves the data as it was.
    EXPECT_EQ(d.getFlattened(true), data.getFlattened(true));
  }
}

TEST(DoubleTensorOperatorsTest, BroadcastingIndexes)
{
  DoubleTensor dt({3, 1});
  // The {3,1} tensor lines up with the last two output axes, {3,5}: index 2 is kept and the size-1
  // axis gives 0. With a fourth argument of 0 both come out 0, and 2 throws out_of_range.
  EXPECT_EQ(Ops::modifyBroadcastingIndexes({1, 2, 0}, {4, 3, 5}, dt),
            std::vector<int>({2, 0}));
  EXPECT_EQ(Ops::modifyBroadcastingIndexes({1, 2, 0}, {4, 3, 5}, dt, 0),
            std::vector<int>({0, 0}));
  EXPECT_THROW(Ops::modifyBroadcastingIndexes({1, 2, 0}, {4, 3, 5}, dt, 2),
               std::out_of_range);
  // Batch axes {2,1} and {3} broadcast to {2,3}, and the 2x3 by 3x4 product adds 2,4.
  EXPECT_EQ(Ops::calcMatBroadcastingOutputShape({2, 1, 2, 3}, {3, 3, 4}, true),
            std::vector<int>({2, 3, 2, 4}));
}
