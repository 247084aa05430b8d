#ifndef TESTS_AI_REFMODELFIXTURES_H
#define TESTS_AI_REFMODELFIXTURES_H

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ReferenceModel.h"
#include "ai/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace tilecrypt {
namespace reftest {

/// Features, hidden units and outputs of the reference fixtures.
constexpr int F = 3;
constexpr int H = 4;
constexpr int O = 2;
/// Slots of the fixtures' contexts: a batch tile of 16 times 4 x 4 x 2.
constexpr int SLOTS = 512;

/// Values spread over [-scale, scale], deterministic in seed.
inline DoubleTensor spread(const std::vector<int>& shape,
                           double scale,
                           int seed)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = scale * std::sin(1.7 * (i + 1) + 0.9 * seed);
  return t;
}

/// An initialised reference plain model with small weights.
inline std::shared_ptr<ReferencePlainModel> plainModel(
  const PlainModelHyperParams& hp = PlainModelHyperParams())
{
  auto m = std::make_shared<ReferencePlainModel>();
  m->initWeights(hp, spread({F, H}, 0.5, 1), spread({H}, 0.3, 2),
                 spread({H, O}, 0.5, 3), spread({O}, 0.2, 4));
  return m;
}

/// Samples in [-1, 1].
inline std::shared_ptr<const DoubleTensor> samples(int n, int seed = 5)
{
  return std::make_shared<DoubleTensor>(spread({n, F}, 1.0, seed));
}

/// The tile layout of a mode of the reference model.
inline TTShape layoutOf(const std::string& modeName)
{
  if (modeName == ReferenceHeModel::BATCH_LAST)
    return TTShape({4, 4, 2, 16});
  return TTShape({16, 4, 4, 2});
}

inline int batchDimOf(const std::string& modeName)
{
  return modeName == ReferenceHeModel::BATCH_LAST ? 3 : 0;
}

/// A requirement of SLOTS slots and depth 4.
inline HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(SLOTS, 4, 30, 10);
}

/// One shared SEAL context of the reference requirement.
inline SealCkksContext& sealContext()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto ctx = std::make_shared<SealCkksContext>();
    ctx->init(requirement());
    return ctx;
  }();
  return *he;
}

/// One shared mockup context of the reference requirement.
inline MockupContext& mockupContext()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto ctx = std::make_shared<MockupContext>();
    ctx->init(requirement());
    return ctx;
  }();
  return *he;
}

inline HeProfile profileOf(const std::string& contextName,
                           const std::string& modeName,
                           bool encrypted,
                           bool circuit = false,
                           const HeConfigRequirement& req = requirement())
{
  return HeProfile::createForTest(req, layoutOf(modeName), modeName,
                                  batchDimOf(modeName), encrypted, circuit,
                                  NONE, false, contextName);
}

/// Largest absolute difference of two tensors of equal shape.
inline double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return INFINITY;
  double res = 0;
  for (int i = 0; i < a.size(); ++i)
    res = std::max(res, std::abs(a.data()[i] - b.data()[i]));
  return res;
}

} // namespace reftest
} // namespace tilecrypt

#endif
