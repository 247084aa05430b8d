/*
 * Tests the default implementations behind the abstract ciphertext, encoder, message and
 * bootstrap-evaluator layers, run on the clear backend. Each test encrypts into a ClearContext,
 * calls one CTile, Encoder or evaluator method, and checks decoded values, entries in the
 * context's operation log, or exact exception texts. Several tests change the context's traits
 * through mutableTraits, or its numGpus and secretKey fields, to reach the refusing branches.
 * Rotations are read from the log, so a test clears it right before the call it measures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "hebase/CTile.h"
#include "hebase/ClearBackend.h"
#include "hebase/Encoder.h"
#include "hebase/NativeFunctionEvaluator.h"
#include "hebase/PTile.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assert.h"
#include "math/MTile.h"
#include "math/bootstrap/BootstrapEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::test;

namespace {

// Returns what() of a thrown std::exception, or "<no exception>" when nothing is thrown; other
// exception types propagate.
template <typename F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Eight values, matching the clear context's slot count: nine expected values are refused below.
std::vector<double> iota8()
{
  return {1, 2, 3, 4, 5, 6, 7, 8};
}

class DefaultsTest : public ::testing::Test
{
protected:
  std::shared_ptr<ClearContext> he = makeContext();
  Encoder enc{*he};

  CTile encrypt(const std::vector<double>& vals)
  {
    CTile c(*he);
    enc.encodeEncrypt(c, vals);
    return c;
  }

  // Collects the offset text after the "rotate:" prefix of each log entry; rfind with position 0
  // is a prefix test.
  std::vector<std::string> rotations()
  {
    std::vector<std::string> res;
    for (const std::string& s : he->log)
      if (s.rfind("rotate:", 0) == 0)
        res.push_back(s.substr(7));
    return res;
  }
};

/// A plaintext-only encoder whose decode returns fixed values.
class FixedEncoder : public ClearEncoder
{
public:
  // Returned whatever plaintext is passed, so the rounding of decodeInt and decodeLong can be
  // tested on chosen values.
  std::vector<double> decoded;
  using ClearEncoder::ClearEncoder;
  std::vector<double> decodeDouble(const AbstractPlaintext&) const override
  {
    return decoded;
  }
};

} // namespace

// ---------------------------------------------------------------------------
// AbstractCiphertext

TEST_F(DefaultsTest, InnerSumRotations)
{
  // Offsets double from rot1 while below rot2: 1, 2, 4 for both 8 and 6, none when rot1 equals
  // rot2, and negated offsets when reversed.
  struct Case
  {
    int rot1, rot2;
    bool reverse;
    std::vector<std::string> expected;
  } cases[] = {{1, 8, false, {"1", "2", "4"}},
               {1, 6, false, {"1", "2", "4"}},
               {4, 4, false, {}},
               {1, 8, true, {"-1", "-2", "-4"}}};
  for (const Case& c : cases) {
    CTile a = encrypt(iota8());
    // Cleared after encryption so that only innerSum's rotations are counted.
    he->clearLog();
    a.getImpl().innerSum(c.rot1, c.rot2, c.reverse);
    EXPECT_EQ(rotations(), c.expected);
  }
  CTile a = encrypt(iota8());
  // An offset of 0 and one of -1 give the same error.
  EXPECT_EQ(errorOf([&] { a.innerSum(0, 8, false); }),
            "Rotation offsets should be positive.");
  EXPECT_EQ(errorOf([&] { a.multiplySlots(1, -1, false); }),
            "Rotation offsets should be positive.");
  CTile m = encrypt({1, 2, 3, 4, 1, 1, 1, 1});
  // Slot 0 gets the product of four consecutive slots: 1 * 2 * 3 * 4 = 24.
  m.getImpl().multiplySlots(1, 4, false);
  EXPECT_EQ(enc.decryptDecodeDouble(m)[0], 24);
}

TEST_F(DefaultsTest, SumExpBySquaring)
{
  for (bool leftToRight : {true, false}) {
    CTile a = encrypt(iota8());
    // Five consecutive slots summed cyclically: slot 0 gets 1 + 2 + 3 + 4 + 5 = 15, slot 7 gets 8
    // + 1 + 2 + 3 + 4 = 18.
    if (leftToRight)
      a.sumExpBySquaringLeftToRight(5);
    else
      a.sumExpBySquaringRightToLeft(5);
    std::vector<double> v = enc.decryptDecodeDouble(a);
    EXPECT_EQ(v[0], 15);
    EXPECT_EQ(v[7], 18);
  }
  // Both directions must give slot 0 the sum of the first n values taken cyclically, e.g. 36 for n
  // = 8.
  for (int n : {1, 2, 3, 6, 7, 8}) {
    CTile l = encrypt(iota8()), r = encrypt(iota8());
    l.sumExpBySquaringLeftToRight(n);
    r.sumExpBySquaringRightToLeft(n);
    double expected = 0;
    for (int i = 0; i < n; ++i)
      expected += iota8()[i % 8];
    EXPECT_EQ(enc.decryptDecodeDouble(l)[0], expected) << n;
    EXPECT_EQ(enc.decryptDecodeDouble(r)[0], expected) << n;
  }

  CTile a = encrypt(iota8());
  // A count of 0 leaves the tile unchanged; only the left-to-right form prints a line.
  testing::internal::CaptureStdout();
  a.sumExpBySquaringLeftToRight(0);
  a.sumExpBySquaringRightToLeft(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "sumExpBySquaringLeftToRight() finished with 0 rotations\n");
  EXPECT_EQ(enc.decryptDecodeDouble(a), iota8());
}

TEST_F(DefaultsTest, ScaleAndComplexOperations)
{
  CTile a = encrypt(iota8());
  a.setScale(std::pow(2.0, 40));
  // The value is doubled by halving the recorded scale, 2^40 to 2^39, instead of changing the
  // data.
  a.multiplyByChangingScale(2);
  EXPECT_EQ(a.getScale(), std::pow(2.0, 39));

  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<std::complex<double>>{{1, 2}, {3, -1}});
  c.multiplyImaginaryUnit();
  // (1 + 2i) * i = -2 + i.
  EXPECT_EQ(enc.decryptDecodeComplex(c)[0], std::complex<double>(-2, 1));
  c.nullifyImaginaryPart();
  // (3 - i) * i = 1 + 3i
  EXPECT_EQ(enc.decryptDecodeComplex(c)[1], std::complex<double>(1, 0));

  // Without complex support every complex operation throws the same text, while
  // nullifyImaginaryPart turns into a no-op that logs nothing.
  he->mutableTraits().setSupportsComplexNumbers(false);
  const std::string noComplex =
    "HeContext does not support operations with complex numbers.";
  EXPECT_EQ(errorOf([&] { c.multiplyImaginaryUnit(); }), noComplex);
  AbstractCiphertext& impl = c.getImpl();
  const std::complex<double> z(1, 1);
  EXPECT_EQ(errorOf([&] { impl.addScalar(z); }), noComplex);
  EXPECT_EQ(errorOf([&] { impl.multiplyScalar(z); }), noComplex);
  EXPECT_EQ(errorOf([&] { impl.multiplyScalarRaw(z); }), noComplex);
  he->clearLog();
  c.nullifyImaginaryPart();
  EXPECT_TRUE(he->log.empty());
  // getSize and remod have no default implementation and throw.
  EXPECT_EQ(errorOf([&] { c.getSize(); }),
            "getSize operation not implemented for this class of ciphertext");
  EXPECT_EQ(errorOf([&] { c.getImpl().remod(3); }),
            "remod operation not implemented for this class of ciphertext");
}

TEST_F(DefaultsTest, EncryptZeroIfTransparent)
{
  // A tile that is not transparent is left alone: nothing logged, default scale kept. After
  // multiplying by 0 the call encrypts once, copies the tile's scale 512 into the encoder's
  // default, and the tile is no longer transparent.
  CTile a = encrypt(iota8());
  enc.setDefaultScale(77);
  he->clearLog();
  a.getImpl().encryptZeroIfTransparent();
  EXPECT_TRUE(he->log.empty());
  EXPECT_EQ(enc.getDefaultScale(), 77);

  a.multiplyScalar(0);
  a.setScale(512);
  a.getImpl().encryptZeroIfTransparent();
  EXPECT_EQ(he->countLog("encrypt"), 1);
  EXPECT_EQ(enc.getDefaultScale(), 512);
  EXPECT_FALSE(a.getImpl().isTransparent());
}

TEST_F(DefaultsTest, DebugPrint)
{
  // With scaled encoding on, logscale appears in the output; NONE prints nothing, REGULAR adds the
  // name and bit usage, and without a secret key bit usage gives way to the NO SECRET KEY suffix.
  he->mutableTraits().setSupportsScaledEncoding(true);
  CTile a = encrypt(iota8());
  std::stringstream low;
  a.debugPrint("", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "CTile CI=5, logscale=10\n");
  std::stringstream none;
  a.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::stringstream regular;
  a.debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str().rfind("CTile t: CI=5, logscale=10, bit usage=13,", 0),
            0u);
  he->secretKey = false;
  std::stringstream noKey;
  a.debugPrint("", VERBOSITY_REGULAR, noKey);
  EXPECT_EQ(noKey.str(), "CTile CI=5, logscale=10 NO SECRET KEY\n");
}

// ---------------------------------------------------------------------------
// AbstractEncoder

TEST_F(DefaultsTest, RoundingDecoders)
{
  FixedEncoder fixed(*he);
  // Halves round away from zero: 2.5 to 3, -2.5 to -3, 2.4999 to 2, -0.6 to -1.
  fixed.decoded = {2.5, -2.5, 2.4999, -0.6};
  PTile p(*he);
  EXPECT_EQ(fixed.decodeInt(p.getImpl()), (std::vector<int>{3, -3, 2, -1}));
  EXPECT_EQ(fixed.decodeLong(p.getImpl()), (std::vector<long>{3, -3, 2, -1}));
}

TEST_F(DefaultsTest, AssertEquals)
{
  CTile a(*he);
  enc.encodeEncrypt(a, std::vector<double>{1.0000001, 2, 7});
  // Only as many slots as expected values are compared, so 7 in slot 2 is ignored and the result
  // is the largest difference, about 1e-7; an empty expected vector gives 0.
  EXPECT_NEAR(enc.assertEquals(a, "t", std::vector<double>{1, 2}, 1e-6, false),
              1e-7,
              1e-12);
  EXPECT_EQ(enc.assertEquals(a, "t", std::vector<int>{}, 0, false), 0);

  CTile zero(*he);
  enc.encodeEncrypt(zero, std::vector<double>{0});
  // In relative mode, a 0 in the ciphertext against an expected 1e-7 passes with tolerance 1e-6.
  EXPECT_NO_THROW(
    enc.assertEquals(zero, "t", std::vector<double>{1e-7}, 1e-6, true));

  testing::internal::CaptureStdout();
  // With tolerance 0 the 1e-7 difference fails: the slot report is printed first, then the
  // exception is thrown.
  EXPECT_EQ(errorOf([&] {
              enc.assertEquals(a, "t", std::vector<double>{1, 2}, 0, false);
            }),
            "Assert Equals Failed");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("Error in checking diff:\nt, at slot 0", 0), 0u);

  // A NaN on either side is a mismatch, in both the absolute and relative forms.
  for (bool percent : {false, true}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] {
                enc.assertEquals(a, "t", std::vector<double>{NAN}, 1, percent);
              }),
              "Assert Equals Failed");
    testing::internal::GetCapturedStdout();
  }

  // Nine expected values exceed the eight slots.
  std::vector<double> nine(9, 0);
  EXPECT_EQ(errorOf([&] { enc.assertEquals(a, "t", nine, 1, false); }),
            "Size of expected values vector is bigger than size of cipher");
}

TEST_F(DefaultsTest, EncoderSettingDefaults)
{
  FixedEncoder plain(*he);
  // Defaults: CPU device 0; turning decrypt noise off is accepted, turning it on or asking for its
  // precision is refused.
  EXPECT_EQ(plain.getDefaultDevice(), std::make_pair(DEVICE_CPU, 0));
  EXPECT_NO_THROW(plain.setDecryptAddedNoiseEnabled(false));
  EXPECT_FALSE(plain.getDecryptAddedNoiseEnabled());
  EXPECT_EQ(errorOf([&] { plain.setDecryptAddedNoiseEnabled(true); }),
            "Enabling decrypt added noise not supported");
  EXPECT_EQ(errorOf([&] { plain.getDecryptAddedNoisePrecision(); }),
            "Decrypt added noise precision not supported");
}

TEST_F(DefaultsTest, Messages)
{
  VectorMessage m(*he);
  // The message starts with no slots; setting nine values throws and leaves the previous count of
  // 8.
  EXPECT_EQ(m.slotCount(), 0);
  m.set({1, 2, 3});
  EXPECT_EQ(m.slotCount(), 3);
  EXPECT_NO_THROW(m.set(std::vector<std::complex<double>>(8, 1)));
  EXPECT_THROW(m.set(std::vector<std::complex<double>>(9, 1)), assert_error);
  EXPECT_EQ(m.slotCount(), 8);

  MTile tile(*he);
  tile.set({5, 6});
  PTile p(*he);
  enc.encode(p, tile);
  // A two-value MTile is zero-padded to all eight slots; encrypting the MTile directly is refused.
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{5, 6, 0, 0, 0, 0, 0, 0}));
  CTile c(*he);
  EXPECT_THROW(enc.encryptTile(c, tile), assert_error);
}

// ---------------------------------------------------------------------------
// Encoder

TEST_F(DefaultsTest, ValidateChainIndex)
{
  // -1 stands for the top index 5 and 0 is valid; 6 and -2 are refused. Once explicit chain
  // indices are off, any value maps to -1.
  EXPECT_EQ(enc.validateChainIndex(-1), 5);
  EXPECT_EQ(enc.validateChainIndex(0), 0);
  EXPECT_EQ(errorOf([&] { enc.validateChainIndex(6); }),
            "Illegal chain index value 6 where max=5");
  EXPECT_EQ(errorOf([&] { enc.validateChainIndex(-2); }),
            "Illegal chain index value -2 where max=5");
  he->mutableTraits().setSupportsExplicitChainIndices(false);
  EXPECT_EQ(enc.validateChainIndex(100), -1);

  PTile p(*he);
  // Encoding a scalar fills every slot with it.
  enc.encode(p, 3);
  EXPECT_EQ(enc.decodeDouble(p), std::vector<double>(8, 3));
}

TEST_F(DefaultsTest, EncryptTileAndErrorStats)
{
  CTile src = encrypt(iota8());
  CTile dst(*he);
  enc.encryptTile(dst, src);
  // Changing src after encryptTile leaves dst as it was, and a PTile can be the source as well.
  src.addScalar(1);
  EXPECT_EQ(enc.decryptDecodeDouble(dst), iota8());
  PTile p(*he);
  enc.encode(p, iota8());
  enc.encryptTile(dst, p);
  EXPECT_EQ(enc.decryptDecodeTileDouble(dst), iota8());
  EXPECT_EQ(enc.decryptDecodeTileDouble(p), iota8());

  std::stringstream csv;
  // The compact form prints three zeros; the full form begins with the max-diff line. Expected
  // values of another length are refused.
  enc.printErrorStats(dst, iota8(), csv, true);
  EXPECT_EQ(csv.str(), "0, 0, 0");
  std::stringstream full;
  enc.printErrorStats(dst, iota8(), full, false);
  EXPECT_EQ(full.str().rfind("Max diff  : expected=1 actual=1 diff=0 diff%=0%\n",
                             0),
            0u);
  EXPECT_THROW(enc.printErrorStats(dst, {1, 2}, csv, true),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Bootstrap evaluator facade

TEST_F(DefaultsTest, BootstrapEvaluatorChecks)
{
  BootstrapConfig cfg;
  // Only coef2slot without FFT combined with slot2coef via FFT is refused; with both off the
  // evaluator is built, until the context stops reporting CKKS bootstrapping support.
  cfg.coef2slotViaFFT = false;
  EXPECT_EQ(errorOf([&] { BootstrapEvaluator ev(*he, cfg); }),
            "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  cfg.slot2coefViaFFT = false;
  EXPECT_NO_THROW(BootstrapEvaluator ev(*he, cfg));

  he->mutableTraits().setSupportsCKKSBootstrapping(false);
  EXPECT_EQ(errorOf([&] { BootstrapEvaluator ev(*he, cfg); }),
            "Expecting HeContext that supports CKKS Bootstrapping, and given "
            "ClearLib-Clear");

  // The clear evaluator is built despite the trait, but its bootstrapReal and bootstrapMockup
  // throw.
  ClearBootstrapEvaluator eval(*he, cfg);
  CTile c = encrypt(iota8());
  EXPECT_EQ(errorOf([&] { eval.bootstrapReal(c, c); }),
            "bootstrapReal not implemented");
  EXPECT_EQ(errorOf([&] { eval.bootstrapMockup(c); }),
            "bootstrapMockup not implemented");
}

TEST_F(DefaultsTest, HybridDeviceMoves)
{
  BootstrapConfig cfg;
  ClearBootstrapEvaluator eval(*he, cfg);
  CTile c = encrypt(iota8());
  // Without a hybrid default the move changes nothing and returns the current device.
  EXPECT_EQ(eval.moveToGpuIfHybrid(c), std::make_pair(DEVICE_CPU, 0));
  EXPECT_EQ(c.getCurrentDevice().first, DEVICE_CPU);

  he->numGpus = 2;
  // In hybrid mode with two GPUs the tile moves to a GPU below index 2 and the previous device is
  // returned; a second call keeps it there, and switching back restores prev.
  he->setDefaultDevice(DEVICE_CPU, 0, true);
  std::pair<DeviceType, int> prev = eval.moveToGpuIfHybrid(c);
  EXPECT_EQ(prev, std::make_pair(DEVICE_CPU, 0));
  EXPECT_EQ(c.getCurrentDevice().first, DEVICE_GPU);
  EXPECT_LT(c.getCurrentDevice().second, 2);
  EXPECT_EQ(eval.moveToGpuIfHybrid(c).first, DEVICE_GPU);
  eval.switchBackFromGpuIfHybrid(c, prev);
  EXPECT_EQ(c.getCurrentDevice(), prev);

  // A context that reports no GPU refuses to pick one.
  he->numGpus = 0;
  // The failed move leaves the tile on its device.
  EXPECT_THROW(eval.moveToGpuIfHybrid(c), std::runtime_error);
  EXPECT_EQ(c.getCurrentDevice(), prev);

  he->numGpus = 1;
  he->setDefaultDevice(DEVICE_CPU, 0, false);
  // Outside hybrid mode switching back with {DEVICE_CPU, 3} returns without error; once the tile
  // sits on a GPU, switching back throws assert_error.
  eval.switchBackFromGpuIfHybrid(c, {DEVICE_CPU, 3});
  c.toDevice(DEVICE_GPU, 0);
  EXPECT_THROW(eval.switchBackFromGpuIfHybrid(c, prev), assert_error);
}

TEST_F(DefaultsTest, NativeFunctionEvaluator)
{
  NativeFunctionEvaluator eval(*he);
  // The copy throws the same way, and the failed calls leave c's values unchanged.
  NativeFunctionEvaluator copy = eval;
  CTile c = encrypt(iota8());
  EXPECT_EQ(errorOf([&] { eval.powerInPlace(c, 2); }), "not implemented");
  EXPECT_EQ(errorOf([&] { copy.totalProduct(c, {}); }), "not implemented");
  EXPECT_EQ(enc.decryptDecodeDouble(c), iota8());
}
