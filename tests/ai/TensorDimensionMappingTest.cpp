// Tensor dimension mappings: the constants, construction errors, layout
// queries, tensor conversions (checked against numpy for a split mapping),
// the edits of the original dimensions and the saved form.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ai/AiTestUtils.h"
#include "ai/PlainTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Directories.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

using namespace tilecrypt;

namespace {

using TDM = TensorDimensionMapping;
using Lists = std::vector<std::vector<int>>;

// Lists, for each original dimension, the packed dimensions it maps to; an unmapped one gives an
// empty list.
Lists listsOf(const TDM& m)
{
  Lists res;
  for (int d = 0; d < m.getOrigOrder(); ++d)
    res.push_back(m.origToPackedDims(d));
  return res;
}

// For each packed dimension, gives the original dimension that maps to it, or -1 for a free packed
// dimension.
std::vector<int> inverseOf(const TDM& m)
{
  std::vector<int> res;
  for (int p = 0; p < m.getOrder(); ++p)
    res.push_back(m.packedToOrigDim(p).value_or(-1));
  return res;
}

} // namespace

TEST(TensorDimensionMappingTest, ConstantsAndPrint)
{
  const TDM& xb = TDM::TENSOR_DIM_MAPPING_XB;
  EXPECT_FALSE(xb.isGeneralMapping());
  // XB maps original 0 to packed 2 and original 1 to packed 1, leaving packed 0 free in a packed
  // order of 3.
  EXPECT_EQ(listsOf(xb), (Lists{{2}, {1}}));
  EXPECT_EQ(inverseOf(xb), (std::vector<int>{-1, 1, 0}));
  // The printed inverse shows a free packed dimension as "_" and ends each entry with a comma.
  EXPECT_EQ(xb.toString(VERBOSITY_REGULAR),
            "plainToPacked: [[2], [1]] (packedOrder=3) packedToPlain=_,1,0,");

  // XYB_C has four original dimensions, leaves original 1 unmapped and counts as general; the
  // channels-last form leaves original 3 unmapped instead.
  const TDM& xyb = TDM::TENSOR_DIM_MAPPING_XYB_C;
  EXPECT_TRUE(xyb.isGeneralMapping());
  EXPECT_EQ(listsOf(xyb), (Lists{{2}, {}, {0}, {1}}));
  EXPECT_EQ(inverseOf(xyb), (std::vector<int>{2, 3, 0}));

  const TDM& xybLast = TDM::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;
  EXPECT_EQ(listsOf(xybLast), (Lists{{2}, {0}, {1}, {}}));
  EXPECT_EQ(inverseOf(xybLast), (std::vector<int>{1, 2, 0}));

  // A default mapping is empty on both sides, and at VERBOSITY_NONE it prints nothing.
  TDM empty;
  EXPECT_EQ(empty.getOrigOrder(), 0);
  EXPECT_EQ(empty.getOrder(), 0);
  EXPECT_EQ(empty.toString(VERBOSITY_REGULAR),
            "plainToPacked: [] (packedOrder=0) packedToPlain=");
  EXPECT_EQ(empty.toString(VERBOSITY_NONE), "");
}

TEST(TensorDimensionMappingTest, ConstructionErrors)
{
  // createFromPerm takes the packed-to-original list, with -1 marking a free packed dimension, so
  // {-1,1,0} rebuilds XB.
  EXPECT_EQ(TDM::createFromPerm({-1, 1, 0}), TDM::TENSOR_DIM_MAPPING_XB);
  EXPECT_EQ(errorOf([] { TDM::createFromPerm({0, 0}); }),
            "Illegal map provided. Plain dimension 0 appears more than once");
  EXPECT_THROW(TDM::createFromPerm({0, 2}), std::out_of_range);
  // In the general form, a packed dimension claimed twice is std::invalid_argument, and packed
  // indices outside [0, packedOrder) are std::out_of_range.
  EXPECT_THROW(TDM::createOriginalToPackedGeneral({{0}, {0}}, 2),
               std::invalid_argument);
  EXPECT_EQ(errorOf([] { TDM::createOriginalToPackedGeneral({{0}, {0}}, 2); }),
            "Duplicate dim");
  EXPECT_THROW(TDM::createOriginalToPackedGeneral({{3}}, 2), std::out_of_range);
  EXPECT_THROW(TDM::createOriginalToPackedGeneral({{-1}}, 2),
               std::out_of_range);
}

TEST(TensorDimensionMappingTest, LayoutQueries)
{
  const TDM& xb = TDM::TENSOR_DIM_MAPPING_XB;
  const TDM& xyb = TDM::TENSOR_DIM_MAPPING_XYB_C;
  // Single-target queries on XB: original 0 goes to packed 2, the whole map is {2,1}, and packed 0
  // is the first free dimension.
  EXPECT_EQ(xb.origToPackedDim(0), 2);
  EXPECT_EQ(xb.getOrigToPackedMapping(), (std::vector<int>{2, 1}));
  EXPECT_EQ(xb.getFirstUnmappedPackedDim(), 0);
  // Asking for the target of an unmapped original dimension throws, quoting the mapping's printed
  // form.
  EXPECT_EQ(errorOf([&] { xyb.origToPackedDim(1); }),
            "Tensor dimension mapping " + xyb.toString(VERBOSITY_REGULAR) +
              " defined that original dimension 1 is unmapped");
  // One original dimension split over packed 0 and 1 has no single target, and with every packed
  // dimension in use there is no free one to return.
  TDM split = TDM::createOriginalToPackedGeneral({{0, 1}}, 2);
  EXPECT_NE(errorOf([&] { split.origToPackedDim(0); })
              .find("is mapped to multiple dimensions"),
            std::string::npos);
  EXPECT_THROW(split.getFirstUnmappedPackedDim(), std::runtime_error);

  // The flat whole-map views refuse general mappings.
  EXPECT_EQ(errorOf([&] { xyb.getPackedToOrigMapping(); }),
            "getPackedToOringMapping not implemented for general mapping");
  EXPECT_EQ(errorOf([&] { xyb.getOrigToPackedMapping(); }),
            "getOrigToPackedMapping not implemented for general mapping");

  // Packed 0 and 2 are free and the one with the wider tile is returned: {8,2,8} ties at 8 and
  // gives 0, {4,2,8} gives 2. A layout whose order differs from the mapping's throws.
  TDM twoFree = TDM::createFromPerm({-1, 0, -1});
  EXPECT_EQ(twoFree.getUnmappedPackedDimWithLargestTile(TTShape({8, 2, 8})), 0);
  EXPECT_EQ(twoFree.getUnmappedPackedDimWithLargestTile(TTShape({4, 2, 8})), 2);
  EXPECT_THROW(twoFree.getUnmappedPackedDimWithLargestTile(TTShape({4, 8})),
               std::runtime_error);

  // Entries that name original dimensions become packed ones (1 to 1, 0 to 2) while -1 stays;
  // general mappings refuse the conversion.
  std::vector<int> perm = {1, -1, 0};
  xb.convertPermFromOrigToPacked(perm);
  EXPECT_EQ(perm, (std::vector<int>{1, -1, 2}));
  EXPECT_EQ(errorOf([&] { xyb.convertPermFromOrigToPacked(perm); }),
            "convertPermFromOrigToPacked not implemented");

  // Split sizes multiply back, 16*4 = 64; for XYB_C, packed [3,4,2] fills originals 2, 3 and 0,
  // and the unmapped original 1 gets size 1, giving [2,1,3,4].
  EXPECT_EQ(split.computeOriginalShape({16, 4}), (std::vector<int>{64}));
  EXPECT_EQ(xyb.computeOriginalShape({3, 4, 2}),
            (std::vector<int>{2, 1, 3, 4}));
}

TEST(TensorDimensionMappingTest, DefaultSplitSizes)
{
  const TDM& xb = TDM::TENSOR_DIM_MAPPING_XB;
  // For original sizes {-1,10} on XB, the free packed 0 gets 1, packed 1 takes 10 and packed 2
  // takes the dynamic -1; two dynamic dimensions are refused.
  EXPECT_EQ(xb.defaultSplitSizes({-1, 10}, {1, 16, 8}),
            (std::vector<int>{1, 10, -1}));
  EXPECT_EQ(errorOf([&] { xb.defaultSplitSizes({-1, -1}, {1, 16, 8}); }),
            "Duplicate dynamic batch dim: 0 and 1");

  TDM split = TDM::createOriginalToPackedGeneral({{0, 1}}, 2);
  // A split dimension of 64 over tiles 16 and 4 takes 16 and 4; 60 does not split, a dynamic size
  // cannot be split, and a layout of the wrong order fails.
  EXPECT_EQ(split.defaultSplitSizes({64}, {16, 4}), (std::vector<int>{16, 4}));
  EXPECT_THROW(split.defaultSplitSizes({60}, {16, 4}), assert_error);
  EXPECT_NE(errorOf([&] { split.defaultSplitSizes({-1}, {16, 4}); })
              .find("maps the dynamic batch dimension 0 to multiple packed"),
            std::string::npos);
  EXPECT_THROW(split.defaultSplitSizes({64}, {16}), assert_error);

  const TDM& xyb = TDM::TENSOR_DIM_MAPPING_XYB_C;
  // On XYB_C the unmapped original 1 must have size 1: 5 and 6 go to packed 0 and 1 and -1 to
  // packed 2, while 3 or a dynamic -1 in that place is refused.
  EXPECT_EQ(xyb.defaultSplitSizes({-1, 1, 5, 6}, {8, 8, 4}),
            (std::vector<int>{5, 6, -1}));
  EXPECT_NE(errorOf([&] { xyb.defaultSplitSizes({2, 3, 5, 6}, {8, 8, 4}); })
              .find("unmapped original dimension 1 has a non-trivial size"),
            std::string::npos);
  EXPECT_NE(errorOf([&] { xyb.defaultSplitSizes({2, -1, 5, 6}, {8, 8, 4}); })
              .find("must map a dynamic batch dimension 1"),
            std::string::npos);
}

TEST(TensorDimensionMappingTest, BuildSimpleTtShape)
{
  // Tile sizes come from the layout, each original size goes to the packed dimension it maps to,
  // and the free packed dimension gets size 1 with a tile of 1.
  PlainTensorMetadata md({-1, 10}, true, 0);
  TTShape layout({1, 16, 8});
  TTShape shape =
    TDM::TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(md, layout);
  ASSERT_EQ(shape.getNumDims(), 3);
  EXPECT_EQ(shape.getDim(0).getOriginalSize(), 1);
  EXPECT_EQ(shape.getDim(0).getTileSize(), 1);
  EXPECT_EQ(shape.getDim(1).getOriginalSize(), 10);
  EXPECT_EQ(shape.getDim(1).getTileSize(), 16);
  EXPECT_EQ(shape.getDim(1).getNumDuplicated(), 1);
  EXPECT_EQ(shape.getDim(2).getOriginalSize(), -1);
  EXPECT_EQ(shape.getDim(2).getTileSize(), 8);

  // A free packed dimension holds one value repeated over its tile; the
  // layout's interleaving is copied.
  TTShape wide({4, 16, 8});
  // A free packed dimension with a tile of 4 holds four copies of its one value, and interleaving
  // follows the layout dimension by dimension.
  wide.getDim(1).setInterleaved(true);
  TTShape built = TDM::TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(md, wide);
  EXPECT_EQ(built.getDim(0).getNumDuplicated(), 4);
  EXPECT_TRUE(built.getDim(1).isInterleaved());
  EXPECT_FALSE(built.getDim(2).isInterleaved());

  // Metadata of order 1 does not match XB's two originals, and a two-dimension layout does not
  // match its packed order of 3.
  EXPECT_NE(errorOf([&] {
              TDM::TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(
                PlainTensorMetadata({3}, true, std::nullopt), layout);
            }).find("has order that mismatches the original order"),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              TDM::TENSOR_DIM_MAPPING_XB.buildSimpleTtShape(md,
                                                            TTShape({16, 8}));
            }).find("has number of dims that mismatches"),
            std::string::npos);
}

TEST(TensorDimensionMappingTest, ConversionsOfTheConstants)
{
  const TDM& xb = TDM::TENSOR_DIM_MAPPING_XB;
  const DoubleTensor orig = countingTensor({5, 7});
  // XB turns [5,7] into [1,7,5]: the batch moves last, the features move to the middle and a free
  // leading 1 is added, so each value lands at (0,f,b).
  DoubleTensor t = orig;
  xb.convertTensorFromOrigToPacked(t);
  ASSERT_EQ(t.getShape(), (std::vector<int>{1, 7, 5}));
  for (int b = 0; b < 5; ++b)
    for (int f = 0; f < 7; ++f)
      EXPECT_EQ(t.at(0, f, b), orig.at(b, f));
  xb.convertTensorFromPackedToOrig(t);
  EXPECT_EQ(t.getShape(), orig.getShape());
  EXPECT_EQ(t.getFlattened(false), orig.getFlattened(false));

  // A packed tensor with size 2 in the free dimension is refused and left as it was; an order-3
  // original is refused as well.
  DoubleTensor wrong = countingTensor({2, 7, 5});
  const DoubleTensor wrongCopy = wrong;
  EXPECT_NE(errorOf([&] { xb.convertTensorFromPackedToOrig(wrong); })
              .find("Trying to map a tensor with "),
            std::string::npos);
  EXPECT_EQ(wrong.getFlattened(false), wrongCopy.getFlattened(false));
  DoubleTensor order3 = countingTensor({5, 7, 1});
  EXPECT_NE(errorOf([&] { xb.convertTensorFromOrigToPacked(order3); })
              .find("has order that mismatches the original order"),
            std::string::npos);

  const TDM& xyb = TDM::TENSOR_DIM_MAPPING_XYB_C;
  DoubleTensor image = countingTensor({2, 1, 3, 4});
  // General mappings need a layout to convert into packed form.
  EXPECT_EQ(errorOf([&] { xyb.convertTensorFromOrigToPacked(image); }),
            "convertTensorFromOrigToPacked without ttshape not implemented "
            "for generalized");
  // With original sizes {3,4,2}, the image [2,1,3,4] packs to [3,4,2] with packed (x,y,b) equal to
  // image (b,0,x,y); the way back needs no layout.
  TTShape layout({4, 4, 2});
  layout.setOriginalSizes({3, 4, 2});
  DoubleTensor packed = image;
  xyb.convertTensorFromOrigToPacked(packed, layout);
  ASSERT_EQ(packed.getShape(), (std::vector<int>{3, 4, 2}));
  for (int b = 0; b < 2; ++b)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y)
        EXPECT_EQ(packed.at(x, y, b), image.at(b, 0, x, y));
  xyb.convertTensorFromPackedToOrig(packed);
  EXPECT_EQ(packed.getShape(), image.getShape());
  EXPECT_EQ(packed.getFlattened(false), image.getFlattened(false));

  // Five channels cannot fit into the unmapped original 1, so the conversion is refused.
  DoubleTensor channels = countingTensor({2, 5, 3, 4});
  EXPECT_NE(errorOf([&] { xyb.convertTensorFromOrigToPacked(channels, layout); })
              .find("Trying to map a tensor with "),
            std::string::npos);
}

TEST(TensorDimensionMappingTest, OriginalToPackedToOriginalIsTheIdentity)
{
  struct Case
  {
    TDM mapping;
    std::vector<int> origShape;
    std::vector<int> packedShape; // for general mappings
  };
  // Flat permutations with and without free packed dimensions, then general mappings with splits
  // and unmapped originals; for example {{3,1},{2},{0}} packs [6,2,5] to [5,3,2,2,1], splitting
  // original 0's 6 into 3 (packed 1) times 2 (packed 3), with packed 4 free.
  const std::vector<Case> cases = {
    {TDM::createFromPerm({0}), {6}, {}},
    {TDM::createFromPerm({1, 0}), {3, 4}, {}},
    {TDM::createFromPerm({-1, 2, -1, 0, 1}), {2, 3, 4}, {}},
    {TDM::createFromPerm({2, 0, 1, -1}), {5, 1, 3}, {}},
    {TDM::createOriginalToPackedGeneral({{1, 0}}, 2), {12}, {3, 4}},
    {TDM::createOriginalToPackedGeneral({{2}, {0, 3}, {}}, 4),
     {3, 8, 1},
     {2, 1, 3, 4}},
    {TDM::createOriginalToPackedGeneral({{3, 1}, {2}, {0}}, 5),
     {6, 2, 5},
     {5, 3, 2, 2, 1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const DoubleTensor orig = countingTensor(c.origShape);
    DoubleTensor t = orig;
    if (c.mapping.isGeneralMapping()) {
      // General cases need a layout, built here from tiles of 8 with the expected packed sizes as
      // original sizes; flat cases check only the packed order.
      TTShape layout(std::vector<int>(c.packedShape.size(), 8));
      layout.setOriginalSizes(c.packedShape);
      c.mapping.convertTensorFromOrigToPacked(t, layout);
      EXPECT_EQ(t.getShape(), c.packedShape) << "case " << i;
    } else {
      c.mapping.convertTensorFromOrigToPacked(t);
      EXPECT_EQ(t.getOrder(), c.mapping.getOrder()) << "case " << i;
    }
    c.mapping.convertTensorFromPackedToOrig(t);
    EXPECT_EQ(t.getShape(), orig.getShape()) << "case " << i;
    EXPECT_EQ(t.getFlattened(false), orig.getFlattened(false)) << "case " << i;
  }
}

TEST(TensorDimensionMappingTest, SplitMappingsMatchNumpy)
{
  std::ifstream in(getTestDataDir() + "/ai/mapping_cases.txt");
  ASSERT_TRUE(in) << "missing tests/data/ai/mapping_cases.txt";
  int numCases = 0;
  std::string line;
  int packedOrder = 0;
  Lists lists;
  std::vector<int> origShape, packedShape;
  std::vector<double> origValues, packedValues;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    // A packedOrder line starts a new mapping, each list line adds the next original dimension's
    // packed list, and an end line runs the case.
    if (key == "packedOrder") {
      words >> packedOrder;
      lists.clear();
    } else if (key == "list") {
      lists.emplace_back();
      for (int p; words >> p;)
        lists.back().push_back(p);
    } else if (key == "orig_shape" || key == "packed_shape") {
      std::vector<int>& s = key == "orig_shape" ? origShape : packedShape;
      s.clear();
      for (int v; words >> v;)
        s.push_back(v);
    } else if (key == "orig_values" || key == "packed_values") {
      std::vector<double>& v =
        key == "orig_values" ? origValues : packedValues;
      v.clear();
      for (double x; words >> x;)
        v.push_back(x);
    } else if (key == "end") {
      ++numCases;
      TDM m = TDM::createOriginalToPackedGeneral(lists, packedOrder);
      DoubleTensor t;
      t.init(origShape, origValues, false);
      // The packed sizes come from the tile sizes when the layout is
      // incomplete: the split dimensions fill their leading tiles.
      std::vector<int> tiles;
      // Each tile is the smallest power of two not below the packed size, for example 3 gives 4
      // and 5 gives 8.
      for (int size : packedShape) {
        int ts = 1;
        while (ts < size)
          ts *= 2;
        tiles.push_back(ts);
      }
      TTShape layout(tiles);
      layout.getDim(0).setIncomplete();
      DoubleTensor packed = t;
      m.convertTensorFromOrigToPacked(packed, layout);
      EXPECT_EQ(packed.getShape(), packedShape) << "case " << numCases;
      EXPECT_EQ(packed.getFlattened(false), packedValues)
        << "case " << numCases;
      m.convertTensorFromPackedToOrig(packed);
      EXPECT_EQ(packed.getFlattened(false), origValues) << "case " << numCases;
    }
  }
  // Exactly two cases must be read, so a truncated or empty data file fails.
  EXPECT_EQ(numCases, 2);
}

TEST(TensorDimensionMappingTest, EditsOfTheOriginalDimensions)
{
  TDM m = TDM::TENSOR_DIM_MAPPING_XYB_C;
  // Removing the unmapped original 1 from XYB_C shifts originals 2 and 3 down to 1 and 2; the
  // packed side stays at order 3, with inverse 1,2,0.
  m.removeDimsFromOrig({1});
  EXPECT_EQ(listsOf(m), (Lists{{2}, {0}, {1}}));
  EXPECT_EQ(m.getOrder(), 3);
  EXPECT_EQ(inverseOf(m), (std::vector<int>{1, 2, 0}));
  EXPECT_TRUE(m.isGeneralMapping());

  TDM xb = TDM::TENSOR_DIM_MAPPING_XB;
  // Swapping XB's originals swaps their lists to {{1},{2}}, and the inverse follows; a reorder
  // list of the wrong length trips an assertion.
  xb.reorderOriginalDims({1, 0});
  EXPECT_EQ(listsOf(xb), (Lists{{1}, {2}}));
  EXPECT_EQ(inverseOf(xb), (std::vector<int>{-1, 0, 1}));
  EXPECT_THROW(xb.reorderOriginalDims({0}), assert_error);

  // Refused edits leave the mapping as it was.
  const TDM before = xb;
  // Duplicates in a reorder or removal, and a removal index past the two originals, all throw, and
  // both the mapping and its inverse stay as before.
  EXPECT_THROW(xb.reorderOriginalDims({0, 0}), std::invalid_argument);
  EXPECT_THROW(xb.removeDimsFromOrig({0, 0}), std::invalid_argument);
  EXPECT_THROW(xb.removeDimsFromOrig({1, 2}), std::out_of_range);
  EXPECT_EQ(xb, before);
  EXPECT_EQ(inverseOf(xb), (std::vector<int>{-1, 0, 1}));
}

TEST(TensorDimensionMappingTest, SaveAndLoad)
{
  std::ostringstream out;
  // XB saves to 48 bytes, and loading reads the same 48, overwriting XYB_C completely, inverse
  // included.
  EXPECT_EQ(TDM::TENSOR_DIM_MAPPING_XB.save(out), 48);
  TDM loaded = TDM::TENSOR_DIM_MAPPING_XYB_C;
  std::istringstream in(out.str());
  EXPECT_EQ(loaded.load(in), 48);
  EXPECT_EQ(loaded, TDM::TENSOR_DIM_MAPPING_XB);
  EXPECT_EQ(inverseOf(loaded), (std::vector<int>{-1, 1, 0}));

  std::ostringstream general;
  // A general mapping round-trips over the loaded XB as well.
  TDM::TENSOR_DIM_MAPPING_XYB_C.save(general);
  std::istringstream generalIn(general.str());
  loaded.load(generalIn);
  EXPECT_EQ(loaded, TDM::TENSOR_DIM_MAPPING_XYB_C);

  // Streams that break an invariant are refused and change nothing.
  auto form = [](bool isGeneral, const Lists& lists, int packedOrder,
                 const std::vector<std::optional<int>>& inverse,
                 size_t numLists) {
    // Writes the saved fields in order: the general flag, the list count (given on its own), the
    // lists, the packed order, the inverse count and the inverse entries.
    std::ostringstream o;
    BinIoUtils::writeBool(o, isGeneral);
    BinIoUtils::writeSizeT(o, numLists);
    for (const auto& l : lists)
      BinIoUtils::writeDimIntVector(o, l);
    BinIoUtils::writeDimInt(o, packedOrder);
    BinIoUtils::writeSizeT(o, inverse.size());
    for (const auto& e : inverse)
      BinIoUtils::writeOptionalDimInt(o, e);
    return o.str();
  };
  // In order: an inverse swapped against the lists, packed index 3 in an order-3 mapping, an empty
  // list in a flat mapping, packed 2 claimed twice, packed order 2 with a single inverse entry,
  // and 101 lists.
  const std::vector<std::string> bad = {
    form(false, {{2}, {1}}, 3, {std::nullopt, 0, 1}, 2), // wrong inverse
    form(false, {{3}, {1}}, 3, {std::nullopt, 1, 0}, 2), // index too large
    form(false, {{2}, {}}, 3, {std::nullopt, std::nullopt, 0}, 2), // simple
    form(true, {{2}, {2}}, 3, {std::nullopt, std::nullopt, 0}, 2), // twice
    form(true, {{0}}, 2, {0}, 1),                     // order vs entries
    form(true, Lists(101, std::vector<int>{}), 0, {}, 101), // too many
  };
  // Each bad stream is refused with std::runtime_error, and the target keeps its XYB_C contents.
  for (size_t i = 0; i < bad.size(); ++i) {
    TDM target = TDM::TENSOR_DIM_MAPPING_XYB_C;
    std::istringstream badIn(bad[i]);
    EXPECT_THROW(target.load(badIn), std::runtime_error) << "case " << i;
    EXPECT_EQ(target, TDM::TENSOR_DIM_MAPPING_XYB_C) << "case " << i;
  }
}
