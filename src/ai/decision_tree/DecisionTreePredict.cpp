/*
 * Runs one encrypted decision tree on encrypted inputs. predictImpl splits the input tensor into
 * one set of encrypted feature tiles per batch, and predict handles each set. doComparisons fills
 * every node's comparisonResult, running a comparison that several nodes share through the cache
 * only once. classify then walks the tree, passing each comparison or its negation down to the
 * leaves and collecting one score per leaf index. Finally the evaluator turns each leaf's score
 * and value into an output tile, and these tiles are summed. comparisonResult is state kept on the
 * nodes: doComparisons must run before classify, and predict clears it afterwards.
 */
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ai/decision_tree/DTreeLayout.h"
#include "ai/decision_tree/DecisionTree.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TimerSection.h"
#include "hebase/utils/Timer.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

// ---------------------------------------------------------------------------
// Scores

DTreeNode::Scores DTreeNode::classify(const InputSet& set,
                                      const CTile& currentScore,
                                      bool scoreInitialized,
                                      const DTreeNodeEvaluator& ev) const
{
  // An inner node must have both children, so a half-built tree is rejected before any encrypted
  // work is done.
  if (leftChild == nullptr || rightChild == nullptr)
    throw std::runtime_error("Tree structure is not complete. Can not classify.");
  // The negated comparison is the indicator for the right branch, and the comparison itself is the
  // indicator for the left.
  CTile neg = ev.negateCompRes(comparisonResult);
  // Only the root is entered with scoreInitialized false. Below the root, the path score that
  // arrives here goes to addScore for both branch indicators before the children receive them.
  if (scoreInitialized) {
    ev.addScore(comparisonResult, currentScore);
    ev.addScore(neg, currentScore);
  }
  // The right subtree's leaf scores are merged into the left subtree's map, so the root call
  // returns one entry for each leaf reached.
  Scores res = leftChild->classify(set, comparisonResult, true, ev);
  Scores right = rightChild->classify(set, neg, true, ev);
  for (auto& entry : right)
    res.insert(std::move(entry));
  return res;
}

DTreeNode::Scores DTreeLeaf::classify(const InputSet&,
                                      const CTile& currentScore,
                                      bool scoreInitialized,
                                      const DTreeNodeEvaluator&) const
{
  // An inner node always passes true to its children, and a tree whose root is a leaf is handled
  // in DTree::classify, so a leaf is never reached with an uninitialised score.
  always_assert(scoreInitialized);
  return {{leafIndex, currentScore}};
}

// ---------------------------------------------------------------------------
// The prediction road

DTree::CTensors DTree::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  // The batch size from dimension 0 of the original sizes lets parseOutput shape the joined
  // result.
  const int batchSize = inputs[0]->getShape().getOriginalSizes().at(0);
  std::vector<InputSet> sets;
  parseInput(sets, *inputs[0]);
  const std::vector<CTile> outs = predict(sets);
  std::shared_ptr<CTileTensor> out;
  parseOutput(out, outs, batchSize);
  return {out};
}

void DTree::parseInput(std::vector<InputSet>& sets,
                       const CTileTensor& input) const
{
  DTreeLayout::splitInput(sets, input, getHeContext(), usedFeatures, "DTree");
}

std::vector<CTile> DTree::predict(const std::vector<InputSet>& sets) const
{
  // There is one output tile per input set, and each starts empty so the first leaf output can be
  // moved into it.
  std::vector<CTile> res(sets.size(), CTile(getHeContext()));
  for (size_t i = 0; i < sets.size(); ++i)
    predict(res[i], sets[i], evaluator);
  return res;
}

void DTree::predict(CTile& out,
                    const InputSet& set,
                    std::shared_ptr<DTreeNodeEvaluator> ev) const
{
  if (ev == nullptr)
    throw std::runtime_error("DTree: no node evaluator is set.");
  if (root == nullptr)
    throw std::runtime_error("DTree: the tree is empty.");
  // The timer records into lastPredictTime, which printPredictStats divides by 1000 and shows as
  // milliseconds.
  Timer timer(lastPredictTime);
  TimerSection section("DTree::predict");
  // A tree that is a single leaf needs no comparisons, so its output is just the encrypted leaf
  // value.
  if (root->isLeaf()) {
    const auto* leaf = dynamic_cast<const DTreeLeaf*>(root.get());
    always_assert(leaf != nullptr);
    Encoder(getHeContext()).encryptTile(out, *leaf->getLeafValue());
    return;
  }
  // This must run before classify, which reads the comparisonResult of every node.
  doComparisons(set, *ev);
  TimerSection leavesSection("DTree::leaves");
  Scores scores = classify(set, *ev);
  // The scores hold what the leaves need; the comparisons are not kept.
  for (const auto& node : allNodes)
    node->comparisonResult = CTile(getHeContext());
  // These pointers point into scores, which is not changed while the loop runs.
  std::vector<std::pair<int, CTile*>> entries;
  for (auto& [index, score] : scores)
    entries.emplace_back(index, &score);
  std::mutex outMutex;
  // Leaf outputs are computed in parallel. The mutex serialises the accumulation into out: the
  // first result is moved in and later ones are added, so the sum does not depend on which worker
  // finishes first.
  TileLoop::run(static_cast<int>(entries.size()), true, [&](int i) {
    const auto& leaf = leaves.at(entries[i].first);
    CTile t =
      ev->computeLeafOutput(*entries[i].second, *leaf->getLeafValue(),
                            leaf->getDepth());
    std::lock_guard<std::mutex> lock(outMutex);
    if (out.isEmpty())
      out = std::move(t);
    else
      out.add(t);
  });
}

void DTree::doComparisons(const InputSet& set,
                          const DTreeNodeEvaluator& ev) const
{
  TimerSection section("DTree::doComparisons");
  // If the root is not a leaf, allNodes must already list the tree's nodes.
  if (root != nullptr && !root->isLeaf())
    always_assert(!allNodes.empty());
  // A missing variable is reported here, before any parallel work starts.
  verifyAllVariableValuesExist(set);

  // The nodes that compute: those with a threshold of their own, and the
  // first node of every shared comparison not yet computed for this input.
  // They run in parallel; the others then take the shared results.
  std::vector<const DTreeNode*> computing;
  std::vector<const DTreeNode*> sharing;
  // claimed records each shared code already given to a computing node in this call. For example,
  // with three nodes sharing code "a" and no cached result yet, the first computes and the other
  // two are sharing nodes.
  std::set<std::string> claimed;
  for (const auto& node : allNodes) {
    if (node->nodeCode.empty()) {
      computing.push_back(node.get());
      continue;
    }
    if (cache == nullptr)
      throw std::runtime_error("DTree: node comparison " + node->nodeCode +
                               " is shared, but the tree has no cache.");
    const auto& entries = cache->getEntries();
    const auto it = entries.find(node->nodeCode);
    // A shared comparison counts as done only if the cache already holds a non-null result for it.
    const bool done = it != entries.end() && it->second.result != nullptr;
    if (!done && claimed.insert(node->nodeCode).second)
      computing.push_back(node.get());
    else
      sharing.push_back(node.get());
  }
  auto compareOne = [&](const DTreeNode& node) {
    const CTile& x = set.at(node.variableName);
    if (node.nodeCode.empty()) {
      const std::shared_ptr<Tile> threshold = node.getThreshold();
      always_assert(threshold != nullptr);
      node.comparisonResult = ev.compare(x, *threshold);
      return;
    }
    // calculated reports whether this call really computed the value rather than reading it from
    // the cache; printPredictStats counts it.
    bool calculated = false;
    node.comparisonResult =
      *cache->calcComparisonResult(node.nodeCode, x, calculated);
    node.calculated = calculated;
  };
  // The computing nodes run in parallel first. The sharing nodes then run one at a time, so every
  // shared result they ask for has already been made.
  TileLoop::run(static_cast<int>(computing.size()), true,
                [&](int i) { compareOne(*computing[i]); });
  for (const DTreeNode* node : sharing)
    compareOne(*node);
}

void DTree::verifyAllVariableValuesExist(const InputSet& set) const
{
  // Each node's variable name must be a key of the input set.
  for (const auto& node : allNodes)
    if (set.count(node->variableName) == 0)
      throw std::runtime_error(
        "DTree: Classification failed because value of the variable: " +
        node->variableName + " is not found in the given input.");
}

DTree::Scores DTree::classify(const InputSet& set,
                              const DTreeNodeEvaluator& ev) const
{
  // An empty tree gives no scores.
  if (root == nullptr)
    return {};
  const HeContext& he = getHeContext();
  // predict returns before reaching this point when the root is a leaf; this branch answers when
  // classify is called directly.
  if (root->isLeaf()) {
    CTile zero(he);
    Encoder(he).encodeEncrypt(zero, std::vector<double>());
    const auto* leaf = dynamic_cast<const DTreeLeaf*>(root.get());
    always_assert(leaf != nullptr);
    return {{leaf->getLeafIndex(), zero}};
  }
  // The root starts with an empty tile and scoreInitialized false, so its own comparison starts
  // the scores.
  return root->classify(set, CTile(he), false, ev);
}

void DTree::parseOutput(std::shared_ptr<CTileTensor>& out,
                        const std::vector<CTile>& tiles,
                        int batchSize) const
{
  // A single tree gives one output column.
  out = DTreeLayout::joinOutput(getHeContext(), tiles, batchSize, 1);
}

void DTree::encodeEncryptInput(InputSet& set, const DoubleTensor& samples) const
{
  const HeContext& he = getHeContext();
  const Encoder enc(he);
  // Each column i along dimension 1 becomes one tile keyed "x<i>". A 4×3 tensor gives x0, x1 and
  // x2, each holding 4 values.
  for (int i = 0; i < samples.getDimSize(1); ++i) {
    const DoubleTensor column = samples.getSlice(1, i, 1);
    const std::vector<double> values(column.data(),
                                     column.data() + column.size());
    CTile c(he);
    enc.encodeEncrypt(c, values);
    set.emplace("x" + std::to_string(i), std::move(c));
  }
}

void DTree::printPredictStats(std::ostream& out) const
{
  // cached counts nodes with a shared code; calculated counts those that computed their own result
  // in the last predict.
  int cached = 0;
  int calculated = 0;
  for (const auto& node : allNodes)
    if (!node->nodeCode.empty()) {
      ++cached;
      if (node->calculated)
        ++calculated;
    }
  out << "Leaves: " << leaves.size() << ", nodes=" << allNodes.size()
      << " cached=" << cached << " calculated=" << calculated << std::endl;
  out << "Last predict time: " << static_cast<double>(lastPredictTime) / 1000.0
      << " millis" << std::endl;
}

} // namespace tilecrypt
