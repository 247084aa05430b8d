/*
 * Runs TTEncoder round trips on a SEAL CKKS context, where results are approximate, so every
 * layout is checked to within 1e-4. Each layout is encrypted and decrypted, checked with
 * assertEquals, then encoded as plaintext at chain index 1 and decoded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TTEncoderTestUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

namespace {

/// 512 slots, depth 2.
SealCkksContext& sealContext()
{
  // Built once on first use and kept for the whole test program; every test shares this context.
  static std::shared_ptr<SealCkksContext> he = [] {
    auto ctx = std::make_shared<SealCkksContext>();
    ctx->init(HeConfigRequirement::insecure(512, 2, 30, 10));
    return ctx;
  }();
  return *he;
}

TEST(TTEncoderSealTest, RoundTripsWithinCkksPrecision)
{
  SealCkksContext& he = sealContext();
  const TTEncoder enc(he);
  // The tile sizes of each shape multiply to the 512 slots, for example 16x32 and 1x512. The sizes
  // list gives the tensor to fill.
  const std::vector<LayoutCase> cases = {
    {"basic", shapeOf({basic(20, 16), basic(40, 32)}), {20, 40}},
    {"interleaved", shapeOf({interleaved(37, 16), basic(5, 32)}), {37, 5}},
    {"duplicated", shapeOf({dupDim(16), basic(50, 32)}), {1, 50}},
    {"diagonal", shapeOf({basic(64, 16), basic(32, 32)}, true), {64, 32}},
    {"complex", shapeOf({complexPacked(40, 16), basic(5, 32)}), {40, 5}},
    {"complex diagonal", shapeOf({complexPacked(1024, 1), basic(2, 512)}, true),
     {1024, 2}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor vals = distinctValues(c.sizes);
    CTileTensor cipher(he);
    enc.encodeEncrypt(cipher, c.shape, vals);
    EXPECT_LT(maxAbsDiff(vals, enc.decryptDecodeDouble(cipher)), 1e-4);
    // With false as the last argument, the returned value is the largest difference, which must
    // also stay below 1e-4.
    EXPECT_LT(enc.assertEquals(cipher, c.name, vals, 1e-4, false), 1e-4);

    PTileTensor plain(he);
    // The last argument sets the chain index of the plaintext, checked on the next line.
    enc.encode(plain, c.shape, vals, 1);
    EXPECT_EQ(1, plain.getChainIndex());
    EXPECT_LT(maxAbsDiff(vals, enc.decodeDouble(plain)), 1e-4);
  }
}

} // namespace
