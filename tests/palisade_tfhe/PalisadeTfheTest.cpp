// The PALISADE TFHE backend: context, encoder and plaintext, ciphertext gate
// circuits and the bitwise evaluator, on the toy parameter set.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/BitwiseEvaluator.h"
#include "hebase/palisade/PalisadeTfheCiphertext.h"
#include "hebase/palisade/PalisadeTfheContext.h"
#include "hebase/palisade/PalisadeTfheEncoder.h"
#include "hebase/palisade/PalisadeTfheEvaluator.h"
#include "hebase/palisade/PalisadeTfhePlaintext.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

// Returns what() of any std::exception thrown, or an empty string if none.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool endsWith(const std::string& s, const std::string& tail)
{
  // The size check comes first, so the compare offset never underflows.
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// securityLevel 0 selects the toy set. method is passed through to the bootstrapping method, for
// which the error text lists 0 AP and 1 GINX.
PalisadeTfheConfig toyConfig(int numBits, int method = 0)
{
  PalisadeTfheConfig c;
  c.bootstrapMethod = method;
  c.securityLevel = 0;
  c.numBits = numBits;
  return c;
}

TEST(PalisadeTfheContext, DefaultsRefusalsAndFailedInit)
{
  PalisadeTfheContext he;
  // Before init, the context reports 8 bits, level 2, one slot and chain index -1, and its
  // signature holds no TFHE lines.
  EXPECT_EQ(he.getNumBits(), 8);
  EXPECT_EQ(he.getSecurityLevel(), 2);
  EXPECT_EQ(he.slotCount(), 1);
  EXPECT_EQ(he.getTopChainIndex(), -1);
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getLibraryName(), "PALISADE");
  EXPECT_EQ(he.getSchemeName(), "TFHE");
  EXPECT_TRUE(he.getTraits().getSupportsBitwiseOperations());
  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_EQ(sig.str().find("Palisade-TFHE"), std::string::npos);

  std::stringstream s;
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
    {[&] { he.init(HeConfigRequirement()); }, "init not implemented"},
    {[&] { he.clone(); }, "clone not yet implemented"},
    {[&] { he.saveImpl(s, PublicFunctions()); }, "save not yet implemented"},
    {[&] { he.loadImpl(s); }, "loadImpl not yet implemented"},
    {[&] { he.saveSecretKey(s, false); }, "saveSecretKey not yet implemented"},
    {[&] { he.loadSecretKey(s, false); }, "loadSecretKey not yet implemented"},
    {[&] { he.isConfigRequirementFeasible(HeConfigRequirement()); },
     "isConfigRequirementFeasible not implemented"},
    {[&] { he.createAbstractCipher(); },
     "PalisadeTfheContext: the context is not initialized; call init first"},
    {[&] { he.init(toyConfig(0)); },
     "PalisadeTfheContext::init: numBits must be between 1 and 31, got 0"},
    {[&] { he.init(toyConfig(32)); },
     "PalisadeTfheContext::init: numBits must be between 1 and 31, got 32"},
    {[&] { he.init(toyConfig(8, 2)); },
     "BinFHEContext: bootstrapping method 2 is not supported (0 AP, 1 GINX)"},
  };
  for (const auto& [call, message] : refused)
    EXPECT_EQ(errorOf(call), message);
  // Security level 6 is refused, and the context stays uninitialized.
  PalisadeTfheConfig badSet = toyConfig(8);
  badSet.securityLevel = 6;
  EXPECT_THROW(he.init(badSet), std::invalid_argument);
  EXPECT_FALSE(he.isInitialized());

  // The failed calls left the context ready for a good init.
  he.init(toyConfig(5, 1));
  EXPECT_EQ(he.getNumBits(), 5);
  EXPECT_EQ(he.getSecurityLevel(), 0);
  std::ostringstream after;
  he.printSignature(after);
  EXPECT_TRUE(endsWith(after.str(),
                       "Palisade-TFHE.bootstrap_method: 1\nPalisade-TFHE.numBits: 5\n"
                       "Palisade-TFHE.securityLevel: 0\n"));
  // A second init on the same context is refused.
  EXPECT_EQ(errorOf([&] { he.init(toyConfig(5)); }),
            "HE context has already been initialized");
  PublicFunctions none;
  none.clear();
  // An empty PublicFunctions is not supported, while the default one is.
  EXPECT_FALSE(he.publicFunctionsSupported(none));
  EXPECT_TRUE(he.publicFunctionsSupported(PublicFunctions()));
}

// Encoding needs no keys: a context initialised on the toy set serves all
// encoder cases.
class PalisadeTfheToy : public ::testing::Test
{
protected:
  // Raw pointers, freed in TearDownTestSuite: he8 has 8 bits with method 0, he1 has 1 bit with
  // method 1.
  static void SetUpTestSuite()
  {
    he8 = new PalisadeTfheContext();
    he8->init(toyConfig(8));
    he1 = new PalisadeTfheContext();
    he1->init(toyConfig(1, 1));
  }
  static void TearDownTestSuite()
  {
    delete he8;
    delete he1;
  }
  static PalisadeTfheContext* he8;
  static PalisadeTfheContext* he1;

  // Encodes a single value, because the encoder refuses any other vector size.
  static CTile encrypt(const HeContext& he, int v)
  {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, std::vector<int>{v});
    return c;
  }
  static int decrypt(const HeContext& he, const CTile& c)
  {
    return Encoder(he).decryptDecodeInt(c).at(0);
  }
};

PalisadeTfheContext* PalisadeTfheToy::he8 = nullptr;
PalisadeTfheContext* PalisadeTfheToy::he1 = nullptr;

TEST_F(PalisadeTfheToy, EncodeDecodeAndRefusedValues)
{
  PalisadeTfheEncoder enc(*he8);
  PalisadeTfhePlaintext p(*he8);
  // Bits run least significant first: 5 is 1, 0, 1 followed by zeros; 3.9 encodes as 3 and -0.5 as
  // 0.
  struct Case { double value; std::vector<int64_t> bits; int decoded; };
  const Case cases[] = {
    {5, {1, 0, 1, 0, 0, 0, 0, 0}, 5},
    {0, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
    {255, {1, 1, 1, 1, 1, 1, 1, 1}, 255},
    {3.9, {1, 1, 0, 0, 0, 0, 0, 0}, 3},
    {-0.5, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    enc.encode(p, std::vector<double>{c.value}, 0);
    EXPECT_EQ(p.getBits(), c.bits) << c.value;
    EXPECT_EQ(p.slotCount(), 8);
    EXPECT_EQ(enc.decodeInt(p), std::vector<int>{c.decoded});
  }
  // The clone is taken after the last case, so its bits decode to 0.
  auto clone = p.doClone();
  // 256 needs 9 bits, more than 8; 3000 and -1 fail the logarithm check; an empty list or two
  // values fail the size check.
  const std::vector<std::pair<std::vector<double>, std::string>> refused = {
    {{256}, "inputBitSize <= he.getNumBits()"},
    {{3000}, "log(num) <= he.getNumBits()"},
    {{-1}, "log(num) <= he.getNumBits()"},
    {{}, "vals.size() == 1"},
    {{1, 2}, "vals.size() == 1"},
  };
  enc.encode(p, std::vector<double>{5}, 0);
  for (const auto& [vals, condition] : refused) {
    std::string e = errorOf([&] { enc.encode(p, vals, 0); });
    EXPECT_TRUE(endsWith(e, condition)) << e;
    // A refused encode leaves the plaintext as it was.
    EXPECT_EQ(enc.decodeInt(p), std::vector<int>{5});
  }
  // NaN, infinity and magnitudes beyond the int range must also throw and leave p at 5.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), 1e10, -3e9}) {
    EXPECT_THROW(enc.encode(p, std::vector<double>{v}, 0), std::invalid_argument) << v;
    EXPECT_EQ(enc.decodeInt(p), std::vector<int>{5});
  }
  // The clone still holds the bits it shared before the plaintext was re-encoded.
  EXPECT_EQ(enc.decodeInt(*clone), std::vector<int>{0});

  // A plaintext that was never encoded refuses slotCount, decode and encrypt with the same
  // message.
  PalisadeTfhePlaintext empty(*he8);
  const std::string noBits =
    "PalisadeTfhePlaintext: the plaintext holds no bits; encode or decrypt into it first";
  EXPECT_EQ(errorOf([&] { empty.slotCount(); }), noBits);
  EXPECT_EQ(errorOf([&] { enc.decodeInt(empty); }), noBits);
  PalisadeTfheCiphertext c(*he8);
  EXPECT_EQ(errorOf([&] { enc.encrypt(c, empty); }), noBits);
  EXPECT_EQ(errorOf([&] { enc.encode(p, std::vector<std::complex<double>>{1.0}, 0); }),
            "encode complex not implemented");
  EXPECT_EQ(errorOf([&] { p.getScale(); }), "PalisadeTfhePlaintext::getScale not implemented");
  EXPECT_EQ(errorOf([&] { p.getChainIndex(); }), "getChainIndex not implemented");
}

TEST_F(PalisadeTfheToy, EncryptionRoundTripsAndPadsShortPlaintexts)
{
  PalisadeTfheEncoder enc(*he8);
  for (int v : {0, 1, 5, 128, 200, 255}) {
    CTile c = encrypt(*he8, v);
    EXPECT_EQ(decrypt(*he8, c), v);
  }
  // A fresh ciphertext already holds 8 bits and decrypts to 0.
  PalisadeTfheCiphertext fresh(*he8);
  EXPECT_EQ(fresh.getBits().size(), 8u);
  EXPECT_EQ(enc.decryptDecodeInt(fresh), std::vector<int>{0});

  PalisadeTfhePlaintext shortPlain(*he8);
  // Two bits, 1 and 1, are padded to 8 on encryption and decrypt to 3.
  shortPlain.setBits(std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{1, 1}));
  PalisadeTfheCiphertext c(*he8);
  enc.encrypt(c, shortPlain);
  EXPECT_EQ(c.getBits().size(), 8u);
  EXPECT_EQ(enc.decryptDecodeInt(c), std::vector<int>{3});
}

TEST_F(PalisadeTfheToy, BitwiseEvaluatorGatesAndComparisons)
{
  BitwiseEvaluator ev(*he8);
  // 12 is 1100 and 10 is 1010: XOR 0110 = 6, OR 1110 = 14, and XNOR is the 8-bit complement of 6,
  // 249.
  CTile a = encrypt(*he8, 12), b = encrypt(*he8, 10);
  EXPECT_EQ(decrypt(*he8, ev.bitwiseXor(a, b)), 6);
  EXPECT_EQ(decrypt(*he8, ev.bitwiseOr(a, b)), 14);
  EXPECT_EQ(decrypt(*he8, ev.bitwiseXnor(a, b)), 249);
  PalisadeTfheEvaluator native(*he8);
  // AND 1000 = 8; NOR and NAND are the 8-bit complements of 14 and 8, giving 241 and 247.
  EXPECT_EQ(he8->getEncoder()->decryptDecodeInt(*native.bitwiseAnd(a.getImpl(), b.getImpl()))[0], 8);
  EXPECT_EQ(he8->getEncoder()->decryptDecodeInt(*native.bitwiseNor(a.getImpl(), b.getImpl()))[0], 241);
  EXPECT_EQ(he8->getEncoder()->decryptDecodeInt(*native.bitwiseNand(a.getImpl(), b.getImpl()))[0], 247);
  // The operands keep their values.
  EXPECT_EQ(decrypt(*he8, a), 12);
  EXPECT_EQ(decrypt(*he8, b), 10);

  struct Case { int x, y, greater, less; };
  // Comparisons yield one bit; equal operands give 0 for both greater and less.
  const Case cases[] = {{5, 3, 1, 0}, {3, 5, 0, 1}, {7, 7, 0, 0}, {200, 100, 1, 0}, {9, 4, 1, 0}};
  for (const Case& c : cases) {
    CTile x = encrypt(*he8, c.x), y = encrypt(*he8, c.y);
    EXPECT_EQ(decrypt(*he8, ev.isGreater(x, y)), c.greater) << c.x << " > " << c.y;
    EXPECT_EQ(decrypt(*he8, ev.isLess(x, y)), c.less) << c.x << " < " << c.y;
  }

  EXPECT_EQ(errorOf([&] { ev.isEqual(a, b); }), "isEqual not yet implemented");
  EXPECT_EQ(errorOf([&] { ev.max(a, b); }), "max not yet implemented");
  EXPECT_EQ(errorOf([&] { ev.add(a, b, 8); }), "add not yet implemented");
  EXPECT_EQ(errorOf([&] { ev.split(a); }), "split not yet implemented");
  EXPECT_EQ(errorOf([&] { ev.getDefaultNumBits(); }), "getDefaultNumBits not yet implemented");
}

TEST_F(PalisadeTfheToy, CiphertextOperationsAtEightBits)
{
  CTile five = encrypt(*he8, 5), three = encrypt(*he8, 3);
  CTile neg = five;
  neg.negate();
  // negate flips all 8 bits: 5 becomes 250, not the two's complement 251.
  EXPECT_EQ(decrypt(*he8, neg), 250);
  EXPECT_EQ(decrypt(*he8, five), 5);
  EXPECT_EQ(five.getImpl().getChainIndex(), -1);
  AbstractCiphertext& impl = five.getImpl();
  EXPECT_EQ(errorOf([&] { impl.add(three.getImpl()); }),
            "PalisadeTfheCiphertext::addRaw supported only for ciphertext of width 1");
  EXPECT_EQ(errorOf([&] { impl.multiply(three.getImpl()); }),
            "PalisadeTfheCiphertext::multiplyRaw supported only for ciphertext of width 1");
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
    {[&] { impl.slotCount(); }, "PalisadeTfheCiphertext::slotCount not implemented"},
    {[&] { impl.rotate(1); }, "PalisadeTfheCiphertext::rotate not implemented"},
    {[&] { impl.sub(three.getImpl()); }, "PalisadeTfheCiphertext::sub not implemented"},
    {[&] { impl.square(); }, "PalisadeTfheCiphertext::square not implemented"},
    {[&] { impl.addScalar(1.0); }, "PalisadeTfheCiphertext::addScalar not implemented"},
    {[&] { impl.setChainIndex(0); }, "PalisadeTfheCiphertext::setChainIndex not implemented"},
  };
  for (const auto& [call, message] : refused)
    EXPECT_EQ(errorOf(call), message);
  EXPECT_EQ(decrypt(*he8, five), 5);

  // An operand with fewer bits is refused before anything changes.
  auto& tfhe = dynamic_cast<PalisadeTfheCiphertext&>(impl);
  // Three of the eight bits; copying, comparing or gating with it throws out_of_range, and five
  // keeps its value.
  auto shortBits = std::make_shared<PalisadeTfheCiphertext::LweVector>(
    tfhe.getBits().begin(), tfhe.getBits().begin() + 3);
  PalisadeTfheCiphertext shortOne(*he8);
  shortOne.setBits(shortBits);
  EXPECT_THROW(PalisadeTfheCiphertext copy(shortOne), std::out_of_range);
  auto shortShared = std::make_shared<PalisadeTfheCiphertext>(*he8);
  shortShared->setBits(shortBits);
  EXPECT_THROW(tfhe.isGreaterThan(shortShared), std::out_of_range);
  EXPECT_THROW(tfhe.bitwiseOperation(palisade::AND, shortOne), std::out_of_range);
  EXPECT_EQ(decrypt(*he8, five), 5);
}

TEST_F(PalisadeTfheToy, SingleBitArithmetic)
{
  // At width 1, add behaves as XOR (1 + 1 = 0) and multiply as AND.
  struct Case { int x, y, sum, product; };
  const Case cases[] = {{1, 1, 0, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    CTile s = encrypt(*he1, c.x), m = encrypt(*he1, c.x), y = encrypt(*he1, c.y);
    s.add(y);
    m.multiply(y);
    EXPECT_EQ(decrypt(*he1, s), c.sum);
    EXPECT_EQ(decrypt(*he1, m), c.product);
  }
  CTile zero = encrypt(*he1, 0);
  // Negating one bit turns 0 into 1.
  zero.negate();
  EXPECT_EQ(decrypt(*he1, zero), 1);
  // 2 needs two bits, more than he1's one, so it is refused.
  EXPECT_EQ(errorOf([&] { encrypt(*he1, 2); }).find("inputBitSize <= he.getNumBits()") !=
              std::string::npos,
            true);
}

} // namespace
