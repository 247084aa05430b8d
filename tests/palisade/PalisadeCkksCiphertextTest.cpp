/*
 * Exercises the PALISADE CKKS ciphertext backend through the generic CTile, PTile and Encoder.
 * Each operation is compared with the same computation on plain doubles and with the chain index
 * it should leave. Other cases cover aligning operands of different chain indexes, rotations built
 * from the available keys, copy-on-write clones and scales, plaintext encoding and persistence,
 * error cases, and evaluation from several threads that share the process-wide key stores. The
 * fixture encrypts fresh copies under one shared default context.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "PalisadeTestUtils.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/palisade/PalisadeCkksCiphertext.h"
#include "hebase/palisade/PalisadeCkksPlaintext.h"

namespace tilecrypt {
namespace {

using namespace palisadetest;
using Vec = std::vector<double>;

Vec apply(const Vec& a, const Vec& b, double (*f)(double, double))
{
  Vec r(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    r[i] = f(a[i], b[i]);
  return r;
}

class PalisadeCkksCiphertextTest : public ::testing::Test
{
protected:
  PalisadeCkksContext& he = defaultContext();
  Encoder enc{he};
  const int n = he.slotCount();
  // Two random vectors from fixed seeds fill every slot, so the results repeat from run to run.
  const Vec va = randomValues(n, 11), vb = randomValues(n, 12);

  // With the default -1 the ciphertext comes out at the context's top chain index, which is 4 in
  // these tests.
  CTile encrypt(const Vec& v, int chainIndex = -1)
  {
    CTile c(he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  }
  Vec decrypt(const CTile& c) { return enc.decryptDecodeDouble(c); }
  static const PalisadeCkksCiphertext& backend(const CTile& c)
  {
    // Reaches the PALISADE object behind the CTile; the reference dynamic_cast throws
    // std::bad_cast if another backend is behind it.
    return dynamic_cast<const PalisadeCkksCiphertext&>(c.getImpl());
  }
};

TEST_F(PalisadeCkksCiphertextTest, OperationsMatchTheClearComputation)
{
  struct Case {
    const char* name;
    std::function<void(CTile&, const CTile&, const PTile&)> op;
    std::function<double(double, double)> clear;
    int chainIndex;
  };
  PTile pb(he);
  // The plaintext operand is encoded at chain index 4, the same as the fresh ciphertexts.
  enc.encode(pb, vb, 4);
  // Each case names the operation, its clear counterpart and the chain index it should leave.
  // Additions, subtractions, negation and scalar addition keep 4, while every product, whether
  // with a ciphertext, a plaintext or a scalar, rescales once to 3.
  const Case cases[] = {
    {"add", [](CTile& x, const CTile& y, const PTile&) { x.add(y); }, [](double a, double b) { return a + b; }, 4},
    {"sub", [](CTile& x, const CTile& y, const PTile&) { x.sub(y); }, [](double a, double b) { return a - b; }, 4},
    {"multiply", [](CTile& x, const CTile& y, const PTile&) { x.multiply(y); },
     [](double a, double b) { return a * b; }, 3},
    {"square", [](CTile& x, const CTile&, const PTile&) { x.square(); }, [](double a, double) { return a * a; }, 3},
    {"addPlain", [](CTile& x, const CTile&, const PTile& p) { x.addPlain(p); },
     [](double a, double b) { return a + b; }, 4},
    {"subPlain", [](CTile& x, const CTile&, const PTile& p) { x.subPlain(p); },
     [](double a, double b) { return a - b; }, 4},
    {"multiplyPlain", [](CTile& x, const CTile&, const PTile& p) { x.multiplyPlain(p); },
     [](double a, double b) { return a * b; }, 3},
    {"addScalar", [](CTile& x, const CTile&, const PTile&) { x.addScalar(0.25); },
     [](double a, double) { return a + 0.25; }, 4},
    {"multiplyScalar", [](CTile& x, const CTile&, const PTile&) { x.multiplyScalar(3); },
     [](double a, double) { return 3 * a; }, 3},
    {"negate", [](CTile& x, const CTile&, const PTile&) { x.negate(); }, [](double a, double) { return -a; }, 4},
    {"multiplyRawRelinRescale",
     [](CTile& x, const CTile& y, const PTile&) {
       // The three steps of multiply, done by hand, must reach the same values and chain index 3.
       x.multiplyRaw(y);
       x.relinearize();
       x.rescale();
     },
     [](double a, double b) { return a * b; }, 3},
  };
  const CTile b = encrypt(vb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ciphertext each time keeps the cases independent; b can be shared because every case
    // gets it as const.
    CTile x = encrypt(va);
    c.op(x, b, pb);
    Vec expected(n);
    for (int i = 0; i < n; ++i)
      expected[i] = c.clear(va[i], vb[i]);
    EXPECT_LT(maxError(decrypt(x), expected), 1e-6);
    EXPECT_EQ(x.getChainIndex(), c.chainIndex);
  }
}

TEST_F(PalisadeCkksCiphertextTest, OperandsOfDifferentChainIndexesAreAligned)
{
  CTile x = encrypt(va);
  x.multiplyRaw(encrypt(vb));
  // The raw product holds three polynomials until relinearization brings it back to two.
  EXPECT_EQ(backend(x).getCiphertext()->NumberOfElements(), 3u);
  x.relinearize();
  EXPECT_EQ(backend(x).getCiphertext()->NumberOfElements(), 2u);
  // Relinearizing again is accepted on a ciphertext that already has two.
  x.relinearize();
  CTile low = encrypt(vb, 1);
  EXPECT_EQ(low.getChainIndex(), 1);
  CTile sum = x;
  // x is still at chain index 4 because it was never rescaled; adding a ciphertext at 1 brings the
  // result down to the lower index, 1.
  sum.add(low);
  Vec expected(n);
  for (int i = 0; i < n; ++i)
    expected[i] = va[i] * vb[i] + vb[i];
  EXPECT_EQ(sum.getChainIndex(), 1);
  EXPECT_LT(maxError(decrypt(sum), expected), 1e-6);
  CTile prod = x;
  // Multiplying by the chain-1 operand rescales once more, ending at 0.
  prod.multiply(low);
  for (int i = 0; i < n; ++i)
    expected[i] = va[i] * vb[i] * vb[i];
  EXPECT_EQ(prod.getChainIndex(), 0);
  EXPECT_LT(maxError(decrypt(prod), expected), 1e-5);
  CTile down = encrypt(va);
  // Lowering the chain index keeps the values; raising it again, from 2 to 3, throws and leaves it
  // at 2.
  down.setChainIndex(2);
  EXPECT_EQ(down.getChainIndex(), 2);
  EXPECT_LT(maxError(decrypt(down), va), 1e-6);
  EXPECT_ANY_THROW(down.setChainIndex(3));
  EXPECT_EQ(down.getChainIndex(), 2);
  // A plaintext made compatible with a ciphertext of another level and depth.
  PTile p(he);
  enc.encode(p, vb, 4);
  palisade::Plaintext pt = dynamic_cast<const PalisadeCkksPlaintext&>(p.getImpl()).getPlaintext();
  const palisade::Ciphertext& xc = backend(x).getCiphertext();
  // The plaintext, encoded at chain index 4 (level 0), is brought to the level of x with a depth
  // of 2.
  backend(x).multiplyMakeCtxtPtxtCompatible(xc, pt);
  EXPECT_EQ(pt->GetLevel(), xc->GetLevel());
  EXPECT_EQ(pt->GetDepth(), 2u);
}

TEST_F(PalisadeCkksCiphertextTest, RotationsComposeFromTheKeysAndFailCleanly)
{
  for (int r : {1, -1, 5, 100, -37}) {
    CTile x = encrypt(va);
    x.rotate(r);
    Vec expected(n);
    // Rotation moves slot i + r into slot i and wraps both ways: for r = -37, slot 0 gets va[n -
    // 37].
    for (int i = 0; i < n; ++i)
      expected[i] = va[((i + r) % n + n) % n];
    EXPECT_LT(maxError(decrypt(x), expected), 1e-6) << r;
  }
  HeConfigRequirement req = smallRequirement(2);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {2};
  auto custom = makeContext(req);
  Encoder cenc(*custom);
  CTile c(*custom);
  cenc.encodeEncrypt(c, va);
  const CTile before = c;
  // With a key only for step 2, a rotation by 1 throws and the ciphertext object is not replaced.
  EXPECT_THROW(c.rotate(1), std::runtime_error);
  EXPECT_EQ(backend(c).getCiphertext(), backend(before).getCiphertext());
  // Conjugation also throws in this context.
  EXPECT_THROW(c.conjugate(), std::runtime_error);
}

TEST_F(PalisadeCkksCiphertextTest, ClonesShareUntilChangedAndScalesDoNotLeak)
{
  CTile x = encrypt(va);
  CTile clone = x;
  // Copies share one PALISADE ciphertext until one of them is changed.
  EXPECT_EQ(backend(clone).getCiphertext(), backend(x).getCiphertext());
  const double scale = x.getScale();
  // The original's scale is unaffected; because the clone's recorded scale is doubled, it decrypts
  // to half the values.
  clone.setScale(2 * scale);
  EXPECT_EQ(x.getScale(), scale);
  EXPECT_LT(maxError(decrypt(x), va), 1e-6);
  Vec half(n);
  for (int i = 0; i < n; ++i)
    half[i] = va[i] / 2;
  EXPECT_LT(maxError(decrypt(clone), half), 1e-6);

  PTile p(he);
  enc.encode(p, va, 4);
  std::shared_ptr<AbstractPlaintext> pc = p.getImpl().doClone();
  pc->setScale(3 * p.getScale());
  EXPECT_NE(pc->getScale(), p.getScale());
  // A new chain index re-encodes; the clone keeps the old plaintext.
  std::shared_ptr<AbstractPlaintext> pc2 = p.getImpl().doClone();
  // Setting the clone's chain index leaves the source plaintext at 4.
  pc2->setChainIndex(2);
  EXPECT_EQ(pc2->getChainIndex(), 2);
  EXPECT_EQ(p.getChainIndex(), 4);
}

TEST_F(PalisadeCkksCiphertextTest, EncodingAndPlaintextPersistence)
{
  PTile p(he);
  enc.encode(p, va, 4);
  const auto& pt = dynamic_cast<const PalisadeCkksPlaintext&>(p.getImpl());
  // Chain index 4 maps to PALISADE level 0 and chain index 0 to level 4, that is, level = top
  // chain index minus chain index.
  EXPECT_EQ(pt.getPlaintext()->GetLevel(), 0u);
  enc.encode(p, va, 0);
  EXPECT_EQ(pt.getPlaintext()->GetLevel(), 4u);
  std::vector<std::complex<double>> cv(4, {1.5, 2.5});
  enc.encode(p, cv, 3);
  // Complex input keeps its real part when decoded as doubles: 1.5.
  EXPECT_EQ(enc.decodeDouble(p)[0], 1.5);
  // More values than slots are refused.
  EXPECT_THROW(enc.encode(p, Vec(n + 1, 1.0), 3), std::invalid_argument);

  // A short plaintext is padded to the slot count when saved.
  std::shared_ptr<AbstractEncoder> raw = he.getEncoder();
  PalisadeCkksPlaintext shortPlain(he);
  raw->encode(shortPlain, Vec{1, 2, 3}, 2);
  std::stringstream s;
  // Three values are saved as a full slot vector, 8 bytes plus 8 per slot, and the padding decodes
  // to zeros.
  EXPECT_EQ(shortPlain.save(s), 8 + 8 * n);
  PalisadeCkksPlaintext back(he);
  back.load(s);
  EXPECT_EQ(back.getChainIndex(), 2);
  Vec values = raw->decodeDouble(back);
  EXPECT_EQ(values.size(), static_cast<size_t>(n));
  EXPECT_EQ(values[2], 3.0);
  EXPECT_EQ(values[3], 0.0);
  // A stream that ends early is refused and the plaintext kept.
  std::stringstream full;
  shortPlain.save(full);
  std::istringstream cut(full.str().substr(0, full.str().size() - 4));
  // A cut stream throws before anything is replaced, so the same PALISADE plaintext object is
  // kept.
  palisade::Plaintext kept = back.getPlaintext();
  EXPECT_THROW(back.load(cut), std::runtime_error);
  EXPECT_EQ(back.getPlaintext(), kept);
}

TEST_F(PalisadeCkksCiphertextTest, EmptyOperandsAndMissingKeysAreClearErrors)
{
  CTile empty(he);
  CTile x = encrypt(va);
  // An empty ciphertext is refused both as the target and as the operand, and it cannot be
  // decrypted.
  EXPECT_ANY_THROW(x.add(empty));
  EXPECT_ANY_THROW(empty.add(x));
  EXPECT_ANY_THROW(enc.decryptDecodeDouble(empty));
  // Another context's ciphertext: different keys.
  auto other = makeContext(smallRequirement());
  CTile y(*other);
  Encoder(*other).encodeEncrypt(y, vb);
  // Adding a ciphertext under different keys throws and leaves x intact.
  EXPECT_ANY_THROW(x.add(y));
  EXPECT_LT(maxError(decrypt(x), va), 1e-6);
  // Ciphertext save and load, and a ciphertext of another crypto context.
  std::stringstream s;
  x.save(s);
  std::shared_ptr<CTile> back = loadCTile(he, s);
  EXPECT_LT(maxError(decrypt(*back), va), 1e-6);
  // The loaded copy keeps chain index 4.
  EXPECT_EQ(back->getChainIndex(), 4);
  auto deeper = makeContext(smallRequirement(3));
  CTile z(*deeper);
  Encoder(*deeper).encodeEncrypt(z, vb);
  std::stringstream zs;
  z.getImpl().save(zs);
  PalisadeCkksCiphertext target(he);
  // A ciphertext from a context of depth 3 does not load into this context, and the target stays
  // empty.
  EXPECT_THROW(target.load(zs), std::runtime_error);
  EXPECT_TRUE(target.isEmpty());
}

TEST_F(PalisadeCkksCiphertextTest, ThreadsEvaluateAtOnceWithTheSharedKeyStores)
{
  // Evaluation reads the process-wide key stores from several threads.
  std::vector<std::thread> threads;
  // Errors start at infinity, so a thread that throws, and whose exception is swallowed, still
  // fails its check.
  std::vector<double> errors(4, INFINITY);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      try {
        const Vec v = randomValues(n, 100 + t);
        CTile x = encrypt(v);
        // Squaring and then rotating by 2 puts v[i+2]^2, wrapping, in slot i.
        x.multiply(x);
        x.rotate(2);
        Vec expected(n);
        for (int i = 0; i < n; ++i)
          expected[i] = v[(i + 2) % n] * v[(i + 2) % n];
        errors[t] = maxError(decrypt(x), expected);
      } catch (...) {
      }
    });
  for (std::thread& th : threads)
    th.join();
  for (double e : errors)
    EXPECT_LT(e, 1e-6);
}

} // namespace
} // namespace tilecrypt
