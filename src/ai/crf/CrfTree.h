#ifndef SRC_AI_CRF_CRFTREE_H
#define SRC_AI_CRF_CRFTREE_H

#include <cmath>
#include <iostream>
#include <random>
#include <set>
#include <vector>

#include "ai/crf/CrfPlain.h"
#include "ai/crf/PredictorDescription.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

class HeContext;

/// A leaf of a completely random tree: its condition (the column sets on
/// the path from the root, root first; a sample reaches the leaf when it has
/// its 1 in every set) and its two encrypted class counters.
class CrfLeaf
{
public:
  explicit CrfLeaf(const HeContext& he);

  /// Adds one batch: indicator (1 per sample that reaches the leaf) is
  /// consumed, labels are the samples' 0/1 classes.
  void updateSampleCounters(CTileTensor& indicator, const CTileTensor& labels);
  void clearTrainingData();

  void save(std::ostream& out) const;
  void load(std::istream& in);

  std::vector<std::set<int>> condition;
  std::vector<CTileTensor> counters;
};

/// A completely random tree: a complete binary tree of the given depth whose
/// every internal node splits a predictor drawn at random, into two random
/// parts of its columns. Only the leaves are stored. Training counts, under
/// encryption, the samples of each class reaching each leaf.
///
/// The tree refers to its owner's predictor list and random generator,
/// which must outlive it.
class CrfTree
{
public:
  /// A contiguous range of leaf indexes, both ends included.
  struct SubTree
  {
    explicit SubTree(int depth) : first(0), last(int(std::pow(2.0, depth)) - 1) {}
    SubTree(int first, int last) : first(first), last(last) {}
    SubTree getLeftSubTree() const
    {
      return SubTree(first, first + (last - first) / 2);
    }
    SubTree getRightSubTree() const
    {
      return SubTree(last - (last - first) / 2, last);
    }
    int first;
    int last;
  };

  CrfTree(const HeContext& context,
          int depth,
          const std::vector<PredictorDescription>& predictors,
          std::mt19937& engine);

  /// Draws the tree's structure. Refuses a depth outside 1..11, an empty
  /// predictor list and predictors of fewer than two columns, before
  /// drawing anything.
  void initRandomWeights();
  void initRandomWeights(const SubTree& range);
  void addPartitionSubsetToSubtree(const std::set<int>& subset,
                                   const SubTree& range);

  /// Counts one batch of encrypted one-hot samples [n, columns] with their
  /// 0/1 labels.
  void fit(const CTileTensor& samples, const CTileTensor& labels);
  /// Per sample, the sum of the given columns (not empty).
  static CTileTensor sumCols(const CTileTensor& samples,
                             const std::set<int>& columns);
  void clearTrainingData();
  std::vector<CrfLeafPlain> decryptDecode() const;

  void save(std::ostream& out) const;
  /// On failure the tree is unchanged. A loaded tree is not marked drawn.
  void load(std::istream& in);
  /// Marks a tree whose leaves were loaded as drawn, so that its training
  /// can go on; refuses a tree without 2^depth leaves, each with depth
  /// conditions.
  void markDrawn();

  bool isInitialized() const { return initialized; }
  bool isFitted() const { return fitted; }
  int getDepth() const { return depth; }
  const std::vector<CrfLeaf>& getLeaves() const { return leaves; }

  /// Deepest tree accepted (2048 leaves, the most a saved tree may hold).
  static constexpr int MAX_DEPTH = 11;

private:
  const HeContext* context;
  bool initialized = false;
  bool fitted = false;
  int depth;
  const std::vector<PredictorDescription>* predictors;
  std::vector<CrfLeaf> leaves;
  std::mt19937* engine;
};

} // namespace tilecrypt

#endif
