#ifndef SRC_AI_CRF_CRFPLAIN_H
#define SRC_AI_CRF_CRFPLAIN_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/crf/PredictorDescription.h"
#include "hebase/utils/Saveable.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

/// A decrypted leaf of a completely random tree: its condition (an AND of
/// column sets, each an OR of its columns) and its class-0 and class-1
/// counters.
class CrfLeafPlain
{
public:
  /// Whether sample s of the one-hot samples [n, columns] reaches the leaf.
  bool isLeafCorrect(const DoubleTensor& samples, int sample) const;

  void save(std::ostream& out) const;
  void load(std::istream& in);

  std::vector<std::set<int>> condition;
  std::vector<int> counters = {0, 0};
};

/// The decrypted completely random forest: a binary classifier over one-hot
/// samples whose leaves hold class counters. Predicts in the clear, by the
/// weighted counters of the leaves a sample reaches ("sum"), or by each
/// tree's normalised shares ("voting"). Saved under the class name
/// "CrfPlain"; it belongs to no context.
class CrfPlain : public Saveable
{
public:
  CrfPlain() = default;

  void predict(DoubleTensor& out, const DoubleTensor& samples) const;
  void predictProba(DoubleTensor& out, const DoubleTensor& samples) const;
  void predictCountAllTrees(DoubleTensor& out,
                            const DoubleTensor& samples) const;
  void predictAux(DoubleTensor& out, const DoubleTensor& samples) const;

  /// Shape and one-hot checks of the samples; warns about samples with a
  /// predictor that has no 1. (A leaf meeting a non-one-hot column sum
  /// inside the prediction loops reports it to the caller too.)
  void verifyInputTensor(const DoubleTensor& samples) const;
  std::map<int, std::vector<int>> getSamplesWithZeroPredictors(
    const DoubleTensor& samples) const;
  void reportSamplesWithZeroPredictors(
    const std::map<int, std::vector<int>>& samples) const;
  void reportPredictorsList(int sample,
                            const std::vector<int>& predictors) const;
  /// Checks decrypted counters: none negative, each tree's adding up to
  /// numSamples.
  void verifyCounters(int numSamples) const;
  std::vector<double> computeTrainingDataRatio() const;
  static void assessResults(const DoubleTensor& predicted,
                            const DoubleTensor& actual,
                            int& truePositives,
                            int& falsePositives,
                            int& trueNegatives,
                            int& falseNegatives);

  int getNumInputCols() const { return numInputCols; }
  /// In "data_ratio" mode the zero-score probabilities follow the weights.
  void setCategoryWeights(std::pair<double, double> weights);
  void setPredictionMethod(const std::string& method);
  void setNanHandlingMethod(const std::string& method,
                            std::pair<double, double> nanProba);

  /// Sets the forest: at least one tree, all trees of one leaf count (at
  /// least one leaf), every leaf with two counters, predictors of at least
  /// two columns. The zero-score probabilities become the training data's
  /// ratio.
  void setForest(int numInputCols,
                 const std::vector<PredictorDescription>& predictors,
                 const std::vector<std::vector<CrfLeafPlain>>& trees);

  const std::vector<std::vector<CrfLeafPlain>>& getTrees() const
  {
    return trees;
  }
  const std::vector<PredictorDescription>& getPredictors() const
  {
    return predictors;
  }
  const std::vector<double>& getNanProba() const { return nanProba; }
  int getNanHandlingMethod() const { return nanHandlingMethod; }
  int getPredictionMethod() const { return predictionMethod; }
  const std::vector<double>& getCategoryWeights() const
  {
    return categoryWeights;
  }

  int getContextId() const override { return 0; }
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  void saveImpl(std::ostream& out) const override;
  /// Refuses an empty forest and predictors of fewer than two columns; a
  /// loaded forest is in "data_ratio" mode. On failure the model is
  /// unchanged.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "CrfPlain"; }

private:
  int numInputCols = 0;
  std::vector<double> categoryWeights = {1.0, 1.0};
  int predictionMethod = 0;
  std::vector<PredictorDescription> predictors;
  std::vector<std::vector<CrfLeafPlain>> trees;
  int nanHandlingMethod = 1;
  std::vector<double> nanProba = {0.0, 0.0};

  void requireForest() const;
  static void validateForest(const std::vector<std::vector<CrfLeafPlain>>& trees);
};

} // namespace tilecrypt

#endif
