/*
 * Runs a few tile tensor operations under SEAL's CKKS scheme rather than a test fixture: multiply
 * and add, plaintext multiply-and-sum, a rotation and a save and load round trip. CKKS results are
 * approximate, so each comparison uses a tolerance of 1e-3 rather than 1e-9.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "TtTestUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

// A short run of tile tensor operations under real CKKS encryption.
TEST(CTileTensorSealTest, OperationsUnderRealEncryption)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(512, 4, 30, 10));
  const TTShape s = shapeOf({TTDim(20, 16), TTDim(30, 32)});
  const DoubleTensor va = counting({20, 30});
  const DoubleTensor vb = counting({20, 30}, -0.02, 0.4);
  const CTileTensor a = packEncrypt(he, s, va);
  const CTileTensor b = packEncrypt(he, s, vb);
  const double eps = 1e-3;

  DoubleTensor e = va;
  e.elementMultiply(vb);
  e.elementAdd(va);
  CTileTensor r = a.getMultiply(b);
  r.add(a);
  expectNear(e, decryptUnpack(r, eps), eps, "multiply and add");
  EXPECT_LE(r.assertIntegrityMaxDiff(eps), eps);

  e = va;
  e.elementMultiply(vb);
  e.sumOverDim(1);
  const CTileTensor m =
    a.getMultiplyPlainAndSum(packPlain(he, s, vb, a.getChainIndex()), 1);
  expectNear(e, decryptUnpack(m, eps), eps, "multiplyPlainAndSum");

  CTileTensor rot =
    packEncrypt(he, shapeOf({TTDim(16, 16), TTDim(32, 32)}), counting({16, 32}));
  // Rotating dimension 0 of this one-tile, 16-row tensor by 1 moves row 1 to row 0 and wraps row 0
  // around to row 15.
  rot.rotateAlongDim(0, 1);
  const DoubleTensor rv = decryptUnpack(rot, eps);
  EXPECT_NEAR(rv.at(0, 5), counting({16, 32}).at(1, 5), eps);
  EXPECT_NEAR(rv.at(15, 5), counting({16, 32}).at(0, 5), eps);

  std::stringstream saved;
  r.save(saved);
  const std::shared_ptr<Saveable> loaded = Saveable::load(he, saved);
  e = va;
  e.elementMultiply(vb);
  e.elementAdd(va);
  expectNear(e, decryptUnpack(dynamic_cast<CTileTensor&>(*loaded), eps), eps,
             "saved and loaded");
}
