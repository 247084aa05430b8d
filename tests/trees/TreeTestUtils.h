/*
 * Builds the inputs of the tree tests. It finds and reads fixture files under the tests' source
 * directory and turns JSON arrays of arrays into tensors; loadTreeCases pairs a fixture's inputs
 * with its expected outputs. It also assembles model JSON as text, either a tree dump of nodes and
 * class weights or an XGBoost model of trees and tree_info. streamOf wraps that text into the
 * one-stream list that the plain models' init takes.
 */
#ifndef TESTS_TREES_TREETESTUTILS_H
#define TESTS_TREES_TREETESTUTILS_H

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/DoubleTensor.h"
#include "math/TensorTestUtils.h"

namespace tilecrypt {

inline std::string treeFixture(const std::string& name)
{
  return std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/trees/" + name;
}

inline std::string readText(const std::string& path)
{
  // A file that fails to open yields empty text rather than an exception, so the error shows up
  // only when the JSON is parsed.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// A [rows, cols] tensor from a JSON array of arrays.
inline std::shared_ptr<DoubleTensor> matrixFromJson(const JsonSubtree& arr)
{
  std::vector<std::vector<double>> rows;
  for (const JsonSubtree& r : arr.getArrayChild(""))
    rows.push_back(r.getDoubleArray(""));
  const int n = static_cast<int>(rows.size());
  // The column count comes from the first row. A later shorter row throws through at(), and extra
  // values in a longer row are ignored. An empty array gives a [0, 0] tensor.
  const int m = n ? static_cast<int>(rows[0].size()) : 0;
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{n, m});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j)
      t->at(i, j) = rows[i].at(j);
  return t;
}

/// The inputs and expected outputs of a fixture's "_expected.json" file.
struct TreeCases
{
  std::shared_ptr<DoubleTensor> inputs;
  std::shared_ptr<DoubleTensor> expected;
};

inline TreeCases loadTreeCases(const std::string& name)
{
  JsonWrapper json;
  json.load(readText(treeFixture(name)));
  return {matrixFromJson(json.getRoot().getChild("inputs")),
          matrixFromJson(json.getRoot().getChild("expected"))};
}

inline std::vector<std::shared_ptr<std::istream>> streamOf(
  const std::string& text)
{
  return {std::make_shared<std::istringstream>(text)};
}

/// A dump of nodes "[l, r, f, t]" and class weights "[w0, w1]".
inline std::string dump(const std::string& nodes,
                        const std::string& values,
                        int nodeCount,
                        int numFeatures = 2)
{
  // max_depth is always written as 2, whatever nodes are passed, and nodeCount is not checked
  // against them.
  return "{\"n_features\": " + std::to_string(numFeatures) +
         ", \"tree_\": {\"max_depth\": 2, \"node_count\": " +
         std::to_string(nodeCount) + ", \"nodes\": [" + nodes +
         "], \"values\": [" + values + "]}}";
}

/// One tree of an XGBoost JSON model.
inline std::string xgbTree(const std::string& left,
                           const std::string& right,
                           const std::string& split,
                           const std::string& cond,
                           const std::string& numFeature = "\"2\"")
{
  // numFeature is pasted in as a raw JSON token: the default is a quoted string, while callers may
  // pass an unquoted number such as "3".
  return "{\"left_children\": [" + left + "], \"right_children\": [" + right +
         "], \"split_indices\": [" + split + "], \"split_conditions\": [" +
         cond + "], \"tree_param\": {\"num_feature\": " + numFeature + "}}";
}

inline std::string xgbModel(const std::vector<std::string>& trees,
                            const std::string& treeInfo)
{
  std::string t;
  for (size_t i = 0; i < trees.size(); ++i)
    t += (i ? ", " : "") + trees[i];
  return "{\"learner\": {\"gradient_booster\": {\"model\": {\"trees\": [" + t +
         "], \"tree_info\": [" + treeInfo + "]}}}}";
}

/// A stump on feature 0 at 1.0 (leaves lo, hi).
inline std::string stump(double lo,
                         double hi,
                         int feature = 0,
                         double t = 1.0,
                         const std::string& numFeature = "\"2\"")
{
  // Node 0 splits on the given feature at t into leaf 1 (lo) and leaf 2 (hi). Leaves carry -1
  // children, and their values sit in split_conditions. std::to_string writes six decimals, so 1.0
  // becomes "1.000000".
  return xgbTree("1, -1, -1",
                 "2, -1, -1",
                 std::to_string(feature) + ", 0, 0",
                 std::to_string(t) + ", " + std::to_string(lo) + ", " +
                   std::to_string(hi),
                 numFeature);
}

} // namespace tilecrypt

#endif
