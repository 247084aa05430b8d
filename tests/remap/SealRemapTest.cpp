/*
 * Checks TTRemapOps on a real SEAL CKKS context rather than a mockup. A 100 x 3 tensor in tiles of
 * 16 x 32 is encrypted and then compressed and uncompressed, reshaped to 300 x 1, and transposed
 * with a factor of 0.5. Each result is decrypted and compared, element by element within 1e-3,
 * with the same change made on the plain tensor.
 */
#include <gtest/gtest.h>

#include "RemapTestUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {
namespace remaptest {
namespace {

// Stops at the first element that differs. A shape mismatch stops before any value is read.
void expectNear(const DoubleTensor& expected, const DoubleTensor& actual)
{
  ASSERT_EQ(expected.getShape(), actual.getShape());
  for (int i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected.data()[i], actual.data()[i], 1e-3) << "element " << i;
}

// Permutations under real CKKS encryption: masked pieces are summed before
// their single rescale.
TEST(RemapSealTest, RemapsUnderRealEncryption)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(512, 4, 30, 10));
  const TTEncoder enc(he);
  const TTShape shape = shapeOf({TTDim(100, 16), TTDim(3, 32)});
  DoubleTensor vals = counting({100, 3});
  // Scaling keeps the values small, so the error that CKKS adds through encryption and one rescale
  // stays under the 1e-3 tolerance.
  vals.multiplyScalar(0.01);
  CTileTensor ctt(he);
  enc.encodeEncrypt(ctt, shape, vals);

  const CTileTensor compressed = TTRemapOps::getCompress(ctt);
  // All 300 values fit in one tile of 16 x 32 = 512 slots, so compression leaves a single used
  // tile.
  EXPECT_EQ(compressed.getShape().getNumUsedTiles(), 1);
  expectNear(vals, enc.decryptDecodeDouble(
                     TTRemapOps::getUncompress(compressed, shape)));

  DoubleTensor reshaped = vals;
  reshaped.reshape({300, 1}, false, true);
  expectNear(reshaped, enc.decryptDecodeDouble(TTRemapOps::getReshape(
                         ctt, {300, 1}, {0, 1}, {0, 1}, true, 1.0)));

  DoubleTensor transposed = vals;
  transposed.reorderDims({1, 0});
  transposed.multiplyScalar(0.5);
  expectNear(transposed, enc.decryptDecodeDouble(
                           TTRemapOps::getReorderDims(ctt, {1, 0}, 0.5)));
}

} // namespace
} // namespace remaptest
} // namespace tilecrypt
