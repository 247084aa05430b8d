/*
 * Tests the bitwise evaluator wrapper against a context that hands it a backend defined here. The
 * fake backend reads each slot of two mockup ciphertexts as a bit (nonzero real part), computes
 * XOR or OR, encrypts the result through the context's encoder and keeps it so the test can
 * compare identities. It also records how many ciphertexts combine received, and many of the other
 * operations throw a not-yet-implemented error. BitwiseMockupContext counts calls to
 * getBitwiseEvaluator and can switch on the bitwise trait that the wrapper requires before it
 * accepts a context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/BitwiseEvaluator.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"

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

// A backend evaluator over mockup ciphertexts holding one bit per slot.
class FakeBitwiseEvaluator : public AbstractBitwiseEvaluator
{
public:
  // Keeps a reference, so the context must outlive the evaluator; here the context owns it.
  explicit FakeBitwiseEvaluator(const MockupContext& he) : he(he) {}

  // Mutable so the const overrides can record results for the test to inspect.
  mutable std::shared_ptr<AbstractCiphertext> lastResult;
  // Starts at a value unlike the 0 and 3 the test expects, so those checks pass only after combine
  // has run.
  mutable size_t lastCombineSize = 99;
  // How many clones split returns; the test sets it to 0 to check an empty result.
  size_t numSplitBits = 2;

  std::shared_ptr<AbstractCiphertext> result(const AbstractCiphertext& a,
                                             const AbstractCiphertext& b,
                                             bool inclusive) const
  {
    // dynamic_cast on a reference throws std::bad_cast if an operand is not a mockup ciphertext.
    const auto& x = dynamic_cast<const MockupCiphertext&>(a).getRawVals();
    const auto& y = dynamic_cast<const MockupCiphertext&>(b).getRawVals();
    std::vector<double> v(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // Each slot counts as a set bit when its real part is nonzero; OR uses ||, XOR uses
      // inequality.
      bool p = x[i].real() != 0, q = y[i].real() != 0;
      v[i] = inclusive ? (p || q) : (p != q);
    }
    // A fresh ciphertext from the context, encrypted at chain index -1 and remembered so the test
    // can check the wrapper returns this exact object.
    std::shared_ptr<AbstractCiphertext> c = he.createAbstractCipher();
    he.getEncoder()->encodeEncrypt(*c, v, -1);
    lastResult = c;
    return c;
  }

  using Ptr = std::shared_ptr<AbstractCiphertext>;
  using C = const AbstractCiphertext&;
  // Marked noreturn so the overrides that must return a value can end in this call without a
  // return statement.
  [[noreturn]] static void no(const char* name)
  {
    throw std::runtime_error(std::string(name) + " not yet implemented");
  }
  Ptr getMSB(C) const override { no("getMSB"); }
  Ptr getFlippedMSB(C) const override { no("getFlippedMSB"); }
  Ptr hamming(C, int, int) const override { no("hamming"); }
  void setIsSigned(AbstractCiphertext&, bool) const override { no("setIsSigned"); }
  bool getIsSigned(C) const override { return true; }
  std::vector<Ptr> split(C c) const override
  {
    std::vector<Ptr> res;
    for (size_t i = 0; i < numSplitBits; ++i)
      res.push_back(c.doClone());
    return res;
  }
  // Ignores the bit ciphertexts and the integer arguments; it records only the count and returns a
  // fresh empty ciphertext.
  Ptr combine(const std::vector<Ptr>& bits, int, int, int) const override
  {
    lastCombineSize = bits.size();
    lastResult = he.createAbstractCipher();
    return lastResult;
  }
  Ptr isEqual(C, C) const override { no("isEqual"); }
  Ptr multiply(C, C, int) const override { no("multiply"); }
  Ptr add(C, C, int) const override { no("add"); }
  Ptr sub(C, C, int) const override { no("sub"); }
  Ptr multiplyBit(C, C) const override { no("multiplyBit"); }
  Ptr bitwiseXor(C a, C b) const override { return result(a, b, false); }
  Ptr bitwiseXnor(C, C) const override { no("bitwiseXnor"); }
  Ptr bitwiseOr(C a, C b) const override { return result(a, b, true); }
  int getNumBits(C) const override { return 8; }
  void setNumBits(AbstractCiphertext&, int) const override {}
  int getDefaultNumBits() const override { return 16; }
  void debugPrintWithBinary(C, const std::string&, Verbosity,
                            std::ostream& out) const override
  {
    out << "bits";
  }
  double getScale(C) const override { no("getScale"); }
  Ptr max(C, C) const override { no("max"); }
  Ptr min(C, C) const override { no("min"); }
  Ptr isGreater(C, C) const override { no("isGreater"); }
  Ptr isLess(C, C) const override { no("isLess"); }
  Ptr isGreaterEqual(C, C) const override { no("isGreaterEqual"); }
  Ptr isLessEqual(C, C) const override { no("isLessEqual"); }

private:
  const MockupContext& he;
};

// A mockup context that supplies the fake evaluator.
class BitwiseMockupContext : public MockupContext
{
public:
  mutable int calls = 0;
  // Built in the member initializer from *this; shared ownership lets the test reach the same
  // backend that the wrapper uses.
  std::shared_ptr<FakeBitwiseEvaluator> evaluator =
    std::make_shared<FakeBitwiseEvaluator>(*this);

  // Counts each request so the test can check how often the wrapper asks for a backend.
  std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const override
  {
    ++calls;
    return evaluator;
  }

  // Copies the current traits, turns on bitwise support and applies them; the base mockup traits
  // do not allow bitwise operations, as the refusal test shows.
  void allowBitwise()
  {
    HeTraits t = getTraits();
    t.setSupportsBitwiseOperations(true);
    imitateTraits(t);
  }
};

} // namespace

TEST(BitwiseEvaluatorTest, SimulationContextsOfferNone)
{
  MockupContext mockup;
  EmptyContext empty;
  MockupContext h2;
  DebugContext debug(mockup, h2, 1e-5, false);
  // The mockup, empty and debug contexts all refuse with the same message.
  for (const HeContext* he :
       std::vector<const HeContext*>{&mockup, &empty, &debug})
    EXPECT_EQ(errorOf([&] { BitwiseEvaluator e(*he); }),
              "This HeContext cannot provide BitwiseEvaluator");

  BitwiseMockupContext denied;
  EXPECT_EQ(errorOf([&] { BitwiseEvaluator e(denied); }),
            "Can't create BitwiseEvaluator with an HeContext that does not "
            "support bitwise operations. Such a context included in full "
            "tilecrypt version.");
  // The backend was requested once before the trait check failed, and a use count of 1 shows the
  // failed wrapper kept no reference to it.
  EXPECT_EQ(denied.calls, 1);
  EXPECT_EQ(denied.evaluator.use_count(), 1);
}

TEST(BitwiseEvaluatorTest, ForwardsAndSharesResults)
{
  BitwiseMockupContext he;
  he.init(HeConfigRequirement::insecure(4, 2, 40, 10));
  // The trait must be set before the wrapper is built, or construction throws as in the previous
  // test.
  he.allowBitwise();
  BitwiseEvaluator eval(he);
  BitwiseEvaluator copy(eval);

  Encoder enc(he);
  CTile a(he), b(he);
  enc.encodeEncrypt(a, std::vector<double>{1, 1, 0, 0});
  enc.encodeEncrypt(b, std::vector<double>{1, 0, 1, 0});
  CTile x = eval.bitwiseXor(a, b);
  // The tile wraps the backend's own result object and is bound to this context.
  EXPECT_EQ(x.getImplSharedPtr(), he.evaluator->lastResult);
  EXPECT_EQ(&x.getHeContext(), &he);
  // XOR of 1,1,0,0 and 1,0,1,0 gives 0,1,1,0; through the copied wrapper, OR gives 1,1,1,0.
  EXPECT_EQ(enc.decryptDecodeDouble(x), (std::vector<double>{0, 1, 1, 0}));
  CTile o = copy.bitwiseOr(a, b);
  EXPECT_EQ(enc.decryptDecodeDouble(o), (std::vector<double>{1, 1, 1, 0}));

  EXPECT_EQ(eval.split(a).size(), 2u);
  he.evaluator->numSplitBits = 0;
  EXPECT_TRUE(eval.split(a).empty());
  // An empty tile list reaches the backend as an empty vector rather than being rejected by the
  // wrapper.
  eval.combine({}, 1, 2, 3);
  EXPECT_EQ(he.evaluator->lastCombineSize, 0u);
  eval.combine({a, b, x}, 1, 2, 3);
  EXPECT_EQ(he.evaluator->lastCombineSize, 3u);

  EXPECT_EQ(eval.getDefaultNumBits(), 16);
  EXPECT_EQ(eval.getNumBits(a), 8);
  // Backend exceptions pass through the wrapper with their message unchanged.
  EXPECT_EQ(errorOf([&] { eval.isEqual(a, b); }), "isEqual not yet implemented");
}
