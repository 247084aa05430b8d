/*
 * Exercises the SEAL-style library under platform/seal directly: prime generation for the
 * coefficient modulus, the level chain a context builds, refusal of parameters above a security
 * level, serialization of parameters, the negacyclic NTT round trip and modular inversion.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/seal/Seal.h"

namespace tilecrypt {
namespace {

using namespace tilecrypt::seal;

TEST(SealStandInTest, coefficientModulusAndLevels)
{
  std::vector<Modulus> cm = CoeffModulus::Create(2048, {50, 30, 30, 50});
  ASSERT_EQ(cm.size(), 4u);
  std::set<uint64_t> distinct;
  for (size_t i = 0; i < cm.size(); ++i) {
    EXPECT_TRUE(cm[i].is_prime());
    // Each prime is 1 modulo 2 * 2048, and all four are distinct.
    EXPECT_EQ(cm[i].value() % 4096, 1u);
    distinct.insert(cm[i].value());
  }
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(cm[0].bit_count(), 50);
  EXPECT_EQ(cm[1].bit_count(), 30);
  // A 61-bit prime and a degree that is not a power of two are refused.
  EXPECT_THROW(CoeffModulus::Create(2048, {61}), std::invalid_argument);
  EXPECT_THROW(CoeffModulus::Create(3000, {30}), std::invalid_argument);
  EXPECT_EQ(CoeffModulus::MaxBitCount(8192, sec_level_type::tc192), 152);

  EncryptionParameters parms(scheme_type::ckks);
  parms.set_poly_modulus_degree(2048);
  parms.set_coeff_modulus(cm);
  SEALContext ctx(parms, true, sec_level_type::none);
  ASSERT_TRUE(ctx.parameters_set());
  // The key level holds all four primes at index 3; data levels start one below it, without the
  // last prime, and end at index 0 with no next level.
  EXPECT_EQ(ctx.key_context_data()->chain_index(), 3u);
  EXPECT_EQ(ctx.first_context_data()->chain_index(), 2u);
  EXPECT_EQ(ctx.last_context_data()->chain_index(), 0u);
  EXPECT_EQ(ctx.first_context_data()->prev_context_data()->parms_id(), ctx.key_parms_id());
  EXPECT_EQ(ctx.last_context_data()->next_context_data(), nullptr);
  EXPECT_EQ(ctx.get_context_data(parms_id_zero), nullptr);
  EXPECT_EQ(ctx.first_context_data()->parms().coeff_modulus().size(), 3u);

  // Too large for 128-bit security at this degree.
  SEALContext insecure(parms, true, sec_level_type::tc128);
  EXPECT_FALSE(insecure.parameters_set());
  EXPECT_THROW(KeyGenerator{insecure}, std::invalid_argument);

  std::stringstream s;
  // Saved parameters load back equal to the originals.
  parms.save(s, compr_mode_type::none);
  EncryptionParameters back;
  back.load(s);
  EXPECT_EQ(back, parms);
}

TEST(SealStandInTest, nttAndInversion)
{
  EncryptionParameters parms(scheme_type::ckks);
  parms.set_poly_modulus_degree(64);
  parms.set_coeff_modulus(CoeffModulus::Create(64, {30, 30}));
  SEALContext ctx(parms, true, sec_level_type::none);
  const util::NTTTables& t = ctx.key_context_data()->small_ntt_tables()[0];
  std::vector<uint64_t> a(64);
  for (size_t i = 0; i < 64; ++i)
    a[i] = i * 7 + 1;
  std::vector<uint64_t> b = a;
  util::ntt_negacyclic_harvey(b.data(), t);
  EXPECT_NE(a, b);
  // The lazy inverse transform is expected to give back the input exactly.
  util::inverse_ntt_negacyclic_harvey_lazy(b.data(), t);
  EXPECT_EQ(a, b);

  uint64_t inv = 0;
  EXPECT_TRUE(util::try_invert_uint_mod(3, Modulus(7), inv));
  // 3 * 5 = 15, which is 1 modulo 7.
  EXPECT_EQ(inv, 5u);
  // 4 and 8 share a factor, so no inverse exists and the call reports false.
  EXPECT_FALSE(util::try_invert_uint_mod(4, Modulus(8), inv));
}

} // namespace
} // namespace tilecrypt
