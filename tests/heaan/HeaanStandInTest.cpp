/*
 * Exercises the HEaaN-style CKKS API of tilecrypt::heaan directly: contexts from presets and
 * custom parameters, homomorphic arithmetic checked against plain complex arithmetic, encoding and
 * plaintext levels, serialization of keys, contexts, key packs, ciphertexts and plaintexts, and
 * bootstrapping on the FX preset. A Fixture holds one small context with its secret key and a key
 * pack whose encryption, multiplication, conjugation and rotation keys its constructor generates,
 * and wraps encryption and decryption. Messages come from seeded generators so every run sees the
 * same values, and maxError reduces a decrypted message against the clear vector to one number
 * that each check bounds. Failure cases also check that the object written to is left as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/heaan/HEaaN.h"

namespace tilecrypt::heaan {
namespace {

using cplx = std::complex<double>;

// A small insecure chain: N = 2^11, four levels, two digits.
Context smallContext() { return makeContext(11, 4, 50, 40, 55, 2); }

// Fills every slot of a full-slot message with real and imaginary parts drawn uniformly from
// [-bound, bound]; the fixed seed makes each test's values repeatable.
Message randomMessage(const Context& c, unsigned seed, double bound = 1.0) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> d(-bound, bound);
  Message m(getLogFullSlots(c));
  for (auto& z : m) z = cplx(d(g), d(g));
  return m;
}

// Largest absolute slot difference over want's length; got must have at least that many slots,
// which holds when both come from the same context.
double maxError(const Message& got, const std::vector<cplx>& want) {
  double e = 0;
  for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::abs(got[i] - want[i]));
  return e;
}

// ctx is declared first so that sk and pack, initialized in declaration order, are built on it.
// The arithmetic test rotates and conjugates, so the constructor fills the pack with rotation and
// conjugation keys besides the encryption and multiplication keys.
struct Fixture {
  Context ctx = smallContext();
  SecretKey sk{ctx};
  KeyPack pack{ctx};
  Fixture() {
    KeyGenerator gen(ctx, sk, pack);
    gen.genEncKey();
    gen.genMultKey();
    gen.genConjKey();
    gen.genRotKeyBundle();
  }
  Message decrypt(const Ciphertext& c) const {
    Message m;
    Decryptor(ctx).decrypt(c, sk, m);
    return m;
  }
  // A negative level, the default, encrypts at the context's maxLevel, so fresh ciphertexts start
  // at the top of the chain.
  Ciphertext encrypt(const Message& m, int level = -1) const {
    Ciphertext c(ctx);
    Encryptor(ctx).encrypt(m, pack, c, level < 0 ? ctx->maxLevel() : level);
    return c;
  }
};

TEST(HeaanStandInTest, contextsFromPresetsAndCustomParameters) {
  Context sd3 = makeContext(ParameterPreset::SD3);
  EXPECT_EQ(getLogFullSlots(sd3), 12);
  EXPECT_EQ(getSecurityLevel(sd3), 128);
  EXPECT_EQ(sd3->maxLevel(), 3);
  ASSERT_EQ(getDefaultScaleFactorList(sd3).size(), 4u);
  // Each of SD3's four default scale factors is close to 2^41.
  for (double s : getDefaultScaleFactorList(sd3)) EXPECT_NEAR(std::log2(s), 41.0, 1e-3);
  EXPECT_EQ(getPrimeList(sd3).size(), 5u);

  // The worked custom example: 8192 slots, depth 7, 40 + 10 bits -> d = 4, T = 53.
  Context custom = makeContext(14, 8, 50, 40, 53, 4);
  EXPECT_EQ(getLogFullSlots(custom), 13);
  EXPECT_EQ(getPrimeList(custom).size(), 10u);
  EXPECT_EQ(getSecurityLevel(custom), 128);
  // The small insecure chain reports security level 0, while the custom parameters report 128.
  EXPECT_EQ(getSecurityLevel(smallContext()), 0);

  Context fx = makeContext(ParameterPreset::FX);
  EXPECT_EQ(getLogFullSlots(fx), 5);
  EXPECT_EQ(getSecurityLevel(fx), 0);
  EXPECT_EQ(fx->bootstrapOutputLevel(), 12);
  EXPECT_EQ(fx->maxLevel(), 25);
  // Refused constructions: CUSTOM without parameters, SD3 with the extra {0} argument, five digits
  // or 51 levels on the small ring, and a trailing 0 argument.
  EXPECT_THROW(makeContext(ParameterPreset::CUSTOM), std::invalid_argument);
  EXPECT_THROW(makeContext(ParameterPreset::SD3, {0}), std::runtime_error);
  EXPECT_THROW(makeContext(11, 4, 50, 40, 55, 5), std::invalid_argument);
  EXPECT_THROW(makeContext(11, 51, 50, 40, 55, 1), std::invalid_argument);
  EXPECT_THROW(makeContext(11, 4, 50, 40, 55, 2, 0), std::invalid_argument);
  // No CUDA device is reported, so moving a message to a GPU throws.
  EXPECT_EQ(CudaTools::cudaGetDeviceCount(), 0);
  Message m(3);
  EXPECT_THROW(m.to(Device(DeviceType::GPU, 0)), std::runtime_error);
  // A message of 3 slots is accepted and one of 17 is refused.
  EXPECT_THROW(Message(17), std::invalid_argument);
}

TEST(HeaanStandInTest, arithmeticAgainstClearValues) {
  Fixture f;
  HomEvaluator ev(f.ctx, f.pack);
  const Message ma = randomMessage(f.ctx, 1), mb = randomMessage(f.ctx, 2);
  const std::vector<cplx> a(ma.begin(), ma.end()), b(mb.begin(), mb.end());
  const size_t n = a.size();
  Ciphertext ca = f.encrypt(ma), cb = f.encrypt(mb), out(f.ctx);
  // Every operation below writes into out, so each expect must come right after the operation it
  // checks.
  auto expect = [&](const std::vector<cplx>& want, const char* what, double tol = 1e-5) {
    EXPECT_LT(maxError(f.decrypt(out), want), tol) << what;
  };
  // Builds the clear reference slot by slot from a function of the slot index.
  auto clear = [&](auto fn) {
    std::vector<cplx> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = fn(i);
    return r;
  };

  ev.add(ca, cb, out);
  expect(clear([&](size_t i) { return a[i] + b[i]; }), "add");
  ev.sub(ca, cb, out);
  expect(clear([&](size_t i) { return a[i] - b[i]; }), "sub");
  ev.negate(ca, out);
  expect(clear([&](size_t i) { return -a[i]; }), "negate");
  ev.mult(ca, cb, out);
  // mult uses up one level and rescales at once: no rescale stays pending, and the scale, compared
  // as 2 to the power of getCurrentScaleFactor, is the default factor of the new level.
  EXPECT_EQ(out.getLevel(), ca.getLevel() - 1);
  EXPECT_EQ(out.getRescaleCounter(), 0);
  EXPECT_NEAR(std::pow(2.0, out.getCurrentScaleFactor()), getDefaultScaleFactorList(f.ctx)[out.getLevel()], 1e-3);
  expect(clear([&](size_t i) { return a[i] * b[i]; }), "mult");
  ev.square(ca, out);
  expect(clear([&](size_t i) { return a[i] * a[i]; }), "square");
  ev.multInteger(ca, -3, out);
  EXPECT_EQ(out.getLevel(), ca.getLevel());
  expect(clear([&](size_t i) { return -3.0 * a[i]; }), "multInteger");
  ev.multImagUnit(ca, out);
  expect(clear([&](size_t i) { return cplx(0, 1) * a[i]; }), "multImagUnit");
  ev.mult(ca, cplx(0.5, -2), out);
  expect(clear([&](size_t i) { return cplx(0.5, -2) * a[i]; }), "mult constant");
  ev.add(ca, cplx(1.5, 0.25), out);
  expect(clear([&](size_t i) { return a[i] + cplx(1.5, 0.25); }), "add constant");
  // Slot i receives a[(i + 5) % n]: slot 0 gets a[5] and slot n - 5 gets a[0]. The right rotation
  // by 3 gives slot 0 the value a[n - 3].
  ev.leftRotate(ca, 5, out);
  expect(clear([&](size_t i) { return a[(i + 5) % n]; }), "leftRotate");
  ev.rightRotate(ca, 3, out);
  expect(clear([&](size_t i) { return a[(i + n - 3) % n]; }), "rightRotate");
  ev.conjugate(ca, out);
  expect(clear([&](size_t i) { return std::conj(a[i]); }), "conjugate");
  ev.killImag(ca, out);
  expect(clear([&](size_t i) { return cplx(a[i].real(), 0); }), "killImag");

  // Plaintext operands, also at another level.
  EnDecoder ed(f.ctx);
  // The plaintext sits at level 1, so the product lands one level below it, at 0; that extra depth
  // is why the tolerance is looser.
  Plaintext pb = ed.encode(mb, 1);
  ev.mult(ca, pb, out);
  EXPECT_EQ(out.getLevel(), 0);
  expect(clear([&](size_t i) { return a[i] * b[i]; }), "mult plaintext", 1e-4);
  ev.add(ca, pb, out);
  expect(clear([&](size_t i) { return a[i] + b[i]; }), "add plaintext");

  // Pending rescales: tensor leaves one, rescale removes it.
  Ciphertext t(f.ctx);
  // tensor leaves a three-polynomial ciphertext at the operands' level with one rescale pending;
  // relinearize brings it back to two polynomials.
  ev.tensor(ca, cb, t);
  EXPECT_EQ(t.getNumPoly(), 3u);
  EXPECT_EQ(t.getRescaleCounter(), 1);
  EXPECT_EQ(t.getLevel(), ca.getLevel());
  ev.relinearize(t, t);
  EXPECT_EQ(t.getNumPoly(), 2u);
  // A fresh operand raised by inverseRescale meets the pending product.
  Ciphertext lifted = ca;
  // inverseRescale gives the fresh operand a pending rescale too, so it can be added to t; the
  // single rescale that follows lowers the level by one and clears the counter.
  ev.inverseRescale(lifted);
  EXPECT_EQ(lifted.getRescaleCounter(), 1);
  ev.add(t, lifted, out);
  ev.rescale(out);
  EXPECT_EQ(out.getRescaleCounter(), 0);
  EXPECT_EQ(out.getLevel(), ca.getLevel() - 1);
  expect(clear([&](size_t i) { return a[i] * b[i] + a[i]; }), "tensor + inverseRescale");
  // Operands with different rescale counters are refused, and so is rescaling a ciphertext with
  // nothing pending.
  EXPECT_THROW(ev.add(t, ca, out), std::invalid_argument);
  EXPECT_THROW(ev.rescale(ca), std::invalid_argument);

  // Operands at different levels meet at the lower level's scale.
  Ciphertext low(f.ctx);
  // Addition meets at the lower operand's level, 1; multiplication lands one below it, at 0.
  ev.levelDown(cb, 1, low);
  EXPECT_EQ(low.getLevel(), 1);
  ev.add(ca, low, out);
  EXPECT_EQ(out.getLevel(), 1);
  expect(clear([&](size_t i) { return a[i] + b[i]; }), "add across levels");
  ev.mult(ca, low, out);
  EXPECT_EQ(out.getLevel(), 0);
  expect(clear([&](size_t i) { return a[i] * b[i]; }), "mult across levels", 1e-4);
  ev.levelDownOne(ca, out);
  EXPECT_EQ(out.getLevel(), ca.getLevel() - 1);

  // Failures leave the output unchanged.
  ev.levelDown(ca, 0, out);
  // out now holds a at level 0. Multiplying there, levelDown to a higher level and an empty
  // operand all throw, and out must still decrypt to a at the same level.
  Ciphertext before = out;
  EXPECT_THROW(ev.mult(out, out, out), std::invalid_argument);  // no level left
  EXPECT_THROW(ev.levelDown(out, 1, out), std::invalid_argument);
  Ciphertext empty(f.ctx);
  EXPECT_THROW(ev.add(empty, ca, out), std::invalid_argument);
  EXPECT_EQ(out.getLevel(), before.getLevel());
  EXPECT_LT(maxError(f.decrypt(out), a), 1e-5);
  EXPECT_THROW(Ciphertext(f.ctx, true), std::invalid_argument);
}

TEST(HeaanStandInTest, encodingAndPlaintextLevels) {
  Fixture f;
  EnDecoder ed(f.ctx);
  HomEvaluator ev(f.ctx, f.pack);
  // Values up to 100 in each part check that encoding keeps 1e-7 absolute precision at that size.
  const Message m = randomMessage(f.ctx, 3, 100.0);
  Plaintext p = ed.encode(m, 2);
  EXPECT_EQ(p.getLevel(), 2);
  EXPECT_LT(maxError(ed.decode(p), m.values()), 1e-7);
  Plaintext up(f.ctx);
  // relevel raises the plaintext from level 2 to 3 and inverseRescale adds a pending rescale;
  // neither changes the decoded values.
  ev.relevel(p, 3, up);
  EXPECT_EQ(up.getLevel(), 3);
  EXPECT_LT(maxError(ed.decode(up), m.values()), 1e-7);
  ev.inverseRescale(up);
  EXPECT_EQ(up.getRescaleCounter(), 1);
  EXPECT_LT(maxError(ed.decode(up), m.values()), 1e-7);

  // encode refuses a message that is not full-slot and levels 4 and -1, which are outside this
  // context's chain.
  EXPECT_THROW(ed.encode(Message(3), 1), std::invalid_argument);
  EXPECT_THROW(ed.encode(m, 4), std::invalid_argument);
  EXPECT_THROW(ed.encode(m, -1), std::invalid_argument);
  EXPECT_THROW(ed.decode(Plaintext(f.ctx)), std::invalid_argument);

  // Secret-key and public-key encryption decrypt alike.
  Ciphertext c1(f.ctx), c2(f.ctx);
  // Encryption from a plaintext keeps the plaintext's level, 2, with either the secret key or the
  // key pack.
  Encryptor(f.ctx).encrypt(p, f.sk, c1);
  Encryptor(f.ctx).encrypt(p, f.pack, c2);
  EXPECT_EQ(c1.getLevel(), 2);
  EXPECT_LT(maxError(f.decrypt(c1), m.values()), 1e-5);
  EXPECT_LT(maxError(f.decrypt(c2), m.values()), 1e-5);
  Ciphertext zero(f.ctx);
  // encryptZeroLike takes c1's level; the result decrypts to zeros yet isZero reports false.
  Encryptor(f.ctx).encryptZeroLike(c1, f.pack, zero);
  EXPECT_EQ(zero.getLevel(), 2);
  EXPECT_LT(maxError(f.decrypt(zero), std::vector<cplx>(m.getSize())), 1e-5);
  EXPECT_FALSE(zero.isZero());
}

TEST(HeaanStandInTest, persistence) {
  Fixture f;
  const Message m = randomMessage(f.ctx, 4);
  Ciphertext c = f.encrypt(m);

  // Secret key, full and from the seed.
  for (bool seedOnly : {false, true}) {
    std::stringstream s;
    if (seedOnly) f.sk.saveSeedOnly(s);
    else f.sk.save(s);
    SecretKey back(f.ctx, s);
    Message out;
    Decryptor(f.ctx).decrypt(c, back, out);
    EXPECT_LT(maxError(out, m.values()), 1e-5) << seedOnly;
  }
  // The process id keeps concurrent runs apart; mkdir must create the directory, so one left over
  // from an interrupted run fails the ASSERT.
  const std::string dir = ::testing::TempDir() + "heaan_standin_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string skPath = dir + "/secretkey.bin";
  // The saved secret-key file must be readable and writable only by its owner.
  f.sk.save(skPath);
  struct stat st {};
  ASSERT_EQ(::stat(skPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Context file and key pack: a loaded context decrypts with the old secret
  // key once both are read against it.
  const std::string ctxPath = dir + "/context.tmp";
  saveContextToFile(f.ctx, ctxPath);
  Context loaded = makeContextFromFile(ctxPath);
  EXPECT_EQ(getPrimeList(loaded), getPrimeList(f.ctx));
  EXPECT_EQ(getDefaultScaleFactorList(loaded), getDefaultScaleFactorList(f.ctx));
  // KeyGenerator::save writes keypack.bin into dir; the next line reads it back into a pack built
  // on the loaded context.
  KeyGenerator gen(f.ctx, f.sk, f.pack);
  gen.save(dir);
  std::ifstream packIn(dir + "/keypack.bin", std::ios::binary);
  KeyPack pack2(loaded);
  pack2.load(packIn);
  EXPECT_TRUE(pack2.hasEncKey());
  EXPECT_TRUE(pack2.hasMultKey());
  std::stringstream sks;
  f.sk.save(sks);
  // The key and ciphertext are read against the loaded context, and squaring with pack2's
  // multiplication key must give the squares of m.
  SecretKey sk2(loaded, sks);
  std::stringstream cs;
  c.save(cs);
  Ciphertext c2(loaded);
  c2.load(cs);
  HomEvaluator ev2(loaded, pack2);
  Ciphertext sq(loaded);
  ev2.square(c2, sq);
  Message out;
  Decryptor(loaded).decrypt(sq, sk2, out);
  std::vector<cplx> want(m.begin(), m.end());
  for (auto& z : want) z *= z;
  EXPECT_LT(maxError(out, want), 1e-5);

  // Plaintexts keep level and rescale counter.
  Plaintext p = EnDecoder(f.ctx).encode(m, 1);
  // A plaintext at level 1 with one pending rescale; after a round trip both values must come
  // back.
  HomEvaluator(f.ctx, f.pack).inverseRescale(p);
  std::stringstream ps;
  p.save(ps);
  Plaintext p2(f.ctx);
  p2.load(ps);
  EXPECT_EQ(p2.getLevel(), 1);
  EXPECT_EQ(p2.getRescaleCounter(), 1);

  // Corrupt streams: truncated or altered bytes are refused and the target is unchanged.
  std::stringstream full;
  c.save(full);
  const std::string bytes = full.str();
  // Truncations to empty, to 10 and 30 bytes, to half and to one byte short; target starts as a
  // copy of c and must still decrypt to m after each refused load.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{30}, bytes.size() / 2, bytes.size() - 1}) {
    std::stringstream bad(bytes.substr(0, cut));
    Ciphertext target = c;
    EXPECT_ANY_THROW(target.load(bad)) << cut;
    EXPECT_EQ(target.getLevel(), c.getLevel());
    EXPECT_LT(maxError(f.decrypt(target), m.values()), 1e-5);
  }
  std::string flipped = bytes;
  // Changing one byte near the start of the stream makes the load throw, and the empty target
  // stays empty.
  flipped[4] ^= 0x55;
  std::stringstream badTag(flipped);
  Ciphertext target(f.ctx);
  EXPECT_ANY_THROW(target.load(badTag));
  EXPECT_TRUE(target.empty());
  std::stringstream packBytes;
  f.pack.save(packBytes);
  const std::string pb = packBytes.str();
  // A key pack cut to a third of its bytes is refused and leaves pack3 without an encryption key.
  std::stringstream truncatedPack(pb.substr(0, pb.size() / 3));
  KeyPack pack3(f.ctx);
  EXPECT_ANY_THROW(pack3.load(truncatedPack));
  EXPECT_FALSE(pack3.hasEncKey());
  std::stringstream badKey("garbage");
  EXPECT_ANY_THROW(SecretKey(f.ctx, badKey));
  {
    // Overwrites the saved context file with text so that reading it as a context throws.
    std::ofstream bad(ctxPath, std::ios::binary | std::ios::trunc);
    bad << "not a context";
  }
  EXPECT_ANY_THROW(makeContextFromFile(ctxPath));

  // The files go first because rmdir removes only empty directories.
  std::remove(skPath.c_str());
  std::remove(ctxPath.c_str());
  std::remove((dir + "/keypack.bin").c_str());
  ::rmdir(dir.c_str());
}

// FX bootstrapping: one complex and two real ciphertexts, in the default
// and the extended range, against the clear values. On this tiny ring
// (N = 64, 42-bit scales) the refreshed values keep about 10 bits.
TEST(HeaanStandInTest, bootstrappingOnFX) {
  Context ctx = makeContext(ParameterPreset::FX);
  SecretKey sk(ctx);
  KeyPack pack(ctx);
  {
    KeyGenerator gen(ctx, sk, pack);
    gen.genEncKey();
    gen.genMultKey();
    // Rotation keys for bootstrapping at full slot count; isBootstrapReady stays false until
    // makeBootConstants runs, after which level 3 is the minimum input level.
    gen.genRotKeysForBootstrap(getLogFullSlots(ctx));
  }
  HomEvaluator eval(ctx, pack);
  Bootstrapper boot(eval);
  EXPECT_FALSE(boot.isBootstrapReady(getLogFullSlots(ctx)));
  boot.makeBootConstants(getLogFullSlots(ctx));
  EXPECT_EQ(boot.getMinLevelForBootstrap(), 3);
  const std::vector<double> scales = getDefaultScaleFactorList(ctx);
  auto decrypt = [&](const Ciphertext& c) {
    Message m;
    Decryptor(ctx).decrypt(c, sk, m);
    return m;
  };
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    // The tolerance scales with the range: 4e-3 for values up to 1 and 0.8 for values up to 200.
    const double range = extended ? 200.0 : 1.0;
    Message m = randomMessage(ctx, 5, range);
    Ciphertext c(ctx);
    // Level 4 is above the bootstrapping minimum of 3.
    Encryptor(ctx).encrypt(m, sk, c, 4);
    std::vector<cplx> want(m.begin(), m.end()), re(m.getSize()), im(m.getSize());
    for (size_t i = 0; i < m.getSize(); ++i) {
      re[i] = m[i].real();
      im[i] = m[i].imag();
    }
    Ciphertext out(ctx), b(ctx);
    // The one-output form refreshes the complex ciphertext to level 12, the preset's bootstrap
    // output level, at that level's default scale; the two-output form then puts the real parts in
    // out and the imaginary parts in b.
    if (extended) boot.bootstrapExtended(c, out, true);
    else boot.bootstrap(c, out, true);
    EXPECT_EQ(out.getLevel(), 12);
    EXPECT_NEAR(std::exp2(out.getCurrentScaleFactor()) / scales[12], 1.0, 1e-12);
    EXPECT_LT(maxError(decrypt(out), want), 4e-3 * range);
    if (extended) boot.bootstrapExtended(c, out, b);
    else boot.bootstrap(c, out, b);
    EXPECT_LT(maxError(decrypt(out), re), 4e-3 * range);
    EXPECT_LT(maxError(decrypt(b), im), 4e-3 * range);
    EXPECT_EQ(b.getLevel(), 12);
  }
  // Below level 3 the input is refused and the output left as it was.
  Ciphertext low(ctx), out(ctx);
  // Level 2 is below the minimum; out is first set to level 5 so that the refused call can be seen
  // to leave it there.
  Encryptor(ctx).encrypt(randomMessage(ctx, 6), sk, low, 2);
  Encryptor(ctx).encrypt(randomMessage(ctx, 7), sk, out, 5);
  EXPECT_THROW(boot.bootstrap(low, out), std::invalid_argument);
  EXPECT_EQ(out.getLevel(), 5);
  // Without the bootstrapping keys.
  KeyPack bare(ctx);
  {
    KeyGenerator gen(ctx, sk, bare);
    // This pack holds only a multiplication key, so bootstrapping throws even though the constants
    // were built.
    gen.genMultKey();
  }
  HomEvaluator bareEval(ctx, bare);
  Bootstrapper bareBoot(bareEval);
  bareBoot.makeBootConstants(getLogFullSlots(ctx));
  Ciphertext c(ctx);
  Encryptor(ctx).encrypt(randomMessage(ctx, 8), sk, c, 4);
  EXPECT_THROW(bareBoot.bootstrap(c, out), std::invalid_argument);
  // The small custom context is refused when a Bootstrapper is constructed on it.
  EXPECT_THROW(Bootstrapper(HomEvaluator(smallContext(), KeyPack(smallContext()))), std::invalid_argument);

  // Presets of scale primes below 50 bits but FX are not bootstrapped: the
  // refreshed value would be lost.
  Context ftb = makeContext(ParameterPreset::FTb);
  KeyPack noKeys(ftb);
  // FTb is refused at construction with a runtime_error.
  EXPECT_THROW(Bootstrapper(HomEvaluator(ftb, noKeys)), std::runtime_error);

  // The bootstrapping keys travel with the key pack.
  std::stringstream ss;
  // The key pack written after genRotKeysForBootstrap still holds the bootstrapping keys once read
  // back.
  pack.save(ss);
  KeyPack back(ctx);
  back.load(ss);
  EXPECT_TRUE(back.hasBootstrapKeys());
}

}  // namespace
}  // namespace tilecrypt::heaan
