/*
 * Checks tile tensor arithmetic against the same operations done on the cleartext DoubleTensor,
 * for every layout from layouts() and for some hand-built shapes. Each test packs and encrypts
 * cleartext with the fixture's context, runs CTileTensor methods, then decrypts, unpacks and
 * compares within a tolerance. Besides the values, the tests pin down how chain indexes move, when
 * the shape flags unused slots as unknown, the exact messages of refused calls, and that a refused
 * or failing call leaves the tensor as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "TtFixture.h"
#include "hebase/utils/Assert.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

namespace {

class CTileTensorOpsTest : public TtFixture
{};

// Takes t by value, so the caller's tensor is untouched and the scaled copy serves as the expected
// value.
DoubleTensor scaled(DoubleTensor t, double s)
{
  t.multiplyScalar(s);
  return t;
}

} // namespace

TEST_F(CTileTensorOpsTest, PackingRoundTripsOverAllLayouts)
{
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const DoubleTensor v = counting(l.sizes);
    // The library's encoding agrees with the layout rules.
    PTileTensor p(he);
    TTEncoder(he).encode(p, l.shape, v, -1);
    expectNear(v, unpackPlain(p), 1e-9);
    // Both integrity checks return the largest deviation they find, which the test bounds by the
    // same 1e-9 tolerance.
    EXPECT_LE(p.assertIntegrity(1e-9), 1e-9);
    // Its decoding too.
    expectNear(v, TTEncoder(he).decodeDouble(packPlain(he, l.shape, v)), 1e-9);
    const CTileTensor c = packEncrypt(he, l.shape, v);
    EXPECT_LE(c.assertIntegrityMaxDiff(1e-9), 1e-9);
    expectNear(v, decryptUnpack(c), 1e-9);
  }
}

TEST_F(CTileTensorOpsTest, ElementWiseOperationsMatchTheCleartext)
{
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const DoubleTensor va = counting(l.sizes);
    const DoubleTensor vb = counting(l.sizes, -0.02, 0.3);
    const CTileTensor a = packEncrypt(he, l.shape, va);
    const CTileTensor b = packEncrypt(he, l.shape, vb);
    const PTileTensor pb = packPlain(he, l.shape, vb);

    // The expected value is rebuilt from va before each check, because elementAdd, elementSub and
    // elementMultiply change e in place.
    DoubleTensor e = va;
    e.multiplyScalar(-1);
    // negate works in place, so it runs on a copy and a stays intact for the later checks.
    CTileTensor r(a);
    r.negate();
    expectNear(e, decryptUnpack(r), 1e-9, "negate");
    expectNear(scaled(va, 3), decryptUnpack([&] {
                 CTileTensor x(a);
                 x.multiplyScalar(3);
                 return x;
               }()),
               1e-9, "multiplyScalar(int)");

    // Diagonal layouts refuse adding two ciphertext tensors with std::invalid_argument, and the
    // rest of the loop body is skipped for them.
    if (isDiagonal(l)) {
      EXPECT_THROW(a.getAdd(b), std::invalid_argument);
      continue;
    }
    e = va;
    e.elementAdd(vb);
    expectNear(e, decryptUnpack(a.getAdd(b)), 1e-9, "add");
    expectNear(e, decryptUnpack(a.getAddPlain(pb)), 1e-9, "addPlain");
    expectNear(e, decryptUnpack(pb.getAdd(a)), 1e-9, "PTileTensor::getAdd");
    e = va;
    e.elementSub(vb);
    expectNear(e, decryptUnpack(a.getSub(b)), 1e-9, "sub");
    expectNear(e, decryptUnpack(a.getSubPlain(pb)), 1e-9, "subPlain");
    // subFrom changes the ciphertext it is given, so r is reset to a copy of a first; the result
    // is a minus pb, the same e as getSub.
    r = a;
    pb.subFrom(r);
    expectNear(e, decryptUnpack(r), 1e-9, "subFrom");

    // Complex-packed layouts accept addition and subtraction but refuse ciphertext multiplication.
    if (isComplex(l)) {
      EXPECT_THROW(a.getMultiply(b), std::invalid_argument);
      continue;
    }
    e = va;
    e.elementMultiply(vb);
    expectNear(e, decryptUnpack(a.getMultiply(b)), 1e-9, "multiply");
    expectNear(e, decryptUnpack(a.getMultiplyPlain(pb)), 1e-9,
               "multiplyPlain");
    // One ciphertext multiplication lowers the chain index by exactly one.
    EXPECT_EQ(a.getMultiply(b).getChainIndex(), a.getChainIndex() - 1);
    e = va;
    e.elementMultiply(va);
    expectNear(e, decryptUnpack(a.getSquare()), 1e-9, "square");
    expectNear(scaled(va, 0.5), decryptUnpack(a.getMultiplyScalar(0.5)), 1e-9,
               "multiplyScalar(double)");
    e = va;
    e.addScalar(0.25);
    r = a;
    // With the second argument true, the unused slots stay clear, as the check's label says.
    r.addScalar(0.25, true);
    expectNear(e, decryptUnpack(r), 1e-9, "addScalar keeping unknowns clear");
    // Without that argument, the unused slots are flagged unknown exactly when some dimension has
    // them; for example, original size 6 in tiles of 8 leaves 2.
    r = a.getAddScalar(0.25);
    EXPECT_EQ(r.getShape().containsUnknownUnusedSlots(),
              l.shape.getDim(0).getNumUnusedSlots() +
                  l.shape.getDim(1).getNumUnusedSlots() >
                0);
    expectNear(e, decryptUnpack(r), 1e-9, "addScalar");
    // clearUnknowns drops the flag, and the logical content is still e.
    r.clearUnknowns();
    EXPECT_FALSE(r.getShape().containsUnknownUnusedSlots());
    expectNear(e, decryptUnpack(r), 1e-9, "clearUnknowns");
  }
}

TEST_F(CTileTensorOpsTest, BroadcastOverADuplicatedDimension)
{
  // [*/4, 16/8] times [8/4, 16/8]: each tile of the first is used twice.
  const DoubleTensor va = counting({1, 16});
  const DoubleTensor vb = counting({8, 16}, 0.03, -0.2);
  const CTileTensor a =
    packEncrypt(he, shapeOf({duplicated(4), TTDim(16, 8)}), va);
  const CTileTensor b = packEncrypt(he, shapeOf({TTDim(8, 4), TTDim(16, 8)}),
                                    vb);
  const CTileTensor r = a.getMultiply(b);
  // The result takes b's layout: 8 in tiles of 4 and 16 in tiles of 8 give a 2 x 2 tile grid, with
  // b's original sizes.
  EXPECT_EQ(r.getShape().getExternalSizes(), (std::vector<int>{2, 2}));
  EXPECT_EQ(r.getShape().getOriginalSizes(), (std::vector<int>{8, 16}));
  // Expected: each of b's 8 rows multiplied element by element by va's single row.
  DoubleTensor e = vb;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 16; ++j)
      e.at(i, j) *= va.at(0, j);
  expectNear(e, decryptUnpack(r), 1e-9);
  // Additions broadcast the same way; the other order too.
  e = vb;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 16; ++j)
      e.at(i, j) += va.at(0, j);
  // Here the duplicated operand comes second.
  expectNear(e, decryptUnpack(b.getAdd(a)), 1e-9);
}

TEST_F(CTileTensorOpsTest, RefusedOperationsLeaveTheTensorUnchanged)
{
  const TTShape s = shapeOf({TTDim(8, 8), TTDim(4, 4)});
  const DoubleTensor v = counting({8, 4});
  CTileTensor a = packEncrypt(he, s, v);
  const CTileTensor other =
    packEncrypt(he, shapeOf({TTDim(4, 4), TTDim(8, 8)}), counting({4, 8}));
  // [8/8, 4/4] and [4/4, 8/8] differ, so add is refused with a message naming the other operand's
  // shape.
  EXPECT_EQ(errorOf([&] { a.add(other); }),
            "Attempting action with an incompatible shape: [4/4, 8/8]");
  // Built from a shape alone, this plaintext has no encoded tiles.
  const PTileTensor unencoded(he, s);
  EXPECT_EQ(errorOf([&] { a.addPlain(unencoded); }),
            "Other has not been encoded yet");
  // binaryOperation takes exactly one operator, a CTile method pointer or a function; both or
  // neither are internal errors.
  EXPECT_EQ(errorOf([&] {
              a.binaryOperation(a, ADDITIVE_ACTION_TYPE, &CTile::addTile,
                                [](CTile&, const Tile&) {});
            }),
            "Internal error: Both method pointer and function pointer were "
            "supplied.");
  EXPECT_EQ(errorOf([&] {
              a.binaryOperation(a, ADDITIVE_ACTION_TYPE, nullptr, nullptr);
            }),
            "Internal error: No operator supplied. Either the method pointer "
            "or function pointer must be supplied.");
  // After all four refusals, a keeps its shape and still decrypts to v.
  EXPECT_EQ(a.getShape(), s);
  expectNear(v, decryptUnpack(a), 1e-9);
  // A tensor built from a shape alone is not packed, so negate on a copy of it is refused.
  const CTileTensor unpacked(he, s);
  EXPECT_EQ(errorOf([&] { CTileTensor(unpacked).negate(); }),
            "This tile tensor has not been packed");
}

TEST_F(CTileTensorOpsTest, ExceptionsInsideTheTileLoopReachTheCaller)
{
  // A tile operation that fails on some tiles, in a parallel loop.
  const TTShape s = shapeOf({TTDim(40, 4), TTDim(8, 8)});
  CTileTensor a = packEncrypt(he, s, counting({40, 8}));
  // Atomic because the tile function may run on several threads at once.
  std::atomic<int> calls{0};
  const CTileTensor twice = a.getAdd(a);
  // Every call throws, so the error surfaces after at least one call; more may already be running
  // in parallel, which is why the count is only bounded from below.
  const std::string error = errorOf([&] {
    a.binaryOperation(twice, ADDITIVE_ACTION_TYPE, nullptr,
                      [&calls](CTile&, const Tile&) {
                        ++calls;
                        throw std::runtime_error("tile failure");
                      });
  });
  EXPECT_EQ(error, "tile failure");
  EXPECT_GE(calls, 1);
  // The failed in-place operation leaves a's shape unchanged.
  EXPECT_EQ(a.getShape(), s);
}

TEST_F(CTileTensorOpsTest, ChainIndexes)
{
  const TTShape s = shapeOf({TTDim(16, 4), TTDim(8, 8)});
  const DoubleTensor v = counting({16, 8});
  // The fourth argument sets the chain index of the packed tiles, as the next check reads back.
  CTileTensor a = packEncrypt(he, s, v, 9);
  EXPECT_EQ(a.getChainIndex(), 9);
  // [16/4, 8/8] has 4 tiles; two of them are moved to indexes 5 and 7 through the mutable
  // accessor.
  a.getTileByFlatIndexImpl(1).setChainIndex(5);
  a.getTileByFlatIndexImpl(2).setChainIndex(7);
  // Alignment brings every tile down to the lowest index among them, 5.
  a.alignChainIndexes();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(a.getTileByFlatIndex(i).getChainIndex(), 5);
  // reduceChainIndex lowers the tiles by one, from 5 to 4.
  a.reduceChainIndex();
  EXPECT_EQ(a.getChainIndex(), 4);
  // On this context adjustChainIndex sets the given index in either direction, up to 6 and then
  // down to 2, and the content still decrypts to v.
  a.adjustChainIndex(6);
  EXPECT_EQ(a.getChainIndex(), 6);
  a.adjustChainIndex(2);
  EXPECT_EQ(a.getChainIndex(), 2);
  expectNear(v, decryptUnpack(a), 1e-9);

  // Integer scalars keep the unknown flags and the chain index; doubles
  // consume one and clear the flags.
  CTileTensor u = packEncrypt(he, shapeOf({TTDim(6, 8), TTDim(4, 4)}),
                              counting({6, 4}), 8);
  // Dimension 0 is 6 in a tile of 8, so there are unused slots; with false they are flagged
  // unknown.
  u.addScalar(1.0, false);
  ASSERT_TRUE(u.getShape().containsUnknownUnusedSlots());
  u.multiplyScalar(2);
  EXPECT_TRUE(u.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(u.getChainIndex(), 8);
  u.multiplyScalar(2.0);
  EXPECT_FALSE(u.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(u.getChainIndex(), 7);
  u.clearUnknowns();
  EXPECT_EQ(u.getChainIndex(), 7);
}

TEST_F(CTileTensorOpsTest, AutomaticBootstrapping)
{
  MockupContext bs;
  HeConfigRequirement req = HeConfigRequirement::insecure(32, 12, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.bootstrapConfig = BootstrapConfig();
  bs.init(req);
  const int m = bs.getMinChainIndexForBootstrapping();
  const int after = bs.getChainIndexAfterBootstrapping();
  const TTShape s = shapeOf({TTDim(16, 4), TTDim(8, 8)});
  const DoubleTensor v = counting({16, 8});

  CTileTensor a = packEncrypt(bs, s, v, m);
  const CTileTensor other = packEncrypt(bs, s, v, m);
  // a sits at m, so the multiply first bootstraps it and then lowers it by one to after - 1; other
  // is not bootstrapped and stays at m.
  a.multiply(other);
  EXPECT_EQ(a.getChainIndex(), after - 1);
  EXPECT_EQ(other.getChainIndex(), m);
  DoubleTensor sq = v;
  sq.elementMultiply(v);
  expectNear(sq, decryptUnpack(a), 1e-9);

  CTileTensor above = packEncrypt(bs, s, v, m + 1);
  above.square();
  // At m + 1 no bootstrap is expected, and squaring lowers the index to m.
  EXPECT_EQ(above.getChainIndex(), m);
  if (m > 0) {
    CTileTensor below = packEncrypt(bs, s, v, m - 1);
    // Below m, squaring fails an assertion instead of bootstrapping.
    EXPECT_THROW(below.square(), assert_error);
  }
  // Bootstrapping of every tile; pairs when the context bootstraps two real
  // ciphertexts at once.
  CTileTensor b = packEncrypt(bs, shapeOf({TTDim(20, 4), TTDim(8, 8)}),
                              counting({20, 8}), m);
  // [20/4, 8/8] has 5 tiles, an odd count, so when tiles are paired one of them is bootstrapped
  // alone.
  b.bootstrap();
  EXPECT_EQ(b.getChainIndex(), after);
  expectNear(counting({20, 8}), decryptUnpack(b), 1e-9);
}

TEST_F(CTileTensorOpsTest, DuplicateAndMaskTileAndPlainMask)
{
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(6, 8)});
  const CTileTensor a = packEncrypt(he, s, counting({10, 6}));
  CTile tile(he);
  // The tile holds 0.75 in all 32 slots.
  Encoder(he).encodeEncrypt(tile, std::vector<double>(32, 0.75), -1);
  // The result takes a's shape and decrypts to 0.75 at each of the 10 x 6 logical elements.
  const CTileTensor r = a.duplicateAndMaskTile(tile);
  DoubleTensor e;
  e.init({10, 6}, 0.75);
  expectNear(e, decryptUnpack(r), 1e-9);
  // The plain mask holds 2.0 at each logical element and is built at a's chain index.
  const PTileTensor mask = a.getPlainScalarMask(2.0);
  EXPECT_EQ(mask.getChainIndex(), a.getChainIndex());
  e.init({10, 6}, 2.0);
  expectNear(e, unpackPlain(mask), 1e-9);
}

TEST_F(CTileTensorOpsTest, InterleavingOfADimensionOfTileSizeOne)
{
  CTileTensor a = packEncrypt(he, shapeOf({TTDim(3, 1), TTDim(32, 32)}),
                              counting({3, 32}));
  // Dimension 0 has tile size 1, the only size setDimInterleaved accepts, and the logical content
  // stays the same.
  a.setDimInterleaved(0, true);
  EXPECT_TRUE(a.getShape().getDim(0).isInterleaved());
  expectNear(counting({3, 32}), decryptUnpack(a), 1e-9);
  // Dimension 1 has tile size 32, so the call is refused.
  EXPECT_EQ(errorOf([&] { a.setDimInterleaved(1, true); }),
            "setDimInterleaved - dim tile size must be 1.");
}
