// A decision tree of depth 2 predicting on samples encrypted under SEAL
// CKKS (a small ring), through the model I/O encoder.
#include <gtest/gtest.h>

#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/DecisionTree.h"
#include "hebase/seal/SealCkksContext.h"
#include "HeTreeTestUtils.h"
#include "TreeTestUtils.h"

namespace tilecrypt {

using namespace treetest;

// Runs a SEAL CKKS context of 512 slots and depth 16. gRep is lowered from the stored-threshold
// value 4 to 2, and fRep stays 2.
TEST(TreeSealTest, DepthTwoTreeOnSealCkks)
{
  const HeConfigRequirement req = treeRequirement(512, 16);
  SealCkksContext he;
  he.init(req);
  PlainModelHyperParams hp = storedThresholds();
  hp.gRep = 2;
  hp.fRep = 2;
  // x0 < 0.5 ? (x1 < -1 ? 0.25 : 0.75) : 0.5
  DTreePlain plain;
  // Node 0 sends feature 0 below 0.5 to node 1, which tests feature 1 against -1. Leaves 2, 3 and
  // 4 hold weights [3,1], [1,3] and [1,1]. The row {0.4, -1.1} therefore reaches leaf 2 and gives
  // 0.25.
  plain.init(hp,
             streamOf(dump("[1, 4, 0, 0.5], [2, 3, 1, -1.0], [-1, -1, -2, -2], "
                           "[-1, -1, -2, -2], [-1, -1, -2, -2]",
                           "[[1, 1]], [[1, 1]], [[3, 1]], [[1, 3]], [[1, 1]]",
                           5)),
             {"t.json"});
  DTree model(he);
  model.encodeEncrypt(plain, treeProfile(he, true, req));
  EXPECT_EQ(model.getMaxDepth(), 2);
  DoubleTensor x({6, 2});
  const double rows[6][2] = {{0, -2}, {0, 0}, {1, -2}, {-3, 5}, {0.4, -1.1},
                             {0.6, 3}};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 2; ++j)
      x.at(i, j) = rows[i][j];
  // The encrypted prediction goes through the model's own I/O encoder and must match the plain
  // prediction within 1e-2.
  const auto got = runThrough(model, model.createModelIoEncoder(), x);
  const auto expected = plain.predict({std::make_shared<DoubleTensor>(x)});
  EXPECT_LT(maxDiff(*got, *expected.at(0)), 1e-2);
}

} // namespace tilecrypt
