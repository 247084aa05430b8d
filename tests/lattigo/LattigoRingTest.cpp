// Rings, polynomials and switching keys of the Lattigo stand-in: a small-set
// secret key extended to the large set of a hierarchical pair, and rotation
// keys derived in the large set ("permute by cur, switch with the key of o,
// permute back").

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "LattigoTestUtils.h"

namespace {

// The 2^13 hierarchical pair: the large Q chain is the small Q chain followed
// by the small P modulus.
struct Hierarchical : Small {
  Id large{params(kLogN, {33, 30, 30, 30, 35}, {40}, 34)};
  uint64_t lQs = lattigo_qiCount(prm) - 1, lPs = lattigo_piCount(prm) - 1;
  uint64_t lQl = lattigo_qiCount(large) - 1, lPl = lattigo_piCount(large) - 1;

  // The small key's coefficients as a large-set key.
  uint64_t expand(uint64_t key) {
    const uint64_t result = lattigo_newSecretKey(large);
    Id s(lattigo_polyQPSecretKey(key)), r(lattigo_polyQPSecretKey(result));
    Id ringS(lattigo_ringQP(prm)), ringL(lattigo_ringQP(large));
    lattigo_invNTTLvlRingQP(ringS, lQs, lPs, s, s);
    lattigo_invMFormLvlRingQP(ringS, lQs, lPs, s, s);
    Id sq(lattigo_polyQ(s)), sp(lattigo_polyP(s)), rq(lattigo_polyQ(r)), rp(lattigo_polyP(r));
    lattigo_copyLvl(lQs, sq, rq);
    lattigo_copyLvlToOtherLvl(0, lQl, sp, rq);
    Id lq(lattigo_ringQ(large)), lp(lattigo_ringP(large));
    Id ext(lattigo_newBasisExtender(lq, lp));
    lattigo_modUpQtoP(ext, lQl, lPl, rq, rp);
    lattigo_nttLvlRingQP(ringS, lQs, lPs, s, s);
    lattigo_mFormLvlRingQP(ringS, lQs, lPs, s, s);
    lattigo_nttLvlRingQP(ringL, lQl, lPl, r, r);
    lattigo_mFormLvlRingQP(ringL, lQl, lPl, r, r);
    check();
    return result;
  }

  // The small-set key of rotation cur, rotated by o with the large-set base
  // key of o: the small-set key of rotation cur + o.
  uint64_t derive(uint64_t smallKey, int64_t cur, int64_t o, uint64_t baseKeys) {
    const uint64_t n = lattigo_numOfDecomp(smallKey);
    Id ringL(lattigo_ringQ(large));
    Id empty(lattigo_makeEmptyEvaluationKey());
    Id evL(lattigo_newEvaluator(large, empty));
    Id base(lattigo_getSwitchingKey(baseKeys, lattigo_galoisElementForColumnRotationBy(large, o)));
    const uint64_t out = lattigo_newSwitchingKey(prm, lQs, lPs);
    for (uint64_t i = 0; i < n; ++i) {
      // Into the large set: the key's P level becomes the top level.
      Id c(lattigo_getCiphertextQP(smallKey, i, 0));
      Id ct(lattigo_newCiphertext(large, 1, lattigo_maxLevel(large)));
      Id md(lattigo_getCiphertextQPMetaData(c));
      lattigo_setCiphertextMetaData(ct, md);
      for (uint64_t k = 0; k < 2; ++k) {
        Id p(lattigo_getCiphertextPolyQP(c, k)), d(lattigo_getCiphertextPoly(ct, k));
        Id pq(lattigo_polyQ(p)), pp(lattigo_polyP(p));
        lattigo_copyPoly(d, pq);
        lattigo_copyLvlToOtherLvl(0, lattigo_qiCount(prm), pp, d);
      }
      // Rotate it.
      Id c0(lattigo_getCiphertextPoly(ct, 0)), c1(lattigo_getCiphertextPoly(ct, 1));
      const auto permuteBy = [&](int64_t rot) {
        std::vector<uint64_t> idx(lattigo_ringN(ringL));
        lattigo_permuteNTTIndex(ringL, lattigo_galoisElementForColumnRotationBy(large, rot), idx.data());
        Id t(lattigo_copyNew(ct));
        Id t0(lattigo_getCiphertextPoly(t, 0)), t1(lattigo_getCiphertextPoly(t, 1));
        lattigo_permuteNTTWithIndexLvl(ringL, lQl, t0, idx.data(), c0);
        lattigo_permuteNTTWithIndexLvl(ringL, lQl, t1, idx.data(), c1);
      };
      lattigo_invMFormLvlRing(ringL, lQl, c0, c0);
      lattigo_invMFormLvlRing(ringL, lQl, c1, c1);
      if (cur > 0) permuteBy(cur);
      lattigo_switchKeys(evL, ct, base, ct);
      if (cur > 0) permuteBy(-cur);
      lattigo_mFormLvlRing(ringL, lQl, c0, c0);
      lattigo_mFormLvlRing(ringL, lQl, c1, c1);
      // Back into the small set.
      Id o2(lattigo_getCiphertextQP(out, i, 0));
      Id md2(lattigo_getCiphertextMetaData(ct));
      lattigo_setCiphertextQPMetaData(o2, md2);
      for (uint64_t k = 0; k < 2; ++k) {
        Id p(lattigo_getCiphertextPolyQP(o2, k)), d(lattigo_getCiphertextPoly(ct, k));
        Id pq(lattigo_polyQ(p)), pp(lattigo_polyP(p));
        lattigo_copyPoly(pq, d);
        lattigo_copyLvlToOtherLvl(lattigo_qiCount(prm), 0, d, pp);
      }
    }
    check();
    return out;
  }

  std::vector<double> rolled(const std::vector<double>& x, size_t k) const {
    std::vector<double> out(slots);
    for (size_t i = 0; i < slots; ++i) out[i] = x[(i + k) % slots];  // numpy.roll(x, -k)
    return out;
  }
};

TEST_F(Hierarchical, ExpandedSecretKeyServesTheLargeSet) {
  const auto before = marshalled(lattigo_marshalBinarySecretKey, sk);
  Id big(expand(sk));
  EXPECT_EQ(marshalled(lattigo_marshalBinarySecretKey, sk), before);  // the input key is restored

  Id encL(lattigo_newEncoder(large));
  Id decL(lattigo_newDecryptor(large, big));
  const auto decryptLarge = [&](uint64_t ct) {
    Id pt(lattigo_decryptNew(decL, ct));
    std::vector<double> out(slots);
    lattigo_decode(encL, pt, lattigo_logSlots(large), out.data());
    check();
    return out;
  };
  // A small-set encryption, its rows copied into a large-set ciphertext of
  // the same level, decrypts under the expanded key (its Q part).
  const auto x = values(7), y = values(8);
  Id a(encrypt(x));
  Id moved(lattigo_newCiphertext(large, 1, lattigo_level(a)));
  for (uint64_t k = 0; k < 2; ++k) {
    Id src(lattigo_getCiphertextPoly(a, k)), dst(lattigo_getCiphertextPoly(moved, k));
    lattigo_copyPoly(dst, src);
  }
  lattigo_ciphertextSetScale(moved, lattigo_ciphertextGetScale(a));
  check();
  EXPECT_LT(maxError(decryptLarge(moved), x), 1e-3);

  // Key switching in the large set needs the extended P part to be the same
  // integer polynomial: relinearised products are right.
  Id kgL(lattigo_newKeyGenerator(large));
  Id pkL(lattigo_genPublicKey(kgL, big));
  Id rlkL(lattigo_genRelinearizationKey(kgL, big));
  Id evkL(lattigo_makeEvaluationKeyOnlyRelin(rlkL));
  Id evL(lattigo_newEvaluator(large, evkL));
  Id encrL(lattigo_newEncryptorFromPk(large, pkL));
  const auto encryptLarge = [&](const std::vector<double>& v) {
    Id pt(lattigo_newPlaintext(large, lattigo_maxLevel(large)));
    lattigo_encode(encL, v.data(), static_cast<uint64_t>(std::log2(v.size())), pt);
    return lattigo_encryptNew(encrL, pt);
  };
  Id u(encryptLarge(x)), v(encryptLarge(y));
  lattigo_mulRelin(evL, u, v, u);
  lattigo_rescale(evL, u, u, lattigo_paramsScale(large) / 2);
  check();
  std::vector<double> xy(slots);
  for (size_t i = 0; i < slots; ++i) xy[i] = x[i] * y[i];
  EXPECT_LT(maxError(decryptLarge(u), xy), 2e-3);
}

TEST_F(Hierarchical, DerivedRotationKeysRotateLikeFreshKeys) {
  Id big(expand(sk));
  Id kgL(lattigo_newKeyGenerator(large));
  const std::vector<int64_t> baseRots{2, 4};
  Id baseKeys(lattigo_genRotationKeysForRotations(kgL, big, baseRots.data(), baseRots.size(), 0));
  const auto g = [&](int64_t r) { return lattigo_galoisElementForColumnRotationBy(prm, r); };

  // 3 = 1 + 2, then 7 = 3 + 4 from the derived key of 3; the key of 1 goes
  // out and back in unchanged in meaning.
  Id k1(lattigo_getSwitchingKey(rtk, g(1)));
  EXPECT_EQ(lattigo_numOfDecomp(k1), lattigo_qiCount(prm));
  Id k3(derive(k1, 1, 2, baseKeys));
  lattigo_setSwitchingKey(rtk, k3, g(3));
  Id k3back(lattigo_getSwitchingKey(rtk, g(3)));
  Id k7(derive(k3back, 3, 4, baseKeys));
  lattigo_setSwitchingKey(rtk, k7, g(7));
  lattigo_setSwitchingKey(rtk, k1, g(1));
  check();
  EXPECT_TRUE(lattigo_equals(k3back, k3));
  EXPECT_EQ(lattigo_getNumSwitchingKeys(rtk), 5u);

  // The evaluator made before sees the added keys.
  const auto x = values(9);
  Id a(encrypt(x));
  // A derived key carries the rounding of the large-set key switch (about
  // sqrt(N) * |s| per coefficient), which the small P modulus (35 bits over
  // 30-bit primes) divides only slightly: a few 1e-3 at 2^13 and scale 2^30.
  const std::vector<std::pair<int64_t, double>> cases = {{1, 1e-3}, {3, 1e-2}, {7, 1e-2}};
  for (const auto& [r, tol] : cases) {
    Id c(lattigo_copyNew(a));
    lattigo_rotate(ev, c, r, c);
    check();
    EXPECT_LT(maxError(decrypt(c), rolled(x, static_cast<size_t>(r))), tol) << r;
  }
}

TEST_F(Hierarchical, RingAndKeyFunctionsRecordFailures) {
  Id a(encrypt(values(10)));
  const auto before = marshalled(lattigo_marshalBinaryCiphertext, a);
  Id rq(lattigo_ringQ(prm)), rp(lattigo_ringP(prm)), rqp(lattigo_ringQP(prm));
  Id lq(lattigo_ringQ(large));
  Id pa(lattigo_getCiphertextPoly(a, 0));
  Id fresh(lattigo_newPoly(rq));
  Id freshP(lattigo_newPoly(rp));
  Id qp(lattigo_newPolyQP(rqp));
  Id k1(lattigo_getSwitchingKey(rtk, lattigo_galoisElementForColumnRotationBy(prm, 1)));
  Id noP(params(12, {30, 30}, {}, 25));
  Id stale(lattigo_copyNew(a));
  Id stalePoly(lattigo_getCiphertextPoly(stale, 1));
  lattigo_dropLevel(ev, stale, 2);
  Id kgL(lattigo_newKeyGenerator(large));
  Id skL(lattigo_genSecretKey(kgL));
  const std::vector<int64_t> one{1};
  Id rtkL(lattigo_genRotationKeysForRotations(kgL, skL, one.data(), 1, 0));
  Id kL(lattigo_getSwitchingKey(rtkL, lattigo_galoisElementForColumnRotationBy(large, 1)));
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
