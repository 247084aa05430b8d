// The HElib stand-in over the engine's BGV and CKKS: builder, keys,
// encrypted arrays, plaintexts and ciphertexts, against the same computation
// modulo p (BGV) or in complex numbers (CKKS, on a 16-slot ring).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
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
  // The context must be built before the secret key that refers to it, and GenSecKey must run
  // before addSome1DMatrices, which derives key-switching matrices from that secret; with
  // rotations false no such matrices are made.
  Env(long m, long p, long bits, bool rotations = true) {
    context.reset(ContextBuilder<BGV>().m(m).p(p).r(1).bits(bits).c(2).buildPtr());
    sk = std::make_unique<SecKey>(*context);
    sk->GenSecKey();
    if (rotations) addSome1DMatrices(*sk, 50, 0);
  }
  // Gives one value per slot, each reduced into [0, p), so with p = 101 every entry lies in
  // 0..100; a fixed seed always yields the same vector, which keeps failures reproducible.
  std::vector<long> random(unsigned seed) const {
    std::mt19937_64 rng(seed);
    std::vector<long> v(static_cast<size_t>(context->getNSlots()));
    for (long& x : v) x = static_cast<long>(rng() % static_cast<uint64_t>(context->getP()));
    return v;
  }
  // Encrypts through the PubKey view of the secret key, so the tests exercise public-key
  // encryption while still able to decrypt with the same object.
  Ctxt enc(const std::vector<long>& v) const {
    Ctxt c(*sk);
    const PubKey& pk = *sk;
    pk.Encrypt(c, Ptxt<BGV>(*context, v));
    return c;
  }
  // Copies every slot of the decrypted plaintext into a plain vector of p.size() entries so it can
  // be compared directly with random() and slotwise() results.
  std::vector<long> dec(const Ctxt& c) const {
    Ptxt<BGV> p(*context);
    sk->Decrypt(p, c);
    std::vector<long> out(static_cast<size_t>(p.size()));
    for (long i = 0; i < p.size(); ++i) out[static_cast<size_t>(i)] = p[i];
    return out;
  }
};

// A function-local static, so the costly BGV setup (m = 455, p = 101, 300 bits) is built once on
// first use and shared by every test that calls env(); tests only read it or work on copies.
Env& env() {
  static Env e(455, 101, 300);
  return e;
}

TEST(HelibStandIn, BuilderAndContext) {
  Env& e = env();
  // With m = 455 = 5 * 7 * 13, phi(m) = 4 * 6 * 12 = 288 and 101 has order 6 modulo 455, so 288 /
  // 6 = 48 slots.
  EXPECT_EQ(e.context->getNSlots(), 48);
  EXPECT_EQ(e.context->getEA().size(), 48);
  EXPECT_EQ(e.context->securityLevel(), 0.0);
  std::stringstream s;
  e.context->writeTo(s);
  // Reading the written context back must give a context equal to the original.
  std::unique_ptr<Context> back(Context::readPtrFrom(s));
  EXPECT_TRUE(*back == *e.context);
  // Each builder differs from a working one in a single setting, p = 100 or m = 0, and building
  // must throw LogicError rather than return a context.
  EXPECT_THROW(ContextBuilder<BGV>().m(455).p(100).bits(300).buildPtr(), LogicError);
  EXPECT_THROW(ContextBuilder<BGV>().m(0).p(101).bits(300).buildPtr(), LogicError);
  // A stream holding text that is not a complete serialized context must make readPtrFrom throw
  // instead of returning a partial context.
  std::stringstream bad("TCEO garbage");
  EXPECT_THROW(Context::readPtrFrom(bad), std::exception);
}

TEST(HelibStandIn, CiphertextOperations) {
  Env& e = env();
  const long p = e.context->getP();
  const std::vector<long> a = e.random(1), b = e.random(2);
  // C++ % keeps the sign of the dividend, so the result is shifted into [0, p): for u - v = 3 - 10
  // = -7, ((-7 % 101) + 101) % 101 = 94, which is what the decrypted slot holds.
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
  // The second argument true turns the addition into a subtraction, as the u - v comparison shows.
  x.addCtxt(cb, true);
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u - v; }));
  x = ca;
  x.multiplyBy(cb);
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u * v; }));
  x = ca;
  // The low-level product followed by an explicit relinearization must give the same slots as
  // multiplyBy.
  x.multLowLvl(cb);
  x.reLinearize();
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u * v; }));
  x = ca;
  x.negate();
  EXPECT_EQ(e.dec(x), slotwise([](long u, long) { return -u; }));
  x = ca;
  x.multByConstant(ZZ(3));
  // A negative constant is reduced modulo p slotwise, so 3u - 2 for u = 0 decrypts as 99.
  x.addConstant(ZZ(-2));
  EXPECT_EQ(e.dec(x), slotwise([](long u, long) { return 3 * u - 2; }));
  EncodedPtxt eb;
  // The encoded form of b serves as a slotwise constant: multiplied in, then subtracted because of
  // the true flag, giving u * v - v.
  Ptxt<BGV>(*e.context, b).encode(eb);
  x = ca;
  x.multByConstant(eb);
  x.addConstant(eb, true);
  EXPECT_EQ(e.dec(x), slotwise([](long u, long v) { return u * v - v; }));
  x = e.enc(std::vector<long>(a.size(), 2));
  // Cubing 2 gives 8 in every slot, small enough that no reduction modulo 101 is involved; an
  // exponent of 0 is refused.
  x.power(3);
  EXPECT_EQ(e.dec(x), std::vector<long>(a.size(), 8));
  EXPECT_THROW(x.power(0), LogicError);
  // Rotation moves slot i to slot i + k.
  x = ca;
  e.context->getEA().rotate(x, 1);
  std::vector<long> rolled(a.size());
  // Slot i of the input lands in slot (i + 1) mod n, so the last value wraps around to slot 0.
  for (size_t i = 0; i < a.size(); ++i) rolled[(i + 1) % a.size()] = a[i];
  EXPECT_EQ(e.dec(x), rolled);
  // Total product; the result may be among the inputs.
  std::vector<Ctxt> list{ca, cb, ca};
  // r starts as a copy of an element of the list, so totalProduct must cope with its output
  // aliasing an input value; the expected a * b * a is reduced partly here and fully by slotwise.
  Ctxt r = list[1];
  totalProduct(r, list);
  EXPECT_EQ(e.dec(r), slotwise([](long u, long v) { return u * v % 101 * u; }));
  std::vector<Ctxt> none;
  // An empty list has no product and is refused.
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
  // The JSON form must read back into a plaintext equal to the original.
  EXPECT_TRUE(Ptxt<BGV>::readFromJSON(js, *e.context) == p);
  // Only two slots are given where the context has 48, so reading must fail.
  std::stringstream bad(R"({"scheme":"BGV","slots":[1,2]})");
  EXPECT_THROW(Ptxt<BGV>::readFromJSON(bad, *e.context), LogicError);
  Ptxt<BGV> neg = p;
  neg.negate();
  // Negation maps each slot u to p - u, with the outer % 101 keeping a zero slot at zero.
  EXPECT_EQ(neg[0], (101 - a[0]) % 101);

  std::stringstream ks, cs;
  e.sk->writeTo(ks);
  const Ctxt c = e.enc(a);
  c.writeTo(cs);
  // The key is read against the same context, and c2 is tied to the read key, so a successful
  // decryption shows both key and ciphertext survived serialization.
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
  // A separate environment, not the shared one; rotations are off since only power is used, and
  // the expected shape is 24 slots over 3 dimensions.
  Env e(32109, 4999, 500, false);
  EXPECT_EQ(e.context->getNSlots(), 24);
  EXPECT_EQ(e.context->getEA().dimension(), 3);
  Ctxt x = e.enc(std::vector<long>(24, 2));
  x.power(3);
  EXPECT_EQ(e.dec(x), std::vector<long>(24, 8));
}

// m = 64: 16 slots; q_0 of 60 bits and three primes near 2^30.
struct CkksEnv {
  std::unique_ptr<Context> context;
  std::unique_ptr<SecKey> sk;
  // p(-1) selects CKKS, as the checks of isCKKS and getP below confirm, with r set to 30 instead
  // of 1.
  CkksEnv() {
    context.reset(ContextBuilder<BGV>().m(64).p(-1).r(30).bits(150).c(2).buildPtr());
    sk = std::make_unique<SecKey>(*context);
    sk->GenSecKey();
    addSome1DMatrices(*sk, 50, 0);
  }
  // The reference cast throws std::bad_cast if the context's array is not the complex one, so this
  // helper works only on a CKKS context.
  const EncryptedArrayCx& ea() const { return dynamic_cast<const EncryptedArrayCx&>(context->getEA()); }
  // Sixteen deterministic values, one per slot, with real and imaginary parts each within [-1, 1],
  // so products stay small enough for the tolerances used.
  std::vector<cx_double> values(int seed) const {
    std::vector<cx_double> v(16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = cx_double(std::sin(seed + 0.5 * i), std::cos(seed + 0.3 * i));
    return v;
  }
  Ctxt enc(const std::vector<cx_double>& v) const {
    Ctxt c(*sk);
    const PubKey& pk = *sk;
    pk.Encrypt(c, Ptxt<CKKS>(*context, v));
    return c;
  }
  std::vector<cx_double> dec(const Ctxt& c) const {
    std::vector<cx_double> out;
    // rawDecrypt adds no noise, unlike decrypt with a precision argument further down.
    ea().rawDecrypt(c, *sk, out);
    return out;
  }
};

// Unequal lengths start the result at 1e9, so a size mismatch fails any tolerance check even when
// the shared prefix agrees.
double maxError(const std::vector<cx_double>& a, const std::vector<cx_double>& b) {
  double m = a.size() == b.size() ? 0 : 1e9;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(HelibStandInCkks, ContextPlaintextsAndRefusals) {
  CkksEnv e;
  EXPECT_TRUE(e.context->isCKKS());
  EXPECT_EQ(e.context->getP(), -1);
  EXPECT_EQ(e.context->getNSlots(), 16);
  EXPECT_EQ(e.context->getEA().dimension(), 1);
  std::stringstream s;
  e.context->writeTo(s);
  std::unique_ptr<Context> back(Context::readPtrFrom(s));
  EXPECT_TRUE(back->isCKKS());
  EXPECT_TRUE(*back == *e.context);
  // Each builder changes one setting from the working CKKS builder, m = 96, r = 60 or m = 2^20,
  // and every one must be refused.
  for (const ContextBuilder<BGV>& b : {ContextBuilder<BGV>().m(96).p(-1).r(30).bits(150),
                                       ContextBuilder<BGV>().m(64).p(-1).r(60).bits(150),
                                       ContextBuilder<BGV>().m(1 << 20).p(-1).r(30).bits(150)}) {
    EXPECT_THROW(b.buildPtr(), LogicError);
  }

  const std::vector<cx_double> a = e.values(1);
  Ptxt<CKKS> p(*e.context, a);
  std::stringstream js;
  p.writeToJSON(js);
  EXPECT_TRUE(Ptxt<CKKS>::readFromJSON(js, *e.context) == p);
  // Refused inputs: a BGV-tagged plaintext, an entry whose imaginary part is a string, and 17
  // slots for a 16-slot context.
  for (const char* bad : {R"({"scheme":"BGV","slots":[1]})", R"({"scheme":"CKKS","slots":[[1,"x"]]})",
                          R"({"scheme":"CKKS","slots":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})"}) {
    std::stringstream in(bad);
    EXPECT_THROW(Ptxt<CKKS>::readFromJSON(in, *e.context), LogicError) << bad;
  }
  EXPECT_THROW(Ptxt<CKKS>(*e.context, std::vector<cx_double>(17)), LogicError);
  // A BGV plaintext cannot be encoded on a CKKS context.
  EXPECT_THROW(Ptxt<BGV>(*e.context).encode(*std::make_unique<EncodedPtxt>()), LogicError);

  EncodedPtxt encoded;
  // encode returns the scaling factor it used; encrypting with a factor that does not match it,
  // here twice as large, is refused.
  const double factor = e.ea().encode(encoded, a);
  Ctxt c(*e.sk);
  EXPECT_THROW(e.sk->CKKSencrypt(c, encoded, -1, factor * 2), LogicError);
  e.sk->CKKSencrypt(c, encoded, -1, factor);
  EXPECT_LT(maxError(e.dec(c), a), 1e-6);
  // Added noise: two decryptions differ, both near the values.
  std::vector<cx_double> n1, n2;
  // decrypt with precision 12 adds noise, so two calls on the same ciphertext differ, yet each
  // stays within 8 * 1.5 * 2^-12 of the values.
  e.ea().decrypt(c, *e.sk, n1, 12);
  e.ea().decrypt(c, *e.sk, n2, 12);
  EXPECT_GT(maxError(n1, n2), 0);
  EXPECT_LT(maxError(n1, a), 8 * std::ldexp(1.5, -12));
}

TEST(HelibStandInCkks, CiphertextOperations) {
  CkksEnv e;
  const std::vector<cx_double> a = e.values(2), b = e.values(3);
  // Unlike the BGV helper, no modular reduction applies; results are compared within a tolerance.
  auto slotwise = [&](auto f) {
    std::vector<cx_double> r(a.size());
    for (size_t i = 0; i < a.size(); ++i) r[i] = f(a[i], b[i]);
    return r;
  };
  const Ctxt ca = e.enc(a), cb = e.enc(b);
  Ctxt x = ca;
  x.multiplyBy(cb);
  x.addCtxt(ca, true);
  // Operations are chained on one ciphertext, so the error of the product carries through the
  // subtraction, halving and added constant.
  x.multByConstant(0.5);
  x.addConstant(ZZ(2));
  EXPECT_LT(maxError(e.dec(x), slotwise([](cx_double u, cx_double v) { return (u * v - u) * 0.5 + 2.0; })), 1e-4);
  // Rotation moves slot i to slot i + k.
  x = ca;
  e.ea().rotate(x, 3);
  std::vector<cx_double> rolled(a.size());
  for (size_t i = 0; i < a.size(); ++i) rolled[(i + 3) % a.size()] = a[i];
  EXPECT_LT(maxError(e.dec(x), rolled), 1e-5);
  // Three products fit the chain; a fourth is refused, changing nothing.
  x = ca;
  // power(3) uses two of the three products the chain allows; the next multiplyBy uses the last,
  // and a further one must throw and leave the ciphertext bit-for-bit as decrypted before.
  x.power(3);
  EXPECT_LT(maxError(e.dec(x), slotwise([](cx_double u, cx_double) { return u * u * u; })), 1e-4);
  x.multiplyBy(ca);
  const std::vector<cx_double> fourth = e.dec(x);
  EXPECT_THROW(x.multiplyBy(ca), LogicError);
  EXPECT_EQ(e.dec(x), fourth);
  // Total product; the result may be among the inputs.
  std::vector<Ctxt> list{ca, cb, ca};
  Ctxt r = list[1];
  // r starts as a copy of a list element, so the output aliases an input value, as in the BGV
  // case.
  totalProduct(r, list);
  EXPECT_LT(maxError(e.dec(r), slotwise([](cx_double u, cx_double v) { return u * v * u; })), 1e-4);
  // Conjugation needs its key.
  x = ca;
  // Without conjugation keys complexConj throws; addFrbMatrices adds the matrix for Galois element
  // 63 = m - 1, which maps X to X^-1.
  EXPECT_THROW(x.complexConj(), LogicError);
  addFrbMatrices(*e.sk);
  EXPECT_TRUE(e.sk->haveKeySWmatrix(63));
  x.complexConj();
  EXPECT_LT(maxError(e.dec(x), slotwise([](cx_double u, cx_double) { return std::conj(u); })), 1e-5);

  // Keys and ciphertexts through their binary forms.
  std::stringstream ks, cs;
  e.sk->writeTo(ks);
  ca.writeTo(cs);
  SecKey sk2 = SecKey::readFrom(ks, *e.context);
  // The conjugation matrix must survive the key's binary round trip.
  EXPECT_TRUE(sk2.haveKeySWmatrix(63));
  Ctxt c2(sk2);
  c2.read(cs);
  Ptxt<CKKS> out(*e.context);
  sk2.Decrypt(out, c2);
  // Decrypting into a CKKS plaintext and reading its slot values must match the originals.
  EXPECT_LT(maxError(out.getSlotRepr(), a), 1e-6);
  // A 60-byte prefix makes the read fail; c2 must still decrypt to the original values afterwards.
  std::stringstream broken(cs.str().substr(0, 60));
  EXPECT_THROW(c2.read(broken), std::exception);
  EXPECT_LT(maxError(e.dec(c2), a), 1e-6);
}

}  // namespace
}  // namespace tilecrypt::helib
