#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTTileMapping.h"
#include "math/TTTileMappingRepository.h"

using namespace tilecrypt;

namespace {

TTShape shape(std::initializer_list<int> tiles, std::initializer_list<int> sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

DoubleTensor counting(const std::vector<int>& dims)
{
  DoubleTensor t(dims);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 100 + i;
  return t;
}

} // namespace

TEST(TTTileMappingTest, GathersTheElementsOfEachTile)
{
  // A 3x5 tensor over tiles of 2x4: 2x2 tiles. Tile (1, 1) holds element
  // (2, 4) in slot 0; tile (0, 0) holds rows 0-1, columns 0-3 at 4*row+col.
  const TTShape s = shape({2, 4}, {3, 5});
  const TTTileMapping m(s);
  const DoubleTensor vals = counting({3, 5});
  std::vector<double> out;
  m.fillTile(out, vals, 3);
  EXPECT_EQ((std::vector<double>{vals.at(2, 4), 0, 0, 0, 0, 0, 0, 0}), out);
  m.fillTile(out, vals, 0);
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(vals.at(row, col), out[4 * row + col]);
  EXPECT_EQ(4 * 8 * 4, m.getMemoryUsage());
  EXPECT_THROW(m.fillTile(out, vals, 4), std::out_of_range);
  // A tensor too small for the table.
  EXPECT_THROW(m.fillTile(out, counting({2, 5}), 3), std::out_of_range);

  // Duplicated dimension: the four slots name the same element.
  const TTTileMapping dup(shape({4, 2}, {1, 2}).getWithDuplicatedDim(0));
  EXPECT_EQ((std::vector<int32_t>{0, 1, 0, 1, 0, 1, 0, 1}),
            dup.getSlotToTensorIndex(0));

  // Complex packed 8(c)/4: slot l names element 2l (the real part).
  TTShape c;
  c.addDim(TTDim(8, 4, 1, false, false, true), -1);
  const TTTileMapping cm(c);
  EXPECT_EQ((std::vector<int32_t>{0, 2, 4, 6}), cm.getSlotToTensorIndex(0));
  ComplexTensor cv({8});
  for (int i = 0; i < 8; ++i)
    cv.at(i) = {double(i), -double(i)};
  std::vector<std::complex<double>> cout;
  cm.fillTile(cout, cv, 0);
  EXPECT_EQ(std::complex<double>(6, -6), cout[3]);
}

TEST(TTTileMappingTest, RepositorySharesOneMappingPerShapeText)
{
  TTTileMappingRepository& repo = TTTileMappingRepository::get();
  repo.clear();
  const TTShape s = shape({2, 4}, {3, 5});
  auto a = repo.getTileMapping(s);
  auto b = repo.getTileMapping(shape({2, 4}, {3, 5}));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(2, repo.getNumTileTensors());
  repo.getTileMapping(shape({4, 2}, {3, 5}));
  EXPECT_EQ(3, repo.getNumTileTensors());

  std::ostringstream out;
  repo.debugPrint("Repo", VERBOSITY_REGULAR, out);
  // Two tensors share a table of 128 bytes; a third has its own of 96.
  EXPECT_EQ("Repo Serving a total of 3 tensors.\n2 unique shapes.\n0 MB used "
            "instead of 0 MB ( 36.3636 reduction).\n",
            out.str());
  std::ostringstream none;
  repo.debugPrint("Repo", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());

  repo.clear();
  auto fresh = repo.getTileMapping(s);
  EXPECT_NE(a.get(), fresh.get());
  EXPECT_EQ(1, repo.getNumTileTensors());
  EXPECT_EQ(2, a->getNumTileTensors()); // a survives clear()
  repo.clear();
}
