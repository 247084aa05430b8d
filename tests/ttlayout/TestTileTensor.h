/*
 * Implements the abstract tile tensor over a plain vector of plaintext tiles, so tests can reach
 * the base class's indexing, info, save and lazy-mode services. The constructor copies the shape
 * into the base. For a complete shape with at least one dimension, it also allocates one tile per
 * used tile. Lookups by flat index or by tile indices read that vector. All ciphertext arithmetic
 * overrides throw std::logic_error through unused(), while sleep and wakeup leave the tiles
 * untouched.
 */
#ifndef TESTS_TTLAYOUT_TESTTILETENSOR_H
#define TESTS_TTLAYOUT_TESTTILETENSOR_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/TileTensor.h"

// The base class names CTileTensor in the signatures of its arithmetic
// slots; an empty stand-in completes the type until the real class exists.
#if __has_include("math/CTileTensor.h")
#include "math/CTileTensor.h"
#else
namespace tilecrypt {
class CTileTensor
{};
} // namespace tilecrypt
#endif

namespace tilecrypt {

/// A minimal concrete tile tensor over plaintext tiles, to exercise the
/// services of the base class.
class TestTileTensor : public TileTensor
{
public:
  TestTileTensor(const HeContext& he, const TTShape& s, bool encrypted = false)
      : TileTensor(he), encrypted(encrypted)
  {
    shape = s;
    // An incomplete or zero-dimension shape, such as a default TTShape, leaves the vector empty,
    // so any tile lookup then throws std::out_of_range.
    if (!s.isIncomplete() && s.getNumDims() > 0)
      tiles.assign(s.getNumUsedTiles(), PTile(he));
  }

  void setPacked(bool p) { isPacked = p; }

  std::vector<size_t> getImplTensorStrides() const override
  {
    std::vector<size_t> res;
    // The first dimension varies fastest: external sizes [3, 2] give strides [1, 3], so tile
    // indices {2, 1} map to flat index 2*1 + 1*3 = 5.
    size_t stride = 1;
    for (int e : shape.getExternalSizes()) {
      res.push_back(stride);
      stride *= e;
    }
    return res;
  }
  const Tile& getTileByFlatIndex(int i) const override { return tiles.at(i); }
  const Tile& getTileAt(const std::vector<int>& inds) const override
  {
    return tiles.at(tileIndsToFlatInd(inds));
  }
  Tile& getTileByFlatIndexImpl(int i) override { return tiles.at(i); }
  const PTile& tile(int i) const { return tiles.at(i); }

  CTileTensor getMultiply(const CTileTensor&) const override { unused(); }
  CTileTensor getMultiplyRaw(const CTileTensor&) const override { unused(); }
  CTileTensor getAdd(const CTileTensor&) const override { unused(); }
  void addTo(CTileTensor&) const override { unused(); }
  void addToRaw(CTileTensor&) const override { unused(); }
  void subFrom(CTileTensor&) const override { unused(); }
  void subFromRaw(CTileTensor&) const override { unused(); }
  void multiplyTo(CTileTensor&) const override { unused(); }
  void multiplyToRaw(CTileTensor&) const override { unused(); }
  CTileTensor getAddRaw(const CTileTensor&) const override { unused(); }
  double assertIntegrity(double) const override { return 0; }
  CTileTensor getMultiplyAndSum(const CTileTensor&, int) const override
  {
    unused();
  }
  void multiplyAndSumTo(CTileTensor&, int) const override { unused(); }

  int getChainIndex() const override
  {
    // In lazy mode the index comes from the base field, so a tensor with no tiles never reaches
    // tiles.at(0), which would throw on an empty vector.
    return lazyMode != NONE ? lazyChainIndex : tiles.at(0).getChainIndex();
  }
  void wakeup() override {}
  void sleep(bool) override {}
  std::unique_ptr<Tile> getTileByFlatIndexLazy(
    int i,
    const std::vector<int>&) const override
  {
    return std::unique_ptr<Tile>(tiles.at(i).clone());
  }
  bool isEncrypted() const override { return encrypted; }

  int getContextId() const override { return he->getContextId(); }
  std::string getClassNameImpl() const override { return "TestTileTensor"; }

  using TileTensor::validateLoadedLazyLoadFile;

private:
  bool encrypted;
  std::vector<PTile> tiles;

  // Marked noreturn so that the value-returning overrides above may end in this call without a
  // return statement.
  [[noreturn]] static void unused()
  {
    throw std::logic_error("not available in the test tile tensor");
  }
};

} // namespace tilecrypt

#endif
