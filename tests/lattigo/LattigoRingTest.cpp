// Rings, polynomials and switching keys of the Lattigo stand-in through
// LattigoUtils: the hierarchical parameter pairs, a small-set secret key
// extended to the large set, and rotation keys derived in the large set.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "LattigoTestUtils.h"
#include "hebase/lattigo/LattigoUtils.h"

namespace {

using tilecrypt::LattigoUtils;
using tilecrypt::gobridge::GoHandle;
using tilecrypt::gobridge::GoType;

// A handle sharing an id the test owns.
template <GoType T>
GoHandle<T> share(uint64_t id) {
  lattigo_incref(id);
  check();
  return GoHandle<T>(id);
}

// The 2^13 hierarchical pair: the small set is the fixture's parameters.
struct Hierarchical : Small {
  LattigoUtils::Params small = share<GoType::Parameters>(prm), large;
  Hierarchical() {
    LattigoUtils::Params s;
    LattigoUtils::genParamsN13(s, large);
    EXPECT_TRUE(lattigo_equals(s.getRawHandle(), prm));
  }
  uint64_t L() const { return large.getRawHandle(); }

  // Large-set rotation keys of the expanded key for the given rotations.
  LattigoUtils::RotationKeys baseKeys(const std::vector<int64_t>& rotations) {
    auto big = LattigoUtils::expandSecretKey(share<GoType::SecretKey>(sk), small, large);
    Id kgL(lattigo_newKeyGenerator(L()));
    return LattigoUtils::RotationKeys(
        lattigo_genRotationKeysForRotations(kgL, big.getRawHandle(), rotations.data(), rotations.size(), 0));
  }
  void derive(const std::vector<int>& needed, const LattigoUtils::RotationKeys& base) {
    LattigoUtils::genHierarchicalRotKeys(share<GoType::RotationKeys>(rtk), small, large, base, needed);
  }
  std::vector<double> rolled(const std::vector<double>& x, size_t k) const {
    std::vector<double> out(slots);
    for (size_t i = 0; i < slots; ++i) out[i] = x[(i + k) % slots];  // numpy.roll(x, -k)
    return out;
  }
  // Max error of rotating an encryption of x by r with the fixture's evaluator.
  double rotationError(const std::vector<double>& x, int64_t r) {
    Id a(encrypt(x));
    lattigo_rotate(ev, a, r, a);
    check();
    return maxError(decrypt(a), rolled(x, static_cast<size_t>(((r % (int64_t)slots) + slots) % slots)));
  }
};

TEST(LattigoUtilsParams, EachPairExtendsTheSmallChainByItsP) {
  using Gen = void (*)(LattigoUtils::Params&, LattigoUtils::Params&);
  const std::vector<std::pair<Gen, uint64_t>> pairs = {{LattigoUtils::genParamsN13, 13},
                                                       {LattigoUtils::genParamsN14, 14},
                                                       {LattigoUtils::genParamsN15, 15},
                                                       {LattigoUtils::genParamsN16, 16},
                                                       {LattigoUtils::genHierarchicalKeysBtsParams, 16}};
  for (const auto& [gen, logN] : pairs) {
    LattigoUtils::Params s, l;
    gen(s, l);
    const uint64_t sh = s.getRawHandle(), lh = l.getRawHandle();
    EXPECT_EQ(lattigo_logN(sh), logN);
    EXPECT_EQ(lattigo_logN(lh), logN);
    ASSERT_EQ(lattigo_piCount(sh), 1u);
    ASSERT_EQ(lattigo_qiCount(lh), lattigo_qiCount(sh) + 1);
    for (uint64_t i = 0; i < lattigo_qiCount(sh); ++i) EXPECT_EQ(lattigo_getQi(lh, i), lattigo_getQi(sh, i));
    EXPECT_EQ(lattigo_getQi(lh, lattigo_qiCount(sh)), lattigo_getPi(sh, 0)) << logN;
  }
  LattigoUtils::Params s, l;
  LattigoUtils::genHierarchicalKeysParams(8192, s, l);
  EXPECT_EQ(lattigo_logN(s.getRawHandle()), 14u);
  EXPECT_EQ(lattigo_qiCount(s.getRawHandle()), 8u);
  EXPECT_EQ(lattigo_qiCount(l.getRawHandle()), 9u);
  try {
    LattigoUtils::genHierarchicalKeysParams(1024, s, l);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "LattigoUtils::genHierarchicalKeysParams - unsupported number of slots. Given number of slots: 1024. "
                 "Supported options: 2^12, 2^13, 2^14, 2^15.");
  }
  EXPECT_EQ(LattigoUtils::ROT_STEPS_BTS.size(), 35u);
  EXPECT_EQ(LattigoUtils::SMALL_BTS_ROT_STEPS.size(), 14u);
  EXPECT_EQ(LattigoUtils::LARGE_BTS_ROT_STEPS.size(), 10u);
}

TEST_F(Hierarchical, ExpandedSecretKeyServesTheLargeSet) {
  const auto before = marshalled(lattigo_marshalBinarySecretKey, sk);
  auto bigKey = LattigoUtils::expandSecretKey(share<GoType::SecretKey>(sk), small, large);
  const uint64_t big = bigKey.getRawHandle();
  EXPECT_EQ(marshalled(lattigo_marshalBinarySecretKey, sk), before);  // the input key is restored

  Id encL(lattigo_newEncoder(L()));
  Id decL(lattigo_newDecryptor(L(), big));
  const auto decryptLarge = [&](uint64_t ct) {
    Id pt(lattigo_decryptNew(decL, ct));
    std::vector<double> out(slots);
    lattigo_decode(encL, pt, lattigo_logSlots(L()), out.data());
    check();
    return out;
  };
  // A small-set encryption, its rows copied into a large-set ciphertext of
  // the same level, decrypts under the expanded key (its Q part).
  const auto x = values(7), y = values(8);
  Id a(encrypt(x));
  Id moved(lattigo_newCiphertext(L(), 1, lattigo_level(a)));
  for (uint64_t k = 0; k < 2; ++k) {
    Id src(lattigo_getCiphertextPoly(a, k)), dst(lattigo_getCiphertextPoly(moved, k));
    lattigo_copyPoly(dst, src);
  }
  lattigo_ciphertextSetScale(moved, lattigo_ciphertextGetScale(a));
  check();
  EXPECT_LT(maxError(decryptLarge(moved), x), 1e-3);

  // Key switching in the large set needs the extended P part to be the same
  // integer polynomial: relinearised products are right.
  Id kgL(lattigo_newKeyGenerator(L()));
  Id pkL(lattigo_genPublicKey(kgL, big));
  Id rlkL(lattigo_genRelinearizationKey(kgL, big));
  Id evkL(lattigo_makeEvaluationKeyOnlyRelin(rlkL));
  Id evL(lattigo_newEvaluator(L(), evkL));
  Id encrL(lattigo_newEncryptorFromPk(L(), pkL));
  const auto encryptLarge = [&](const std::vector<double>& v) {
    Id pt(lattigo_newPlaintext(L(), lattigo_maxLevel(L())));
    lattigo_encode(encL, v.data(), static_cast<uint64_t>(std::log2(v.size())), pt);
    return lattigo_encryptNew(encrL, pt);
  };
  Id u(encryptLarge(x)), v(encryptLarge(y));
  lattigo_mulRelin(evL, u, v, u);
  lattigo_rescale(evL, u, u, lattigo_paramsScale(L()) / 2);
  check();
  std::vector<double> xy(slots);
  for (size_t i = 0; i < slots; ++i) xy[i] = x[i] * y[i];
  EXPECT_LT(maxError(decryptLarge(u), xy), 2e-3);
}

// A derived key carries the rounding of the large-set key switch (about
// sqrt(N) * |s| per coefficient), which the small P modulus (35 bits over
// 30-bit primes) divides only slightly: a few 1e-3 at 2^13 and scale 2^30,
// with a tail to about 2e-2 over fresh keys (a wrong rotation errs by ~1).
constexpr double kDerivedTolerance = 5e-2;

TEST_F(Hierarchical, DerivedRotationKeysRotateLikeFreshKeys) {
  auto base = baseKeys({2, 4, -1});
  // Present: 1, 5, slots - 3. Needed: 3 = 1 + 2, 7 from the derived 3 (+4),
  // -1 and slots + 9 reduced, 5 present, 2 * slots reduced to 0 (1 - 1).
  const int s = static_cast<int>(slots);
  derive({3, 7, -1, s + 9, 5, 2 * s}, base);
  EXPECT_EQ(lattigo_getNumSwitchingKeys(rtk), 3u + 5u);
  EXPECT_TRUE(lattigo_switchingKeyExist(rtk, 1));  // the key of rotation 0
  const auto x = values(9);
  for (int64_t r : {3, 7, -1, 9}) EXPECT_LT(rotationError(x, r), kDerivedTolerance) << r;
  EXPECT_LT(rotationError(x, 1), 1e-3);

  // With equal totals and equal step counts the smaller rotation is the base:
  // 11 = 9 + 2 = 13 - 2 (base keys 2 and -2); the key of 13 is broken on
  // purpose, so only a derivation from 9 rotates right.
  auto pm = baseKeys({2, -2, 4});
  derive({13}, pm);
  Id zero(lattigo_newSwitchingKey(prm, lattigo_maxLevel(prm), 0));
  lattigo_setSwitchingKey(rtk, zero, lattigo_galoisElementForColumnRotationBy(prm, 13));
  derive({11}, pm);
  EXPECT_LT(rotationError(x, 11), kDerivedTolerance);
  EXPECT_GT(rotationError(x, 13), 0.1);
}

TEST_F(Hierarchical, UnreachableRotationsThrowAndKeepEarlierKeys) {
  auto even = baseKeys({2});
  // Present rotations are odd; 3 is reachable, 4 is not.
  try {
    derive({4, 3}, even);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "LattigoUtils::genHierarchicalRotKeys - Unable to generate needed rotation key. Needed rotation: 4");
  }
  EXPECT_TRUE(lattigo_switchingKeyExist(rtk, lattigo_galoisElementForColumnRotationBy(prm, 3)));
  // No key at all to start from.
  Id kg2(lattigo_newKeyGenerator(prm));
  Id none(lattigo_genRotationKeysForRotations(kg2, sk, nullptr, 0, 0));
  EXPECT_THROW(LattigoUtils::genHierarchicalRotKeys(share<GoType::RotationKeys>(none), small, large, even, {2}),
               std::runtime_error);
  // The component count must match.
  Id k1(lattigo_getSwitchingKey(rtk, lattigo_galoisElementForColumnRotationBy(prm, 1)));
  EXPECT_THROW(LattigoUtils::largeCtxToSmallRotKey(share<GoType::SwitchingKey>(k1), small, {}), std::exception);
  // A library failure inside reaches the caller as an exception.
  EXPECT_THROW(LattigoUtils::expandSecretKey(share<GoType::SecretKey>(pk), small, large), std::runtime_error);
}

TEST_F(Hierarchical, RingAndKeyFunctionsRecordFailures) {
  Id a(encrypt(values(10)));
  const auto before = marshalled(lattigo_marshalBinaryCiphertext, a);
  Id rq(lattigo_ringQ(prm)), rp(lattigo_ringP(prm)), rqp(lattigo_ringQP(prm));
  Id lq(lattigo_ringQ(L()));
  Id pa(lattigo_getCiphertextPoly(a, 0));
  Id fresh(lattigo_newPoly(rq));
  Id freshP(lattigo_newPoly(rp));
  Id qp(lattigo_newPolyQP(rqp));
  Id k1(lattigo_getSwitchingKey(rtk, lattigo_galoisElementForColumnRotationBy(prm, 1)));
  Id noP(params(12, {30, 30}, {}, 25));
  Id stale(lattigo_copyNew(a));
  Id stalePoly(lattigo_getCiphertextPoly(stale, 1));
  lattigo_dropLevel(ev, stale, 2);
  Id kgL(lattigo_newKeyGenerator(L()));
  Id skL(lattigo_genSecretKey(kgL));
  const std::vector<int64_t> one{1};
  Id rtkL(lattigo_genRotationKeysForRotations(kgL, skL, one.data(), 1, 0));
  Id kL(lattigo_getSwitchingKey(rtkL, lattigo_galoisElementForColumnRotationBy(L(), 1)));
  check();
  std::vector<uint64_t> idx(lattigo_ringN(rq), 0);
  idx[5] = idx.size();
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"copyLvl above the source's top", [&] { lattigo_copyLvl(4, pa, fresh); }},
      {"copyLvlToOtherLvl across moduli", [&] { lattigo_copyLvlToOtherLvl(1, 0, pa, freshP); }},
      {"copyPoly across moduli", [&] { lattigo_copyPoly(freshP, pa); }},
      {"a polynomial whose ciphertext dropped levels", [&] { lattigo_copyLvl(3, stalePoly, fresh); }},
      {"newBasisExtender with swapped rings", [&] { lattigo_newBasisExtender(rp, rq); }},
      {"ringP without P moduli", [&] { lattigo_ringP(noP); }},
      {"nttLvlRing with a polynomial of another ring", [&] { lattigo_nttLvlRing(rp, 0, fresh, fresh); }},
      {"invNTTLvlRingQP above the top", [&] { lattigo_invNTTLvlRingQP(rqp, 4, 0, qp, qp); }},
      {"mFormLvlRing of a large-set ring on small rows", [&] { lattigo_mFormLvlRing(lq, 4, pa, pa); }},
      {"permuteNTTIndex of an even element", [&] { lattigo_permuteNTTIndex(rq, 4, idx.data()); }},
      {"permuteNTTWithIndexLvl with an entry out of range",
       [&] { lattigo_permuteNTTWithIndexLvl(rq, 0, pa, idx.data(), pa); }},
      {"getSwitchingKey of an absent element",
       [&] { lattigo_getSwitchingKey(rtk, lattigo_galoisElementForColumnRotationBy(prm, 2)); }},
      {"setSwitchingKey of another set's key", [&] { lattigo_setSwitchingKey(rtk, kL, 5); }},
      {"setSwitchingKey under an even element", [&] { lattigo_setSwitchingKey(rtk, k1, 6); }},
      {"getCiphertextQP past the digits", [&] { lattigo_getCiphertextQP(k1, 4, 0); }},
      {"getCiphertextQP of column 1", [&] { lattigo_getCiphertextQP(k1, 0, 1); }},
      {"getCiphertextPoly of index 2", [&] { lattigo_getCiphertextPoly(a, 2); }},
      {"newSwitchingKey below the top", [&] { lattigo_newSwitchingKey(prm, 2, 0); }},
      {"switchKeys with another set's key", [&] { lattigo_switchKeys(ev, a, kL, a); }},
      {"polyQPSecretKey of a public key", [&] { lattigo_polyQPSecretKey(pk); }},
  };
  for (const Case& c : cases) {
    c.call();
    ASSERT_NE(lattigo_lastError(), nullptr) << c.what;
    EXPECT_EQ(marshalled(lattigo_marshalBinaryCiphertext, a), before) << c.what;
  }
  EXPECT_EQ(lattigo_getNumSwitchingKeys(rtk), 3u);
}

}  // namespace
