// Crafted saved forms that once passed the loaders and then read past a
// buffer, overflowed an int, dropped values or took seconds and gigabytes to
// build: each is refused now, and the object it was loaded into keeps its
// content.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "engine/CkksParams.h"
#include "engine/Serialization.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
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

// Parameters received from elsewhere: a 2 KB frame declaring an insecure
// ring of 2^17 with 256 primes once took seconds and a gigabyte to load.
// Every frame below is refused before anything is built from it, unless the
// caller lowers the minimum security level explicitly.
TEST(CraftedFormsTest, EngineParametersBelowTheMinimumOrAboveTheCaps)
{
  using engine::CkksParams;
  auto frame = [](size_t n, size_t primes, int level) {
    engine::ByteWriter w;
    w.u64(n);
    w.vector(std::vector<uint64_t>(primes, 1));
    w.vector(std::vector<uint64_t>{});
    w.u64(0);
    w.i32(level);
    w.u64(0);
    return w.take();
  };
  auto loadError = [](const std::vector<uint8_t>& bytes,
                      const engine::StreamLimits& limits) -> std::string {
    engine::ByteReader r(bytes);
    try {
      CkksParams::load(r, limits);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  const engine::StreamLimits defaults;
  engine::StreamLimits insecure;
  insecure.minSecurityLevel = 0;
  EXPECT_NE(loadError(frame(size_t(1) << 17, 256, 0), defaults), "");
  EXPECT_NE(loadError(frame(size_t(1) << 17, 256, 0), insecure)
              .find("exceeds the maximum 64"),
            std::string::npos);
  EXPECT_NE(loadError(frame(size_t(1) << 18, 2, 0), insecure)
              .find("polynomial degree"),
            std::string::npos);

  // A well-formed insecure set: refused by default, loaded when allowed.
  const CkksParams weak = CkksParams::create(1024, {40, 30}, {40}, 0, 0);
  engine::ByteWriter w;
  weak.save(w);
  EXPECT_NE(loadError(w.data(), defaults).find("below the minimum 128"),
            std::string::npos);
  EXPECT_EQ(loadError(w.data(), insecure), "");
  // The declared level is checked against the moduli: 128 on a ring too
  // small for these primes is refused as well.
  CkksParams lying = weak;
  lying.securityLevel = 128;
  engine::ByteWriter wl;
  lying.save(wl);
  EXPECT_NE(loadError(wl.data(), defaults), "");
}

TEST(CraftedFormsTest, SealContextBelowTheMinimumOrAboveTheCaps)
{
  SealCkksContext he;
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 1, 30, 10);
  req.publicFunctions.rotate = NO_ROTATIONS;
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
  he.init(req);
  std::ostringstream out;
  he.save(out);
  const std::string form = out.str();
  {
    std::istringstream in(form);
    try {
      loadHeContext(in);
      ADD_FAILURE() << "an insecure context loaded by default";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("below the minimum 128"),
                std::string::npos)
        << e.what();
    }
    SealCkksContext target;
    std::istringstream again(form);
    EXPECT_THROW(target.load(again), std::runtime_error);
    EXPECT_FALSE(target.isInitialized());
  }
  {
    std::istringstream in(form);
    std::shared_ptr<HeContext> loaded = loadHeContext(in, 0);
    EXPECT_EQ(loaded->getSecurityLevel(), 0);
  }

  // The same context with parameters of degree 2^17 declared secure: the
  // ring is above what this backend builds, and is refused before any key
  // is read.
  std::ostringstream parms;
  he.getParms().save(parms, seal::compr_mode_type::none);
  const size_t at = form.find(parms.str());
  ASSERT_NE(at, std::string::npos);
  seal::EncryptionParameters big(seal::scheme_type::ckks);
  big.set_poly_modulus_degree(size_t(1) << 17);
  big.set_coeff_modulus(seal::CoeffModulus::Create(size_t(1) << 17, {60, 60}));
  std::ostringstream bigParms;
  big.save(bigParms, seal::compr_mode_type::none);
  std::string crafted = form.substr(0, at) + bigParms.str() +
                        form.substr(at + parms.str().size());
  const size_t levelAt = at + bigParms.str().size() + 8;
  const int32_t secure = 128;
  std::memcpy(&crafted[levelAt], &secure, 4);
  SealCkksContext target;
  target.setMinLoadedSecurityLevel(0);
  std::istringstream in(crafted);
  try {
    target.load(in);
    ADD_FAILURE() << "a ring of 2^17 loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("polynomial degree"),
              std::string::npos)
      << e.what();
  }
  EXPECT_FALSE(target.isInitialized());
}
