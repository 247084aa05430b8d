#ifndef TESTS_REMAP_REMAPTESTUTILS_H
#define TESTS_REMAP_REMAPTESTUTILS_H

// Helpers of the remapping tests: a small mockup context, encryption and
// decryption of tile tensors, and the place of every element in a layout,
// computed here from the layout rules alone (tiles numbered with the first
// dimension fastest, slots with the last dimension fastest; element i of a
// dimension of tile size t lies in tile i / t at position i mod t, or,
// interleaved over E tiles, in tile i mod E at position i / E; a duplicated
// dimension has one copy per position below its duplication count).

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace tilecrypt {
namespace remaptest {

inline TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d, -1);
  return s;
}

inline TTDim interleaved(int n, int t, int ext = -1)
{
  TTDim d(n, t, 1, false, true, false);
  if (ext > 0)
    d.setInterleavedExternalSize(ext);
  return d;
}

inline TTDim duplicated(int t, int count = -1)
{
  return TTDim(1, t, count < 0 ? t : count, false, false, false);
}

inline TTDim unknownUnused(int n, int t)
{
  return TTDim(n, t, 1, true, false, false);
}

/// A tensor of the given sizes with distinct values.
inline DoubleTensor counting(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = 1 + i;
  return t;
}

/// Flat index, first dimension fastest.
inline int flatIndex(const std::vector<int>& sizes, const std::vector<int>& c)
{
  int f = 0, s = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    f += c[d] * s;
    s *= sizes[d];
  }
  return f;
}

inline std::vector<int> coordsOf(const std::vector<int>& sizes, int flat)
{
  std::vector<int> c(sizes.size());
  for (size_t d = 0; d < sizes.size(); ++d) {
    c[d] = flat % sizes[d];
    flat /= sizes[d];
  }
  return c;
}

/// (tile, slot) of the element at coordinates c (in the original sizes with
/// duplication) of a basic or interleaved, non-diagonal layout.
inline std::pair<int, int> placeOf(const TTShape& s, const std::vector<int>& c)
{
  int tile = 0, tileStride = 1, slot = 0;
  std::vector<int> inTile(s.getNumDims());
  for (int d = 0; d < s.getNumDims(); ++d) {
    const TTDim& dim = s.getDim(d);
    const int t = dim.getTileSize(), e = dim.getExternalSize();
    const int ext = dim.isInterleaved() ? c[d] % e : c[d] / t;
    inTile[d] = dim.isInterleaved() ? c[d] / e : c[d] % t;
    tile += ext * tileStride;
    tileStride *= e;
  }
  for (int d = 0; d < s.getNumDims(); ++d)
    slot = slot * s.getDim(d).getTileSize() + inTile[d];
  return {tile, slot};
}

/// The decrypted slots of every tile.
inline std::vector<std::vector<double>> slotsOf(const CTileTensor& t)
{
  const Encoder enc(t.getHeContext());
  std::vector<std::vector<double>> res;
  for (int i = 0; i < t.getShape().getNumUsedTiles(); ++i)
    res.push_back(enc.decryptDecodeDouble(t.getTileByFlatIndex(i)));
  return res;
}

/// The mockup context of the tests and helpers around it.
class RemapFixture : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 32;
  MockupContext he;

  void SetUp() override { he.init(requirement()); }

  /// Keys for every rotation offset, so that the operation counts show one
  /// rotation per rotate call.
  static HeConfigRequirement requirement()
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 8, 40, 10);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    for (int r = 1; r < SLOTS; ++r)
      req.publicFunctions.rotationSteps.push_back(r);
    return req;
  }

  CTileTensor encrypt(const TTShape& shape,
                      const DoubleTensor& vals,
                      int chainIndex = -1) const
  {
    CTileTensor res(he);
    TTEncoder(he).encodeEncrypt(res, shape, vals, chainIndex);
    return res;
  }

  /// encrypt of counting values of the shape's original sizes.
  CTileTensor encryptCounting(const TTShape& shape, int chainIndex = -1) const
  {
    return encrypt(shape, counting(shape.getOriginalSizes(false)), chainIndex);
  }

  DoubleTensor decrypt(const CTileTensor& t) const
  {
    return TTEncoder(he).decryptDecodeDouble(t);
  }

  /// The decrypted values equal expected, and every unused slot that the
  /// shape says is known holds 0.
  void expectValues(const CTileTensor& t,
                    const DoubleTensor& expected,
                    const std::string& what = "") const
  {
    const DoubleTensor actual = decrypt(t);
    ASSERT_EQ(expected.getShape(), actual.getShape()) << what;
    for (int i = 0; i < expected.size(); ++i)
      ASSERT_NEAR(expected.data()[i], actual.data()[i], 1e-9)
        << what << " element " << i;
    if (t.getShape().getNumComplexPackedDims() == 0)
      expectUnusedZero(t, what);
  }

  /// Every slot outside the layout's elements holds 0, unless the shape
  /// marks unused slots as unknown.
  void expectUnusedZero(const CTileTensor& t, const std::string& what = "") const
  {
    const TTShape& s = t.getShape();
    if (s.containsUnknownUnusedSlots())
      return;
    const std::vector<int> sizes = s.getOriginalSizes(true);
    std::set<std::pair<int, int>> used;
    for (int f = 0; f < flatSize(sizes); ++f)
      used.insert(placeOf(s, coordsOf(sizes, f)));
    const std::vector<std::vector<double>> slots = slotsOf(t);
    for (size_t tile = 0; tile < slots.size(); ++tile)
      for (size_t i = 0; i < slots[tile].size(); ++i)
        if (used.count({static_cast<int>(tile), static_cast<int>(i)}) == 0) {
          ASSERT_NEAR(slots[tile][i], 0.0, 1e-9)
            << what << " unused slot " << i << " of tile " << tile;
        }
  }

  static int flatSize(const std::vector<int>& sizes)
  {
    int n = 1;
    for (int s : sizes)
      n *= s;
    return n;
  }

  void startCounting() { he.startOperationCountTrack(); }

  int rotations() const
  {
    return he.getRunStats()->getOperationCount(RunStats::ROTATE);
  }
};

/// The message of the exception f throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace remaptest
} // namespace tilecrypt

#endif
