#ifndef TESTS_AI_HOOKMODELS_H
#define TESTS_AI_HOOKMODELS_H

// Test-only model kinds: a plain model of a configurable input shape whose
// prediction is the identity, and an encrypted kind that passes its inputs
// through and records what the road hands to it (predict inputs, fit batches
// and the fit hooks).

#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/TensorDimensionMapping.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {
namespace hooktest {

class HookPlainModel : public PlainModel
{
public:
  /// Inputs of this shape, batch dimension 0, numInputs of them.
  explicit HookPlainModel(std::vector<int> shape = {-1, 3}, int numInputs = 1)
    : shape(std::move(shape)), numInputs(numInputs)
  {
  }

  void initHyper(const PlainModelHyperParams& hp)
  {
    initWith(hp, [] {});
  }

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override
  {
    return std::vector<PlainTensorMetadata>(
      numInputs, PlainTensorMetadata(shape, true, 0));
  }
  std::optional<int> getInputsBatchDim() const override { return 0; }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "HookPlain"; }

protected:
  void doInit(const PlainModelHyperParams&,
              const Streams&,
              const std::vector<std::string>&) override
  {
  }
  Tensors predictImpl(const Tensors& inputs) const override { return inputs; }

private:
  std::vector<int> shape;
  int numInputs;
};

/// Passes inputs through; its single mode "m" has the batch on tile
/// dimension 0. Records calls in mutable members.
class HookModel : public HeModel
{
public:
  explicit HookModel(const HeContext& he) : HeModel(he) {}

  void init(const PlainModel& plain,
            const HeProfile& prof,
            const DTensors& extraInputs) override
  {
    const int order = prof.getTileLayout().getNumDims();
    std::vector<int> perm(order, -1);
    for (int i = 0; i < 2 && i < order; ++i)
      perm[i] = i;
    for (HeTensorMetadata& m : inputsHeTensorMetadata) {
      m.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(perm);
      m.populateSimpleTtShape();
      m.scaleFactor = scale;
    }
    if (!isFitMode())
      outputsHeTensorMetadata = inputsHeTensorMetadata;
    ++inits;
  }
  std::vector<ModelMode> getModelModes(const PlainModel&) const override
  {
    ModelMode m;
    m.name = "m";
    m.tileDims = 2;
    m.inputsBatchDim = 0;
    m.outputsBatchDim = 0;
    return {m};
  }
  std::map<int, int> getUsedTiles() const override { return {{2, 3}}; }
  CTensors predictImpl(const CTensors& inputs) const override
  {
    predicted = inputs;
    return inputs;
  }
  void fitImpl(const CTensors& inputs) override
  {
    fitted.push_back(inputs);
    events += "f";
  }
  void fitBatchEnd() override { events += "b"; }
  void fitEnd() override { events += "e"; }
  std::shared_ptr<PlainModel> getPlainModel() const override
  {
    return std::make_shared<HookPlainModel>();
  }
  std::string getClassNameImpl() const override { return "HookModel"; }

  /// Marks the model initialised in circuit mode with the profile, as a
  /// loaded circuit-mode model is.
  void enterCircuitState(const HeProfile& prof)
  {
    markCircuitInit();
    profile = prof;
  }
  using HeModel::getNumBatchElements;
  using HeModel::validateCiAndBootstrapInputs;

  /// Scale factor of every input and output.
  double scale = 1.0;
  int inits = 0;
  mutable CTensors predicted;
  std::vector<CTensors> fitted;
  std::string events;
};

inline const bool hookModelRegistered = Saveable::internalRegisterSaveable(
  "HookModel",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<HookModel>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

inline std::shared_ptr<HeModel> HookPlainModel::getEmptyHeModel(
  const HeContext& he) const
{
  return std::make_shared<HookModel>(he);
}

} // namespace hooktest
} // namespace tilecrypt

#endif
