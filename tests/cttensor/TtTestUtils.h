#ifndef TESTS_CTTENSOR_TTTESTUTILS_H
#define TESTS_CTTENSOR_TTTESTUTILS_H

// Packing of cleartext tensors into tile tensors for the tests, written from
// the layout rules alone (independently of the library's own encoding):
// inside a tile the slots run with the last dimension fastest; element i of a
// dimension with tile size t and external size e lies in tile i / t at
// position i mod t, or, interleaved, in tile i mod e at position i / e; a
// duplicated dimension repeats its single element over its duplicated slots;
// a complex-packed dimension holds pairs of elements laid out in complex
// elements; the first two dimensions of a diagonalized shape follow the
// diagonal rule of TTDiagUtils.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"
#include "math/impl/TTDiagUtils.h"

namespace tilecrypt {
namespace tttest {

/// Where one slot's value comes from.
struct SlotPlace
{
  bool used = false;
  bool unknown = false;
  /// Flat index (first dimension fastest) of the element in the tensor of
  /// the layout's original sizes.
  int element = -1;
};

/// The places of every slot of every tile of a complete shape without
/// complex packing: places[tile][slot].
inline std::vector<std::vector<SlotPlace>> placesOf(const TTShape& s)
{
  const int n = s.getNumDims();
  std::vector<int> t(n), e(n), o(n), stride(n);
  for (int d = 0; d < n; ++d) {
    t[d] = s.getDim(d).getTileSize();
    e[d] = s.getDim(d).getExternalSize();
    o[d] = s.getDim(d).getOriginalSize();
  }
  int slots = 1;
  for (int d = n - 1; d >= 0; --d) {
    stride[d] = slots;
    slots *= t[d];
  }
  int numTiles = 1;
  for (int d = 0; d < n; ++d)
    numTiles *= e[d];
  std::unique_ptr<TTDiagUtils> diag;
  if (s.isDiagonalized())
    diag = std::make_unique<TTDiagUtils>(s);
  std::vector<std::vector<SlotPlace>> res(numTiles,
                                          std::vector<SlotPlace>(slots));
  for (int f = 0; f < numTiles; ++f) {
    std::vector<int> x(n);
    int rest = f;
    for (int d = 0; d < n; ++d) {
      x[d] = rest % e[d];
      rest /= e[d];
    }
    for (int slot = 0; slot < slots; ++slot) {
      std::vector<int> c(n), idx(n);
      for (int d = 0; d < n; ++d)
        c[d] = (slot / stride[d]) % t[d];
      SlotPlace& p = res[f][slot];
      p.used = true;
      for (int d = 0; d < n; ++d) {
        const TTDim& dim = s.getDim(d);
        int logical;
        if (diag && d < 2) {
          const std::pair<int, int> rc =
            diag->computeLogicalInTile(x[0], x[1], c[0], c[1]);
          logical = d == 0 ? rc.first : rc.second;
        } else {
          logical = dim.isInterleaved() ? x[d] + c[d] * e[d]
                                        : x[d] * t[d] + c[d];
        }
        const int dup = dim.getNumDuplicated();
        bool ok;
        if (o[d] == 1 && dup > 1) {
          ok = logical < dup;
          idx[d] = 0;
        } else {
          ok = logical < o[d];
          idx[d] = logical;
        }
        if (!ok) {
          p.used = false;
          if (dim.getAreUnusedSlotsUnknown())
            p.unknown = true;
        }
      }
      if (p.used) {
        int flat = 0;
        int step = 1;
        for (int d = 0; d < n; ++d) {
          flat += idx[d] * step;
          step *= o[d];
        }
        p.element = flat;
      }
    }
  }
  return res;
}

/// Completes the incomplete dimensions of shape with the sizes of vals.
inline TTShape completed(TTShape shape, const DoubleTensor& vals)
{
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).isIncomplete())
      shape.getDim(d).setOriginalSize(vals.getDimSize(d), false);
  return shape;
}

/// Packs vals into plaintext tiles laid out by shape.
inline PTileTensor packPlain(const HeContext& he,
                             const TTShape& shapeIn,
                             const DoubleTensor& vals,
                             int chainIndex = -1)
{
  const TTShape shape = completed(shapeIn, vals);
  const Encoder enc(he);
  std::vector<PTile> tiles;
  const int c = shape.getComplexPackedDim();
  if (c < 0) {
    for (const std::vector<SlotPlace>& tile : placesOf(shape)) {
      std::vector<double> v(tile.size(), 0.0);
      for (size_t i = 0; i < tile.size(); ++i)
        if (tile[i].used)
          v[i] = vals.data()[tile[i].element];
      PTile p(he);
      enc.encode(p, v, chainIndex);
      tiles.push_back(p);
    }
  } else {
    const TTShape pre =
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
    const ComplexTensor packed = ComplexTensor::createPacked(
      vals, c, TTComplexPackUtils::getPackingBlockSize(shape));
    for (const std::vector<SlotPlace>& tile : placesOf(pre)) {
      std::vector<std::complex<double>> v(tile.size(), 0.0);
      for (size_t i = 0; i < tile.size(); ++i)
        if (tile[i].used)
          v[i] = packed.data()[tile[i].element];
      PTile p(he);
      enc.encode(p, v, chainIndex);
      tiles.push_back(p);
    }
  }
  return PTileTensor::internalCreateFromPTileVector(he, shape, tiles);
}

/// Packs and encrypts vals.
inline CTileTensor packEncrypt(const HeContext& he,
                               const TTShape& shape,
                               const DoubleTensor& vals,
                               int chainIndex = -1)
{
  const PTileTensor p = packPlain(he, shape, vals, chainIndex);
  const Encoder enc(he);
  std::vector<CTile> tiles;
  for (int i = 0; i < p.getShape().getNumUsedTiles(); ++i) {
    CTile c(he);
    enc.encrypt(c, p.getTileByFlatIndex(i));
    tiles.push_back(c);
  }
  return CTileTensor::internalCreateFromCTileVector(he, p.getShape(), tiles);
}

/// The tensor a plain tile tensor holds. Fails the test when a known unused
/// slot is not 0 or two slots of one element differ (beyond eps).
inline DoubleTensor unpackPlain(const PTileTensor& p, double eps = 1e-6)
{
  const TTShape& shape = p.getShape();
  Encoder enc(p.getHeContext());
  enc.setDecryptAddedNoiseEnabled(false);
  const int c = shape.getComplexPackedDim();
  const TTShape layout =
    c < 0 ? shape
          : TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  const std::vector<std::vector<SlotPlace>> places = placesOf(layout);
  std::vector<int> sizes = layout.getOriginalSizes(false);
  ComplexTensor res(sizes);
  std::vector<bool> seen(res.size(), false);
  for (size_t f = 0; f < places.size(); ++f) {
    const std::vector<std::complex<double>> v =
      enc.decodeComplex(p.getTileByFlatIndex(static_cast<int>(f)));
    for (size_t i = 0; i < places[f].size(); ++i) {
      const SlotPlace& sp = places[f][i];
      if (sp.used) {
        if (seen[sp.element]) {
          EXPECT_NEAR(std::abs(res.data()[sp.element] - v[i]), 0, eps)
            << "tile " << f << " slot " << i << " disagrees with a duplicate";
        }
        res.data()[sp.element] = v[i];
        seen[sp.element] = true;
      } else if (!sp.unknown) {
        EXPECT_NEAR(std::abs(v[i]), 0, eps)
          << "known unused slot " << i << " of tile " << f << " in "
          << shape.toString(VERBOSITY_REGULAR);
      }
    }
  }
  if (c >= 0)
    return res.unpack(c, TTComplexPackUtils::getPackingBlockSize(shape),
                      shape.getDim(c).getOriginalSize());
  DoubleTensor out(sizes);
  for (int i = 0; i < out.size(); ++i)
    out.data()[i] = res.data()[i].real();
  return out;
}

/// Decrypts and unpacks.
inline DoubleTensor decryptUnpack(const CTileTensor& t, double eps = 1e-6)
{
  const Encoder enc(t.getHeContext());
  std::vector<PTile> tiles;
  for (int i = 0; i < t.getShape().getNumUsedTiles(); ++i) {
    PTile p(t.getHeContext());
    enc.decrypt(p, t.getTileByFlatIndex(i));
    tiles.push_back(p);
  }
  return unpackPlain(
    PTileTensor::internalCreateFromPTileVector(t.getHeContext(), t.getShape(),
                                               tiles),
    eps);
}

/// A tensor of the given sizes with distinct, small values.
inline DoubleTensor counting(const std::vector<int>& sizes,
                             double scale = 0.01,
                             double offset = 0.5)
{
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = offset + scale * ((i * 7) % 23);
  return t;
}

inline void expectNear(const DoubleTensor& expected,
                       const DoubleTensor& actual,
                       double eps,
                       const std::string& what = "")
{
  ASSERT_EQ(expected.getShape(), actual.getShape()) << what;
  for (int i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected.data()[i], actual.data()[i], eps)
      << what << " at flat index " << i;
}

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

inline TTShape shapeOf(const std::vector<TTDim>& dims, bool diag = false)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d, -1);
  if (diag)
    s.setDiagonalized(true);
  return s;
}

inline TTDim interleaved(int n, int t)
{
  return TTDim(n, t, 1, false, true, false);
}

inline TTDim duplicated(int t) { return TTDim(1, t, t, false, false, false); }

inline TTDim complexPacked(int n, int t)
{
  return TTDim(n, t, 1, false, false, true);
}

} // namespace tttest
} // namespace tilecrypt

#endif
