#ifndef TESTS_NUMALGO_NUMALGOTESTUTILS_H
#define TESTS_NUMALGO_NUMALGOTESTUTILS_H

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace tilecrypt {
namespace numalgo_test {

/// Matrices of doubles, row by row.
using Matrix = std::vector<std::vector<double>>;

/// A mockup context of 64 slots with a deep chain.
inline std::shared_ptr<MockupContext> makeMockup(int slots = 64, int depth = 60)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 20));
  return he;
}

inline CTile encrypt(const HeContext& he, const std::vector<double>& vals)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, vals, -1);
  return c;
}

inline std::vector<double> decrypt(const CTile& c)
{
  Encoder enc(c.getHeContext());
  enc.setDecryptAddedNoiseEnabled(false);
  return enc.decryptDecodeDouble(c);
}

/// A tile tensor of original sizes [n, n, 1] and tile sizes [1, 1, slots]:
/// slot s of tile (r, c) holds batch[s][r][c] (slots beyond the batch hold
/// 0). With more than one matrix in the batch the unused slots of the third
/// dimension are marked unknown.
inline CTileTensor encryptMatrices(const HeContext& he,
                                   const std::vector<Matrix>& batch)
{
  const int n = static_cast<int>(batch.at(0).size());
  const int slots = he.slotCount();
  TTShape shape({1, 1, slots});
  shape.setOriginalSizes({n, n, 1}, false);
  if (batch.size() > 1)
    shape.getDim(2).setAreUnusedSlotsUnknown(true);
  std::vector<CTile> tiles;
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) {
      std::vector<double> v(slots, 0.0);
      for (size_t s = 0; s < batch.size(); ++s)
        v[s] = batch[s][r][c];
      tiles.push_back(encrypt(he, v));
    }
  return CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

/// A tile tensor of original sizes [n, 1] and tile sizes [1, slots]: slot s
/// of tile r holds batch[s][r].
inline CTileTensor encryptVectors(const HeContext& he,
                                  const std::vector<std::vector<double>>& batch)
{
  const int n = static_cast<int>(batch.at(0).size());
  const int slots = he.slotCount();
  TTShape shape({1, slots});
  shape.setOriginalSizes({n, 1}, false);
  if (batch.size() > 1)
    shape.getDim(1).setAreUnusedSlotsUnknown(true);
  std::vector<CTile> tiles;
  for (int r = 0; r < n; ++r) {
    std::vector<double> v(slots, 0.0);
    for (size_t s = 0; s < batch.size(); ++s)
      v[s] = batch[s][r];
    tiles.push_back(encrypt(he, v));
  }
  return CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

/// Determinant by Gaussian elimination with partial pivoting.
inline double determinant(Matrix a)
{
  const int n = static_cast<int>(a.size());
  double det = 1;
  for (int k = 0; k < n; ++k) {
    int p = k;
    for (int i = k + 1; i < n; ++i)
      if (std::abs(a[i][k]) > std::abs(a[p][k]))
        p = i;
    if (a[p][k] == 0)
      return 0;
    if (p != k) {
      std::swap(a[p], a[k]);
      det = -det;
    }
    det *= a[k][k];
    for (int i = k + 1; i < n; ++i) {
      const double f = a[i][k] / a[k][k];
      for (int j = k; j < n; ++j)
        a[i][j] -= f * a[k][j];
    }
  }
  return det;
}

/// Solution of a x = b by Gaussian elimination with partial pivoting.
inline std::vector<double> solve(Matrix a, std::vector<double> b)
{
  const int n = static_cast<int>(a.size());
  for (int k = 0; k < n; ++k) {
    int p = k;
    for (int i = k + 1; i < n; ++i)
      if (std::abs(a[i][k]) > std::abs(a[p][k]))
        p = i;
    std::swap(a[p], a[k]);
    std::swap(b[p], b[k]);
    for (int i = k + 1; i < n; ++i) {
      const double f = a[i][k] / a[k][k];
      for (int j = k; j < n; ++j)
        a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < n; ++j)
      s -= a[i][j] * x[j];
    x[i] = s / a[i][i];
  }
  return x;
}

/// Ordinary least squares in double through the centred normal equations:
/// intercept first.
inline std::vector<double> leastSquares(const DoubleTensor& x, const DoubleTensor& y)
{
  const int n = x.getDimSize(0);
  const int d = x.getDimSize(1);
  std::vector<double> mx(d, 0);
  double my = 0;
  for (int s = 0; s < n; ++s) {
    for (int j = 0; j < d; ++j)
      mx[j] += x.at(s, j) / n;
    my += y.at(s, 0) / n;
  }
  Matrix c(d, std::vector<double>(d, 0));
  std::vector<double> r(d, 0);
  for (int s = 0; s < n; ++s)
    for (int i = 0; i < d; ++i) {
      for (int j = 0; j < d; ++j)
        c[i][j] += (x.at(s, i) - mx[i]) * (x.at(s, j) - mx[j]);
      r[i] += (x.at(s, i) - mx[i]) * (y.at(s, 0) - my);
    }
  const std::vector<double> w = solve(c, r);
  std::vector<double> res = {my};
  for (int j = 0; j < d; ++j) {
    res[0] -= w[j] * mx[j];
    res.push_back(w[j]);
  }
  return res;
}

inline Matrix randomMatrix(std::mt19937& gen, int n, double lo, double hi)
{
  std::uniform_real_distribution<double> d(lo, hi);
  Matrix m(n, std::vector<double>(n));
  for (auto& row : m)
    for (double& v : row)
      v = d(gen);
  return m;
}

/// The message of the exception f throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace numalgo_test
} // namespace tilecrypt

#endif
