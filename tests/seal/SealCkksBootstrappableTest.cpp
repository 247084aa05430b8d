/*
 * Tests SEAL contexts built for bootstrapping. It checks which slot, depth, precision and security
 * requirements are feasible and the chain indexes they yield, along with the modulus chain and its
 * special primes. It checks that remod raises a ciphertext from chain index 0 while adding only a
 * small multiple of q_0, and that hoisted rotations match plain ones. It also checks that a saved
 * and reloaded context raises identically. Most tests share one small insecure context built on
 * first use, and overflowOf measures the added multiple coefficient by coefficient.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "SealTestUtils.h"
#include "engine/BigUInt.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {
namespace {

using namespace sealtest;

// Starts from the insecure requirement and then overwrites the security level, so one helper
// builds both the 128-bit and the level-0 cases.
HeConfigRequirement bootReq(int slots, int depth, int frac, int integer, int security)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(slots, depth, frac, integer);
  r.securityLevel = security;
  r.bootstrappable = true;
  return r;
}

// 2048 slots (degree 4096), depth 17 (one bootstrapping and one more chain
// index), primes of 40 and 30 bits, security 0: made once.
SealCkksContext& bootContext()
{
  // A function-local static, built on the first call and reused afterwards, so every test here
  // shares one context and its keys.
  static std::shared_ptr<SealCkksContext> he = makeContext(bootReq(2048, 17, 30, 10, 0), true);
  return *he;
}

// Largest |I| over the coefficients of dec(high) - dec(low) = q_0 * I + e;
// every e must be tiny next to q_0.
long overflowOf(const SealCkksContext& he, const SealCkksCiphertext& low, const SealCkksCiphertext& high)
{
  seal::Plaintext pl, ph;
  he.getDecryptor().decrypt(low.getCiphertext(), pl);
  he.getDecryptor().decrypt(high.getCiphertext(), ph);
  const engine::CkksContext& ec = he.getSealContext().engine_context();
  // The level is taken from the raised plaintext; the low one sits at chain index 0 and has only
  // the q_0 row.
  const size_t level = ph.engine().level(), n = ec.polyDegree();
  engine::RnsPoly a = pl.engine().poly(), b = ph.engine().poly();
  // Only row 0 of the low plaintext is taken out of NTT form, while every row of the high one is,
  // because the composition below needs all level + 1 residues.
  ec.ntt(0).inverse(a.row(0));
  for (size_t i = 0; i <= level; ++i)
    ec.ntt(i).inverse(b.row(i));
  const uint64_t q0 = ec.modulus(0).value();
  long maxMultiple = 0;
  std::vector<uint64_t> res(level + 1);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i <= level; ++i)
      res[i] = b.row(i)[j];
    bool negative = false;
    // Combines the residues modulo q_0..q_level into one centered magnitude plus a sign; the next
    // check requires it to fit two 64-bit words so that __int128 can hold it.
    engine::bigint::Words mag = ec.level(level).base.composeCentered(res.data(), negative);
    EXPECT_LE(mag.size(), 2u);
    __int128 value = static_cast<__int128>(mag[0]) +
                     (mag.size() > 1 ? static_cast<__int128>(mag[1]) << 64 : 0);
    if (negative)
      value = -value;
    const uint64_t lowRes = a.row(0)[j];
    // Centers the q_0 residue into (-q_0/2, q_0/2], matching the centered value of the high
    // plaintext.
    const __int128 lowValue = lowRes > q0 / 2 ? static_cast<__int128>(lowRes) - q0
                                              : static_cast<__int128>(lowRes);
    // high = low + q_0 * I + e with tiny e, so the ratio sits near the integer I. For example, a
    // difference of 3 * q_0 + 5 gives a ratio just above 3, a multiple of 3, and passes the 1e-6
    // check.
    const double ratio = static_cast<double>(value - lowValue) / static_cast<double>(q0);
    const long multiple = std::lround(ratio);
    EXPECT_LT(std::fabs(ratio - static_cast<double>(multiple)), 1e-6) << j;
    maxMultiple = std::max(maxMultiple, std::labs(multiple));
  }
  return maxMultiple;
}

TEST(SealCkksBootstrappableTest, feasibilityAndChainIndexes)
{
  SealCkksContext he;
  // Every feasible case below expects targetChainIndex = depth - 16; for example, depth 17 leaves
  // 1 and depth 32 leaves 16.
  const int cost = SealBootstrapUtils::getExpectedBSCost(BootstrapConfig(), 16384);
  ASSERT_EQ(cost, 16);
  struct Case {
    int slots, depth, frac, integer, security;
    bool feasible;
  } cases[] = {
    {32768, 32, 40, 20, 128, true},   // N = 2^16: 7 special primes, 4 digits
    {32768, 33, 40, 20, 128, false},  // its keys would pass the budget
    {16384, 17, 40, 20, 128, true},   // N = 2^15: one chain index after bootstrapping
    {16384, 16, 40, 20, 128, false},  // none left
    {16384, 17, 40, 21, 128, false},  // one prime cannot hold 61 bits
    {8192, 17, 40, 20, 128, false},   // N = 2^14: the modulus does not fit
    {2048, 17, 30, 10, 0, true},
  };
  for (const Case& c : cases) {
    HeConfigRequirement r = bootReq(c.slots, c.depth, c.frac, c.integer, c.security);
    EXPECT_EQ(he.isConfigRequirementFeasible(r), c.feasible) << c.slots << " " << c.depth;
    if (!c.feasible)
      continue;
    BootstrapConfig bc = he.getBootstrapChainIndexes(r);
    EXPECT_EQ(bc.minChainIndexForBootstrapping, 0);
    EXPECT_EQ(bc.targetChainIndex, c.depth - cost);
  }
  // The deepest bootstrappable chain at N = 2^16 and the layout of its keys.
  HeConfigRequirement deep = bootReq(32768, 1, 40, 20, 128);
  EXPECT_EQ(he.getBestFeasibleMulDepth(deep), 32);
  deep.bootstrappable = false;
  // The same requirement without bootstrapping reaches depth 41, 9 more than the bootstrappable
  // 32.
  EXPECT_EQ(he.getBestFeasibleMulDepth(deep), 41);
  auto plan = he.planBootstrapKeys(bootReq(32768, 32, 40, 20, 128));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->specialCount, 7);
  EXPECT_EQ(plan->digits, 4);
  EXPECT_LE(plan->totalKeyBytes, SealCkksContext::BOOTSTRAP_KEY_BUDGET);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(bootReq(32768, 32, 40, 20, 128)), 40);
  // A configuration of its own: its range must be the default, its target reachable.
  HeConfigRequirement withConfig = bootReq(16384, 18, 40, 20, 128);
  withConfig.bootstrapConfig = BootstrapConfig();
  // Depth 18 with a cost of 16 leaves at most chain index 2 as the target, so 3 is refused.
  withConfig.bootstrapConfig->targetChainIndex = 2;
  EXPECT_TRUE(he.isConfigRequirementFeasible(withConfig));
  withConfig.bootstrapConfig->targetChainIndex = 3;
  EXPECT_FALSE(he.isConfigRequirementFeasible(withConfig));
  // With the target back at -1, only the non-default range makes this requirement infeasible.
  withConfig.bootstrapConfig->targetChainIndex = -1;
  withConfig.bootstrapConfig->range = EXTENDED_RANGE;
  EXPECT_FALSE(he.isConfigRequirementFeasible(withConfig));
  // Bootstrapping needs these keys.
  HeConfigRequirement noRot = bootReq(2048, 17, 30, 10, 0);
  noRot.publicFunctions.rotate = NO_ROTATIONS;
  EXPECT_THROW(SealCkksContext().init(noRot), std::invalid_argument);
}

TEST(SealCkksBootstrappableTest, contextLayout)
{
  SealCkksContext& he = bootContext();
  EXPECT_TRUE(he.getBootstrappable());
  // The top chain index equals the depth of 17, and after bootstrapping 1 = 17 - 16 remains.
  EXPECT_EQ(he.getTopChainIndex(), 17);
  EXPECT_EQ(he.getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 1);
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG4096_MID30_EXT10_D17_INSEC");
  // q_0 .. q_17 first, then the special primes.
  auto chain = he.getModulusChain();
  const size_t special = he.getParms().special_modulus_count();
  EXPECT_GT(special, 1u);
  // Chain indexes 0..17 give 18 primes, followed by the special primes, which is why index 18
  // reports a special prime's 60 bits.
  ASSERT_EQ(chain->size(), 18 + special);
  EXPECT_EQ(seal::Modulus((*chain)[0]).bit_count(), 40);
  EXPECT_EQ(seal::Modulus((*chain)[17]).bit_count(), 30);
  EXPECT_EQ(seal::Modulus(chain->back()).bit_count(), 60);
  EXPECT_EQ(he.getBitCountAtChainIndex(18), 60);
  EXPECT_FALSE(he.getEncapsulationKeys().empty());
  // Non-bootstrappable contexts keep one special prime and hold no such keys.
  EXPECT_EQ(accurateContext().getParms().special_modulus_count(), 1u);
  EXPECT_THROW(accurateContext().getEncapsulationKeys(), std::runtime_error);
}

TEST(SealCkksBootstrappableTest, remodRaisesWithASmallOverflow)
{
  SealCkksContext& he = bootContext();
  const std::vector<double> v = testValues(2048);
  // Raises both to the next index and to the top index, checking index, unchanged scale and
  // overflow each time.
  for (int target : {1, 17}) {
    SealCkksCiphertext low(he);
    he.getEncoder()->encodeEncrypt(low, v, 0);
    SealCkksCiphertext high(low);
    high.remod(target);
    EXPECT_EQ(high.getChainIndex(), target);
    EXPECT_EQ(high.getScale(), low.getScale());
    const long overflow = overflowOf(he, low, high);
    // The test expects a nonzero multiple, but fewer than 36, so that 2I/72 stays below 1 in
    // magnitude.
    EXPECT_GT(overflow, 0);
    // The modular reduction of bootstrapping needs |2I / 72| < 1.
    EXPECT_LT(overflow, 36);
  }
  // Errors leave the ciphertext unchanged.
  SealCkksCiphertext c(he);
  he.getEncoder()->encodeEncrypt(c, v, 0);
  const std::vector<uint64_t> before = c.getCiphertext().data_copy();
  // 18 lies above the top index and -1 below zero; both throw, and the raise to 0 that follows
  // leaves every word unchanged.
  EXPECT_THROW(c.remod(18), std::runtime_error);
  EXPECT_THROW(c.remod(-1), std::runtime_error);
  c.remod(0);
  EXPECT_EQ(c.getCiphertext().data_copy(), before);
  SealCkksCiphertext above(he);
  // Encrypted at chain index 3, so remod is refused and the index stays at 3.
  he.getEncoder()->encodeEncrypt(above, v, 3);
  EXPECT_THROW(above.remod(17), std::runtime_error);
  EXPECT_EQ(above.getChainIndex(), 3);
  auto plain = std::make_shared<SealCkksCiphertext>(accurateContext());
  accurateContext().getEncoder()->encodeEncrypt(*plain, testValues(512), 0);
  // A context built without bootstrapping refuses remod even from chain index 0.
  EXPECT_THROW(plain->remod(2), std::runtime_error);
}

TEST(SealCkksBootstrappableTest, hoistedRotationsEqualPlainOnes)
{
  for (SealCkksContext* he : {&bootContext(), &customRotationContext()}) {
    const int slots = he->slotCount();
    const std::vector<double> v = testValues(slots);
    SealCkksCiphertext c(*he);
    he->getEncoder()->encodeEncrypt(c, v, 2);
    // Powers of two share the decomposition; the others are composed.
    const std::vector<int> usable =
      he == &bootContext() ? std::vector<int>{4, 3, 0, -2, -5, 16} : std::vector<int>{3, 0, -5};
    auto rotated = c.rotateHoisted(usable);
    ASSERT_EQ(rotated.size(), usable.size());
    for (size_t i = 0; i < usable.size(); ++i) {
      SealCkksCiphertext plain(c);
      plain.rotate(usable[i]);
      EXPECT_LT(maxDiff(he->getEncoder()->decryptDecodeDouble(*rotated[i]),
                        he->getEncoder()->decryptDecodeDouble(plain)),
                1e-3)
        << usable[i];
      // Hoisting must keep the input's chain index of 2 on every output.
      EXPECT_EQ(rotated[i]->getChainIndex(), 2);
    }
  }
  SealCkksCiphertext none(bareContext());
  // A context without rotation keys refuses hoisting.
  EXPECT_THROW(none.rotateHoisted({1}), std::runtime_error);
}

TEST(SealCkksBootstrappableTest, savedAndLoadedContextRaisesTheSame)
{
  SealCkksContext& he = bootContext();
  std::stringstream s;
  he.save(s, he.getPublicFunctions());
  // The context is insecure, so it is loaded with the minimum security level lowered to 0.
  auto loaded = std::dynamic_pointer_cast<SealCkksContext>(loadHeContext(s, 0));
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->getBootstrappable());
  EXPECT_EQ(loaded->getModulusChain()->size(), he.getModulusChain()->size());
  std::stringstream key;
  he.saveSecretKey(key, true);
  loaded->loadSecretKey(key, true);

  SealCkksCiphertext c(he);
  he.getEncoder()->encodeEncrypt(c, testValues(2048), 0);
  std::stringstream cs;
  c.save(cs);
  SealCkksCiphertext d(*loaded);
  d.load(cs);
  // Kept at chain index 0 so the overflow of d's raise can be measured on the loaded context.
  const SealCkksCiphertext dLow(d);
  c.remod(17);
  d.remod(17);
  // The original and the reloaded context must raise the same ciphertext to identical words.
  EXPECT_EQ(c.getCiphertext().data_copy(), d.getCiphertext().data_copy());
  EXPECT_LT(overflowOf(*loaded, dLow, d), 36);
}

} // namespace
} // namespace tilecrypt
