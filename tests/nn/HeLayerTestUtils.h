#ifndef TESTS_NN_HELAYERTESTUTILS_H
#define TESTS_NN_HELAYERTESTUTILS_H

// A test-made network for the encrypted layers: a tensor circuit whose
// nodes carry hand-set tile layouts, a network context and a network that
// holds only the profile.

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ai/PlainModel.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

/// The network as the layers see it: a profile, nothing else.
class ProfileOnlyNeuralNet : public NeuralNet
{
public:
  ProfileOnlyNeuralNet(const HeContext& he, const HeProfile& p) : NeuralNet(he)
  {
    profile = p;
    markInit();
  }
  void init(const PlainModel&, const HeProfile&, const DTensors&) override
  {
    throw std::logic_error("not in this test");
  }
  std::vector<ModelMode> getModelModes(const PlainModel&) const override
  {
    return {};
  }
  std::map<int, int> getUsedTiles() const override { return {}; }
  CTensors predictImpl(const CTensors&) const override { return {}; }
  std::shared_ptr<PlainModel> getPlainModel() const override { return {}; }
  std::string getClassNameImpl() const override { return "NeuralNet"; }
};

/// 64 slots, top chain index 10; bootstrapping (automatic or on request)
/// goes back to 7 from 3 up.
inline std::shared_ptr<HeContext> makeLayerTestContext(bool empty,
                                                       bool autoBootstrap = false,
                                                       bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);
  if (autoBootstrap || bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = autoBootstrap;
    BootstrapConfig bs;
    bs.targetChainIndex = 7;
    bs.minChainIndexForBootstrapping = 3;
    req.bootstrapConfig = bs;
  }
  std::shared_ptr<HeContext> he;
  if (empty)
    he = std::make_shared<EmptyContext>();
  else
    he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

struct LayerTestNet
{
  std::shared_ptr<HeContext> he;
  TensorCircuit circuit{TensorCircuitConfig()};
  NeuralNetContext nnContext;
  std::unique_ptr<ProfileOnlyNeuralNet> net;

  explicit LayerTestNet(std::shared_ptr<HeContext> context,
                        const HeProfile& profile = HeProfile())
    : he(std::move(context))
  {
    circuit.setHeContext(*he);
    circuit.setNeuralNetConfig(&nnContext.config);
    nnContext.setTensorCircuit(&circuit);
    net = std::make_unique<ProfileOnlyNeuralNet>(*he, profile);
    nnContext.setNeuralNet(net.get());
  }
};

/// A packed-to-original list of `order` entries with the given entries set.
inline TensorDimensionMapping layoutOf(int order,
                                       const std::vector<std::pair<int, int>>& set)
{
  std::vector<std::optional<int>> m(order);
  for (const auto& [packed, orig] : set)
    m.at(packed) = orig;
  return TensorDimensionMapping(m);
}

inline DoubleTensor randomTensor(const std::vector<int>& shape,
                                 std::mt19937& rng,
                                 double lo = -1,
                                 double hi = 1)
{
  std::uniform_real_distribution<double> dist(lo, hi);
  DoubleTensor t(shape);
  int n = 1;
  for (int s : shape)
    n *= s;
  std::vector<double> v(n);
  for (double& x : v)
    x = dist(rng);
  t.init(shape, v, false);
  return t;
}

/// Sets a node's output metadata from an encrypted tensor of its output.
inline void setOutputMetadata(TcNode& node,
                              const TensorDimensionMapping& layout,
                              const CTileTensor& example,
                              double scale = 1)
{
  node.outputMetadata.tensorDimensionMapping = layout;
  node.outputMetadata.ttShape = example.getShape();
  node.outputMetadata.chainIndex = example.getChainIndex();
  node.outputMetadata.scaleFactor = scale;
}

/// A layer's output against the plain result, in the layer's output layout
/// and the node's output scale.
inline void expectClose(const CTileTensor& out, const HeLayer& layer,
                        const TcNode& node, const DoubleTensor& expected,
                        double tolerance = 1e-6)
{
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
    out, layer.getOutputLayout(), node.getOutputScaleFactor(), expected,
    tolerance, false));
}

} // namespace tilecrypt

#endif
