// The HElib stand-in over the engine's BGV: builder, keys, encrypted array,
// plaintexts and ciphertexts, against the same computation modulo p.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "platform/helib/Helib.h"

namespace tilecrypt::helib {
namespace {

struct Env {
  std::unique_ptr<Context> context;
  std::unique_ptr<SecKey> sk;
  Env(long m, long p, long bits, bool rotations = true) {
    context.reset(ContextBuilder<BGV>().m(m).p(p).r(1).bits(bits).c(2).buildPtr());
    sk = std::make_unique<SecKey>(*context);
    sk->GenSecKey();
    if (rotations) addSome1DMatrices(*sk, 50, 0);
  }
  std::vector<long> random(unsigned seed) const {
    std::mt19937_64 rng(seed);
    std::vector<long> v(static_cast<size_t>(context->getNSlots()));
    for (long& x : v) x = static_cast<long>(rng() % static_cast<uint64_t>(context->getP()));
    return v;
  }
  Ctxt enc(const std::vector<long>& v) const {
    Ctxt c(*sk);
    const PubKey& pk = *sk;
    pk.Encrypt(c, Ptxt<BGV>(*context, v));
    return c;
  }
  std::vector<long> dec(const Ctxt& c) const {
    Ptxt<BGV> p(*context);
    sk->Decrypt(p, c);
    std::vector<long> out(static_cast<size_t>(p.size()));
    for (long i = 0; i < p.size(); ++i) out[static_cast<size_t>(i)] = p[i];
    return out;
  }
};

Env& env() {
  static Env e(455, 101, 300);
  return e;
}

TEST(HelibStandIn, BuilderAndContext) {
  Env& e = env();
  EXPECT_EQ(e.context->getNSlots(), 48);
  EXPECT_EQ(e.context->getEA().size(), 48);
  EXPECT_EQ(e.context->securityLevel(), 0.0);
  std::stringstream s;
  e.context->writeTo(s);
  std::unique_ptr<Context> back(Context::readPtrFrom(s));
  EXPECT_TRUE(*back == *e.context);
  EXPECT_THROW(ContextBuilder<BGV>().m(455).p(100).bits(300).buildPtr(), LogicError);
  EXPECT_THROW(ContextBuilder<BGV>().m(0).p(101).bits(300).buildPtr(), LogicError);
  std::stringstream bad("TCEO garbage");
  EXPECT_THROW(Context::readPtrFrom(bad), std::exception);
}

TEST(HelibStandIn, CiphertextOperations) {
  Env& e = env();
  const long p = e.context->getP();
  const std::vector<long> a = e.random(1), b = e.random(2);
  auto slotwise = [&](auto f) {
    std::vector<long> r(a.size());
    for (size_t i = 0; i < a.size(); ++i) r[i] = ((f(a[i], b[i]) % p) + p) % p;
    return r;
  };
  const Ctxt ca = e.enc(a), cb = e.enc(b);
  Ctxt x = ca;
  x.addCtxt(cb);
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u + v; }));
  x = ca;
  x.addCtxt(cb, true);
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u - v; }));
  x = ca;
  x.multiplyBy(cb);
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u * v; }));
  x = ca;
  x.multLowLvl(cb);
  x.reLinearize();
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u * v; }));
  x = ca;
  x.negate();
  EXPECT_EQ(e.dec(x), slotwise([](long u, long) { return -u; }));
  x = ca;
  x.multByConstant(ZZ(3));
  x.addConstant(ZZ(-2));
  EXPECT_EQ(e.dec(x), slotwise([](long u, long) { return 3 * u - 2; }));
  EncodedPtxt eb;
  Ptxt<BGV>(*e.context, b).encode(eb);
  x = ca;
  x.multByConstant(eb);
  x.addConstant(eb, true);
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u * v - v; }));
  x = e.enc(std::vector<long>(a.size(), 2));
  x.power(3);
  EXPECT_EQ(e.dec(x), std::vector<long>(a.size(), 8));
  EXPECT_THROW(x.power(0), LogicError);
  // Rotation moves slot i to slot i + k.
  x = ca;
  e.context->getEA().rotate(x, 1);
  std::vector<long> rolled(a.size());
  for (size_t i = 0; i < a.size(); ++i) rolled[(i + 1) % a.size()] = a[i];
  EXPECT_EQ(e.dec(x), rolled);
  // Total product; the result may be among the inputs.
  std::vector<Ctxt> list{ca, cb, ca};
  Ctxt r = list[1];
  totalProduct(r, list);
  EXPECT_EQ(e.dec(r), slotwise([](long u, long v) { return u * v % 101 * u; }));
  std::vector<Ctxt> none;
  EXPECT_THROW(totalProduct(r, none), LogicError);
  // An empty ciphertext is refused by the operations that need one.
  Ctxt empty(*e.sk);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_THROW(empty.multiplyBy(ca), LogicError);
}

TEST(HelibStandIn, PlaintextsAndPersistence) {
  Env& e = env();
  const std::vector<long> a = e.random(3);
  Ptxt<BGV> p(*e.context, a);
  std::stringstream js;
  p.writeToJSON(js);
  EXPECT_TRUE(Ptxt<BGV>::readFromJSON(js, *e.context) == p);
  std::stringstream bad(R"({"scheme":"BGV","slots":[1,2]})");
  EXPECT_THROW(Ptxt<BGV>::readFromJSON(bad, *e.context), LogicError);
  Ptxt<BGV> neg = p;
  neg.negate();
  EXPECT_EQ(neg[0], (101 - a[0]) % 101);

  std::stringstream ks, cs;
  e.sk->writeTo(ks);
  const Ctxt c = e.enc(a);
  c.writeTo(cs);
  SecKey sk2 = SecKey::readFrom(ks, *e.context);
  Ctxt c2(sk2);
  c2.read(cs);
  Ptxt<BGV> out(*e.context);
  sk2.Decrypt(out, c2);
  EXPECT_TRUE(out == p);
  // A failed read leaves the ciphertext as it was.
  std::stringstream broken(cs.str().substr(0, 40));
  EXPECT_THROW(c2.read(broken), std::exception);
  sk2.Decrypt(out, c2);
  EXPECT_TRUE(out == p);
}

TEST(HelibStandIn, BgvPresetParameters) {
  Env e(32109, 4999, 500, false);
  EXPECT_EQ(e.context->getNSlots(), 24);
  EXPECT_EQ(e.context->getEA().dimension(), 3);
  Ctxt x = e.enc(std::vector<long>(24, 2));
  x.power(3);
  EXPECT_EQ(e.dec(x), std::vector<long>(24, 8));
}

}  // namespace
}  // namespace tilecrypt::helib
