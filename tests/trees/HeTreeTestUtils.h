#ifndef TESTS_TREES_HETREETESTUTILS_H
#define TESTS_TREES_HETREETESTUTILS_H

// Contexts, profiles and the encrypt-predict-decrypt road of the encrypted
// tree models' tests.

#include <cmath>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/PlainModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/TTShape.h"

namespace tilecrypt {
namespace treetest {

constexpr int SLOTS = 16;
constexpr int DEPTH = 60;

inline HeConfigRequirement treeRequirement(int slots = SLOTS,
                                           int depth = DEPTH)
{
  return HeConfigRequirement::insecure(slots, depth, 40, 10);
}

/// One shared mockup context of the tree requirement.
inline MockupContext& treeMockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto ctx = std::make_shared<MockupContext>();
    ctx->init(treeRequirement());
    return ctx;
  }();
  return *he;
}

/// The tree models' profile: layout [slots, 1], mode "DEFAULT".
inline HeProfile treeProfile(const HeContext& he,
                             bool encrypted,
                             const HeConfigRequirement& req = treeRequirement())
{
  return HeProfile::createForTest(req, TTShape({req.numSlots, 1}), "DEFAULT",
                                  0, encrypted, false, NONE, false,
                                  he.getContextFileHeaderCode());
}

/// Hyper-parameters with stored thresholds and the comparison repetitions
/// that resolve the fixtures' smallest mapped gap (1 / 32).
inline PlainModelHyperParams storedThresholds()
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  hp.gRep = 4;
  hp.fRep = 2;
  hp.numberOfCachedNodes = 1000;
  return hp;
}

/// Encrypts x through the model's encoder, predicts and decrypts.
inline std::shared_ptr<const DoubleTensor> runThrough(const HeModel& model,
                                                      const ModelIoEncoder& io,
                                                      const DoubleTensor& x)
{
  const HeContext& he = model.getHeContext();
  EncryptedData in(he), out(he);
  io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

/// The plain model's empty encrypted model, encoded (or encrypted) for the
/// tree profile.
template <typename M>
std::shared_ptr<M> encodedModel(const PlainModel& plain,
                                bool encrypted,
                                const HeContext& he = treeMockup())
{
  auto model = std::dynamic_pointer_cast<M>(plain.getEmptyHeModel(he));
  if (model == nullptr)
    throw std::runtime_error("unexpected encrypted model kind");
  if (encrypted)
    model->encodeEncrypt(plain, treeProfile(he, true));
  else
    model->encode(plain, treeProfile(he, false));
  return model;
}

/// The message of what f throws, or the empty string.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return INFINITY;
  double res = 0;
  for (int i = 0; i < a.size(); ++i)
    res = std::max(res, std::abs(a.data()[i] - b.data()[i]));
  return res;
}

} // namespace treetest
} // namespace tilecrypt

#endif
