/*
 * Tests CTile and PTile against the ClearContext backend. Each test encrypts small vectors, runs
 * tile operations, and checks three things: the decrypted slot values, the chain indices, and the
 * strings that the backend appends to the context log. That log shows which backend calls a tile
 * made or skipped, such as normalised rotations, alignment to a lower chain index, automatic
 * bootstrapping and masking of transparent results. The fixture's context and Encoder are created
 * fresh for each test. A test that changes traits or builds its own context therefore doesn't
 * affect the others.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/CTile.h"
#include "hebase/ClearBackend.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;
using namespace tilecrypt::test;

namespace {

template <typename F>
std::string errorOf(F&& f)
{
  // Returns the message of whatever std::exception the callable throws, or "<no exception>". A
  // test that expects an error then fails with a readable mismatch instead of passing silently.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Eight consecutive values from start, so iota8() is 1..8 and iota8(3) is 3..10.
std::vector<double> iota8(double start = 1)
{
  std::vector<double> v;
  for (int i = 0; i < 8; ++i)
    v.push_back(start + i);
  return v;
}

class CTileTest : public ::testing::Test
{
protected:
  std::shared_ptr<ClearContext> he = makeContext();
  Encoder enc{*he};

  // A chainIndex of -1 is passed through to the encoder, which encodes at the context's top chain
  // index.
  CTile encrypt(const std::vector<double>& vals, int chainIndex = -1)
  {
    CTile c(*he);
    enc.encodeEncrypt(c, vals, chainIndex);
    return c;
  }

  PTile encode(const std::vector<double>& vals, int chainIndex = -1)
  {
    PTile p(*he);
    enc.encode(p, vals, chainIndex);
    return p;
  }

  std::vector<double> values(const CTile& c)
  {
    return enc.decryptDecodeDouble(c);
  }

  // The dynamic_cast to a reference throws std::bad_cast if the tile's implementation belongs to
  // another backend.
  const ClearCiphertext& backend(const CTile& c)
  {
    return dynamic_cast<const ClearCiphertext&>(c.getImpl());
  }

  /// A context whose ciphertexts at chain index 1 are bootstrapped to 5
  /// before multiplications.
  std::shared_ptr<ClearContext> bootstrappingContext()
  {
    auto ctx = std::make_shared<ClearContext>();
    HeConfigRequirement req = clearRequirement();
    // Both flags are set, so multiplications at a low chain index bootstrap on their own instead
    // of requiring an explicit call.
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    ctx->init(req);
    return ctx;
  }
};

} // namespace

TEST_F(CTileTest, ArithmeticEndToEnd)
{
  CTile a = encrypt(iota8());
  CTile b = encrypt(std::vector<double>(8, 2));
  a.add(b);
  EXPECT_EQ(values(a), iota8(3));
  // Subtracting b restores 1..8, so the multiplication below doubles the original values.
  a.sub(b);
  a.multiply(b);
  EXPECT_EQ(values(a), (std::vector<double>{2, 4, 6, 8, 10, 12, 14, 16}));
  // The test expects one multiplication to lower the chain index by one, from the top of 5 to 4.
  EXPECT_EQ(a.getChainIndex(), 4);
  a.addScalar(1);
  a.negate();
  // Slot 0 goes 2 + 1 = 3, and negate makes it -3.
  EXPECT_EQ(values(a)[0], -3);
  // Only three values are given, and the encoder pads the remaining five slots with zeros.
  CTile c = encrypt({1, 2, 3});
  c.square();
  c.multiplyPlain(encode({2, 2, 2}));
  EXPECT_EQ(values(c), (std::vector<double>{2, 8, 18, 0, 0, 0, 0, 0}));
  // square and multiplyPlain each rescale once, so the chain index ends two below the top.
  EXPECT_EQ(c.getChainIndex(), 3);

  CTile all = encrypt(iota8());
  all.innerSum();
  // 1 + 2 + ... + 8 = 36, and innerSum leaves that total in every slot.
  EXPECT_EQ(values(all), std::vector<double>(8, 36));
}

TEST_F(CTileTest, ValueSemantics)
{
  CTile a = encrypt(iota8());
  CTile copy(a);
  // The copy is independent: changing it must leave a untouched.
  copy.addScalar(1);
  EXPECT_EQ(values(a), iota8());
  CTile& alias = a;
  // Self-assignment through an alias must keep the value intact.
  a = alias;
  EXPECT_EQ(values(a), iota8());
  CTile moved(std::move(copy));
  EXPECT_EQ(values(moved), iota8(2));
  std::unique_ptr<CTile> cl(a.clone());
  EXPECT_EQ(values(*cl), iota8());
  // getMultiply returns a new tile (slot 2 is 3 * 3 = 9) and leaves a unchanged.
  EXPECT_EQ(values(a.getMultiply(a))[2], 9);
  EXPECT_EQ(values(a), iota8());
}

TEST_F(CTileTest, RotationOffsetsAreNormalised)
{
  CTile a = encrypt(iota8());
  he->clearLog();
  // Every offset is a multiple of the 8 slots, so the tile must skip the backend entirely.
  for (int n : {0, 8, -8, 16})
    a.rotate(n);
  EXPECT_EQ(he->log.size(), 0u);
  a.rotate(-1);
  // An offset of 9 is reduced to 1, while -1 is passed on as is. The two rotations cancel, so the
  // values come back unchanged.
  a.rotate(9);
  EXPECT_EQ(he->log, (std::vector<std::string>{"rotate:-1", "rotate:1"}));
  EXPECT_EQ(values(a), iota8());
  a.rotate(1);
  // Rotation is to the left: slot i takes the old value of slot i + 1, wrapping around.
  EXPECT_EQ(values(a), (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 1}));
}

TEST_F(CTileTest, ChainIndexesOfCiphertextsAreAligned)
{
  CTile high = encrypt(iota8(), 5);
  CTile low = encrypt(iota8(), 3);
  CTile argHigh = high;
  low.add(argHigh); // a lowered copy of the argument is used
  EXPECT_EQ(argHigh.getChainIndex(), 5);
  EXPECT_EQ(low.getChainIndex(), 3);
  high.add(low); // this tile is lowered
  EXPECT_EQ(high.getChainIndex(), 3);
  // low holds 2..16 after its addition, so adding it to high's 1..8 gives multiples of 3.
  EXPECT_EQ(values(high), (std::vector<double>{3, 6, 9, 12, 15, 18, 21, 24}));

  // Without the trait no alignment happens between ciphertexts.
  he->mutableTraits().setSupportsChainIndices(false);
  CTile x = encrypt(iota8(), 5);
  CTile y = encrypt(iota8(), 3);
  he->clearLog();
  x.add(y);
  EXPECT_EQ(x.getChainIndex(), 5);
  // The backend logs "setChainIndex:3" whenever it lowers a tile, so a count of zero proves that
  // no alignment took place.
  EXPECT_EQ(he->countLog("setChainIndex:3"), 0);
}

TEST_F(CTileTest, PlaintextsAreAlignedToTheCiphertext)
{
  CTile c = encrypt(iota8(), 2);
  PTile p = encode(std::vector<double>(8, 1), 4);
  c.addPlain(p);
  EXPECT_EQ(p.getChainIndex(), 4);
  EXPECT_EQ(c.getChainIndex(), 2);
  // The plaintext at chain index 4 is aligned for the addition, yet the caller's PTile keeps index
  // 4.
  EXPECT_EQ(values(c), iota8(2));

  // A lower plaintext is re-encoded, also without the chain-index trait.
  he->mutableTraits().setSupportsChainIndices(false);
  CTile d = encrypt(iota8(), 4);
  PTile q = encode(std::vector<double>(8, 1), 1);
  // addTile with a PTile goes to the plaintext path. The plaintext at index 1, which is lower than
  // the ciphertext's 4, is re-encoded rather than lowering the ciphertext.
  d.addTile(q);
  EXPECT_EQ(values(d), iota8(2));
  EXPECT_EQ(d.getChainIndex(), 4);
  EXPECT_EQ(q.getChainIndex(), 1);
}

TEST_F(CTileTest, TileDispatch)
{
  CTile a = encrypt(iota8());
  CTile b = encrypt(std::vector<double>(8, 1));
  PTile p = encode(std::vector<double>(8, 2));
  he->clearLog();
  a.addTile(b);
  a.subTile(p);
  a.multiplyTileRaw(p);
  EXPECT_EQ(he->log,
            (std::vector<std::string>{"add", "subPlain", "multiplyPlainRaw"}));
  // The values are (1..8 + 1 - 2) * 2.
  EXPECT_EQ(values(a), (std::vector<double>{0, 2, 4, 6, 8, 10, 12, 14}));
}

TEST_F(CTileTest, AutomaticBootstrappingBeforeMultiplication)
{
  auto ctx = bootstrappingContext();
  Encoder e(*ctx);
  CTile a(*ctx), b(*ctx);
  e.encodeEncrypt(a, iota8(), 1);
  e.encodeEncrypt(b, iota8(), 1);
  ctx->clearLog();
  a.multiply(b);
  // Both operands sit at chain index 1 and are bootstrapped. Since b keeps index 1, its bootstrap
  // acts on a copy.
  EXPECT_EQ(ctx->countLog("bootstrap"), 2);
  EXPECT_EQ(b.getChainIndex(), 1);
  // a is bootstrapped to 5 and then rescaled once to 4.
  EXPECT_EQ(a.getChainIndex(), 4);

  // Integral scalars take the integer path, without bootstrapping.
  CTile c(*ctx);
  e.encodeEncrypt(c, iota8(), 1);
  ctx->clearLog();
  c.multiplyScalar(3.0);
  c.multiplyScalar(std::complex<double>(2, 0));
  EXPECT_EQ(ctx->log, (std::vector<std::string>{"multiplyScalarInt:3",
                                                "multiplyScalarInt:2"}));
  c.multiplyScalar(2.5);
  EXPECT_EQ(ctx->countLog("bootstrap"), 1);
  // Slot 1 becomes 2 * 3 * 2 * 2.5 = 30.
  EXPECT_EQ(e.decryptDecodeDouble(c)[1], 30);

  // Additions never bootstrap.
  CTile d(*ctx);
  e.encodeEncrypt(d, iota8(), 1);
  ctx->clearLog();
  d.add(d);
  EXPECT_EQ(ctx->countLog("bootstrap"), 0);
}

TEST_F(CTileTest, TransparentResultsAreMaskedAndKeepTheirValue)
{
  CTile a = encrypt(iota8());
  CTile same = a;
  // x - x yields a zero backend mask, and the tile has to mask that result so that it isn't
  // transparent.
  a.sub(same);
  EXPECT_FALSE(a.getImpl().isTransparent());
  EXPECT_EQ(values(a), std::vector<double>(8, 0));

  // A transparent ciphertext that carries a value keeps it when masked.
  CTile b = encrypt(iota8());
  // multiplyScalar(0) takes the integer path, which multiplies the backend mask by zero.
  b.multiplyScalar(0);
  b.addPlain(encode(iota8()));
  EXPECT_TRUE(b.getImpl().isTransparent()); // addPlain does not mask
  CTile c = b;
  c.addPlainRaw(encode(std::vector<double>(8, 1)));
  EXPECT_FALSE(c.getImpl().isTransparent());
  EXPECT_EQ(values(c), iota8(2));

  std::stringstream ss;
  // Saving also masks the tile being saved, which is why b is checked after save.
  b.save(ss);
  EXPECT_FALSE(b.getImpl().isTransparent());
  std::shared_ptr<CTile> loaded = loadCTile(*he, ss);
  EXPECT_EQ(values(*loaded), iota8());
  EXPECT_FALSE(loaded->getImpl().isTransparent());
}

TEST_F(CTileTest, SaveAndLoadThroughTheLoaderRegistry)
{
  CTile a = encrypt(iota8(), 3);
  std::stringstream ss;
  std::streamoff written = a.save(ss);
  std::string bytes = ss.str();
  // The saved stream must begin with this fixed header and the class name, and save must report
  // the total byte count.
  std::string expectedHeader = std::string("\x50\x52\x43\x54\x01\x04\x05\x01", 8) +
                               std::string("\x06\x00\x00\x00", 4) +
                               std::string("CTile\0", 6);
  EXPECT_EQ(bytes.substr(0, expectedHeader.size()), expectedHeader);
  EXPECT_EQ(written, static_cast<std::streamoff>(bytes.size()));

  he->clearLog();
  std::shared_ptr<Saveable> obj = Saveable::load(*he, ss);
  auto loaded = std::dynamic_pointer_cast<CTile>(obj);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(values(*loaded), iota8());
  EXPECT_EQ(loaded->getChainIndex(), 3);
  // Loading moves the ciphertext to device "0,0" exactly once.
  EXPECT_EQ(he->countLog("toDevice:0,0"), 1);

  // Ciphertexts belong to their context; plaintexts do not.
  auto other = makeContext();
  std::stringstream again(bytes);
  // A ciphertext is tied to the context it was saved from, so loading it into another context
  // fails.
  EXPECT_EQ(errorOf([&] { loadCTile(*other, again); }),
            "loading failed due to mismatching contexts.");
  PTile p = encode(iota8());
  std::stringstream plain;
  p.save(plain);
  std::string plainBytes = plain.str();
  std::stringstream plainIn(plainBytes);
  // The same plaintext bytes load into a different context and decode to the same values.
  auto otherPlain = Saveable::loadAndVerifyClass<PTile>(*other, plainIn, "PTile");
  EXPECT_EQ(Encoder(*other).decodeDouble(*otherPlain), iota8());
  std::stringstream plainAsCipher(plainBytes);
  // Bytes saved from a PTile are refused when a CTile is expected.
  EXPECT_EQ(errorOf([&] { loadCTile(*he, plainAsCipher); }),
            "Expected input to contain an object of type CTile. Instead found "
            "PTile");
}

TEST_F(CTileTest, ClearLastNSlots)
{
  CTile a = encrypt(iota8());
  a.clearLastNSlots(3);
  // Clearing the last 3 slots zeroes slots 5, 6 and 7.
  EXPECT_EQ(values(a), (std::vector<double>{1, 2, 3, 4, 5, 0, 0, 0}));
  he->clearLog();
  a.clearLastNSlots(0);
  // Clearing zero slots must not call the backend at all.
  EXPECT_EQ(he->log.size(), 0u);
  // Both values just outside the range [0, 8] must be rejected with the same message.
  for (int n : {-1, 9})
    EXPECT_EQ(errorOf([&] { a.clearLastNSlots(n); }),
              "The number of slots to clear must be in the range [0, 8], "
              "while the given number is " +
                std::to_string(n));
}

TEST_F(CTileTest, AssertCorrectScale)
{
  CTile a = encrypt(iota8());
  a.setScale(1024.00000000001);
  testing::internal::CaptureStdout();
  // A scale that is off by about 1e-11 only prints a warning, and the test then expects the scale
  // to be reset to 1024.
  a.assertCorrectScale("x", 1e-20, 1e-10, true, 1024);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("WARNING: x, wrong "
                                                         "scale: actual=",
                                                         0),
            0u);
  EXPECT_EQ(a.getScale(), 1024);

  a.setScale(1025);
  // A scale that is off by 1 throws and leaves the scale at 1025.
  EXPECT_EQ(errorOf([&] { a.assertCorrectScale("x", 1e-20, 1e-10, true, -1); }),
            "ERROR: x, wrong scale: actual=1025.000000 expected=1024.000000 "
            "diff=1.000000 epsilon=0.000000");
  EXPECT_EQ(a.getScale(), 1025);
}

TEST_F(CTileTest, PTileOperations)
{
  PTile p = encode({1.5, -2}, 1);
  he->clearLog();
  p.rotate(0);
  // Offsets 0 and 8 are no-ops on a plaintext and make no backend call.
  p.rotate(8);
  EXPECT_EQ(he->log.size(), 0u);
  // Any real rotation of a plaintext throws, as do plaintext multiplication and the all-zeroes
  // test.
  EXPECT_EQ(errorOf([&] { p.rotate(1); }), "not implemented yet.");
  EXPECT_EQ(errorOf([&] { p.multiplyPlain(p); }), "not implemented yet.");
  EXPECT_EQ(errorOf([&] { p.isAllZeroes(); }), "not implemented");

  PTile dst(*he);
  // Re-encoding a plaintext from chain index 1 into dst at index 3 keeps the values and pads the
  // rest with zeros.
  p.reencode(dst, 3);
  EXPECT_EQ(dst.getChainIndex(), 3);
  EXPECT_EQ(enc.decodeDouble(dst), (std::vector<double>{1.5, -2, 0, 0, 0, 0, 0, 0}));
  PTile untouched(*he);
  // Re-encoding to chain index 6 throws before dst is touched, so its chain index stays -1.
  EXPECT_THROW(p.reencode(untouched, 6), std::invalid_argument);
  EXPECT_EQ(untouched.getChainIndex(), -1);
}
