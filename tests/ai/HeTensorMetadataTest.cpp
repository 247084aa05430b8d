// HE tensor metadata: validation, batch dimensions, the fill operations and
// the saved form.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/HeTensorMetadata.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

using TDM = TensorDimensionMapping;

/// A shape of these tile and original sizes; an original size -1 makes its
/// dimension incomplete.
TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& orig)
{
  // shapeOf sets the original sizes with every -1 replaced by 1 and only afterwards marks those
  // dimensions incomplete; for example tiles {1, 16, 8} with orig {1, 12, -1} set original sizes
  // {1, 12, 1} and then mark dimension 2 incomplete.
  TTShape s(tiles);
  std::vector<int> complete = orig;
  for (int& o : complete)
    if (o == -1)
      o = 1;
  s.setOriginalSizes(complete);
  // The loop reads orig, not complete, so only the positions given as -1 are marked incomplete.
  for (size_t i = 0; i < orig.size(); ++i)
    if (orig[i] == -1)
      s.getDim(static_cast<int>(i)).setIncomplete();
  return s;
}

HeTensorMetadata make(const PlainTensorMetadata& plain,
                      const TDM& mapping,
                      const TTShape& shape)
{
  // make assigns the three fields directly and skips the full constructor, which validates
  // strictly, so the cases below can build inconsistent metadata.
  HeTensorMetadata m;
  m.plainTensorMetadata = plain;
  m.tensorDimensionMapping = mapping;
  m.ttShape = shape;
  return m;
}

// The shape has an unknown size -1 in dimension 0, and the third argument makes dimension 0 the
// batch dimension, as getBatchDim and getPackedBatchDim show below.
const PlainTensorMetadata BATCH_FEATURES({-1, 10}, true, 0);

} // namespace

TEST(HeTensorMetadataTest, Validate)
{
  // Every validation message starts with this prefix, so the cases compare the prefix plus their
  // specific text.
  const std::string illegal = "Illegal HE tensor metadata: ";
  HeTensorMetadata empty;
  // Non-strict validation accepts completely empty metadata, while strict validation first
  // requires the plain tensor metadata.
  EXPECT_NO_THROW(empty.validate(false));
  EXPECT_EQ(errorOf([&] { empty.validate(true); }),
            illegal + "plain tensor metadata is missing");

  // Under the XB mapping, tile dimension 2 is the packed batch dimension (see BatchDimensions), so
  // xb has its batch dimension incomplete and original size 10 in dimension 1 to match the plain
  // size 10.
  TTShape xb({1, 16, 8});
  xb.setOriginalSizes({1, 10, 8});
  xb.getDim(2).setIncomplete();
  struct Case
  {
    HeTensorMetadata m;
    bool strict;
    std::string start; // empty: passes
  };
  // With dimension 1 also incomplete there are two incomplete dimensions, printed as [1, -1/16,
  // -1/8], which validation refuses.
  TTShape twoIncomplete = xb;
  twoIncomplete.getDim(1).setIncomplete();
  // Index 9 passes strictly because original dimension 0 maps to packed dimensions 0 and 1, whose
  // original sizes 4 and 3 multiply to the plain size 12. Index 10 passes non-strictly without a
  // mapping although plain dimension 0 of size 1 has no TT dimension. Index 11 fails because the
  // sizes 1, 1, 5 do not line up with 5 and 7.
  const std::vector<Case> cases = {
    {make(BATCH_FEATURES, TDM(), TTShape()), true,
     illegal + "tensor dimension mapping is missing"},
    {make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB, TTShape()), true,
     illegal + "TT shape is missing"},
    {make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB, xb), true, ""},
    {make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB, twoIncomplete), false,
     illegal + "TT shape [1, -1/16, -1/8] contains more than one incomplete "
               "dimension"},
    {make(PlainTensorMetadata({4}, true, std::nullopt),
          TDM::TENSOR_DIM_MAPPING_XB, xb),
     false, illegal + "plain tensor metadata: [4] has order that mismatches"},
    {make(PlainTensorMetadata({2, 3, 4, 5}, true, std::nullopt),
          TDM::TENSOR_DIM_MAPPING_XYB_C, TTShape()),
     false,
     illegal + "plain tensor metadata: [2, 3, 4, 5] mismatches tensor "
               "dimension mapping: "},
    {make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB, shapeOf({16, 8}, {10, 8})), false,
     illegal + "TT shape: [10/16, 8/8] has number of dims that mismatches"},
    {make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB,
          shapeOf({2, 16, 8}, {2, 10, 8})),
     false, illegal + "Plain tensor metadata: "},
    {make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB,
          shapeOf({1, 16, 8}, {1, 12, -1})),
     false, illegal + "Plain tensor metadata: "},
    {make(PlainTensorMetadata({12}, true, std::nullopt),
          TDM::createOriginalToPackedGeneral({{0, 1}}, 2),
          shapeOf({4, 4}, {4, 3})),
     true, ""},
    {make(PlainTensorMetadata({1, 5, 7}, true, std::nullopt), TDM(),
          shapeOf({8, 8}, {5, 7})),
     false, ""},
    {make(PlainTensorMetadata({1, 1, 5}, true, std::nullopt), TDM(),
          shapeOf({8, 8}, {5, 7})),
     false,
     illegal + "Plain tensor metadata: "},
  };
  // An empty error means the call passed; otherwise only the start of the message is pinned with
  // find(...) == 0, and the longer tails are checked after the loop.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string error =
      errorOf([&] { cases[i].m.validate(cases[i].strict); });
    if (cases[i].start.empty())
      EXPECT_EQ(error, "") << "case " << i;
    else
      EXPECT_EQ(error.find(cases[i].start), 0u) << "case " << i << ": " << error;
  }
  // The messages of the two size checks.
  EXPECT_NE(errorOf([&] { cases[7].m.validate(false); })
              .find(", no original dimension is mapped into dimension 0 of "
                    "the TT shape and it should therefore have original size "
                    "of 1"),
            std::string::npos);
  // Index 8 fails because plain dimension 1 has size 10 while the packed dimension it maps to has
  // original size 12.
  EXPECT_NE(errorOf([&] { cases[8].m.validate(false); })
              .find(", the size of plain dimension 1 mismatches the size of "
                    "the dimension(s) it is mapped to"),
            std::string::npos);
  // Index 11 fails because its plain sizes 1, 1, 5 do not appear among the TT original sizes 5 and
  // 7. Index 10 passes with the same TT shape because its sizes are 1, 5, 7. The full constructor
  // below validates strictly, so an empty mapping throws there as it does in strict index 0.
  EXPECT_NE(errorOf([&] { cases[11].m.validate(false); })
              .find(", some dimension sizes of the plain tensor do not appear "
                    "in the TT shape"),
            std::string::npos);
  // The full constructor validates strictly.
  EXPECT_THROW(HeTensorMetadata(BATCH_FEATURES, TDM(), xb, 3, 1.0),
               std::runtime_error);
}

TEST(HeTensorMetadataTest, BatchDimensions)
{
  TTShape xb({1, 16, 8});
  HeTensorMetadata m =
    make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB, xb);
  // The system batch size is the tile size of the packed batch dimension: XB puts the batch on
  // tile dimension 2, whose tile size is 8.
  EXPECT_EQ(m.getSystemBatchSize(), 8);
  EXPECT_EQ(m.getPackedBatchDim(), 2);
  // Only tile dimension 0 is left unmapped by XB, so it is returned even though its tile size is
  // 1.
  EXPECT_EQ(m.getUnmappedPackedDimWithLargestTile(), 0);
  // The plain shape is replaced before the batch dimension is moved; packed dimension 1 maps back
  // to original dimension 1.
  m.plainTensorMetadata.setShape({5, 10});
  m.setBatchDimByPackedDim(1);
  EXPECT_EQ(m.plainTensorMetadata.getBatchDim(), 1);
  // Packed dimension 0 has no original dimension, so the call throws. The following check shows
  // that the earlier batch dimension 1 is kept.
  EXPECT_EQ(errorOf([&] { m.setBatchDimByPackedDim(0); }),
            "The given packedDim (0) is not mapped to any original dimension");
  EXPECT_EQ(m.plainTensorMetadata.getBatchDim(), 1);

  // Without a mapping packed dimension i is original dimension i.
  HeTensorMetadata plain = make(PlainTensorMetadata({4, 4, 4, 4}, true, 1),
                                TDM(), TTShape({2, 4, 8, 16}));
  // Original batch dimension 1 maps to packed dimension 1, whose tile size 4 becomes the system
  // batch size.
  EXPECT_EQ(plain.getPackedBatchDim(), 1);
  EXPECT_EQ(plain.getSystemBatchSize(), 4);
  plain.setBatchDimByPackedDim(3);
  EXPECT_EQ(plain.plainTensorMetadata.getBatchDim(), 3);

  // A batch dimension of size 1 that the mapping drops.
  HeTensorMetadata dropped =
    make(PlainTensorMetadata({1, 3, 4, 4}, true, 1),
         TDM::TENSOR_DIM_MAPPING_XYB_C, TTShape({4, 4, 8}));
  // XYB_C leaves original dimension 1 out of the three-dimensional TT shape. With batch size 1
  // there is no packed batch dimension and the system batch size is 1.
  dropped.plainTensorMetadata.setShape({2, 1, 4, 4});
  EXPECT_EQ(dropped.getSystemBatchSize(), 1);
  EXPECT_EQ(dropped.getPackedBatchDim(), std::nullopt);
  // Once the unmapped batch dimension has size 3, the system batch size cannot be derived and an
  // assertion fails.
  dropped.plainTensorMetadata.setShape({2, 3, 4, 4});
  EXPECT_THROW(dropped.getSystemBatchSize(), assert_error);
}

TEST(HeTensorMetadataTest, FillOperations)
{
  HeTensorMetadata m =
    make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB, TTShape({1, 16, 8}));
  // Plain {-1, 10} under XB gives {1, 10, -1}: unmapped tile dimension 0 gets 1, dimension 1 gets
  // 10, and the batch dimension keeps the unknown size -1.
  m.fillOrigSizesFromPlain();
  EXPECT_EQ(m.ttShape.getOriginalSizes(false), (std::vector<int>{1, 10, -1}));
  m.ttShape.setOriginalSizes({1, 12, 8});
  m.plainTensorMetadata = PlainTensorMetadata({3, 10}, true, std::nullopt);
  // This is the reverse direction, and the previous plain shape {3, 10} is overwritten: original
  // dimension 0 (batch) takes 8 from tile dimension 2, and original dimension 1 takes 12 from tile
  // dimension 1, giving {8, 12}.
  m.fillPlainFromOrigSizes();
  EXPECT_EQ(m.plainTensorMetadata.getShape(), (std::vector<int>{8, 12}));

  HeTensorMetadata split =
    make(PlainTensorMetadata({64, 3}, true, std::nullopt),
         TDM::createOriginalToPackedGeneral({{0, 2}, {1}}, 3),
         TTShape({16, 4, 8}));
  // Original dimension 0 of size 64 spreads over tile dimensions 0 and 2: dimension 0 takes its
  // full tile 16, and 64 / 16 = 4 is left for dimension 2 although its tile is 8. Original
  // dimension 1 puts 3 into tile dimension 1, giving {16, 3, 4}.
  split.fillOrigSizesFromPlain();
  EXPECT_EQ(split.ttShape.getOriginalSizes(false), (std::vector<int>{16, 3, 4}));
  // Going back multiplies the split sizes, 16 * 4 = 64, so the plain shape {64, 3} is recovered.
  split.fillPlainFromOrigSizes();
  EXPECT_EQ(split.plainTensorMetadata.getShape(), (std::vector<int>{64, 3}));

  HeTensorMetadata noMapping = make(PlainTensorMetadata({3, 5}, true, std::nullopt),
                                    TDM(), TTShape({4, 8}));
  // With no mapping, tile dimension i takes the size of plain dimension i.
  noMapping.fillOrigSizesFromPlain();
  EXPECT_EQ(noMapping.ttShape.getOriginalSizes(false), (std::vector<int>{3, 5}));

  HeTensorMetadata simple =
    make(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB, TTShape({4, 16, 8}));
  // The unmapped tile dimension 0 of tile size 4 becomes duplicated 4 times, dimension 1 gets
  // original size 10, and the batch dimension of unknown size is marked incomplete.
  simple.populateSimpleTtShape();
  EXPECT_EQ(simple.ttShape.getDim(0).getNumDuplicated(), 4);
  EXPECT_EQ(simple.ttShape.getDim(1).getOriginalSize(), 10);
  EXPECT_TRUE(simple.ttShape.getDim(2).isIncomplete());
}

TEST(HeTensorMetadataTest, SaveLoadAndPrint)
{
  // The full constructor validates strictly, so this metadata is consistent before it is saved.
  HeTensorMetadata m(BATCH_FEATURES, TDM::TENSOR_DIM_MAPPING_XB,
                     [] {
                       TTShape s({1, 16, 8});
                       s.setOriginalSizes({1, 10, 8});
                       s.getDim(2).setIncomplete();
                       return s;
                     }(),
                     3, 0.5);
  std::ostringstream out;
  // save returns the number of bytes it wrote, which is checked against everything in the stream.
  const std::streamoff written = m.save(out);
  EXPECT_EQ(written, static_cast<std::streamoff>(out.str().size()));
  HeTensorMetadata loaded;
  std::istringstream in(out.str());
  // load reports the same byte count, and the loaded object compares equal to the saved one.
  EXPECT_EQ(loaded.load(in), written);
  EXPECT_EQ(loaded, m);

  // An inconsistent object is not written; an inconsistent stream is
  // refused and changes nothing.
  HeTensorMetadata bad = m;
  // Plain size 11 no longer matches original size 10, so save throws before any byte reaches the
  // stream.
  bad.plainTensorMetadata.setShape({-1, 11});
  std::ostringstream badOut;
  EXPECT_THROW(bad.save(badOut), std::runtime_error);
  EXPECT_EQ(badOut.str(), "");
  // The same layout is assembled by hand from the three saved parts followed by the last 12 bytes
  // of the good form, so only the inconsistency makes load refuse it.
  std::ostringstream badForm;
  bad.plainTensorMetadata.save(badForm);
  bad.tensorDimensionMapping.save(badForm);
  bad.ttShape.save(badForm);
  badForm.write(out.str().data() + out.str().size() - 12, 12);
  HeTensorMetadata target;
  std::istringstream badIn(badForm.str());
  EXPECT_THROW(target.load(badIn), std::runtime_error);
  // The refused load leaves the target equal to a default object.
  EXPECT_EQ(target, HeTensorMetadata());

  std::ostringstream text;
  // A default object prints its plain metadata on the first line, and a later line carries chain
  // index -1 and scale factor 1.
  HeTensorMetadata().debugPrint("", VERBOSITY_REGULAR, text);
  const std::string t = text.str();
  EXPECT_NE(t.find("\nChain index: -1, scale factor: 1\n"), std::string::npos);
  EXPECT_EQ(t.find("Plain tensor metadata: []\n"), 0u);
}
