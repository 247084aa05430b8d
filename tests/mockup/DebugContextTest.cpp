/*
 * Tests the debug context, which runs operations on two inner mockup contexts side by side and
 * compares their results slot by slot against a tolerance. The fixture initializes both inner
 * contexts with 8 slots and top chain index 4, builds the debug context with tolerance 1e-5, and
 * encrypts through it. skewSecond changes the second inner ciphertext directly, so the next
 * checked operation must report the difference. CaptureStdout collects the mismatch report and
 * warnings the context prints. Cases cover naming and forwarding, the operation log, tolerance and
 * NaN, the debug encoder and plaintext, serialization of contexts, ciphertexts and keys, and
 * unequal slot counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

// Returns the message of any std::exception that f throws, or an empty string when f returns
// normally.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Captures standard output for the lifetime of the object.
class CaptureStdout
{
public:
  // buffer is declared before old, so it is already constructed when cout is switched to it; the
  // destructor puts the saved buffer back.
  CaptureStdout() : old(std::cout.rdbuf(buffer.rdbuf())) {}
  ~CaptureStdout() { std::cout.rdbuf(old); }
  std::string str() const { return buffer.str(); }

private:
  std::ostringstream buffer;
  std::streambuf* old;
};

// Insecure settings with top chain index 4; only the slot count varies between tests.
HeConfigRequirement req(int slots)
{
  return HeConfigRequirement::insecure(slots, 4, 40, 10);
}

class DebugContextTest : public ::testing::Test
{
protected:
  MockupContext h1;
  MockupContext h2;
  std::unique_ptr<DebugContext> he;

  void SetUp() override
  {
    h1.init(req(8));
    h2.init(req(8));
    // Both inner contexts must already be initialized at this point, since a half-initialized pair
    // is refused.
    he = std::make_unique<DebugContext>(h1, h2, 1e-5, false);
  }

  CTile encrypt(const std::vector<double>& vals)
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, vals);
    return c;
  }

  DebugCiphertext& debugOf(CTile& c)
  {
    // Reaches the inner pair of a tile; throws std::bad_cast if the tile was not made by the debug
    // context.
    return dynamic_cast<DebugCiphertext&>(c.getImpl());
  }

  // Changes one slot of the second inner ciphertext behind the debug
  // context's back.
  void skewSecond(CTile& c, int slot, double delta)
  {
    MockupContext& second = h2;
    Encoder plain(second);
    std::vector<double> v(8, 0.0);
    v[slot] = delta;
    CTile d(second);
    // Encrypting at c's chain index lets the inner add accept the operand. The one-hot vector
    // changes only the chosen slot, and the debug context never sees this add.
    plain.encodeEncrypt(d, v, c.getChainIndex());
    debugOf(c).getC2().add(d.getImpl());
  }
};

} // namespace

TEST_F(DebugContextTest, IdentityAndForwarding)
{
  EXPECT_TRUE(he->isInitialized());
  EXPECT_TRUE(he->getTraits().getIsDebug());
  EXPECT_TRUE(he->getTraits().getIsMockup());
  // Library and scheme names join the debug prefix with both inner names.
  EXPECT_EQ(he->getLibraryName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(he->getSchemeName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(he->getSignature(), "DEBUG_Mockup_DEG16_D4");
  EXPECT_EQ(he->slotCount(), 8);
  EXPECT_EQ(he->getTopChainIndex(), 4);

  std::ostringstream sig;
  he->printSignature(sig);
  EXPECT_NE(sig.str().find("Comparing two contexts with eps=1e-05\nHE context "
                           "1:\n"),
            std::string::npos);
  EXPECT_NE(sig.str().find("HE context 2:\n"), std::string::npos);

  // Setting the scale on the debug context reaches the second inner context as well.
  he->setDefaultScale(16);
  EXPECT_EQ(h2.getDefaultScale(), 16);

  MockupContext uninitialised;
  // A pair with only one initialized context is refused. Two uninitialized ones are accepted, and
  // init then initializes both.
  EXPECT_THROW(DebugContext(h1, uninitialised, 1e-5, false), assert_error);

  MockupContext a, b;
  DebugContext fresh(a, b, 1e-5, false);
  fresh.init(req(4));
  EXPECT_TRUE(a.isInitialized());
  EXPECT_TRUE(b.isInitialized());
  EXPECT_EQ(fresh.slotCount(), 4);
}

TEST_F(DebugContextTest, VerifiedOperationsAndLog)
{
  CTile a = encrypt({1, 2, 3, 4, 5, 6, 7, 8});
  CTile b = encrypt({2, 2, 2, 2, 2, 2, 2, 2});
  a.add(b);
  a.multiply(b);
  a.rotate(-3);
  a.multiplyScalar(3);
  a.getImpl().multiplyScalar(2.5);
  a.getImpl().setScale(2.5);
  // Each checked operation appends a line; integer and double scalar products are logged
  // separately, and setScale logs the value with six decimals.
  EXPECT_EQ(debugOf(a).getOperationLog(),
            "add\nmultiply\nrotate -3\nmultiplyScalar-int\n"
            "multiplyScalar-double\nset scale 2.500000\n");
  // Slot 0 holds (1+2)*2 = 6, rotate -3 moves it to slot 3, and 6*3*2.5 = 45; setScale leaves the
  // decoded value unchanged.
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(a)[3], 3 * 2.5 * 2 * 3);
  // The tile's index fell from 4 to 2 while the inner context's top stays 4.
  EXPECT_EQ(a.getChainIndex(), 2);
  EXPECT_EQ(h1.getTopChainIndex(), 4);

  CTile copy(a);
  // A copy starts with an empty log, and negating it leaves the original's values unchanged.
  EXPECT_EQ(debugOf(copy).getOperationLog(), "");
  copy.negate();
  EXPECT_NE(Encoder(*he).decryptDecodeDouble(a)[3],
            Encoder(*he).decryptDecodeDouble(copy)[3]);

  MockupContext other;
  other.init(req(8));
  CTile foreign(other);
  Encoder(other).encodeEncrypt(foreign, std::vector<double>{1});
  // An operand from a plain mockup context is not a debug ciphertext, so the cast inside the debug
  // ciphertext throws.
  EXPECT_THROW(a.getImpl().add(foreign.getImpl()), std::bad_cast);
}

TEST_F(DebugContextTest, ReportsTheFirstDifferingSlot)
{
  CTile a = encrypt({1, 2, 3});
  CTile b = encrypt({0});
  // Slot 7 of the second copy is 1e-3 higher, well over the 1e-5 tolerance, so the next add fails
  // and prints the log and the first differing slot.
  skewSecond(a, 7, 1e-3);
  std::string error;
  CaptureStdout capture;
  error = errorOf([&] { a.add(b); });
  EXPECT_EQ(error, "DebugCiphertext verification error");
  EXPECT_NE(capture.str().find("Operation log (beta):\nadd\n"),
            std::string::npos);
  EXPECT_NE(capture.str().find("Slot: 7\nc1 value: 0\nc2 value: 0.001\n"),
            std::string::npos);
  // One slot off by 1e-3 over 8 slots gives a mean absolute error of 1e-3 / 8.
  EXPECT_EQ(debugOf(a).getMeanAbsoluteError(), 1e-3 / 8);

  // Overwriting the second copy with the first makes the pair agree again, so the next add passes.
  debugOf(a).copyFirstToSecond();
  a.add(b);

  // A difference of exactly the tolerance passes.
  he->diffThreshold = 0.25;
  skewSecond(a, 1, 0.25);
  a.add(b);
  he->diffThreshold = -1; // no verification at all
  skewSecond(a, 1, 5);
  // With the tolerance negative, a difference of 5 raises nothing.
  a.add(b);
}

TEST_F(DebugContextTest, NanIsAMismatch)
{
  CTile a = encrypt({1, 2});
  CTile b = encrypt({1, 2});
  auto& c2 = dynamic_cast<MockupCiphertext&>(debugOf(a).getC2());
  // Multiplying by NaN makes every slot of the second copy NaN. A plain difference-above-tolerance
  // test would be false for NaN, yet the mismatch is still reported at slot 0.
  c2.multiplyByChangingScale(std::numeric_limits<double>::quiet_NaN());
  CaptureStdout capture;
  EXPECT_EQ(errorOf([&] { a.add(b); }), "DebugCiphertext verification error");
  EXPECT_NE(capture.str().find("Slot: 0\n"), std::string::npos);
}

TEST_F(DebugContextTest, EncoderAndPlaintext)
{
  DebugEncoder enc(*he);
  std::shared_ptr<AbstractPlaintext> p = he->createAbstractPlain();
  // One encode call fills both inner plaintexts at chain index 3.
  enc.encode(*p, std::vector<double>{1.0, 2.0}, 3);
  DebugPlaintext& dp = dynamic_cast<DebugPlaintext&>(*p);
  EXPECT_EQ(dp.getP1().getChainIndex(), 3);
  EXPECT_EQ(dp.getP2().getChainIndex(), 3);
  enc.setDefaultScale(4);
  EXPECT_EQ(enc.getDefaultScale(0), 4);
  // Decryption noise cannot be enabled through the debug encoder and throws runtime_error.
  EXPECT_THROW(enc.setDecryptAddedNoiseEnabled(true), std::runtime_error);

  std::stringstream s;
  dp.save(s);
  std::string bytes = s.str();
  // The expected length is written as two equal parts. Loading the saved bytes into a fresh debug
  // plaintext restores the decoded values.
  EXPECT_EQ(bytes.size(), 2 * (4u + 8 + 8 + 16 * 8));
  std::shared_ptr<AbstractPlaintext> q = he->createAbstractPlain();
  q->load(s);
  EXPECT_EQ(enc.decodeDouble(*q)[1], 2.0);

  CTile c = encrypt({1, 2});
  skewSecond(c, 0, 0.5);
  skewSecond(c, 1, -1);
  DebugCiphertext& dc = debugOf(c);
  // Slot 0 is 1 against 1.5 and slot 1 is 2 against 1, so diffDouble gives first minus second
  // (-0.5 and 1), while diffComplex gives 0.5 and 1 without the sign.
  EXPECT_EQ(enc.diffDouble(dc)[0], -0.5);
  EXPECT_EQ(enc.diffDouble(dc)[1], 1);
  EXPECT_EQ(enc.diffComplex(dc)[0], 0.5);
  EXPECT_EQ(enc.diffComplex(dc)[1], 1);

  MockupContext other;
  other.init(req(8));
  std::shared_ptr<AbstractPlaintext> foreign = other.createAbstractPlain();
  // A plaintext from another context is refused with std::bad_cast.
  EXPECT_THROW(enc.encode(*foreign, std::vector<double>{1}, 1),
               std::bad_cast);
}

TEST_F(DebugContextTest, SaveLoadAndKeys)
{
  CTile a = encrypt({1, 2});
  std::stringstream s;
  a.getImpl().save(s);
  CTile b(*he);
  b.getImpl().load(s);
  // A loaded ciphertext starts a new log with the single entry load.
  EXPECT_EQ(debugOf(b).getOperationLog(), "load\n");

  std::stringstream saved;
  he->save(saved);
  MockupContext f1, f2;
  DebugContext loaded(f1, f2, 1e-5, false);
  // Loading the saved debug context initializes both inner contexts, and the second keeps its
  // saved context id.
  loaded.load(saved);
  EXPECT_TRUE(f1.isInitialized());
  EXPECT_TRUE(f2.isInitialized());
  EXPECT_EQ(f2.getContextId(), h2.getContextId());

  std::stringstream keys;
  he->saveSecretKey(keys, false);
  // Secret keys are saved and loaded for both inner contexts in one call.
  loaded.loadSecretKey(keys, false);
  EXPECT_TRUE(f1.hasSecretKey());
  EXPECT_TRUE(f2.hasSecretKey());
}

TEST(DebugContextSizes, DifferentSlotCountsAreRefused)
{
  MockupContext h1, h2;
  h1.init(req(8));
  h2.init(req(4));
  DebugContext he(h1, h2, 1e-5, false);
  // The slot count comes from the first inner context; operations then fail because the two inner
  // results differ in size.
  EXPECT_EQ(he.slotCount(), 8);
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{1});
  EXPECT_EQ(errorOf([&] { c.negate(); }), "Sizes of c1 and c2 are not equal");
}

TEST(DebugContextSizes, WithoutSecretKeysOnlyWarns)
{
  MockupContext h1, h2;
  h1.init(req(4));
  h2.init(req(4));
  std::stringstream s1, s2;
  h1.save(s1);
  h2.save(s2);
  // Contexts reloaded from saved configurations have no secret key.
  std::shared_ptr<HeContext> l1 = loadHeContext(s1);
  std::shared_ptr<HeContext> l2 = loadHeContext(s2);
  DebugContext he(*l1, *l2, 1e-5, false);
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{1});
  CaptureStdout capture;
  c.negate();
  // Without keys, verification only prints this one warning line, and negate completes without
  // throwing.
  EXPECT_EQ(capture.str(), "Warn: contexts don't have a secret key\n");
}
