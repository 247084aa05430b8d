/*
 * Tests the SEAL evaluator's hoisted product, which rotates each input ciphertext into a set of
 * baby rotations, multiplies them by extended plaintexts, sums them into groups and rotates each
 * group by a multiple of a giant step. A fixture builds a 1024-slot CKKS ring with keys, and
 * cleartext helpers rotate, multiply-add and compare slot vectors to give the expected results. A
 * second test checks that refused inputs throw and leave the destinations untouched.
 */
#include <gtest/gtest.h>

#include <complex>
#include <random>

#include "platform/seal/Seal.h"

namespace tilecrypt {
namespace {

using namespace tilecrypt::seal;
using Cplx = std::complex<double>;
using Vec = std::vector<Cplx>;

// A small ring (1024 slots) with power-of-two rotation keys.
struct Fixture
{
  // Members are initialized in declaration order, so the context is built from parms before the
  // key generator and the objects using its secret key.
  Fixture()
    : parms(makeParms()), ctx(parms, true, sec_level_type::none), keygen(ctx), encoder(ctx),
      encryptor(ctx, keygen.secret_key()), decryptor(ctx, keygen.secret_key()), evaluator(ctx)
  {
    keygen.create_galois_keys(galois);
  }

  static EncryptionParameters makeParms()
  {
    EncryptionParameters p(scheme_type::ckks);
    p.set_poly_modulus_degree(2048);
    // Five primes give a key level plus four data levels; data at the first level keeps 50, 40, 40
    // and 40 bits.
    p.set_coeff_modulus(CoeffModulus::Create(2048, {50, 40, 40, 40, 50}));
    return p;
  }

  // The same seed always gives the same vector, with real and imaginary parts uniform in [-1, 1].
  Vec random(unsigned seed) const
  {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    Vec v(encoder.slot_count());
    for (Cplx& z : v)
      z = Cplx(d(g), d(g));
    return v;
  }

  Ciphertext encrypt(const Vec& v) const
  {
    Plaintext p;
    // Encodes at the top data level with scale 2^40, so a product with a plaintext of the same
    // scale has scale 2^80.
    encoder.encode(v, ctx.first_parms_id(), 0x1p40, p);
    Ciphertext c;
    encryptor.encrypt_symmetric(p, c);
    return c;
  }

  Vec decrypt(const Ciphertext& c) const
  {
    Plaintext p;
    decryptor.decrypt(c, p);
    Vec v;
    encoder.decode(p, v);
    return v;
  }

  EncryptionParameters parms;
  SEALContext ctx;
  KeyGenerator keygen;
  CKKSEncoder encoder;
  Encryptor encryptor;
  Decryptor decryptor;
  Evaluator evaluator;
  GaloisKeys galois;
};

// Slot k takes slot k + s, so positive s rotates left; the double modulo keeps the index
// non-negative for negative s, e.g. n = 4, s = -1, k = 0 gives index 3.
Vec rotated(const Vec& v, int s)
{
  const int n = static_cast<int>(v.size());
  Vec r(v.size());
  for (int k = 0; k < n; ++k)
    r[static_cast<size_t>(k)] = v[static_cast<size_t>(((k + s) % n + n) % n)];
  return r;
}

// Adds the slotwise products a[k] * b[k] into acc; all three vectors are assumed to have the same
// size.
void addProduct(Vec& acc, const Vec& a, const Vec& b)
{
  for (size_t k = 0; k < acc.size(); ++k)
    acc[k] += a[k] * b[k];
}

double maxDiff(const Vec& a, const Vec& b)
{
  double m = 0;
  for (size_t k = 0; k < a.size(); ++k)
    m = std::max(m, std::abs(a[k] - b[k]));
  return m;
}

// Baby graphs with composed and zero steps, empty groups, results sharing
// babies, results summing two inputs and negative giant steps, against the
// cleartext.
TEST(SealHoistedProductTest, productsMatchTheCleartext)
{
  Fixture f;
  const Vec x = f.random(1), y = f.random(2);
  const Ciphertext cx = f.encrypt(x), cy = f.encrypt(y);
  std::vector<Vec> d;
  // Six diagonals, each kept as a plaintext and in extended form; terms carry pointers to both.
  std::vector<Plaintext> plains(6);
  std::vector<ExtendedPlaintext> ext(6);
  for (int i = 0; i < 6; ++i) {
    d.push_back(f.random(10 + static_cast<unsigned>(i)));
    f.encoder.encode(d.back(), f.ctx.first_parms_id(), 0x1p40, plains[static_cast<size_t>(i)]);
    f.evaluator.transform_to_extended(plains[static_cast<size_t>(i)], ext[static_cast<size_t>(i)]);
  }
  // Babies of x: 1, 2, 3 = 1 + 2, -4, 3 again by a zero step.
  Evaluator::BabyRotations bx{&cx, {0, 0, 1, 0, 3}, {1, 2, 2, -4, 0}};
  // Total rotation of each baby, for the cleartext: baby 0 is x itself and each further baby is
  // the listed source baby rotated by its step, e.g. baby 3 = baby 1 + 2 = 3.
  const int babyX[] = {0, 1, 2, 3, -4, 3};
  // y has one extra baby, rotated by -1.
  Evaluator::BabyRotations by{&cy, {0}, {-1}};
  const int babyY[] = {0, -1};
  // A term names an input, one of that input's babies and a diagonal index.
  auto term = [&](size_t input, size_t baby, size_t p) {
    return Evaluator::ProductTerm{input, baby, &plains[p], &ext[p]};
  };
  struct Case
  {
    const char* name;
    std::vector<Evaluator::BabyRotations> inputs;
    std::vector<Evaluator::GiantSums> results;
  };
  // Each result lists its groups, its negative groups and its giant step; empty groups contribute
  // nothing.
  const std::vector<Case> cases = {
    {"one input", {bx}, {{{{term(0, 0, 0), term(0, 3, 1)}, {}, {term(0, 2, 2), term(0, 1, 3)}}, {}, 8}}},
    {"shared babies",
     {bx},
     {{{{term(0, 5, 4)}, {term(0, 4, 5)}}, {}, 16},
      {{{}, {term(0, 1, 0)}, {term(0, 0, 1)}, {term(0, 2, 2)}, {term(0, 3, 3)}}, {}, -4}}},
    {"two inputs", {bx, by}, {{{{term(0, 1, 0), term(1, 1, 1)}, {term(1, 0, 2)}}, {}, 2}}},
    {"negative groups",
     {bx},
     {{{{term(0, 1, 0)}}, {{term(0, 2, 1)}, {}, {term(0, 0, 2), term(0, 4, 3)}}, 4},
      {{}, {{term(0, 3, 4)}}, 32}}},
  };
  for (const Case& c : cases) {
    std::vector<Ciphertext> out;
    f.evaluator.multiply_plain_rotate_sum(c.inputs, c.results, f.galois, out);
    ASSERT_EQ(out.size(), c.results.size()) << c.name;
    for (size_t r = 0; r < out.size(); ++r) {
      const Evaluator::GiantSums& gs = c.results[r];
      Vec expect(x.size());
      auto addGroup = [&](const std::vector<Evaluator::ProductTerm>& group, int rotation) {
        Vec sum(x.size());
        for (const Evaluator::ProductTerm& t : group) {
          const Vec& in = t.input == 0 ? x : y;
          const int step = t.input == 0 ? babyX[t.baby] : babyY[t.baby];
          // The diagonal index is recovered from the term's pointer into plains.
          addProduct(sum, rotated(in, step), d[static_cast<size_t>(t.plain - plains.data())]);
        }
        const Vec s = rotated(sum, rotation);
        for (size_t k = 0; k < expect.size(); ++k)
          expect[k] += s[k];
      };
      // Group g is rotated by g giant steps, negative group g by -(g + 1) giant steps.
      for (size_t g = 0; g < gs.groups.size(); ++g)
        addGroup(gs.groups[g], static_cast<int>(g) * gs.giant_step);
      for (size_t g = 0; g < gs.negative_groups.size(); ++g)
        addGroup(gs.negative_groups[g], -static_cast<int>(g + 1) * gs.giant_step);
      // No rescale happens: results stay at the inputs' level with the product of the two 2^40
      // scales.
      EXPECT_EQ(out[r].parms_id(), cx.parms_id());
      EXPECT_DOUBLE_EQ(out[r].scale(), 0x1p80);
      EXPECT_LT(maxDiff(f.decrypt(out[r]), expect), 1e-4) << c.name << " result " << r;
    }
  }
}

TEST(SealHoistedProductTest, refusalsLeaveTheDestinationsUnchanged)
{
  Fixture f;
  const Ciphertext cx = f.encrypt(f.random(1));
  // p is at the top data level; low and other are at the lowest level.
  Plaintext p, low;
  f.encoder.encode(f.random(2), f.ctx.first_parms_id(), 0x1p40, p);
  ExtendedPlaintext e;
  f.evaluator.transform_to_extended(p, e);
  EXPECT_EQ(e.parms_id(), p.parms_id());
  EXPECT_GT(e.byte_count(), 0u);

  // The lowest level has no top primes to lift from; coefficients beyond
  // the two top primes of the level are refused.
  f.encoder.encode(f.random(3), f.ctx.last_parms_id(), 0x1p40, low);
  ExtendedPlaintext untouched;
  EXPECT_THROW(f.evaluator.transform_to_extended(low, untouched), std::invalid_argument);
  Plaintext big;
  f.encoder.encode(f.random(4), f.ctx.first_parms_id(), 0x1p100, big);
  EXPECT_THROW(f.evaluator.transform_to_extended(big, untouched), std::invalid_argument);
  // Both refusals leave the destination empty.
  EXPECT_TRUE(untouched.empty());

  GaloisKeys few;
  f.keygen.create_galois_keys(std::vector<int>{1}, few);
  // The output is pre-filled with cx so that refusals can be checked not to have overwritten it.
  std::vector<Ciphertext> out(1, cx);
  // Baby 1 of the one input is x rotated by 1, which the key set few covers.
  const Evaluator::ProductTerm t{0, 1, &p, &e};
  const std::vector<Evaluator::BabyRotations> in = {{&cx, {0}, {1}}};
  // A giant rotation without its key.
  EXPECT_THROW(f.evaluator.multiply_plain_rotate_sum(in, {{{{t}, {t}}, {}, 2}}, few, out), std::invalid_argument);
  // A negative group with giant step 1 needs a rotation by -1, which few also lacks.
  EXPECT_THROW(f.evaluator.multiply_plain_rotate_sum(in, {{{}, {{t}}, 1}}, few, out), std::invalid_argument);
  // A plaintext of another level, a baby out of range.
  Plaintext other;
  f.encoder.encode(f.random(5), f.ctx.last_parms_id(), 0x1p40, other);
  const Evaluator::ProductTerm bad{0, 1, &other, &e};
  EXPECT_THROW(f.evaluator.multiply_plain_rotate_sum(in, {{{{bad}}, {}, 2}}, f.galois, out), std::invalid_argument);
  const Evaluator::ProductTerm far{0, 2, &p, &e};
  // The input has only babies 0 and 1; full keys are used so that only the baby index fails.
  EXPECT_THROW(f.evaluator.multiply_plain_rotate_sum(in, {{{}, {{far}}, 2}}, f.galois, out), std::invalid_argument);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(maxDiff(f.decrypt(out[0]), f.decrypt(cx)), 0.0);
}

} // namespace
} // namespace tilecrypt
