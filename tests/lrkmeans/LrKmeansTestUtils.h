/*
 * Reads expected values from JSON fixtures and turns them into tensors for the tests. Expected
 * loads one file at construction and serves numbers, number lists and row matrices by key. column
 * builds label tensors, and maxDiff compares a model's output with a list.
 */
#ifndef TESTS_LRKMEANS_LRKMEANSTESTUTILS_H
#define TESTS_LRKMEANS_LRKMEANSTESTUTILS_H

// Fixtures of scikit-learn models (tools/make_lr_kmeans_fixtures.py) and
// helpers shared by the logistic-regression and k-means tests.

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ai/AiTestUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {
namespace lrtest {

inline std::string fixture(const std::string& name)
{
  // Paths are rooted at TILECRYPT_TESTS_SOURCE_DIR, so fixtures are found whatever the working
  // directory.
  return std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/lr_kmeans/" + name;
}

class Expected
{
public:
  explicit Expected(const std::string& name)
  {
    std::ifstream in(fixture(name));
    json.load(in);
  }
  std::vector<double> list(const std::string& key) const
  {
    return json.getRoot().getDoubleArray(key);
  }
  double number(const std::string& key) const
  {
    return json.getRoot().getDouble(key);
  }
  /// An array of rows as a [rows, cols] tensor.
  std::shared_ptr<DoubleTensor> matrix(const std::string& key) const
  {
    // The column count comes from the first row, so an empty array throws from rows.at(0). For
    // example, 12 rows of 5 numbers make a {12, 5} tensor.
    std::vector<std::vector<double>> rows;
    for (const JsonSubtree& r : json.getRoot().getArrayChild(key))
      rows.push_back(r.getDoubleArray(""));
    auto t = std::make_shared<DoubleTensor>(
      std::vector<int>{static_cast<int>(rows.size()),
                       static_cast<int>(rows.at(0).size())});
    t->init(rows);
    return t;
  }

private:
  JsonWrapper json;
};

/// A [rows, 1] tensor of vals.
inline std::shared_ptr<DoubleTensor> column(const std::vector<double>& vals)
{
  auto t =
    std::make_shared<DoubleTensor>(std::vector<int>{static_cast<int>(vals.size()), 1});
  for (size_t i = 0; i < vals.size(); ++i)
    t->at(static_cast<int>(i), 0) = vals[i];
  return t;
}

inline double maxDiff(const DoubleTensor& a, const std::vector<double>& b)
{
  // A size mismatch returns INFINITY, which fails both the EXPECT_LT bounds and the exact
  // EXPECT_EQ(..., 0.0) checks.
  if (a.size() != static_cast<int>(b.size()))
    return INFINITY;
  double res = 0;
  const std::vector<double> av = a.getFlattened(false);
  for (size_t i = 0; i < b.size(); ++i)
    res = std::max(res, std::abs(av[i] - b[i]));
  return res;
}

} // namespace lrtest
} // namespace tilecrypt

#endif
