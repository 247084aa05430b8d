#ifndef SRC_AI_CRF_CRF_H
#define SRC_AI_CRF_CRF_H

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ai/crf/CrfPlain.h"
#include "ai/crf/CrfTree.h"
#include "ai/crf/PredictorDescription.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class CTileTensor;
class DoubleTensor;
class HeContext;

/// A completely random forest trained on encrypted data. The structure of
/// every tree is drawn at random before any data is seen; training only
/// counts, under encryption, the samples of each class (0 and 1) that reach
/// each leaf. The owner of the secret key decrypts the counters into a
/// CrfPlain, which predicts in the clear.
///
/// Samples are one-hot: each predictor is a set of columns of the sample
/// matrix [n, numCols] of which exactly one holds 1 per sample; labels
/// [n, 1] hold 0 or 1.
///
/// Typical use: setHyperParams, encodeEncryptInput, fit (once or several
/// times; the counters accumulate), decryptDecode.
///
/// The trees refer to this object's predictors and random engine, so a
/// forest is neither copied nor moved. One thread at a time; fit itself runs
/// the trees in parallel.
///
/// Saved body: numTrees, depth, numTrainingSamples, numCols (dim ints), the
/// seed (8 bytes), the predictor count (size_t) and the predictors, the
/// fitted flag, and when fitted every tree.
class Crf : public Saveable
{
public:
  /// The largest number of trees accepted.
  static constexpr int MAX_TREES = 100000;
  /// The largest number of predictors read from a stream.
  static constexpr size_t MAX_PREDICTORS = 10000;
  /// The seed value that keeps the current engine (-1 of a signed argument).
  static constexpr unsigned long KEEP_SEED = static_cast<unsigned long>(-1);

  /// An empty forest whose engine is seeded from the random device.
  explicit Crf(const HeContext& he);
  Crf(const Crf&) = delete;
  Crf& operator=(const Crf&) = delete;
  ~Crf() override;

  /// One value of std::random_device("default").
  static unsigned int getRandomSeed();

  /// Validates and stores the hyper-parameters: at least one tree, a depth
  /// of 1 to CrfTree::MAX_DEPTH, a non-empty list of predictors of at least
  /// two columns each, covering columns 0 .. k-1 exactly once. A seed other
  /// than KEEP_SEED reseeds the engine. Existing trees and counters are kept.
  /// On failure nothing changes.
  void setHyperParams(int numTrees,
                      int depth,
                      const std::vector<PredictorDescription>& predictors,
                      unsigned long seed = KEEP_SEED);
  bool areHyperParamsSet() const { return hyperParamsSet; }

  static int computeNumCols(const std::vector<PredictorDescription>& preds);
  /// No column in two predictors, and the columns are exactly 0 .. k-1.
  static void verifyPredictorDescriptions(
    const std::vector<PredictorDescription>& preds);
  /// The columns of the map (column to predictor) are exactly 0 .. k-1.
  static void verifyAllColsIncluded(const std::map<int, int>& colToPredictor);

  /// Samples [n, numCols] and labels [n, 1].
  void verifyValidShapes(const std::vector<int>& xShape,
                         const std::vector<int>& yShape) const;
  /// Every value 0 or 1 and exactly one 1 per predictor and sample.
  void verifyInputTensor(const DoubleTensor& xTrain) const;
  /// Every label 0 or 1.
  static void verifyLabels(const DoubleTensor& yTrain);

  /// Checks the samples and labels, then encrypts them one column per tile,
  /// samples along the slots: the samples at the chain index the products
  /// of the leaf conditions consume, the labels at chain index 1.
  void encodeEncryptInput(CTileTensor& x,
                          CTileTensor& y,
                          const DoubleTensor& xTrain,
                          const DoubleTensor& yTrain) const;
  /// The chain index at which encodeEncryptInput encrypts the samples.
  int getSamplesChainIndex() const;

  /// Draws numTrees new trees from the engine, replacing any earlier ones.
  void initRandomWeights();

  /// Adds the encrypted samples to the counters of every tree (drawing the
  /// trees first when the forest is not fitted). When a tree fails, the
  /// forest and its engine are left as they were and the first error is
  /// rethrown.
  void fit(const CTileTensor& x, const CTileTensor& y);

  /// Forgets every count; the next fit draws new trees.
  void clearTrainingData();

  /// The decrypted forest; refuses an unfitted one.
  CrfPlain decryptDecode() const;

  const HeContext& getHeContext() const { return he; }
  bool isFitted() const { return isFit; }
  int getNumTrees() const { return numTrees; }
  int getDepth() const { return depth; }
  int getNumCols() const { return numCols; }
  int getNumTrainingSamples() const { return numTrainingSamples; }
  uint64_t getSeed() const { return seed; }
  const std::vector<PredictorDescription>& getPredictorDescriptions() const
  {
    return predictorDescriptions;
  }
  const std::vector<CrfTree>& getTrees() const { return trees; }

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "Crf"; }
  void saveImpl(std::ostream& out) const override;
  /// On failure the forest is unchanged.
  void loadImpl(std::istream& in) override;

private:
  /// Throws unless numTrees, depth and predictors make a valid forest.
  static void validateHyperParams(int numTrees,
                                  int depth,
                                  const std::vector<PredictorDescription>& preds);
  /// numTrees newly drawn trees.
  std::vector<CrfTree> drawTrees();

  const HeContext& he;
  bool isFit = false;
  bool hyperParamsSet = false;
  int numTrees = 0;
  int depth = 0;
  int numTrainingSamples = 0;
  int numCols = 0;
  std::mt19937 randomEngine;
  uint64_t seed = 0;
  std::vector<PredictorDescription> predictorDescriptions;
  std::vector<CrfTree> trees;
};

} // namespace tilecrypt

#endif
