/*
 * Runs one tile program on a SEAL context and a PALISADE context built from the same insecure
 * requirement, and checks that the two agree and that PALISADE matches the clear computation.
 * runProgram records the decrypted result of each step together with its expected values. It then
 * saves the context, the secret key and the final tile, and decrypts again from the reloaded
 * copies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/seal/SealCkksContext.h"

namespace tilecrypt {
namespace {

using Vec = std::vector<double>;

// A step's name, its decrypted values and the values computed in the clear.
struct Step {
  std::string name;
  Vec values;
  Vec expected;
};

// One tile program; the decrypted values of every step with the values
// expected in the clear.
std::vector<Step> runProgram(HeContext& he)
{
  const int n = he.slotCount();
  Encoder enc(he);
  Vec va(n), vb(n);
  for (int i = 0; i < n; ++i) {
    // Deterministic inputs give both backends the same values; vb stays within [-0.5, 0.5].
    va[i] = std::sin(0.3 * i);
    vb[i] = 0.5 * std::cos(0.7 * i + 1);
  }
  std::vector<Step> steps;
  auto record = [&](const std::string& name, const CTile& t, const Vec& expected) {
    steps.push_back({name, enc.decryptDecodeDouble(t), expected});
  };
  auto apply = [&](const Vec& x, const Vec& y, auto f) {
    Vec r(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      r[i] = f(x[i], y[i]);
    return r;
  };
  auto mul = [](double x, double y) { return x * y; };
  CTile a(he), b(he);
  enc.encodeEncrypt(a, va);
  enc.encodeEncrypt(b, vb);
  CTile sum = a;
  sum.add(b);
  Vec vsum = apply(va, vb, [](double x, double y) { return x + y; });
  record("add", sum, vsum);
  CTile prod = a;
  prod.multiply(b);
  Vec vprod = apply(va, vb, mul);
  record("multiply", prod, vprod);
  CTile sq = b;
  sq.square();
  Vec vsq = apply(vb, vb, mul);
  record("square", sq, vsq);
  CTile rot = a;
  rot.rotate(5);
  // A rotation by 5 puts slot i + 5, wrapping, into slot i.
  Vec vrot(n);
  for (int i = 0; i < n; ++i)
    vrot[i] = va[(i + 5) % n];
  record("rotate", rot, vrot);
  CTile mixed = prod;
  // prod has been through a multiplication and sum has not, so this adds operands from different
  // levels.
  mixed.add(sum);
  Vec vmixed = apply(vprod, vsum, [](double x, double y) { return x + y; });
  record("addMixedLevels", mixed, vmixed);
  mixed.multiply(sq);
  Vec vmixed2 = apply(vmixed, vsq, mul);
  record("multiplyMixedLevels", mixed, vmixed2);
  mixed.multiplyScalar(0.5);
  mixed.addScalar(1.0);
  Vec vfinal = vmixed2;
  for (double& x : vfinal)
    x = 0.5 * x + 1.0;
  record("scalars", mixed, vfinal);

  std::stringstream ctxStream, keyStream, tileStream;
  he.save(ctxStream);
  he.saveSecretKey(keyStream, false);
  mixed.save(tileStream);
  // Insecure test contexts: loaded with the minimum level lowered.
  std::shared_ptr<HeContext> loaded = loadHeContext(ctxStream, 0);
  loaded->loadSecretKey(keyStream, false);
  std::shared_ptr<CTile> back = loadCTile(*loaded, tileStream);
  // The reloaded tile must still decrypt to the final expected values.
  steps.push_back({"saveLoad", Encoder(*loaded).decryptDecodeDouble(*back), vfinal});
  return steps;
}

TEST(PalisadeCtileProgramTest, sameProgramOnSealAndPalisade)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 4, 30, 10);
  SealCkksContext seal;
  seal.init(req);
  PalisadeCkksContext palisade;
  palisade.init(req);
  std::vector<Step> s = runProgram(seal);
  std::vector<Step> p = runProgram(palisade);
  ASSERT_EQ(s.size(), p.size());
  for (size_t k = 0; k < s.size(); ++k) {
    SCOPED_TRACE(s[k].name);
    double diff = 0, err = 0;
    for (size_t i = 0; i < s[k].expected.size(); ++i) {
      // diff compares the two backends slot by slot, and err compares PALISADE with the clear
      // values, so SEAL is checked against the clear values through diff.
      diff = std::max(diff, std::fabs(s[k].values[i] - p[k].values[i]));
      err = std::max(err, std::fabs(p[k].values[i] - p[k].expected[i]));
    }
    EXPECT_LT(diff, 1e-3);
    EXPECT_LT(err, 1e-3);
  }
}

} // namespace
} // namespace tilecrypt
