#ifndef EXAMPLES_REFERENCE_MODEL_REFERENCEMODEL_H
#define EXAMPLES_REFERENCE_MODEL_REFERENCEMODEL_H

#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class CTileTensor;
class PTileTensor;
class TileTensor;

/// A small model kind used to exercise the encrypted-model road: two dense
/// layers with a square between them, y = (x W1 + b1)^2 W2 + b2, on inputs of
/// shape [-1, f] whose batch dimension is 0.
///
/// Text form read by init (one stream, any file name): the sizes f, h and o,
/// then W1 (f x h, row by row), b1 (h), W2 (h x o, row by row) and b2 (o), all
/// separated by white space.
class ReferencePlainModel : public PlainModel
{
public:
  /// Largest f, h or o read from a stream.
  static constexpr int MAX_SIZE = 4096;

  ReferencePlainModel();
  ~ReferencePlainModel() override;

  /// Initialises the model from its weights (w1: [f, h], b1: [h], w2:
  /// [h, o], b2: [o]).
  void initWeights(const PlainModelHyperParams& hyperParams,
                   const DoubleTensor& w1,
                   const DoubleTensor& b1,
                   const DoubleTensor& w2,
                   const DoubleTensor& b2);

  const DoubleTensor& getW1() const { return w1; }
  const DoubleTensor& getB1() const { return b1; }
  const DoubleTensor& getW2() const { return w2; }
  const DoubleTensor& getB2() const { return b2; }

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  std::optional<int> getInputsBatchDim() const override { return 0; }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "ReferencePlain"; }

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const Streams& streams,
              const std::vector<std::string>& files) override;
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  static void validateWeights(const DoubleTensor& w1,
                              const DoubleTensor& b1,
                              const DoubleTensor& w2,
                              const DoubleTensor& b2);

  DoubleTensor w1, b1, w2, b2;
};

/// The encrypted side of ReferencePlainModel, on tile tensors of four
/// dimensions (batch, features, hidden, outputs). Mode "batch_first" packs
/// them in that order; mode "batch_last" packs features, hidden, outputs and
/// then the batch. The weights are encrypted or only encoded as the profile
/// says. Saved body: the encrypted flag, the packing permutation and the four
/// weight tensors.
class ReferenceHeModel : public HeModel
{
public:
  static const std::string BATCH_FIRST;
  static const std::string BATCH_LAST;

  explicit ReferenceHeModel(const HeContext& he);
  ~ReferenceHeModel() override;

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  CTensors predictImpl(const CTensors& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::string getClassNameImpl() const override { return "ReferenceModel"; }

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:
  /// Packed dimension of the batch, feature, hidden and output dimensions.
  static std::vector<int> permutationOf(const std::string& modeName);
  /// The weight (original dimensions logical, in order) packed for the
  /// layout and encoded, or encrypted, at chainIndex.
  std::shared_ptr<TileTensor> packWeight(const DoubleTensor& w,
                                         const std::vector<int>& logical,
                                         int chainIndex) const;
  void applyDense(CTileTensor& x, const TileTensor& w, int sumDim) const;
  void applyBias(CTileTensor& x, const TileTensor& b) const;

  bool encrypted = false;
  std::vector<int> perm;
  std::vector<std::shared_ptr<TileTensor>> weights;
};

} // namespace tilecrypt

#endif
