// The HELIB_CKKS backend on the fast insecure preset (m = 2048, 512 slots):
// the context with its refusals and persistence, the encoder with added-noise
// decryption, plaintexts and ciphertexts.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "hebase/helib/HelibCkks.h"
#include "hebase/helib/HelibContext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {
namespace {

using cx = std::complex<double>;
// The fast insecure preset has 512 slots.
constexpr int SLOTS = 512;

// The preset context, and one with conjugation keys.
std::shared_ptr<HelibCkksContext> preset(bool conjugate = false)
{
  // Both contexts are built on first use and then reused. withConj repeats the fast preset's m =
  // 2048, r = 52 and L = 1024 with c = 2 and conjugation keys added.
  static std::shared_ptr<HelibCkksContext> plain = [] {
    return std::dynamic_pointer_cast<HelibCkksContext>(
      HelibContext::create(HELIB_NOT_SECURE_CKKS_512_FAST));
  }();
  static std::shared_ptr<HelibCkksContext> withConj = [] {
    auto c = std::make_shared<HelibCkksContext>();
    c->init(2048, 52, 1024, 2, true);
    return c;
  }();
  return conjugate ? withConj : plain;
}

std::vector<cx> values(int seed)
{
  // Real parts lie in [-1, 1] and imaginary parts in [-0.5, 0.5], so magnitudes stay near 1, and
  // each seed gives a different vector.
  std::vector<cx> v(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    v[i] = cx(std::sin(seed + 0.37 * i), std::cos(seed * 1.3 + 0.11 * i) / 2);
  return v;
}

std::shared_ptr<AbstractCiphertext> enc(const HelibCkksContext& he,
                                        const std::vector<cx>& v)
{
  auto c = he.createAbstractCipher();
  auto p = he.createAbstractPlain();
  auto e = he.getEncoder();
  e->encode(*p, v, -1);
  e->encrypt(*c, *p);
  return c;
}

std::vector<cx> dec(const HelibCkksContext& he, const AbstractCiphertext& c)
{
  auto p = he.createAbstractPlain();
  auto e = he.getEncoder();
  // Added noise is turned off only on this fresh encoder, so tests can compare with tight
  // tolerances while other encoders keep their own setting.
  e->setDecryptAddedNoiseEnabled(false);
  e->decrypt(*p, c);
  return e->decodeComplex(*p);
}

double maxError(const std::vector<cx>& a, const std::vector<cx>& b)
{
  // A length mismatch fails the test, but the loop still stops at the shorter vector.
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(HelibCkksContext, PresetAndRefusals)
{
  auto he = preset();
  ASSERT_TRUE(he);
  EXPECT_EQ(he->slotCount(), SLOTS);
  EXPECT_EQ(he->getSchemeName(), "CKKS");
  // The header code is the backend's tag in its context files.
  EXPECT_EQ(he->getContextFileHeaderCode(), "HELIB_CKKS");
  EXPECT_EQ(he->getTopChainIndex(), -1);
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_FALSE(he->getEnableConjugate());
  EXPECT_TRUE(he->getTraits().getSupportsComplexNumbers());
  EXPECT_TRUE(he->getTraits().getSupportsDecryptAddedNoise());
  std::ostringstream sig;
  he->printSignature(sig);
  // The signature is searched as a substring for the config line, the security level and the slot
  // count.
  EXPECT_NE(sig.str().find("m=2048 r=52 L=1024 c=2\nSecurityLevel=0\nSlots=512\n"),
            std::string::npos);

  // A BGV preset fails the assertion before anything changes; a second
  // init is refused.
  HelibCkksContext fresh;
  EXPECT_THROW(
    {
      try {
        // The BGV preset's p = 4999 trips the CKKS assertion, and the context stays uninitialised,
        // as the check after the throw confirms.
        fresh.initPreset(HELIB_NOT_SECURE_BGV_24);
      } catch (const assert_error& e) {
        EXPECT_NE(std::string(e.what()).find("p must be set to -1 in CKKS"),
                  std::string::npos);
        throw;
      }
    },
    assert_error);
  EXPECT_FALSE(fresh.isInitialized());
  // Factories refuse to work on an uninitialised context.
  EXPECT_THROW(fresh.createAbstractPlain(), std::runtime_error);
  EXPECT_THROW(he->initPreset(HELIB_NOT_SECURE_CKKS_512_FAST), std::runtime_error);
  EXPECT_EQ(he->slotCount(), SLOTS);
  EXPECT_THROW(he->init(HeConfigRequirement()), std::runtime_error);
}

TEST(HelibCkksContext, SecurePresetWithConjugation)
{
  // Preset 1's parameters with conjugation keys: 8192 slots, a secure
  // estimate, and conjugation that works.
  HelibCkksContext he;
  // As 2048 gives 512 slots, m = 32768 gives 8192 slots, and these parameters estimate at least
  // 128-bit security.
  he.init(32768, 40, 200, 2, true);
  EXPECT_EQ(he.slotCount(), 8192);
  EXPECT_GE(he.getSecurityLevel(), 128);
  EXPECT_TRUE(he.getEnableConjugate());
  std::vector<cx> v(8192);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = cx(std::cos(0.001 * i), std::sin(0.002 * i));
  auto c = enc(he, v);
  c->multiply(*c);
  c->conjugate();
  std::vector<cx> expected(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    expected[i] = std::conj(v[i] * v[i]);
  // The tolerance of 1e-4 here is looser than the 1e-6 used with the fast preset.
  EXPECT_LT(maxError(dec(he, *c), expected), 1e-4);
}

TEST(HelibCkksBackend, EncodingAndPlaintexts)
{
  auto he = preset();
  auto e = he->getEncoder();
  auto p = he->createAbstractPlain();
  e->encode(*p, std::vector<double>{1.5, -2.25}, -1);
  const std::vector<cx> d = e->decodeComplex(*p);
  // Plaintext encode and decode round trip exactly, so plain equality is used. Unfilled slots
  // decode as zero.
  EXPECT_EQ(d[0], cx(1.5, 0));
  EXPECT_EQ(d[1], cx(-2.25, 0));
  EXPECT_EQ(d[2], cx(0, 0));
  e->encode(*p, std::vector<cx>{{1, 2}}, -1);
  // decodeDouble keeps only the real part, so 1 + 2i gives 1.
  EXPECT_EQ(e->decodeDouble(*p)[0], 1.0);
  EXPECT_EQ(p->getChainIndex(), -1);
  p->setChainIndex(5);
  // setChainIndex is ignored, and the index stays -1.
  EXPECT_EQ(p->getChainIndex(), -1);
  // Unlike BGV, which reports 1.0, a CKKS plaintext throws on getScale.
  EXPECT_THROW(p->getScale(), std::runtime_error);
  EXPECT_THROW(p->setScale(2), std::runtime_error);

  // Saved bodies, clones, and the bound on a body's length.
  e->encode(*p, values(1), -1);
  std::stringstream s;
  const std::streamoff written = p->save(s);
  auto back = he->createAbstractPlain();
  EXPECT_EQ(back->load(s), written);
  EXPECT_EQ(e->decodeComplex(*back), values(1));
  auto clone = p->doClone();
  e->encode(*clone, values(2), -1);
  // The clone is independent: re-encoding it leaves p holding values(1).
  EXPECT_EQ(e->decodeComplex(*p), values(1));
  std::stringstream huge;
  huge << std::string(4, '\0');
  // The hand-built body starts with a 4-byte length of 64 * 513 + 2 = 32834, followed by that many
  // spaces.
  const int32_t len = 64 * (SLOTS + 1) + 2;
  huge.seekp(0);
  huge.write(reinterpret_cast<const char*>(&len), 4);
  huge << std::string(len, ' ');
  EXPECT_THROW(back->load(huge), std::exception);
  // The rejected load leaves back holding its earlier contents.
  EXPECT_EQ(e->decodeComplex(*back), values(1));
}

TEST(HelibCkksBackend, Arithmetic)
{
  // The conjugation context is used because one of the cases conjugates.
  auto he = preset(true);
  auto e = he->getEncoder();
  const std::vector<cx> a = values(1), b = values(2), c3 = values(3);
  auto ca = enc(*he, a), cb = enc(*he, b), cc = enc(*he, c3);
  auto pb = he->createAbstractPlain();
  e->encode(*pb, b, -1);
  // The third argument, from c3, is used by the cases that combine three operands.
  auto expect = [&](const std::function<cx(cx, cx, cx)>& f) {
    std::vector<cx> r(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      r[i] = f(a[i], b[i], c3[i]);
    return r;
  };
  std::vector<cx> rolled(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    rolled[i] = a[(i + 1) % SLOTS];
  struct Case
  {
    const char* name;
    std::function<void(AbstractCiphertext&)> op;
    std::vector<cx> expected;
  };
  const std::vector<Case> cases = {
    {"add", [&](AbstractCiphertext& x) { x.add(*cb); }, expect([](cx x, cx y, cx) { return x + y; })},
    {"sub", [&](AbstractCiphertext& x) { x.sub(*cb); }, expect([](cx x, cx y, cx) { return x - y; })},
    {"multiply", [&](AbstractCiphertext& x) { x.multiply(*cb); }, expect([](cx x, cx y, cx) { return x * y; })},
    {"multiplyRaw", [&](AbstractCiphertext& x) { x.multiplyRaw(*cb); x.relinearize(); },
     expect([](cx x, cx y, cx) { return x * y; })},
    {"square", [&](AbstractCiphertext& x) { x.square(); }, expect([](cx x, cx, cx) { return x * x; })},
    {"product then a fresh operand",
     [&](AbstractCiphertext& x) { x.multiply(*cb); x.multiply(*cb); x.add(*cc); x.multiply(*cc); },
     expect([](cx x, cx y, cx z) { return (x * y * y + z) * z; })},
    {"raw product then a sum", [&](AbstractCiphertext& x) { x.multiplyRaw(*cb); x.add(*cc); x.relinearize(); },
     expect([](cx x, cx y, cx z) { return x * y + z; })},
    {"addPlain", [&](AbstractCiphertext& x) { x.addPlain(*pb); }, expect([](cx x, cx y, cx) { return x + y; })},
    {"subPlain", [&](AbstractCiphertext& x) { x.subPlain(*pb); }, expect([](cx x, cx y, cx) { return x - y; })},
    {"multiplyPlain", [&](AbstractCiphertext& x) { x.multiplyPlain(*pb); },
     expect([](cx x, cx y, cx) { return x * y; })},
    {"negate", [&](AbstractCiphertext& x) { x.negate(); }, expect([](cx x, cx, cx) { return -x; })},
    {"multiplyScalar(double)", [&](AbstractCiphertext& x) { x.multiplyScalar(-1.75); },
     expect([](cx x, cx, cx) { return x * -1.75; })},
    {"multiplyScalar(int)", [&](AbstractCiphertext& x) { x.multiplyScalar(3); },
     expect([](cx x, cx, cx) { return x * 3.0; })},
    {"addScalar(double)", [&](AbstractCiphertext& x) { x.addScalar(0.5); },
     expect([](cx x, cx, cx) { return x + 0.5; })},
    {"addScalar(int)", [&](AbstractCiphertext& x) { x.addScalar(-2); },
     expect([](cx x, cx, cx) { return x - 2.0; })},
    {"conjugate", [&](AbstractCiphertext& x) { x.conjugate(); }, expect([](cx x, cx, cx) { return std::conj(x); })},
    {"rotate(1)", [&](AbstractCiphertext& x) { x.rotate(1); }, rolled},
    {"rotate(-1) after rotate(1)", [&](AbstractCiphertext& x) { x.rotate(1); x.rotate(-1); }, a},
  };
  for (const Case& c : cases) {
    auto x = ca->doClone();
    c.op(*x);
    // Every case must stay within 1e-6 and keep chain index -1.
    EXPECT_LT(maxError(dec(*he, *x), c.expected), 1e-6) << c.name;
    EXPECT_EQ(x->getChainIndex(), -1) << c.name;
  }
  // The original ciphertext is still within 1e-9, so the cases ran only on clones.
  EXPECT_LT(maxError(dec(*he, *ca), a), 1e-9);
  EXPECT_TRUE(he->createAbstractCipher()->isEmpty());
  // CKKS ciphertexts refuse both reading and setting the scale.
  EXPECT_THROW(ca->getScale(), std::runtime_error);
  EXPECT_THROW(ca->setScale(1), std::runtime_error);

  // Conjugation needs a context initialised with it.
  auto plain = enc(*preset(), a);
  EXPECT_THROW(
    {
      try {
        plain->conjugate();
      } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "conjugate operation is not enabled");
        throw;
      }
    },
    std::runtime_error);
  // The refused conjugate leaves the ciphertext unchanged.
  EXPECT_LT(maxError(dec(*preset(), *plain), a), 1e-9);
}

TEST(HelibCkksBackend, AddedNoiseDecryption)
{
  auto he = preset();
  const std::vector<cx> a = values(4);
  auto c = enc(*he, a);
  auto e = he->getEncoder();
  // A new encoder starts with added noise enabled and precision -1.
  EXPECT_TRUE(e->getDecryptAddedNoiseEnabled());
  EXPECT_EQ(e->getDecryptAddedNoisePrecision(), -1);
  const std::vector<cx> exact = dec(*he, *c);
  for (int precision : {20, -1}) {
    e->setDecryptAddedNoisePrecision(precision);
    EXPECT_EQ(e->getDecryptAddedNoisePrecision(), precision);
    auto p1 = he->createAbstractPlain(), p2 = he->createAbstractPlain();
    e->decrypt(*p1, *c);
    e->decrypt(*p2, *c);
    const std::vector<cx> d1 = e->decodeComplex(*p1), d2 = e->decodeComplex(*p2);
    // Two decryptions of the same ciphertext differ, so fresh noise is drawn on each call.
    EXPECT_NE(d1, d2) << precision;
    EXPECT_NE(d1, exact) << precision;
    // Within eight standard deviations of 2^-20 of the largest magnitude
    // (about 1), or of the tiny error estimate.
    const double bound = precision > 0 ? 8 * std::ldexp(1.5, -20) : 1e-9;
    EXPECT_LT(maxError(d1, exact), bound) << precision;
    EXPECT_LT(maxError(d2, exact), bound) << precision;
    if (precision > 0)
      EXPECT_GT(maxError(d1, exact), std::ldexp(1.0, -26));
  }
}

// Writes a context file whose slot order is reversed.
class ReversedCkksContext : public HelibCkksContext
{
public:
  void reverse() { reverseSlotOrder = true; }
};

TEST(HelibCkksBackend, ReversedSlotOrder)
{
  ReversedCkksContext rev;
  rev.init(2048, 52, 1024, 2, false);
  // The flag is set after init, so only the saved file carries the reversed order.
  rev.reverse();
  std::stringstream file, key;
  rev.save(file);
  rev.saveSecretKey(key, false);
  auto he = std::dynamic_pointer_cast<HelibCkksContext>(loadHeContext(file));
  ASSERT_TRUE(he);
  he->loadSecretKey(key, false);
  EXPECT_TRUE(he->getReverseSlotOrder());
  const std::vector<cx> a = values(6);
  auto p = he->createAbstractPlain();
  he->getEncoder()->encode(*p, a, -1);
  // The underlying plaintext holds a[0] at its last index, yet decodeComplex returns the logical
  // order exactly.
  EXPECT_EQ(dynamic_cast<HelibCkksPlaintext&>(*p).getPlaintext()[SLOTS - 1], a[0]);
  EXPECT_EQ(he->getEncoder()->decodeComplex(*p), a);
  auto c = enc(*he, a);
  c->rotate(1);
  std::vector<cx> rolled(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    rolled[i] = a[(i + 1) % SLOTS];
  // Logical rotation matches the normal order within the arithmetic tolerance.
  EXPECT_LT(maxError(dec(*he, *c), rolled), 1e-6);
}

TEST(HelibCkksBackend, PersistenceThroughTheRegistry)
{
  // Each context, with and without conjugation keys, goes through save and the registry.
  for (bool conjugate : {false, true}) {
    auto he = preset(conjugate);
    std::stringstream ctxFile, keyFile;
    he->save(ctxFile);
    he->saveSecretKey(keyFile, false);
    auto loaded =
      std::dynamic_pointer_cast<HelibCkksContext>(loadHeContext(ctxFile));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->hasSecretKey());
    EXPECT_EQ(loaded->slotCount(), SLOTS);
    EXPECT_EQ(loaded->getConfig().p, -1);
    // The conjugation setting is carried by the context file.
    EXPECT_EQ(loaded->getEnableConjugate(), conjugate);
    const std::vector<cx> a = values(5);
    auto c = enc(*loaded, a);
    EXPECT_THROW(dec(*loaded, *c), std::runtime_error);
    // A copy of the key bytes is used, so the refused call cannot consume keyFile before the real
    // load.
    std::stringstream seedKey(keyFile.str());
    EXPECT_THROW(loaded->loadSecretKey(seedKey, true), std::runtime_error);
    loaded->loadSecretKey(keyFile, false);
    EXPECT_LT(maxError(dec(*loaded, *c), a), 1e-9);
    // In the conjugation pass, conjugate must work on the loaded context, and the pass ends here.
    if (conjugate) {
      c->conjugate();
      std::vector<cx> conj(a.size());
      for (size_t i = 0; i < a.size(); ++i)
        conj[i] = std::conj(a[i]);
      EXPECT_LT(maxError(dec(*loaded, *c), conj), 1e-6);
      continue;
    }
    // Ciphertexts through their saved bodies, into the original context.
    c->multiply(*c);
    std::stringstream cs;
    const std::streamoff written = c->save(cs);
    // The body is loaded into the original context, which holds the same secret key.
    auto c2 = he->createAbstractCipher();
    EXPECT_EQ(c2->load(cs), written);
    std::vector<cx> sq(a.size());
    for (size_t i = 0; i < a.size(); ++i)
      sq[i] = a[i] * a[i];
    EXPECT_LT(maxError(dec(*he, *c2), sq), 1e-6);
  }
}

} // namespace
} // namespace tilecrypt
