/*
 * Tests TTEncoder on mockup contexts of 8 and 16 slots, where encoding is exact, so most results
 * must match with zero difference. It covers tile contents of a simple layout, round trips over
 * many layouts with and without the tile mapping repository, and lazy modes. It also covers
 * complex packing on diagonal shapes, argument checks that leave the result unchanged, a data-less
 * context, single-tile encoding with masks, circuit recording, and assertEquals/testMse. Tests
 * that set the global internal flags clear them again before they finish.
 */
#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TTEncoderTestUtils.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingConfig.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTTileMappingRepository.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

namespace {

// Two shared contexts initialised together on first call; any slot count other than 8 returns the
// 16-slot one.
MockupContext& mockup(int slots)
{
  static MockupContext he8;
  static MockupContext he16;
  static bool initialised = [] {
    he8.init(HeConfigRequirement::insecure(8, 3, 40, 10));
    he16.init(HeConfigRequirement::insecure(16, 3, 40, 10));
    return true;
  }();
  (void)initialised;
  return slots == 8 ? he8 : he16;
}

/// Switches the tile mapping repository on for its lifetime.
struct MappingRepositoryOn
{
  // Sets the flag on construction, and the destructor clears it to false rather than restoring an
  // earlier value.
  MappingRepositoryOn() { tilecryptInternalFlags().useTileMappingRepository = true; }
  ~MappingRepositoryOn() { tilecryptInternalFlags().useTileMappingRepository = false; }
};

/// Layouts over tiles of 16 slots.
std::vector<LayoutCase> layouts16()
{
  // Tile sizes multiply to 16 in every case. "incomplete" gives only tile sizes, and the encoder
  // takes the original sizes 3x5 from the values.
  return {
    {"basic", shapeOf({basic(3, 2), basic(5, 8)}), {3, 5}},
    {"incomplete", TTShape({2, 8}), {3, 5}},
    {"interleaved", shapeOf({interleaved(5, 4), basic(7, 4)}), {5, 7}},
    {"interleaved size 1 over 3 tiles",
     shapeOf({interleaved(1, 4, 3), basic(6, 4)}), {1, 6}},
    {"duplicated", shapeOf({dupDim(4), basic(6, 4)}), {1, 6}},
    {"three dims", shapeOf({basic(2, 2), dupDim(2), interleaved(5, 4)}), {2, 1, 5}},
    {"diagonal", shapeOf({basic(32, 4), basic(4, 4)}, true), {32, 4}},
    {"complex", shapeOf({complexPacked(8, 4), basic(3, 4)}), {8, 3}},
    {"complex over two tiles", shapeOf({complexPacked(10, 4), basic(3, 4)}), {10, 3}},
    {"complex last dim", shapeOf({basic(3, 4), complexPacked(12, 4)}), {3, 12}},
    {"complex diagonal", shapeOf({complexPacked(64, 1), basic(16, 16)}, true),
     {64, 16}},
  };
}

// A 3x5 tensor in 2x4 tiles needs ceil(3/2) x ceil(5/4) = 2x2 = 4 tiles.
TEST(TTEncoderTest, TilesOfA3x5TensorIn2x4Tiles)
{
  MockupContext& he = mockup(8);
  TTEncoder enc(he);
  DoubleTensor vals = distinctValues({3, 5});
  PTileTensor res(he);
  enc.encode(res, shapeOf({basic(3, 2), basic(5, 4)}), vals);
  ASSERT_EQ(4, res.getNumUsedTiles());
  const Encoder& e = enc.getEncoder();

  // Tile (1,1) covers rows 2-3 and columns 4-7, where only element (2,4) exists. It sits in slot
  // 0, and the other 7 slots are zero.
  const std::vector<double> t11 = e.decodeDouble(res.getTileAt({1, 1}));
  EXPECT_EQ(vals.at(2, 4), t11.at(0));
  for (int s = 1; s < 8; ++s)
    EXPECT_EQ(0.0, t11.at(s));

  // Inside a tile, values are row-major: element (r, c) lands in slot 4 * r + c.
  const std::vector<double> t00 = e.decodeDouble(res.getTileAt({0, 0}));
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(vals.at(r, c), t00.at(4 * r + c));

  EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decodeDouble(res)));
}

// Every layout is run twice, with the repository off and on. The flag is cleared after the loop
// because failed EXPECTs do not stop it.
TEST(TTEncoderTest, RoundTripsAreExactOnMockup)
{
  MockupContext& he = mockup(16);
  const TTEncoder enc(he);
  const TTEncoder lazy(he, LAZY_ENCODING);
  for (bool useRepository : {false, true}) {
    for (const LayoutCase& c : layouts16()) {
      SCOPED_TRACE(c.name + (useRepository ? " (mapping repository)" : ""));
      tilecryptInternalFlags().useTileMappingRepository = useRepository;
      const DoubleTensor vals = distinctValues(c.sizes);

      PTileTensor plain(he);
      enc.encode(plain, c.shape, vals);
      EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decodeDouble(plain)));
      EXPECT_EQ(vals.getShape(), plain.getShape().getOriginalSizes(false));

      CTileTensor cipher(he);
      // Encrypting at chain index 2 must keep that index on the result.
      enc.encodeEncrypt(cipher, c.shape, vals, 2);
      EXPECT_EQ(2, cipher.getChainIndex());
      EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decryptDecodeDouble(cipher)));

      PTileTensor lazyPlain(he);
      lazy.encode(lazyPlain, c.shape, vals);
      // Decoding a lazily encoded tensor still returns the values without waking it.
      EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decodeDouble(lazyPlain)));
      // Woken up, its tiles decode to the same values.
      lazyPlain.wakeup();
      lazyPlain.setLazyMode(NONE);
      EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decodeDouble(lazyPlain)));
    }
  }
  tilecryptInternalFlags().useTileMappingRepository = false;
}

TEST(TTEncoderTest, ComplexDiagonalTilesPairValuesInBlocksOfTheSecondTileSize)
{
  // Dimension 0 complex packed with tile size 1, dimension 1 of tile size 8:
  // values of rows k and 8 + k of each block of 16 rows share slots.
  MockupContext& he = mockup(8);
  const TTEncoder enc(he);
  // Each tile holds 1x8 = 8 slots. Row 3 pairs with row 11, and row 16 pairs with row 24.
  const TTShape shape = shapeOf({complexPacked(32, 1), basic(8, 8)}, true);
  const DoubleTensor vals = distinctValues({32, 8});
  PTileTensor plain(he);
  enc.encode(plain, shape, vals);
  bool pairedRows = true;
  for (int t = 0; t < plain.getNumUsedTiles(); ++t)
    for (const std::complex<double>& v :
         enc.getEncoder().decodeComplex(plain.getTileByFlatIndex(t))) {
      bool found = false;
      // Each decoded slot must match some (r, c) whose real part is row r and whose imaginary part
      // is row r + 8, with r in the first half of its 16-row block. Because && short-circuits, row
      // r + 8 is read only when r % 16 < 8, so r + 8 stays below 32.
      for (int r = 0; r < 32 && !found; ++r)
        for (int c = 0; c < 8 && !found; ++c)
          found = v.real() == vals.at(r, c) && (r % 16) < 8 &&
                  v.imag() == vals.at(r + 8, c);
      pairedRows = pairedRows && found;
    }
  EXPECT_TRUE(pairedRows);
  EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decodeDouble(plain)));

  PTileTensor lazyPlain(he);
  TTEncoder(he, LAZY_ENCODING).encode(lazyPlain, shape, vals);
  EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decodeDouble(lazyPlain)));
}

// Each case starts from a 3x5 tensor encoded into 4x4 tiles at chain index 1. A rejected call must
// throw invalid_argument with the exact message and keep the shape, chain index and values as they
// were.
TEST(TTEncoderTest, FailedChecksLeaveTheResultUnchanged)
{
  MockupContext& he = mockup(16);
  const TTEncoder enc(he);
  const DoubleTensor good = distinctValues({3, 5});
  const DoubleTensor v3x5 = distinctValues({3, 5});
  const int top = he.getTopChainIndex();

  struct ErrorCase
  {
    std::string message;
    std::function<void(PTileTensor&)> call;
  };
  const std::vector<ErrorCase> cases = {
    {"Tile Tensor shape must be populated with at least one dimension",
     [&](PTileTensor& r) { enc.encode(r, TTShape(), v3x5); }},
    {"Tile Tensor shape defines tiles with incompatible number of slots (8 "
     "slots, while 16 were expected)",
     [&](PTileTensor& r) { enc.encode(r, TTShape({2, 4}), v3x5); }},
    {"Tile Tensor shape defines unknown unused slots",
     [&](PTileTensor& r) {
       // Two of these cases fail by size. 3x5 values do not fit a second dimension of original
       // size 4. A scalar counts as a 1x1 tensor, which does not fit a first dimension of size 3.
       enc.encode(r, shapeOf({TTDim(3, 4, 1, true), basic(5, 4)}), v3x5);
     }},
    {"Values are of mismatched shape: received 2 dimensions, expecting 3 "
     "dimensions",
     [&](PTileTensor& r) { enc.encode(r, TTShape({2, 2, 4}), v3x5); }},
    {"Attempting to encode a tensor with shape " + v3x5.getShapeAsString() +
       " to a mismatching tile tensor shape. Dimension 1 has size 5, "
       "mismatching tile tensor shape dimension.",
     [&](PTileTensor& r) {
       enc.encode(r, shapeOf({basic(3, 4), basic(4, 4)}), v3x5);
     }},
    {"Cannot encode with more than one complex packed dim",
     [&](PTileTensor& r) {
       enc.encode(r, shapeOf({complexPacked(4, 4), complexPacked(4, 4)}),
                  distinctValues({4, 4}));
     }},
    {"Attempting to encode a tensor with shape " +
       DoubleTensor({1, 1}).getShapeAsString() +
       " to a mismatching tile tensor shape. Dimension 0 has size 1, "
       "mismatching tile tensor shape dimension.",
     [&](PTileTensor& r) {
       enc.encode(r, shapeOf({basic(3, 4), basic(1, 4)}), 2.5);
     }},
    {"Illegal chain index value " + std::to_string(top + 1) +
       " where max=" + std::to_string(top),
     [&](PTileTensor& r) { enc.encode(r, TTShape({4, 4}), v3x5, top + 1); }},
  };

  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.message);
    PTileTensor res(he);
    // Chain index 1 is below the top, so the later check shows it survived the failed call.
    enc.encode(res, TTShape({4, 4}), good, 1);
    const TTShape before = res.getShape();
    expectThrowMessage<std::invalid_argument>([&] { c.call(res); }, c.message);
    EXPECT_EQ(before, res.getShape());
    EXPECT_EQ(1, res.getChainIndex());
    EXPECT_EQ(0.0, maxAbsDiff(good, enc.decodeDouble(res)));
  }
}

// Chain indexes 99 and -2 are refused before any tile is encrypted, so res keeps an empty shape
// with 0 dims.
TEST(TTEncoderTest, ChainIndexIsCheckedBeforeEncryptingEncodedTiles)
{
  MockupContext& he = mockup(16);
  const TTEncoder enc(he);
  CTileTensor res(he);
  EXPECT_THROW(enc.encodeEncrypt(res, TTShape({4, 4}), distinctValues({7, 9}), 99),
               std::invalid_argument);
  EXPECT_THROW(enc.encodeEncrypt(res, TTShape({4, 4}), 1.0, -2),
               std::invalid_argument);
  EXPECT_EQ(0, res.getShape().getNumDims());
}

// One scalar over two duplicated dimensions of 4 fills all 16 slots of the single tile, and
// decoding gives a 1x1 tensor.
TEST(TTEncoderTest, SingleValueIsSpreadOverDuplicatedSlots)
{
  MockupContext& he = mockup(16);
  const TTEncoder enc(he);
  PTileTensor res(he);
  enc.encode(res, shapeOf({dupDim(4), dupDim(4)}), 0.25);
  const std::vector<double> slots = enc.getEncoder().decodeDouble(res.getTileByFlatIndex(0));
  for (double v : slots)
    EXPECT_EQ(0.25, v);
  EXPECT_EQ(std::vector<int>({1, 1}), enc.decodeDouble(res).getShape());
}

// Lazy encoding leaves the tensor sleeping but already sets its mode, chain index and original
// sizes, and decoding still returns the values. The lazy encoder refuses to encrypt with an
// assertion failure, both through encodeEncrypt and when given an eagerly encoded plaintext.
TEST(TTEncoderTest, LazyEncodingKeepsValuesAndCannotEncrypt)
{
  MockupContext& he = mockup(16);
  const TTEncoder lazy(he, LAZY_ENCODING);
  const DoubleTensor vals = distinctValues({3, 5});
  PTileTensor res(he);
  lazy.encode(res, TTShape({2, 8}), vals, 1);
  EXPECT_TRUE(res.isSleeping());
  EXPECT_EQ(LAZY_ENCODING, res.getLazyMode());
  EXPECT_EQ(1, res.getChainIndex());
  EXPECT_EQ(std::vector<int>({3, 5}), res.getShape().getOriginalSizes(false));
  EXPECT_EQ(0.0, maxAbsDiff(vals, lazy.decodeDouble(res)));

  CTileTensor cipher(he);
  EXPECT_THROW(lazy.encodeEncrypt(cipher, TTShape({2, 8}), vals), assert_error);
  PTileTensor eager(he);
  TTEncoder(he).encode(eager, TTShape({2, 8}), vals);
  EXPECT_THROW(lazy.encrypt(cipher, eager), assert_error);
}

// Lazy loading needs a lazy-load file set beforehand. encodeEncrypt writes that file and leaves
// the tensor sleeping until wakeup. Decoding a sleeping plaintext throws "not been encoded yet".
TEST(TTEncoderTest, LazyLoadingPutsTheResultToSleep)
{
  MockupContext& he = mockup(16);
  const TTEncoder loading(he, LAZY_LOADING);
  const DoubleTensor vals = distinctValues({3, 5});
  const std::string dir = getUniqueTempDir();
  std::filesystem::create_directories(dir);

  CTileTensor cipher(he);
  cipher.setLazyLoadFile(dir + "/cipher.bin");
  loading.encodeEncrypt(cipher, TTShape({2, 8}), vals, 2);
  EXPECT_TRUE(cipher.isSleeping());
  EXPECT_EQ(2, cipher.getChainIndex());
  EXPECT_TRUE(std::filesystem::exists(dir + "/cipher.bin"));
  cipher.wakeup();
  EXPECT_EQ(0.0, maxAbsDiff(vals, loading.decryptDecodeDouble(cipher)));

  PTileTensor plain(he);
  plain.setLazyLoadFile(dir + "/plain.bin");
  loading.encode(plain, TTShape({2, 8}), vals);
  EXPECT_TRUE(plain.isSleeping());
  expectThrowMessage<std::runtime_error>([&] { loading.decodeDouble(plain); },
                                         "Tile Tensor has not been encoded yet");
  plain.wakeup();
  EXPECT_EQ(0.0, maxAbsDiff(vals, loading.decodeDouble(plain)));
  std::filesystem::remove_all(dir);

  // Without a lazy-load file nothing is encoded.
  CTileTensor noFile(he);
  EXPECT_THROW(loading.encodeEncrypt(noFile, TTShape({2, 8}), vals), assert_error);
  EXPECT_EQ(0, noFile.getShape().getNumDims());
  PTileTensor noFilePlain(he);
  EXPECT_THROW(loading.encode(noFilePlain, TTShape({2, 8}), vals), assert_error);
  EXPECT_EQ(0, noFilePlain.getShape().getNumDims());
}

// A 5x20 tensor in 2x8 tiles needs ceil(5/2) x ceil(20/8) = 3x3 = 9 tiles. With the repository
// switched on, its count of tile tensors must not change.
TEST(TTEncoderTest, DataLessContextEncodesEmptyTilesWithoutMappings)
{
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(16, 3, 40, 10));
  MappingRepositoryOn repositoryOn;
  const int servedBefore = TTTileMappingRepository::get().getNumTileTensors();
  const TTEncoder enc(he);
  CTileTensor res(he);
  enc.encodeEncrypt(res, TTShape({2, 8}), distinctValues({5, 20}), 1);
  EXPECT_EQ(3 * 3, res.getNumUsedTiles());
  EXPECT_EQ(1, res.getChainIndex());
  EXPECT_EQ(servedBefore, TTTileMappingRepository::get().getNumTileTensors());
}

// In 2x8 tiles the 3x5 tensor spans 2 tiles, and tile 1 holds rows 2 onward. The 6-entry mask
// multiplies slots 0-5, and slots from 6 on keep their unmasked values.
TEST(TTEncoderTest, EncodeOneTileAppliesTheMask)
{
  MockupContext& he = mockup(16);
  const TTEncoder enc(he);
  const TTShape shape = shapeOf({basic(3, 2), basic(5, 8)});
  const DoubleTensor vals = distinctValues({3, 5});
  std::vector<double> full;
  TTEncoder::extractTileValues(full, vals, shape, 1, nullptr);
  const std::vector<int> mask = {1, 0, 1, 0, 0, 1};

  PTile tile(he);
  enc.encodeOneTile(tile, shape, vals, -1, 1, mask, -1, nullptr);
  std::vector<double> got = enc.getEncoder().decodeDouble(tile);
  for (int s = 0; s < 16; ++s)
    EXPECT_EQ(s < 6 ? full[s] * mask[s] : full[s], got[s]) << s;

  const ComplexTensor cvals = ComplexTensor::createPacked(vals, 1, 2);
  const TTShape cshape = shapeOf({basic(3, 2), basic(3, 8)});
  std::vector<std::complex<double>> cfull;
  TTEncoder::extractTileValues(cfull, cvals, cshape, 0, nullptr);
  // The same mask applies to complex slots, with each complex value multiplied by the mask entry.
  enc.encodeOneTile(tile, cshape, cvals, -1, 0, mask, -1, nullptr);
  const std::vector<std::complex<double>> cgot = enc.getEncoder().decodeComplex(tile);
  for (int s = 0; s < 16; ++s)
    EXPECT_EQ(s < 6 ? cfull[s] * double(mask[s]) : cfull[s], cgot[s]) << s;

  // A mask of 17 entries exceeds the 16 slots and is refused.
  EXPECT_THROW(enc.encodeOneTile(tile, shape, vals, -1, 0,
                                 std::vector<int>(17, 1), -1, nullptr),
               std::invalid_argument);
}

/// A mockup context that reports itself as recording a circuit.
class RecordingMockupContext : public MockupContext
{
public:
  // The recording trait is set after init, so init runs first.
  RecordingMockupContext()
  {
    init(HeConfigRequirement::insecure(16, 3, 40, 10));
    traits.setIsCircuitRecording(true);
  }
};

// With encodeWithMTile on, -1 as the fourth argument fails an assertion and 7 throws
// runtime_error. Once the flag is off, the same call encodes normally, and slot 0 holds element
// (0,0).
TEST(TTEncoderTest, MessageTileRecordingNeedsValuesIdAndTheCircuitEncoder)
{
  RecordingMockupContext he;
  const TTEncoder enc(he);
  const TTShape shape = shapeOf({basic(3, 2), basic(5, 8)});
  const DoubleTensor vals = distinctValues({3, 5});
  PTile tile(he);
  tilecryptInternalFlags().encodeWithMTile = true;
  EXPECT_THROW(enc.encodeOneTile(tile, shape, vals, -1, 0, {}, -1, nullptr),
               assert_error);
  EXPECT_THROW(enc.encodeOneTile(tile, shape, vals, 7, 0, {}, -1, nullptr),
               std::runtime_error);
  tilecryptInternalFlags().encodeWithMTile = false;
  enc.encodeOneTile(tile, shape, vals, -1, 0, {}, -1, nullptr);
  EXPECT_EQ(vals.at(0, 0), enc.getEncoder().decodeDouble(tile).at(0));
}

// A default-constructed PTileTensor has never been encoded, so decoding must throw.
TEST(TTEncoderTest, DecodingAnUnencodedTensorFails)
{
  MockupContext& he = mockup(16);
  expectThrowMessage<std::runtime_error>(
    [&] { TTEncoder(he).decodeDouble(PTileTensor(he)); },
    "Tile Tensor has not been encoded yet");
}

TEST(TTEncoderTest, AssertEqualsAndTestMse)
{
  MockupContext& he = mockup(16);
  const TTEncoder enc(he);
  DoubleTensor vals({3, 2});
  for (int i = 0; i < vals.size(); ++i)
    vals.data()[i] = i - 2;  // -2 .. 3, element 2 is 0
  CTileTensor cipher(he);
  enc.encodeEncrypt(cipher, TTShape({4, 4}), vals);

  DoubleTensor close = vals;
  close.data()[1] += 0.005;
  EXPECT_NEAR(0.005, enc.assertEquals(cipher, "t", close, 0.01, false), 1e-12);
  EXPECT_NEAR(0.005 * 0.005 / 6, enc.testMse(cipher, close, "", -1), 1e-15);

  DoubleTensor far = vals;
  far.data()[4] += 0.02;
  // A difference of 0.02 exceeds the tolerance of 0.01. The printed report must start by naming
  // the first failing slot, 4.
  testing::internal::CaptureStdout();
  expectThrowMessage<std::runtime_error>(
    [&] { enc.assertEquals(cipher, "t", far, 0.01, false); },
    "Assert Equals Failed");
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, report.find("Error in checking diff:\nt, at slot 4, expected value: "))
    << report;

  // Relative comparison against an actual 0 uses the expected magnitude.
  DoubleTensor atZero = vals;
  atZero.data()[2] = 0.5;
  testing::internal::CaptureStdout();
  // For the relative case the reported value is 0.5, so it fails at tolerance 0.4 and passes at
  // 0.6.
  EXPECT_THROW(enc.assertEquals(cipher, "t", atZero, 0.4, true), std::runtime_error);
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("relative diff"));
  EXPECT_NEAR(0.5, enc.assertEquals(cipher, "t", atZero, 0.6, true), 1e-12);

  // A not-a-number never passes.
  DoubleTensor nan = vals;
  nan.data()[0] = std::nan("");
  testing::internal::CaptureStdout();
  // NaN fails even with a tolerance of 1e9.
  EXPECT_THROW(enc.assertEquals(cipher, "t", nan, 1e9, false), std::runtime_error);
  testing::internal::GetCapturedStdout();

  expectThrowMessage<std::runtime_error>(
    [&] { enc.assertEquals(cipher, "t", distinctValues({2, 3}), 0.1, false); },
    "Mismatching original shapes: tile tensor=" +
      cipher.getShape().toString(VERBOSITY_REGULAR) + " expected: " +
      distinctValues({2, 3}).getShapeAsString());
}

// A 5x3x7 tensor encrypted with the default generic packing config must decrypt back exactly.
TEST(TTEncoderTest, GenericPackingRoundTrip)
{
  MockupContext& he = mockup(16);
  const TTEncoder enc(he);
  const DoubleTensor vals = distinctValues({5, 3, 7});
  CTileTensor cipher(he);
  enc.encodeEncryptGenericPacking(cipher, vals, GenericPackingConfig());
  EXPECT_EQ(0.0, maxAbsDiff(vals, enc.decryptDecodeDouble(cipher)));
}

} // namespace
