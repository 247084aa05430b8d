/*
 * Checks ComplexTensor: packing a real tensor into complex values along one dimension and
 * unpacking it, its two flattening orders and reshape checks, its binary save/load layout, and
 * printing. Packing and unpacking take the same dimension and chunk, and unpacking also needs the
 * original length. Failed loads and refused reshapes are checked to leave the tensor as it was.
 */
#include <complex>
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

using Cplx = std::complex<double>;

// Element k holds k, so each packed value shows which source indices it came from.
DoubleTensor iotaVector(int n)
{
  DoubleTensor t({n});
  for (int k = 0; k < n; ++k)
    t.at(k) = k;
  return t;
}

TEST(ComplexTensorTest, PackingVectors)
{
  struct Case
  {
    int n, chunk;
    std::vector<Cplx> packed;
  };
  // Each block of 2·chunk elements puts its first chunk in the real parts and its second chunk in
  // the imaginary parts. A short last block fills real parts first, and any imaginary part left
  // over gets 0. For n=7, chunk=2: 0..3 give (0,2),(1,3), and 4,5,6 give (4,6),(5,0), which is
  // four values.
  const std::vector<Case> cases = {
      {10, 4, {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {8, 0}, {9, 0}}},
      {7, 2, {{0, 2}, {1, 3}, {4, 6}, {5, 0}}},
      {8, 4, {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
      {3, 4, {{0, 0}, {1, 0}, {2, 0}}},
      {5, 1, {{0, 1}, {2, 3}, {4, 0}}},
  };
  for (const Case& c : cases) {
    ComplexTensor p = ComplexTensor::createPacked(iotaVector(c.n), 0, c.chunk);
    EXPECT_EQ(p.getFlattened(true), c.packed) << c.n << "/" << c.chunk;
    // The original length is passed back because the zero fill alone cannot tell where the data
    // ended.
    EXPECT_EQ(p.unpack(0, c.chunk, c.n).getFlattened(true),
              iotaVector(c.n).getFlattened(true));
  }
  ComplexTensor six = ComplexTensor::createPacked(iotaVector(10), 0, 4);
  // Six packed values with chunk 4 come from 10 elements, so the value 9 lands at index 9, outside
  // a length of 9, and the bound assertion fires.
  expectAssert([&] { six.unpack(0, 4, 9); }, "dstLogicalInd < newShape.at(packedDim)");
  // A chunk of 0 is refused with invalid_argument rather than looping or dividing by it.
  EXPECT_THROW(ComplexTensor::createPacked(iotaVector(4), 0, 0), std::invalid_argument);
}

TEST(ComplexTensorTest, PackingAlongInnerDimension)
{
  DoubleTensor src({2, 6});
  src.initRandom();
  // Each row packs independently: six columns with chunk 2 become four complex columns.
  ComplexTensor p = ComplexTensor::createPacked(src, 1, 2);
  ASSERT_EQ(p.getShape(), (std::vector<int>{2, 4}));
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(p.at(r, 0), Cplx(src.at(r, 0), src.at(r, 2)));
    EXPECT_EQ(p.at(r, 1), Cplx(src.at(r, 1), src.at(r, 3)));
    EXPECT_EQ(p.at(r, 2), Cplx(src.at(r, 4), 0));
    EXPECT_EQ(p.at(r, 3), Cplx(src.at(r, 5), 0));
  }
  DoubleTensor back = p.unpack(1, 2, 6);
  EXPECT_EQ(back.getFlattened(true), src.getFlattened(true));
  // An odd length (5) in a middle dimension also round-trips.
  DoubleTensor three({3, 5, 2});
  three.initRandom();
  EXPECT_EQ(ComplexTensor::createPacked(three, 1, 2).unpack(1, 2, 5).getFlattened(true),
            three.getFlattened(true));
}

TEST(ComplexTensorTest, OrdersAndReshape)
{
  const std::vector<Cplx> v = {{1, 1}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, -6}};
  ComplexTensor t({2, 3});
  // false means row-major: the last index varies fastest, so (1,0) is the fourth value.
  t.init(v, false);
  EXPECT_EQ(t.getFlattened(false), v);
  EXPECT_EQ(t.at(1, 0), Cplx(4, 0));
  // true is column-major: the first index varies fastest.
  EXPECT_EQ(t.getFlattened(true),
            (std::vector<Cplx>{v[0], v[3], v[1], v[4], v[2], v[5]}));
  ComplexTensor r = t;
  r.reshape({3, 2}, false, false);
  EXPECT_EQ(r.getFlattened(false), v);
  // A 4-element shape cannot hold 6 values, so the assertion fires and the shape stays [3,2].
  expectAssert([&] { r.reshapeLastOrder({4}, true); }, "size() == vals.size()");
  EXPECT_EQ(r.getShape(), (std::vector<int>{3, 2}));
  expectAssert([&] { t.init(std::vector<Cplx>{{1, 0}}, true); }, "size() == vals.size()");
  ComplexTensor d;
  // A default-constructed tensor has shape [0], not an empty shape.
  EXPECT_EQ(d.getShape(), (std::vector<int>{0}));
}

TEST(ComplexTensorTest, SaveLoad)
{
  struct Case
  {
    std::vector<int> shape;
    std::streamoff bytes;
  };
  // The bytes are an int32 order, int32 sizes, then 16 bytes per value. The empty shape is a
  // scalar holding one value: 4 + 16. Shape [2,3] gives 4 + 8 + 6·16. Shape [0] stores no values:
  // 4 + 4.
  for (const Case& c : std::vector<Case>{{{}, 4 + 16}, {{2, 3}, 4 + 8 + 96}, {{0}, 8}}) {
    ComplexTensor t(c.shape);
    for (int k = 0; k < t.size(); ++k)
      t.at(k) = Cplx(k, -k);
    std::stringstream ss;
    EXPECT_EQ(t.save(ss), c.bytes);
    ComplexTensor u({5});
    EXPECT_EQ(u.load(ss), c.bytes);
    EXPECT_EQ(u.getShape(), c.shape);
    EXPECT_EQ(u.getFlattened(true), t.getFlattened(true));
  }
  // The shape, then real and imaginary part of each value in storage order.
  ComplexTensor m({2, 2});
  // Values are written in column order: (0,0)=1+2i, (1,0)=5+6i, then (0,1), (1,1).
  m.init({Cplx(1, 2), Cplx(3, 4), Cplx(5, 6), Cplx(7, 8)}, false);
  std::stringstream saved;
  m.save(saved);
  std::stringstream expect;
  for (int v : {2, 2, 2})
    BinIoUtils::writeInt32(expect, v);
  for (double v : {1, 2, 5, 6, 3, 4, 7, 8})
    BinIoUtils::writeDouble(expect, v);
  EXPECT_EQ(saved.str(), expect.str());

  // The stream claims 2^30 values but holds one, so load throws and u keeps shape [2].
  std::stringstream bad;
  BinIoUtils::writeInt32(bad, 1);
  BinIoUtils::writeInt32(bad, 1 << 30);
  BinIoUtils::writeDouble(bad, 1);
  ComplexTensor u({2});
  expectThrowWith<std::runtime_error>([&] { u.load(bad); }, "unexpected end of data");
  EXPECT_EQ(u.getShape(), (std::vector<int>{2}));
}

TEST(ComplexTensorTest, Printing)
{
  ComplexTensor t({2});
  t.at(0) = Cplx(1, 2);
  std::ostringstream out;
  out << t;
  EXPECT_EQ(out.str(), "Tensor[2]\n[(1,2),(0,0)]\n");
  std::ostringstream quiet;
  // At verbosity 0 only the title and shape are printed, with no values.
  t.debugPrint("c", 0, quiet);
  EXPECT_EQ(quiet.str(), "c:\nTensor[2]\n");
}

} // namespace
} // namespace tilecrypt
