// Crafted saved forms that once passed the loaders and then read past a
// buffer, overflowed an int or dropped values: each is refused now, and the
// object it was loaded into keeps its content.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTConvConfig.h"
#include "math/TTDim.h"
#include "math/TTShape.h"

using namespace tilecrypt;

namespace {

struct DimForm
{
  int original;
  int tile;
  bool interleaved = false;
  int external = -1;
  bool diagonalized = false;
  int block = -1;
  int index = -1;
};

void writeDim(std::ostream& out, const DimForm& d)
{
  BinIoUtils::writeDimInt(out, d.original);
  BinIoUtils::writeDimInt(out, d.tile);
  BinIoUtils::writeDimInt(out, 1);
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeBool(out, d.interleaved);
  if (d.interleaved)
    BinIoUtils::writeDimInt(out, d.external);
  BinIoUtils::writeBool(out, d.diagonalized);
  if (d.diagonalized) {
    BinIoUtils::writeDimInt(out, d.block);
    BinIoUtils::writeDimInt(out, d.index);
  }
}

std::string shapeForm(bool diagonalized, const std::vector<DimForm>& dims)
{
  std::ostringstream out;
  BinIoUtils::writeDimInt(out, int(dims.size()));
  BinIoUtils::writeBool(out, diagonalized);
  for (const DimForm& d : dims)
    writeDim(out, d);
  return out.str();
}

} // namespace

TEST(CraftedFormsTest, ShapesAndDimensions)
{
  const TTShape kept({4, 8});
  auto refused = [&](const std::string& form, const char* what) {
    TTShape s = kept;
    std::istringstream in(form);
    EXPECT_ANY_THROW(s.load(in)) << what;
    EXPECT_EQ(s, kept) << what;
  };
  // A diagonalized shape of one dimension: the diagonal checks read a
  // second dimension that is not there.
  refused(shapeForm(true, {{4, 4, false, -1, true, 16, 0}}),
          "diagonalized, one dimension");
  // Incomplete interleaved dimensions whose tiles multiply past int.
  refused(shapeForm(false, {{-1, 1, true, 1 << 20},
                            {-1, 1, true, 1 << 20},
                            {-1, 1, true, 1 << 20}}),
          "incomplete interleaved dimensions");
  // 20 values in one 16-slot tile: value 17 on would be dropped.
  refused(shapeForm(false, {{20, 16, true, 1}}), "too few tiles");

  std::ostringstream dimForm;
  writeDim(dimForm, {20, 16, true, 1});
  TTDim d(3, 4);
  std::istringstream in(dimForm.str());
  EXPECT_ANY_THROW(d.load(in));
  EXPECT_EQ(d.getOriginalSize(), 3);
  // The setter path too: growing an interleaved dimension past its tiles.
  TTDim grown(16, 16);
  grown.setInterleaved(true, 1);
  EXPECT_THROW(grown.setOriginalSize(20, true), std::invalid_argument);
  EXPECT_EQ(grown.getOriginalSize(), 16);
}

TEST(CraftedFormsTest, ConvolutionStridesBeyondTheInput)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 4, 40, 10));
  TTDim rows(3, 4);
  rows.setInterleaved(true);
  TTDim cols(3, 4);
  cols.setInterleaved(true);
  TTShape shape;
  for (const TTDim& d : {TTDim(1, 1), rows, cols, TTDim(1, 1, 1), TTDim(1, 1)})
    shape.addDim(d);
  TTConvConfig config(he, shape, 2, 2, 1, true);
  config.setDims(1, 2, 3, {0}).setStrides(3, 3);
  std::ostringstream out;
  config.save(out);
  std::string form = out.str();
  // The image dimension records: dim, stride 3, internal stride 1.
  std::ostringstream pattern;
  BinIoUtils::writeDimInt(pattern, 1);
  BinIoUtils::writeInt32(pattern, 3);
  BinIoUtils::writeInt32(pattern, 1);
  const size_t at = form.find(pattern.str());
  ASSERT_NE(at, std::string::npos);
  const int32_t hugeStride = 1 << 29;
  const int32_t internalStride = 4;
  std::memcpy(&form[at + 4], &hugeStride, 4);
  std::memcpy(&form[at + 8], &internalStride, 4);
  TTConvConfig target(he);
  std::istringstream in(form);
  EXPECT_ANY_THROW(target.load(in));
}
