/*
 * Shared helpers for the encoder tests: short builders for each kind of TTDim and for a TTShape,
 * deterministic tensor values, the largest absolute difference, a named layout case, and an
 * exact-message exception check. Everything is inline so several test files can include the
 * header.
 */
#ifndef TESTS_TTENCODER_TTENCODERTESTUTILS_H
#define TESTS_TTENCODER_TTENCODERTESTUTILS_H

// Shapes and values shared by the tile tensor encoder tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace tilecrypt::tttest {

// n is the original size and t the tile size of the dimension.
inline TTDim basic(int n, int t) { return TTDim(n, t); }

// Original size 1 in a tile dimension of t, with t also passed as the third argument.
// SingleValueIsSpreadOverDuplicatedSlots shows one value filling every slot of such dimensions.
inline TTDim dupDim(int t) { return TTDim(1, t, t); }

inline TTDim interleaved(int n, int t, int externalSize = -1)
{
  // The interleaved external size is set only when externalSize is positive, so the default -1
  // leaves it unset.
  TTDim d(n, t, 1, false, true, false);
  if (externalSize > 0)
    d.setInterleavedExternalSize(externalSize);
  return d;
}

inline TTDim complexPacked(int n, int t) { return TTDim(n, t, 1, false, false, true); }

// Dimensions are added in the order given, and diagonal marks the whole shape as diagonalized.
inline TTShape shapeOf(std::initializer_list<TTDim> dims, bool diagonal = false)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d, -1);
  if (diagonal)
    s.setDiagonalized(true);
  return s;
}

/// Distinct values in (-1, 1), element i = sin(i + 1) so that no two
/// neighbours are alike.
inline DoubleTensor distinctValues(const std::vector<int>& shape)
{
  // Fills in flat order with sin(0.7 * (i + 1)): element 0 is sin 0.7 ≈ 0.644 and element 1 is sin
  // 1.4 ≈ 0.985.
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = std::sin(0.7 * (i + 1));
  return t;
}

// On a shape mismatch, records a failure and returns 1e300, so any later "< tolerance" or "== 0"
// check fails as well.
inline double maxAbsDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.getShape(), b.getShape());
  if (a.getShape() != b.getShape())
    return 1e300;
  double res = 0;
  for (int i = 0; i < a.size(); ++i)
    res = std::max(res, std::fabs(a.data()[i] - b.data()[i]));
  return res;
}

/// A named layout and the sizes of the tensor it holds.
struct LayoutCase
{
  std::string name;
  TTShape shape;
  std::vector<int> sizes;
};

// E is caught before std::exception, so an exception of type E has its message compared and any
// other std::exception is reported as the wrong type. Returning without a throw is also a failure.
template <typename E, typename F>
void expectThrowMessage(F&& f, const std::string& message)
{
  try {
    f();
    ADD_FAILURE() << "expected an exception with: " << message;
  } catch (const E& e) {
    EXPECT_EQ(message, e.what());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type: " << e.what();
  }
}

} // namespace tilecrypt::tttest

#endif
