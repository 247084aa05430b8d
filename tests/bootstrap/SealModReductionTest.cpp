#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "BootstrapTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {
namespace {

using namespace boottest;

// The reduction with the factors applied by itself (14 chain indexes with
// 14 Chebyshev coefficients) under SEAL CKKS at N = 2^13, security 0, and
// the same run beside a mockup twin in a debug context.
TEST(SealModReductionTest, reductionWithinCkksPrecision)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 20, 40, 20);
  // The reduction rotates nothing; conjugation is all it needs.
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_TRUE;
  SealCkksContext seal;
  seal.init(req);
  MockupContext twin;
  twin.init(req);
  DebugContext debug(seal, twin, 1e-3, false);
  BootstrapConfig config;
  config.reservedFlag = true;
  config.useEncodingFactors = false;
  config.targetChainIndex = 1; // a bootstrapping of cost 19 fits the chain
  const Case& c = fixture().mod.at(0); // q = 1, R = 72, 14 coefficients
  ASSERT_EQ(c.header[0], "1.0");
  for (HeContext* he : {static_cast<HeContext*>(&seal), static_cast<HeContext*>(&debug)}) {
    SealBootstrapUtils u(*he, config);
    EXPECT_EQ(u.getFirstMod(), seal.getModulusChain()->at(0));
    Encoder enc(*he);
    CTile x(*he);
    enc.encodeEncrypt(x, spread(c.t, he->slotCount()), 15);
    u.modInPlace(x, 1.0, false, 72);
    EXPECT_EQ(x.getChainIndex(), 1);
    std::vector<double> got = enc.decryptDecodeDouble(x);
    double maxErr = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      maxErr = std::max(maxErr, std::fabs(got[i] - static_cast<double>(c.out[i % c.out.size()])));
      EXPECT_NEAR(got[i], static_cast<double>(c.y[i % c.y.size()]), 1e-4) << i;
    }
    EXPECT_LT(maxErr, 1e-5) << he->getSignature();
  }
}

} // namespace
} // namespace tilecrypt
