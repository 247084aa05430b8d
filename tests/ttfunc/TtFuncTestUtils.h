#ifndef TESTS_TTFUNC_TTFUNCTESTUTILS_H
#define TESTS_TTFUNC_TTFUNCTESTUTILS_H

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "funceval/FuncEvalTestUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace tilecrypt {
namespace ttfunc_test {

using funceval_test::errorOf;
using funceval_test::evalPoly;
using funceval_test::makeMockup;

/// A layout of a tile tensor and the original sizes it holds.
struct Layout
{
  std::string name;
  TTShape shape;
  std::vector<int> sizes;
};

inline TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d, -1);
  return s;
}

/// Layouts of 32 slots per tile: one tile with unused slots in both
/// dimensions, several tiles, interleaved tiles and a duplicated dimension.
inline std::vector<Layout> layouts()
{
  return {
    {"one tile", shapeOf({TTDim(6, 8), TTDim(3, 4)}), {6, 3}},
    {"three tiles", shapeOf({TTDim(10, 4), TTDim(7, 8)}), {10, 7}},
    {"interleaved", shapeOf({TTDim(9, 4, 1, false, true), TTDim(8, 8)}),
     {9, 8}},
    {"duplicated", shapeOf({TTDim(1, 4, 4), TTDim(6, 8)}), {1, 6}},
  };
}

/// A tensor of the given sizes with values spread over [lo, hi] in a fixed
/// scrambled order.
inline DoubleTensor valuesIn(const std::vector<int>& sizes, double lo, double hi)
{
  DoubleTensor t;
  t.init(sizes, 0.0);
  int n = 1;
  for (int s : sizes)
    n *= s;
  for (int i = 0; i < n; ++i) {
    double frac = std::fmod(i * 0.6180339887498949 + 0.1, 1.0);
    t.data()[i] = lo + (hi - lo) * frac;
  }
  return t;
}

inline CTileTensor encrypt(const HeContext& he,
                           const TTShape& shape,
                           const DoubleTensor& vals,
                           int chainIndex = -1)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, vals, chainIndex);
  return res;
}

inline DoubleTensor decrypt(const CTileTensor& t)
{
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t);
}

/// The largest |got - f(x)| over the elements.
inline double maxError(const DoubleTensor& got,
                       const DoubleTensor& x,
                       const std::function<double(double)>& f)
{
  double err = 0;
  const int n = static_cast<int>(x.size());
  for (int i = 0; i < n; ++i)
    err = std::max(err, std::abs(got.data()[i] - f(x.data()[i])));
  return err;
}

// The sign steps, written out as plain polynomials.
inline double g3(double x)
{
  return evalPoly({0, 4589.0 / 1024, 0, -16577.0 / 1024, 0, 25614.0 / 1024, 0,
                   -12860.0 / 1024},
                  x);
}
inline double f3(double x)
{
  return evalPoly({0, 35.0 / 16, 0, -35.0 / 16, 0, 21.0 / 16, 0, -5.0 / 16}, x);
}
inline double g1(double x) { return (2126 * x - 1359 * x * x * x) / 1024; }

/// The product of the factors, each evaluated at x.
inline double productOfPolys(const std::vector<std::vector<double>>& polys,
                             double x)
{
  double r = 1;
  for (const std::vector<double>& p : polys)
    r *= evalPoly(p, x);
  return r;
}

} // namespace ttfunc_test
} // namespace tilecrypt

#endif
