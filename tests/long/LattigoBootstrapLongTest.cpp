// Bootstrapping on the Lattigo backend's preset N15QP880H16384H32 (16384
// slots, 128-bit): a fresh context, then the same context saved, loaded
// through the registry with its secret key, and bootstrapping again.
//
// Long: the keys take about 3.6 GB (14 GB peak) and minutes to make, so this runs
// only with `ctest --test-dir build -L long` (scripts/test skips the label).

#include <gtest/gtest.h>

#include <sstream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "lattigo_ckks/LattigoTestUtils.h"

namespace tilecrypt {
namespace {

using namespace lattigotest;

// Values uniform in [-1, 1] at chain index 0 come back at the preset's
// chain index after bootstrapping (4). This row keeps about 9 bits through
// bootstrapping (largest error 1.6e-3 measured, fresh and after loading).
void expectBootstrapRestores(LattigoContext& he, const char* what)
{
  ASSERT_TRUE(he.getBootstrappable()) << what;
  ASSERT_EQ(he.getChainIndexAfterBootstrapping(), 4) << what;
  const auto x = randomValues(static_cast<size_t>(he.slotCount()), 21);
  CTile c(he);
  Encoder enc(he);
  enc.encodeEncrypt(c, x, 0);
  ASSERT_EQ(c.getChainIndex(), 0) << what;
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4) << what;
  EXPECT_LT(maxError(enc.decryptDecodeDouble(c), x), 1e-2) << what;
}

TEST(LattigoBootstrapLong, PresetRowEightBootstrapsFreshAndAfterLoading)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16384, 10, 40, 20);
  req.securityLevel = 128;
  req.bootstrappable = true;
  auto he = makeContext(req);
  ASSERT_EQ(he->slotCount(), 16384);
  expectBootstrapRestores(*he, "fresh context");

  std::ostringstream context, key;
  he->save(context);
  he->saveSecretKey(key, false);
  he.reset();

  auto loaded = std::dynamic_pointer_cast<LattigoContext>(HeContext::getRegisteredHeContext("Lattigo_CKKS"));
  ASSERT_TRUE(loaded);
  std::istringstream contextIn(context.str()), keyIn(key.str());
  loaded->load(contextIn);
  loaded->loadSecretKey(keyIn, false);
  expectBootstrapRestores(*loaded, "loaded context");
}

} // namespace
} // namespace tilecrypt
