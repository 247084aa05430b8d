/*
 * Shared helpers for the convolution and matrix tests. They build a mockup HE context, fill
 * DoubleTensors with reproducible pseudo-random values, assemble TTShapes from TTDims, and
 * round-trip tensors through TTEncoder. maxDiff then measures the largest element-wise error. A
 * test typically calls mockup, then randomTensor, then encrypt or encode; it runs the operation
 * under test and compares decrypt against a cleartext result with maxDiff.
 */
#ifndef TESTS_CONV_CONVTESTUTILS_H
#define TESTS_CONV_CONVTESTUTILS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/Padding2d.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace tilecrypt {
namespace convtest {

/// A mockup context of the given slot count with a deep chain.
inline std::shared_ptr<MockupContext> mockup(int slots, int depth = 20)
{
  auto he = std::make_shared<MockupContext>();
  // The depth argument sets the chain length. Tests with long approximation pipelines raise it;
  // MinMaxEvaluatorTest asks for 300.
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// A tensor of the given sizes with deterministic values in [lo, hi).
inline DoubleTensor randomTensor(const std::vector<int>& sizes,
                                 double lo = -1,
                                 double hi = 1,
                                 unsigned seed = 1)
{
  DoubleTensor t(sizes);
  // The seed is scrambled by a multiplicative hash so that nearby seeds start far apart.
  // Arithmetic is unsigned, so every step wraps modulo 2^32 instead of overflowing.
  unsigned s = seed * 2654435761u + 12345u;
  for (int i = 0; i < t.size(); ++i) {
    s = s * 1103515245u + 12345u;
    // The low 8 bits of this linear congruential state are dropped, and the rest is reduced mod
    // 100000, giving steps of 1e-5. For example, with lo = -1 and hi = 1, a remainder of 25000
    // gives -1 + 2 * 0.25 = -0.5. The largest remainder, 99999, stays just below hi.
    t.data()[i] = lo + (hi - lo) * ((s >> 8) % 100000) / 100000.0;
  }
  return t;
}

inline TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

// When externalSize is positive it replaces the interleaved dimension's default external size.
// Zero or negative leaves the default.
inline TTDim interleaved(int size, int tile, int externalSize = -1)
{
  TTDim d(size, tile);
  d.setInterleaved(true, 1);
  if (externalSize > 0)
    d.setInterleavedExternalSize(externalSize);
  return d;
}

// A dimension of original size 1, marked duplicated across a tile of the given size. It is used
// for the filters slot of a convolution input and for broadcast dimensions.
inline TTDim duplicated(int tile)
{
  return TTDim(1, tile, tile);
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

inline PTileTensor encode(const HeContext& he,
                          const TTShape& shape,
                          const DoubleTensor& vals,
                          int chainIndex = -1)
{
  PTileTensor res(he);
  TTEncoder(he).encode(res, shape, vals, chainIndex);
  return res;
}

inline DoubleTensor decrypt(const CTileTensor& c)
{
  return TTEncoder(c.getHeContext()).decryptDecodeDouble(c);
}

/// Largest absolute difference of two tensors of equal size, compared in
/// storage order.
inline double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  // A size mismatch is recorded as a non-fatal failure. The loop then stops at the shorter tensor,
  // so neither buffer is read past its end.
  EXPECT_EQ(a.size(), b.size());
  double res = 0;
  for (int i = 0; i < std::min(a.size(), b.size()); ++i)
    res = std::max(res, std::abs(a.data()[i] - b.data()[i]));
  return res;
}

} // namespace convtest
} // namespace tilecrypt

#endif
