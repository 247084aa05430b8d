// The HELIB_BGV backend: configuration and presets, the context with its
// persistence, encoder, plaintexts, ciphertexts and the native function
// evaluator, on the BGV preset (m = 32109, p = 4999, 24 slots).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "hebase/helib/HelibBgv.h"
#include "hebase/helib/HelibContext.h"

namespace tilecrypt {
namespace {

// This is the preset's plaintext modulus, and every expected slot value is reduced into [0, P).
constexpr long P = 4999;

std::shared_ptr<HelibBgvContext> preset()
{
  // The preset context is built once on the first call and reused, so every test in this file
  // shares the same keys.
  static std::shared_ptr<HelibBgvContext> he = [] {
    auto c = std::make_shared<HelibBgvContext>();
    c->initPreset(HELIB_NOT_SECURE_BGV_24);
    return c;
  }();
  return he;
}

std::vector<long> slots(long seed)
{
  std::vector<long> v(24);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = (seed * 131 + static_cast<long>(i) * 977) % P;
  return v;
}

// enc encodes with chain index -1 and then encrypts, using a fresh plaintext and a fresh encoder
// on each call.
std::shared_ptr<AbstractCiphertext> enc(const HelibBgvContext& he,
                                        const std::vector<long>& v)
{
  auto c = he.createAbstractCipher();
  auto p = he.createAbstractPlain();
  auto e = he.getEncoder();
  e->encode(*p, v, -1);
  e->encrypt(*c, *p);
  return c;
}

// dec decrypts into a new plaintext and decodes the slots as integers.
std::vector<long> dec(const HelibBgvContext& he, const AbstractCiphertext& c)
{
  auto p = he.createAbstractPlain();
  auto e = he.getEncoder();
  e->decrypt(*p, c);
  return e->decodeLong(*p);
}

TEST(HelibConfig, PresetsBytesAndPrinting)
{
  struct Row
  {
    HelibPreset preset;
    uint64_t m, r, L;
    int64_t p;
  };
  // These rows hold each preset's expected m, r, L and p. CKKS presets carry p = -1, every row
  // expects c = 2, and an enableConjugate set before initPreset survives it.
  for (const Row& row : {Row{HELIB_NOT_SECURE_CKKS_512_FAST, 2048, 52, 1024, -1},
                         Row{HELIB_CKKS_8192, 32768, 40, 200, -1},
                         Row{HELIB_CKKS_16384, 65536, 50, 700, -1},
                         Row{HELIB_CKKS_32768, 131072, 50, 700, -1},
                         Row{HELIB_NOT_SECURE_BGV_24, 32109, 1, 500, 4999}}) {
    HelibConfig c;
    c.enableConjugate = true;
    c.initPreset(row.preset);
    EXPECT_EQ(c.m, row.m);
    EXPECT_EQ(c.r, row.r);
    EXPECT_EQ(c.L, row.L);
    EXPECT_EQ(c.p, row.p);
    EXPECT_EQ(c.c, 2u);
    EXPECT_TRUE(c.enableConjugate);
  }
  HelibConfig c;
  // The fields start nonzero to show which ones a failed initPreset resets.
  c.r = 7;
  c.m = 5;
  c.p = 3;
  EXPECT_THROW(
    {
      try {
        c.initPreset(static_cast<HelibPreset>(9));
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown preset");
        throw;
      }
    },
    std::invalid_argument);
  // The failed call has already cleared m, L and p, while r keeps its 7.
  EXPECT_EQ(c.m, 0u);
  EXPECT_EQ(c.L, 0u);
  EXPECT_EQ(c.p, -1);
  EXPECT_EQ(c.r, 7u);
  c.initPreset(HELIB_CKKS_8192);
  std::stringstream s;
  c.save(s);
  // The saved config is 32 bytes long.
  EXPECT_EQ(s.str().size(), 32u);
  HelibConfig back;
  back.p = 11;
  back.load(s);
  EXPECT_EQ(back.m, 32768u);
  EXPECT_EQ(back.r, 40u);
  // load restores m and r but leaves p at the 11 set before, so p is not read from the saved form.
  EXPECT_EQ(back.p, 11);
  std::ostringstream text;
  text << c;
  // The text form lists m, r, L and c, but not p.
  EXPECT_EQ(text.str(), "m=32768 r=40 L=200 c=2");
}

TEST(HelibBgvContext, PresetAndRefusals)
{
  auto he = preset();
  EXPECT_EQ(he->slotCount(), 24);
  // The insecure BGV preset reports top chain index -1 and security level 0.
  EXPECT_EQ(he->getTopChainIndex(), -1);
  EXPECT_EQ(he->getTraits().getArithmeticModulus(), 4999u);
  EXPECT_EQ(he->getSecurityLevel(), 0);
  EXPECT_EQ(he->getSchemeName(), "BGV");
  // Each getEncoder call returns a distinct encoder object.
  EXPECT_NE(he->getEncoder(), he->getEncoder());
  // A second init is refused before anything changes.
  EXPECT_THROW(he->initPreset(HELIB_NOT_SECURE_BGV_24), std::runtime_error);
  EXPECT_EQ(he->slotCount(), 24);
  // A CKKS preset or any non-prime p is refused before building.
  HelibBgvContext fresh;
  EXPECT_THROW(fresh.initPreset(HELIB_CKKS_8192), std::invalid_argument);
  // 4998 is even, so it is refused as a non-prime p.
  EXPECT_THROW(fresh.init(4998, 32109, 1, 500), std::invalid_argument);
  EXPECT_FALSE(fresh.isInitialized());
  // Factories need an initialised or loaded context.
  EXPECT_THROW(fresh.createAbstractCipher(), std::runtime_error);
  EXPECT_THROW(fresh.getEncoder(), std::runtime_error);
  // A clone comes back uninitialised, with no secret key and 0 slots.
  auto clone = he->clone();
  EXPECT_FALSE(clone->hasSecretKey());
  EXPECT_EQ(clone->slotCount(), 0);
  // init from a requirement object is refused as well once the context is initialised.
  EXPECT_THROW(he->init(HeConfigRequirement()), std::runtime_error);
}

TEST(HelibBgvBackend, EncodingAndArithmetic)
{
  auto he = preset();
  auto e = he->getEncoder();
  auto p = he->createAbstractPlain();
  // Doubles are truncated toward zero: 2.9 gives 2, and -2.9 gives -2, stored as P - 2 = 4997.
  // Slots left unfilled decode as 0.
  e->encode(*p, std::vector<double>{2.9, -2.9}, -1);
  std::vector<long> d = e->decodeLong(*p);
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(d[1], P - 2);
  EXPECT_EQ(d[2], 0);
  EXPECT_THROW(
    e->encode(*p, std::vector<double>{std::numeric_limits<double>::infinity()}, -1),
    std::invalid_argument);
  // 1e19 is beyond the range of long. Both rejected encodes leave the plaintext's earlier contents
  // intact, as the next check shows.
  EXPECT_THROW(e->encode(*p, std::vector<double>{1e19}, -1), std::invalid_argument);
  EXPECT_EQ(e->decodeLong(*p)[0], 2);
  // BGV refuses complex input with runtime_error.
  EXPECT_THROW(e->encode(*p, std::vector<std::complex<double>>{{1, 1}}, -1),
               std::runtime_error);
  EXPECT_EQ(p->getChainIndex(), -1);
  EXPECT_EQ(p->getScale(), 1.0);
  // A BGV plaintext reports a fixed scale of 1.0 and refuses to change it.
  EXPECT_THROW(p->setScale(2), std::runtime_error);

  const std::vector<long> a = slots(1), b = slots(2);
  auto ca = enc(*he, a), cb = enc(*he, b);
  auto pb = he->createAbstractPlain();
  e->encode(*pb, b, -1);
  auto expect = [&](auto f) {
    std::vector<long> r(a.size());
    for (size_t i = 0; i < a.size(); ++i)
      r[i] = ((f(a[i], b[i]) % P) + P) % P;
    return r;
  };
  struct Case
  {
    const char* name;
    std::function<void(AbstractCiphertext&)> op;
    std::vector<long> expected;
  };
  const std::vector<Case> cases = {
    {"add", [&](AbstractCiphertext& c) { c.add(*cb); }, expect([](long x, long y) { return x + y; })},
    {"sub", [&](AbstractCiphertext& c) { c.sub(*cb); }, expect([](long x, long y) { return x - y; })},
    {"multiply", [&](AbstractCiphertext& c) { c.multiply(*cb); }, expect([](long x, long y) { return x * y; })},
    {"multiplyRaw", [&](AbstractCiphertext& c) { c.multiplyRaw(*cb); c.relinearize(); },
     expect([](long x, long y) { return x * y; })},
    {"square", [&](AbstractCiphertext& c) { c.square(); }, expect([](long x, long) { return x * x; })},
    {"addPlain", [&](AbstractCiphertext& c) { c.addPlain(*pb); }, expect([](long x, long y) { return x + y; })},
    {"subPlain", [&](AbstractCiphertext& c) { c.subPlain(*pb); }, expect([](long x, long y) { return x - y; })},
    {"multiplyPlain", [&](AbstractCiphertext& c) { c.multiplyPlain(*pb); },
     expect([](long x, long y) { return x * y; })},
    {"negate", [&](AbstractCiphertext& c) { c.negate(); }, expect([](long x, long) { return -x; })},
    {"rotate(1)", [&](AbstractCiphertext& c) { c.rotate(1); },
     [&] {
       std::vector<long> r(a.size());
       for (size_t i = 0; i < a.size(); ++i)
         r[i] = a[(i + 1) % a.size()];
       return r;
     }()},
  };
  for (const Case& c : cases) {
    // Each case runs on a clone, so ca stays unchanged, which is checked after the loop.
    auto x = ca->doClone();
    c.op(*x);
    EXPECT_EQ(dec(*he, *x), c.expected) << c.name;
    EXPECT_EQ(x->getChainIndex(), -1) << c.name;
  }
  EXPECT_EQ(dec(*he, *ca), a);
  // A newly created ciphertext is empty until something is encrypted into it.
  EXPECT_TRUE(he->createAbstractCipher()->isEmpty());
}

TEST(HelibBgvBackend, NativeFunctionEvaluator)
{
  auto he = preset();
  auto fe = he->getFunctionEvaluator();
  auto c = enc(*he, std::vector<long>(24, 2));
  // powerInPlace raises every slot to the third power: 2^3 = 8.
  fe->powerInPlace(*c, 3);
  EXPECT_EQ(dec(*he, *c), std::vector<long>(24, 8));
  // An exponent of 0 is rejected.
  EXPECT_THROW(fe->powerInPlace(*c, 0), std::invalid_argument);
  const std::vector<long> a = slots(3), b = slots(4), d = slots(5);
  std::vector<std::shared_ptr<AbstractCiphertext>> in = {enc(*he, a), enc(*he, b),
                                                         enc(*he, d)};
  auto r = he->createAbstractCipher();
  fe->totalProduct(*r, in);
  std::vector<long> expected(24);
  for (size_t i = 0; i < 24; ++i)
    expected[i] = a[i] * b[i] % P * d[i] % P;
  EXPECT_EQ(dec(*he, *r), expected);
  // totalProduct leaves its inputs unchanged.
  EXPECT_EQ(dec(*he, *in[0]), a);
  // The result may be one of the inputs.
  fe->totalProduct(*in[0], {in[0], in[1]});
  for (size_t i = 0; i < 24; ++i)
    expected[i] = a[i] * b[i] % P;
  EXPECT_EQ(dec(*he, *in[0]), expected);
  // An empty input list is rejected.
  EXPECT_THROW(fe->totalProduct(*r, {}), std::invalid_argument);
}

// Writes a context file whose slot order is reversed.
class ReversedBgvContext : public HelibBgvContext
{
public:
  // reverseSlotOrder is set only through this subclass, which lets the test produce such a file.
  void reverse() { reverseSlotOrder = true; }
};

TEST(HelibBgvBackend, PersistenceAndSlotOrder)
{
  // The preset's keys take about 200 MB; each part frees its streams.
  auto he = preset();
  const std::vector<long> a = slots(6);
  {
    std::stringstream ctxFile, keyFile;
    he->save(ctxFile);
    he->saveSecretKey(keyFile, false);
    // loadHeContext picks the backend from the saved file and returns the base type, so the cast
    // confirms it rebuilt a BGV context.
    auto loaded = std::dynamic_pointer_cast<HelibBgvContext>(loadHeContext(ctxFile));
    ASSERT_TRUE(loaded);
    // The context file carries no secret key, because saveSecretKey writes that to a separate
    // stream.
    EXPECT_FALSE(loaded->hasSecretKey());
    EXPECT_EQ(loaded->slotCount(), 24);
    EXPECT_EQ(loaded->getTraits().getArithmeticModulus(), 4999u);
    EXPECT_EQ(loaded->getConfig().p, 4999);
    EXPECT_THROW(loaded->saveSecretKey(keyFile, false), std::runtime_error);
    auto c = enc(*loaded, a);
    // The public parts are enough to encrypt, but decryption needs the secret key.
    EXPECT_THROW(dec(*loaded, *c), std::runtime_error);
    // Both refusals come before anything is read.
    std::stringstream unread("unread");
    EXPECT_THROW(loaded->loadSecretKey(unread, true), std::runtime_error);
    loaded->loadSecretKey(keyFile, false);
    // Once the key is loaded, a ciphertext encrypted before the key arrived decrypts correctly.
    EXPECT_EQ(dec(*loaded, *c), a);
    // A second key load is refused once a key is present.
    EXPECT_THROW(loaded->loadSecretKey(unread, false), std::runtime_error);
    EXPECT_EQ(unread.str(), "unread");
    EXPECT_EQ(unread.tellg(), 0);

    // Ciphertexts and plaintexts through their saved bodies.
    std::stringstream cs, ps;
    const std::streamoff written = c->save(cs);
    auto c2 = he->createAbstractCipher();
    // save returns the bytes written and load the bytes read. Equal counts show the body is
    // consumed exactly, and the loaded context's ciphertext decrypts under the original context's
    // keys.
    EXPECT_EQ(c2->load(cs), written);
    EXPECT_EQ(dec(*he, *c2), a);
    auto p = he->createAbstractPlain();
    he->getEncoder()->encode(*p, a, -1);
    const std::streamoff pw = p->save(ps);
    auto p2 = he->createAbstractPlain();
    EXPECT_EQ(p2->load(ps), pw);
    EXPECT_EQ(he->getEncoder()->decodeLong(*p2), a);
  }

  // A context file written with the reversed slot order.
  ReversedBgvContext rev;
  rev.initPreset(HELIB_NOT_SECURE_BGV_24);
  // The flag is set after init and before save, so only the written file carries the reversed
  // order.
  rev.reverse();
  std::stringstream revFile, revKey;
  rev.save(revFile);
  rev.saveSecretKey(revKey, false);
  auto r = std::dynamic_pointer_cast<HelibBgvContext>(loadHeContext(revFile));
  ASSERT_TRUE(r);
  r->loadSecretKey(revKey, false);
  EXPECT_TRUE(r->getReverseSlotOrder());
  auto pr = r->createAbstractPlain();
  r->getEncoder()->encode(*pr, a, -1);
  // With the reversed order, logical slot 0 sits at the last index of the underlying plaintext.
  EXPECT_EQ(dynamic_cast<HelibBgvPlaintext&>(*pr).getPlaintext()[23], a[0]);
  auto cr = enc(*r, a);
  cr->rotate(1);
  std::vector<long> rolled(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    rolled[i] = a[(i + 1) % a.size()];
  // Logical rotation gives the same result as with the normal slot order.
  EXPECT_EQ(dec(*r, *cr), rolled);
}

} // namespace
} // namespace tilecrypt
