/*
 * Runs each HeaanCiphertext operation on encrypted data and compares the decrypted result with the
 * same operation on clear complex values. Every test uses a Fixture that encrypts two fixed test
 * vectors and decrypts the results. By default the context is the shared smallContext, which has
 * 512 slots and top chain index 4. Fresh ciphertexts therefore start at 4, and a multiplication
 * brings them to 3. The tests also check scale and polynomial counts around raw products and
 * pending rescales, the pending scale in saved bodies, moves of the chain index, refusals with
 * their exact messages, limits set by the context's public functions, and the masking of
 * transparent ciphertexts.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "HeaanTestUtils.h"
#include "hebase/heaan/HeaanCiphertext.h"
#include "hebase/heaan/HeaanEncoder.h"
#include "hebase/heaan/HeaanPlaintext.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace {

using namespace heaantest;

struct Fixture
{
  // This is only a reference, so the context must outlive the fixture. The rotation-limit test
  // keeps its shared_ptr alive in scope for this reason.
  HeaanContext& he;
  HeaanEncoder enc;
  CVec va, vb;
  explicit Fixture(HeaanContext& ctx = smallContext())
    : he(ctx), enc(ctx), va(testValues(ctx.slotCount())), vb(testValues(ctx.slotCount(), 1.0))
  {}
  // A chain index of -1 is passed straight to encodeEncrypt and gives the top chain index. In
  // smallContext that is 4, which is why the add case below expects 4.
  HeaanCiphertext encrypt(const CVec& v, int ci = -1)
  {
    HeaanCiphertext c(he);
    enc.encodeEncrypt(c, v, ci);
    return c;
  }
  CVec decrypt(const HeaanCiphertext& c) { return enc.decryptDecodeComplex(c); }
  // Builds the expected clear result by applying f to each pair (va[i], vb[i]). The length comes
  // from va, so vb must be at least as long.
  template <typename F>
  CVec map(F f) const
  {
    CVec r(va.size());
    for (size_t i = 0; i < va.size(); ++i)
      r[i] = f(va[i], vb[i]);
    return r;
  }
};

TEST(HeaanCiphertextTest, arithmeticAgainstClearValues)
{
  Fixture f;
  const int s = f.he.slotCount();
  // Describes one table entry. op changes a in place and may read b or the plaintext p. want is
  // the matching clear operation. chainIndex is the index a must reach afterwards.
  struct Case {
    const char* name;
    std::function<void(HeaanCiphertext&, const HeaanCiphertext&, HeaanPlaintext&)> op;
    std::function<Complex(Complex, Complex)> want;
    int chainIndex;
  };
  // Operations that multiply by a ciphertext, a plaintext or a non-integer scalar take one level,
  // so 4 becomes 3. Additions, the imaginary unit, conjugation and negation keep 4. Each raw
  // variant is followed by the explicit relinearize and rescale it needs to reach the same state
  // as its plain form.
  const Case cases[] = {
    {"add", [](auto& a, auto& b, auto&) { a.add(b); }, [](Complex x, Complex y) { return x + y; }, 4},
    {"sub", [](auto& a, auto& b, auto&) { a.sub(b); }, [](Complex x, Complex y) { return x - y; }, 4},
    {"multiply", [](auto& a, auto& b, auto&) { a.multiply(b); }, [](Complex x, Complex y) { return x * y; }, 3},
    {"multiplyRaw", [](auto& a, auto& b, auto&) { a.multiplyRaw(b); a.relinearize(); a.rescale(); },
     [](Complex x, Complex y) { return x * y; }, 3},
    {"square", [](auto& a, auto&, auto&) { a.square(); }, [](Complex x, Complex) { return x * x; }, 3},
    {"addPlain", [](auto& a, auto&, auto& p) { a.addPlain(p); }, [](Complex x, Complex y) { return x + y; }, 4},
    {"subPlain", [](auto& a, auto&, auto& p) { a.subPlain(p); }, [](Complex x, Complex y) { return x - y; }, 4},
    {"multiplyPlain", [](auto& a, auto&, auto& p) { a.multiplyPlain(p); },
     [](Complex x, Complex y) { return x * y; }, 3},
    {"multiplyPlainRaw", [](auto& a, auto&, auto& p) { a.multiplyPlainRaw(p); a.rescale(); },
     [](Complex x, Complex y) { return x * y; }, 3},
    {"addScalar", [](auto& a, auto&, auto&) { a.addScalar(1.25); },
     [](Complex x, Complex) { return x + 1.25; }, 4},
    {"multiplyScalar(double)", [](auto& a, auto&, auto&) { a.multiplyScalar(-0.75); },
     [](Complex x, Complex) { return x * -0.75; }, 3},
    {"multiplyScalar(complex)", [](auto& a, auto&, auto&) { a.multiplyScalar(Complex(0.5, 2)); },
     [](Complex x, Complex) { return x * Complex(0.5, 2); }, 3},
    {"multiplyScalarRaw", [](auto& a, auto&, auto&) { a.multiplyScalarRaw(Complex(0, 1.5)); a.rescale(); },
     [](Complex x, Complex) { return x * Complex(0, 1.5); }, 3},
    {"multiplyImaginaryUnit", [](auto& a, auto&, auto&) { a.multiplyImaginaryUnit(); },
     [](Complex x, Complex) { return x * Complex(0, 1); }, 4},
    {"nullifyImaginaryPart", [](auto& a, auto&, auto&) { a.nullifyImaginaryPart(); },
     [](Complex x, Complex) { return Complex(x.real(), 0); }, 4},
    {"conjugate", [](auto& a, auto&, auto&) { a.conjugate(); },
     [](Complex x, Complex) { return std::conj(x); }, 4},
    {"negate", [](auto& a, auto&, auto&) { a.negate(); }, [](Complex x, Complex) { return -x; }, 4},
  };
  // Each case gets new ciphertexts and a new plaintext, so no case sees the output of an earlier
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaanCiphertext a = f.encrypt(f.va), b = f.encrypt(f.vb);
    HeaanPlaintext p(f.he);
    // Encoding at -1 puts p at the top chain index, the same level as the fresh ciphertext a.
    f.enc.encode(p, f.vb, -1);
    c.op(a, b, p);
    EXPECT_EQ(a.getChainIndex(), c.chainIndex);
    EXPECT_TRUE(a.isScaled());
    // Every operation must leave exactly two polynomials. Any third polynomial from a raw product
    // has to be removed by relinearization first.
    EXPECT_EQ(a.getSize(), 2);
    EXPECT_LT(maxDiff(f.decrypt(a), f.map(c.want)), 1e-5);
  }

  // Rotations reduce the step modulo the slot count; a positive step
  // rotates left.
  for (int step : {5, -1, s, -s - 3}) {
    HeaanCiphertext a = f.encrypt(f.va);
    a.rotate(step);
    CVec want(f.va.size());
    for (int i = 0; i < s; ++i)
      want[static_cast<size_t>(i)] = f.va[static_cast<size_t>(((i + step) % s + s) % s)];
    EXPECT_LT(maxDiff(f.decrypt(a), want), 1e-6) << step;
  }
}

// Multiplying by an integer must keep chain index 4, with no rescale. This holds even for INT_MIN,
// whose negation does not fit in an int.
TEST(HeaanCiphertextTest, integerScalarsIncludingTheMostNegative)
{
  Fixture f;
  for (int n : {0, 1, -1, -3, 7, INT_MIN}) {
    SCOPED_TRACE(n);
    HeaanCiphertext a = f.encrypt(f.va);
    a.multiplyScalar(n);
    EXPECT_EQ(a.getChainIndex(), 4);
    CVec got = f.decrypt(a);
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::abs(got[i] - f.va[i] * static_cast<double>(n)) / (1.0 + std::abs(double(n))));
    EXPECT_LT(worst, 1e-6);
  }
}

TEST(HeaanCiphertextTest, pendingRescalesAndScales)
{
  Fixture f;
  HeaanCiphertext a = f.encrypt(f.va), b = f.encrypt(f.vb);
  // A fresh encryption carries a scale near 2^40, which matches the 40-bit fractional precision of
  // smallContext.
  const double fresh = a.getScale();
  EXPECT_NEAR(std::log2(fresh), 40.0, 0.01);

  // An operand fresh from multiplyRaw is matched in a copy: relinearized
  // and rescaled once; the operand itself keeps its three polynomials.
  HeaanCiphertext raw = b;
  // A raw product keeps three polynomials, records one pending rescale and carries the product of
  // the two scales.
  raw.multiplyRaw(b);
  EXPECT_EQ(raw.getSize(), 3);
  EXPECT_EQ(raw.getNumberRescalesNeeded(), 1);
  EXPECT_DOUBLE_EQ(raw.getScale(), fresh * fresh);
  HeaanCiphertext sum = a;
  sum.add(raw);
  EXPECT_EQ(raw.getSize(), 3);
  EXPECT_EQ(raw.getNumberRescalesNeeded(), 1);
  // raw holds vb squared, so the sum must decrypt to va + vb * vb.
  EXPECT_LT(maxDiff(f.decrypt(sum), f.map([](Complex x, Complex y) { return x + y * y; })), 1e-5);

  // This side three polynomials, the other two: this side is relinearized.
  HeaanCiphertext raw2 = raw;
  raw2.add(a);
  EXPECT_EQ(raw2.getSize(), 2);
  // Relinearizing does not clear the pending rescale, so the rescale below is needed before
  // decrypting.
  EXPECT_EQ(raw2.getNumberRescalesNeeded(), 1);
  raw2.rescale();
  EXPECT_LT(maxDiff(f.decrypt(raw2), f.map([](Complex x, Complex y) { return x + y * y; })), 1e-5);

  // The raw products record their scales.
  HeaanCiphertext sq = a;
  sq.squareRaw();
  EXPECT_DOUBLE_EQ(sq.getScale(), fresh * fresh);
  HeaanCiphertext ms = a;
  ms.multiplyScalarRaw(2.0);
  // A raw scalar product records the scale of the ciphertext times the context's default scale at
  // the ciphertext's chain index, 4.
  EXPECT_DOUBLE_EQ(ms.getScale(), fresh * f.he.getDefaultScale(4));
  HeaanPlaintext p(f.he);
  f.enc.encode(p, f.vb, 4);
  HeaanCiphertext mp = a;
  mp.multiplyPlainRaw(p);
  EXPECT_DOUBLE_EQ(mp.getScale(), fresh * f.he.getDefaultScale(4));
  // The first rescale clears the pending counter and brings the scale back near 2^40. After the
  // second one the chain index is 3.
  mp.rescale();
  EXPECT_EQ(mp.getNumberRescalesNeeded(), 0);
  EXPECT_NEAR(std::log2(mp.getScale()), 40.0, 0.01);
  mp.rescale();
  EXPECT_EQ(mp.getChainIndex(), 3);

  // A plaintext meets a ciphertext with a pending rescale.
  HeaanCiphertext pending = a;
  pending.multiplyScalarRaw(0.5);
  // The plaintext p was encoded at the normal scale while this ciphertext has a pending rescale.
  // The result below shows that the add still lines up to 0.5 * va + vb.
  pending.addPlain(p);
  pending.rescale();
  EXPECT_LT(maxDiff(f.decrypt(pending), f.map([](Complex x, Complex y) { return 0.5 * x + y; })), 1e-5);

  // Saved bodies end in the pending scale.
  std::stringstream ss;
  raw.save(ss);
  std::string bytes = ss.str();
  std::istringstream tail(bytes.substr(bytes.size() - 8));
  // The last 8 bytes of a saved body hold a double equal to the pending scale, here fresh squared.
  EXPECT_DOUBLE_EQ(BinIoUtils::readDouble(tail), fresh * fresh);
  HeaanCiphertext back(f.he);
  // load returns the number of bytes it read, which must be the whole body. It restores the third
  // polynomial, the pending counter and the scale.
  EXPECT_EQ(back.load(ss), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(back.getSize(), 3);
  EXPECT_EQ(back.getNumberRescalesNeeded(), 1);
  EXPECT_DOUBLE_EQ(back.getScale(), fresh * fresh);
  EXPECT_EQ(back.getCurrentDevice(), std::make_pair(DEVICE_CPU, 0));
  std::stringstream fresh0;
  f.encrypt(f.va).save(fresh0);
  std::istringstream tail0(fresh0.str().substr(fresh0.str().size() - 8));
  // A fresh ciphertext with nothing pending writes 0.0 in the same trailing field.
  EXPECT_EQ(BinIoUtils::readDouble(tail0), 0.0);

  // A failed load leaves the ciphertext as it was.
  std::istringstream truncated(bytes.substr(0, bytes.size() - 4));
  // The body cut 4 bytes short must throw. back must keep the three polynomials it had before the
  // call.
  EXPECT_ANY_THROW(back.load(truncated));
  EXPECT_EQ(back.getSize(), 3);
}

TEST(HeaanCiphertextTest, chainIndexesCopiesAndRefusals)
{
  Fixture f;
  HeaanCiphertext a = f.encrypt(f.va);
  // The clone is taken before the chain index changes below, and it must stay at 4.
  HeaanCiphertext clone = *std::dynamic_pointer_cast<HeaanCiphertext>(a.doClone());
  // Setting the chain index to its current value, 4, is accepted. After that the index may only
  // move down, and the value must still decrypt correctly at index 1.
  a.setChainIndex(4);
  a.setChainIndex(3);
  EXPECT_EQ(a.getChainIndex(), 3);
  a.setChainIndex(1);
  EXPECT_EQ(a.getChainIndex(), 1);
  EXPECT_LT(maxDiff(f.decrypt(a), f.va), 1e-6);
  expectError([&] { a.setChainIndex(2); },
              "HeaanCiphertext::setChainIndex - can only set the chain index down the prime chain, and asked to "
              "go from 1 to 2");
  expectError([&] { a.setChainIndex(-1); },
              "HeaanCiphertext::setChainIndex - cannot set the chain index below zero, and asked to set to -1");
  EXPECT_EQ(clone.getChainIndex(), 4);
  // This is the estimate for a two-polynomial ciphertext at chain index 4 with 512 slots. The
  // factor 5 is the chain index plus one, as 4 is for the plaintext at index 3 in the encoder
  // test.
  EXPECT_EQ(clone.getEstimatedMemoryUsageBytes(), int64_t(512) * 5 * 16 * 2);

  expectError([&] { a.setScale(2.0); }, "HeaanCiphertext::setScale - Not implemented");
  expectError([&] { a.remod(2); }, "HeaanCiphertext::remod - Not implemented");
  // multiplyByChangingScale reports setScale's message, so it fails inside setScale.
  expectError([&] { a.multiplyByChangingScale(2.0); }, "HeaanCiphertext::setScale - Not implemented");
  // Asking for a GPU is accepted without an error, and the ciphertext stays on CPU 0.
  a.toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(a.getCurrentDevice(), std::make_pair(DEVICE_CPU, 0));

  HeaanCiphertext empty(f.he);
  HeaanPlaintext emptyP(f.he), p(f.he);
  f.enc.encode(p, 1.0, -1);
  const std::string e = " - Ciphertext is empty.";
  expectError([&] { empty.rotate(1); }, "HeaanCiphertext::rotate" + e);
  expectError([&] { empty.multiplyImaginaryUnit(); }, "HeaanCiphertext::multiplyImaginaryUnit" + e);
  expectError([&] { empty.nullifyImaginaryPart(); }, "HeaanCiphertext::nullifyImaginaryPart" + e);
  // Even with INT_MIN as the multiplier, the empty check is what reports the failure.
  expectError([&] { empty.multiplyScalar(INT_MIN); }, "HeaanCiphertext::multiplyScalar" + e);
  expectError([&] { empty.isTransparent(); }, "HeaanCiphertext::isTransparent" + e);
  expectError([&] { empty.getEstimatedMemoryUsageBytes(); }, "Ciphertext is empty.");
  expectError([&] { a.add(empty); }, "HeaanCiphertext::add - Other ciphertext is empty.");
  expectError([&] { a.multiplyPlain(emptyP); }, "HeaanCiphertext::multiplyPlain - Other plaintext is empty.");
  // Copying an empty ciphertext gives an empty ciphertext and does not throw.
  EXPECT_TRUE(HeaanCiphertext(empty).isEmpty());
}

TEST(HeaanCiphertextTest, publicFunctionsLimitTheOperations)
{
  // The context has depth 2, no relinearization key, rotation keys for steps 2 and -4 only, and no
  // conjugation key.
  HeConfigRequirement req = smallRequirement(2);
  req.publicFunctions.relinearize = false;
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {2, -4};
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
  std::shared_ptr<HeaanContext> he = makeContext(req);
  Fixture f(*he);
  const int s = he->slotCount();
  HeaanCiphertext a = f.encrypt(f.va), b = f.encrypt(f.vb);
  // multiply fails because it needs relinearization, while multiplyRaw alone would not.
  expectError([&] { a.multiply(b); }, "The used HeaanContext does not support relinearization");
  expectError([&] { a.conjugate(); }, "The used HeaanContext does not support conjugation");
  // Step 5 cannot be made from the keys for 2 and -4, so it is refused with the step named in the
  // message.
  expectError([&] { a.rotate(5); }, "The used HeaanContext does not support the required rotation: 5");
  // Even steps and whole turns compose from the keys.
  for (int step : {-2, 6, -8, s}) {
    HeaanCiphertext r = a;
    r.rotate(step);
    CVec want(f.va.size());
    for (int i = 0; i < s; ++i)
      want[static_cast<size_t>(i)] = f.va[static_cast<size_t>(((i + step) % s + s) % s)];
    EXPECT_LT(maxDiff(f.decrypt(r), want), 1e-6) << step;
  }
  // The rotations worked on copies, so a itself must still hold va.
  EXPECT_LT(maxDiff(f.decrypt(a), f.va), 1e-6);

  HeConfigRequirement none = smallRequirement(2);
  none.publicFunctions.rotate = NO_ROTATIONS;
  std::shared_ptr<HeaanContext> bare = makeContext(none);
  Fixture g(*bare);
  HeaanCiphertext c = g.encrypt(g.va);
  // When no rotations are allowed at all, the refusal uses a general message with no step in it.
  expectError([&] { c.rotate(1); }, "The used HeaanContext does not support rotation");
}

TEST(HeaanCiphertextTest, transparentCiphertextsAreMasked)
{
  Fixture f;
  HeaanCiphertext a = f.encrypt(f.va);
  EXPECT_FALSE(a.isTransparent());
  // Multiplying by 0 clears both polynomials; adding a plaintext then puts
  // the value into the first polynomial alone, readable by anyone.
  a.multiplyScalar(0);
  EXPECT_TRUE(a.isTransparent());
  HeaanPlaintext p(f.he);
  f.enc.encode(p, f.vb, -1);
  a.addPlain(p);
  EXPECT_TRUE(a.isTransparent());
  const int level = a.getChainIndex();
  // Masking must not move the chain index, and it must keep the decrypted value equal to vb.
  a.encryptZeroIfTransparent();
  EXPECT_FALSE(a.isTransparent());
  EXPECT_EQ(a.getChainIndex(), level);
  EXPECT_LT(maxDiff(f.decrypt(a), f.vb), 1e-6);

  // With a rescale pending, the counter is kept.
  HeaanCiphertext b = f.encrypt(f.va);
  // The raw product by 0.0 leaves one rescale pending. The integer multiply by 0 then clears both
  // polynomials, which makes the ciphertext transparent.
  b.multiplyScalarRaw(0.0);
  b.multiplyScalar(0);
  ASSERT_TRUE(b.isTransparent());
  b.encryptZeroIfTransparent();
  EXPECT_FALSE(b.isTransparent());
  // The pending counter survives masking, so the rescale below still applies and the result
  // decrypts to zeros.
  EXPECT_EQ(b.getNumberRescalesNeeded(), 1);
  b.rescale();
  EXPECT_LT(maxDiff(f.decrypt(b), CVec(f.va.size())), 1e-6);
}

} // namespace
} // namespace tilecrypt
