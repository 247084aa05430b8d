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

} // namespace tilecrypt

#endif
