// The Lattigo stand-in's C functions: object ids and their reference counts,
// failures recorded instead of thrown, encryption and evaluation through ids,
// and marshalled forms.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/lattigo/Lattigo.h"
#include "platform/lattigo/Objects.h"
#include "LattigoTestUtils.h"

using tilecrypt::lattigo::Registry;

TEST(LattigoRegistry, ReferenceCountsFollowIncrefAndDecref) {
  Registry& reg = Registry::instance();
  // p0 and b0 stay owned for the whole test, so b0 can be copied in every step while a alone is
  // driven to its end.
  Id p0(params(11, {30}, {}, 20));
  Id b0(lattigo_newCiphertext(p0, 1, 0));
  // a is held as a raw id, not in an Id, so the table's last decref frees it and no destructor
  // releases it a second time.
  const uint64_t a = params(11, {30}, {}, 20);
  check();
  struct Step {
    const char* what;
    std::function<void()> act;
    // This is compared with reg.refCount, which reports -1 for an id that is no longer live.
    int64_t count;  // expected afterwards, -1 = freed
    bool fails;
  };
  const std::vector<Step> steps = {
      {"fresh object", [] {}, 1, false},
      {"incref", [&] { lattigo_incref(a); }, 2, false},
      {"incref again", [&] { lattigo_incref(a); }, 3, false},
      {"decref", [&] { lattigo_decref(a); }, 2, false},
      {"decref", [&] { lattigo_decref(a); }, 1, false},
      {"last decref frees", [&] { lattigo_decref(a); }, -1, false},
      {"decref of a freed id", [&] { lattigo_decref(a); }, -1, true},
      {"incref of a freed id", [&] { lattigo_incref(a); }, -1, true},
      {"incref of id 0", [] { lattigo_incref(0); }, -1, true},
      {"decref of id 0", [] { lattigo_decref(0); }, -1, true},
  };
  for (const Step& s : steps) {
    // Each step starts from an empty error slot, so any error seen afterwards comes from that
    // step's action alone. The copy is released at once and never touches a's count.
    lattigo_decref(lattigo_copyNew(b0));  // a successful call clears the slot
    ASSERT_EQ(lattigo_lastError(), nullptr);
    s.act();
    EXPECT_EQ(reg.refCount(a), s.count) << s.what;
    const char* e = lattigo_lastError();
    if (s.fails) {
      ASSERT_NE(e, nullptr) << s.what;
      // rfind with start position 0 matches only at the front, so this checks that the message
      // begins with the prefix.
      EXPECT_EQ(std::string(e).rfind("lattigo:", 0), 0u) << s.what;
    } else {
      EXPECT_EQ(e, nullptr) << s.what;
    }
  }
  // Ids are never reused.
  Id b(params(11, {30}, {}, 20));
  // A later id compares greater than a, even though a was freed.
  EXPECT_GT(b.v, a);
}

// Eight threads race increfs and decrefs on one id, so any lost update leaves the final count off.
TEST(LattigoRegistry, ConcurrentCountsBalance) {
  Id a(params(11, {30}, {}, 20));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lattigo_incref(a);
        lattigo_decref(a);
      }
      for (int i = 0; i < 100; ++i) lattigo_incref(a);
    });
  }
  for (auto& t : threads) t.join();
  // Each of the 8 threads adds a net 100, which added to the initial 1 gives 801.
  EXPECT_EQ(Registry::instance().refCount(a), 801);
  // This brings the count back to 1, so the Id destructor frees the object.
  for (int i = 0; i < 800; ++i) lattigo_decref(a);
  EXPECT_EQ(Registry::instance().refCount(a), 1);
}

// The large set appends the small set's P prime to its Q chain and takes a new P of pl bits.
TEST(LattigoParameters, EqualBitSizePrefixesGiveEqualPrimes) {
  struct Pair {
    uint64_t logN;
    std::vector<uint8_t> q, p;
    uint8_t pl, scaleS, scaleL;
  };
  const std::vector<Pair> pairs = {{13, {33, 30, 30, 30}, {35}, 40, 30, 34},
                                   {14, {45, 34, 34, 34, 34, 34, 34, 34}, {43}, 50, 34, 34}};
  for (const Pair& c : pairs) {
    Id small(params(c.logN, c.q, c.p, c.scaleS));
    std::vector<uint8_t> lq = c.q;
    lq.push_back(c.p[0]);
    Id large(params(c.logN, lq, {c.pl}, c.scaleL));
    ASSERT_EQ(lattigo_qiCount(large), lattigo_qiCount(small) + 1);
    for (uint64_t i = 0; i < lattigo_qiCount(small); ++i) EXPECT_EQ(lattigo_getQi(large, i), lattigo_getQi(small, i));
    // The prime added to the large Q chain is the very prime the small set used as P.
    EXPECT_EQ(lattigo_getQi(large, lattigo_qiCount(small)), lattigo_getPi(small, 0));
    EXPECT_NE(lattigo_getPi(large, 0), lattigo_getPi(small, 0));
    EXPECT_EQ(lattigo_maxLevel(small), c.q.size() - 1);
    EXPECT_EQ(lattigo_logN(small), c.logN);
    // With logN 13 this is 4096 slots, and with 14 it is 8192.
    EXPECT_EQ(lattigo_numSlots(small), uint64_t{1} << (c.logN - 1));
    // The scale is 2^scaleL, for example 2^34 for the first pair.
    EXPECT_EQ(lattigo_paramsScale(large), std::ldexp(1.0, c.scaleL));
  }
  // More than 255 moduli of one kind, or none in Q, is refused.
  std::vector<uint8_t> many(256, 40);
  // params returns id 0 on failure, with the reason left in the error slot.
  EXPECT_EQ(params(13, many, {40}, 30), 0u);
  EXPECT_NE(lattigo_lastError(), nullptr);
  EXPECT_EQ(params(13, {}, {40}, 30), 0u);
  EXPECT_NE(lattigo_lastError(), nullptr);
}

TEST_F(Small, GaloisElementsAndRotationsRoundTrip) {
  // The steps cover zero, negatives and steps past the slot count. With 4096 slots, -3 maps to
  // 4093 and slots + 2 maps to 2.
  for (int64_t k : std::vector<int64_t>{0, 1, 7, -3, static_cast<int64_t>(slots) + 2}) {
    const uint64_t g = lattigo_galoisElementForColumnRotationBy(prm, k);
    const int64_t back = lattigo_rotationFromGaloisElement(prm, g);
    EXPECT_EQ(back, ((k % static_cast<int64_t>(slots)) + static_cast<int64_t>(slots)) % static_cast<int64_t>(slots));
    const uint64_t inv = lattigo_inverseGaloisElement(prm, g);
    // Galois elements live modulo 2N, with N = 8192 here, so an element times its inverse leaves 1
    // modulo 16384.
    EXPECT_EQ(g * inv % (2 * 8192), 1u);
  }
  check();
  // The row rotation element is 2N - 1, which is 16383 for this ring.
  EXPECT_EQ(lattigo_galoisElementForRowRotation(prm), 2 * 8192 - 1u);
  lattigo_rotationFromGaloisElement(prm, 2 * 8192 - 1);  // the conjugation is no rotation
  EXPECT_NE(lattigo_lastError(), nullptr);
  // The fixture made keys for exactly the rotations 1, 5 and -3.
  EXPECT_EQ(lattigo_getNumSwitchingKeys(rtk), 3u);
  std::vector<uint64_t> gs(3);
  lattigo_getGaloisElementsOfRotationKeys(rtk, gs.data());
  for (uint64_t g : gs) EXPECT_TRUE(lattigo_switchingKeyExist(rtk, g));
  // No key was generated for rotation 2.
  EXPECT_FALSE(lattigo_switchingKeyExist(rtk, lattigo_galoisElementForColumnRotationBy(prm, 2)));
}

TEST_F(Small, EvaluationThroughIdsMatchesTheClearComputation) {
  const auto x = values(1), y = values(2);
  Id a(encrypt(x)), b(encrypt(y));
  Id sum(lattigo_newCiphertext(prm, 1, lattigo_maxLevel(prm)));
  lattigo_add(ev, a, b, sum);
  check();
  Id prod(lattigo_mulRelinNew(ev, a, b));
  // Rescaling the product drops one level, as the next check confirms.
  lattigo_rescale(ev, prod, prod, lattigo_paramsScale(prm) / 2);
  check();
  EXPECT_EQ(lattigo_level(prod), lattigo_maxLevel(prm) - 1);
  EXPECT_EQ(lattigo_ciphertextDegree(prod), 1u);
  Id rot(lattigo_copyNew(a));
  // Source and destination are the same id here, so the in-place rotation is exercised.
  lattigo_rotate(ev, rot, 5, rot);
  Id neg(lattigo_copyNew(a));
  lattigo_sub(ev, b, a, neg);  // out distinct from both inputs
  check();
  std::vector<double> es(slots), ep(slots), er(slots), ed(slots);
  for (size_t i = 0; i < slots; ++i) {
    es[i] = x[i] + y[i];
    ep[i] = x[i] * y[i];
    er[i] = x[(i + 5) % slots];  // numpy.roll(x, -5)
    ed[i] = y[i] - x[i];
  }
  EXPECT_LT(maxError(decrypt(sum), es), 1e-3);
  EXPECT_LT(maxError(decrypt(prod), ep), 2e-3);
  EXPECT_LT(maxError(decrypt(rot), er), 1e-3);
  EXPECT_LT(maxError(decrypt(neg), ed), 1e-3);
  // The sources are untouched.
  EXPECT_LT(maxError(decrypt(a), x), 1e-3);

  std::vector<int64_t> steps{1, -3};
  std::vector<uint64_t> outs(2);
  // One new ciphertext id is written into outs for each step, in step order. Each is wrapped in an
  // Id so it gets released.
  lattigo_rotateHoisted(ev, a, steps.data(), steps.size(), outs.data());
  check();
  Id h0(outs[0]), h1(outs[1]);
  std::vector<double> e1(slots), e3(slots);
  for (size_t i = 0; i < slots; ++i) {
    e1[i] = x[(i + 1) % slots];
    // A step of -3 reads three slots back, with slots added first so the unsigned index never
    // wraps below zero.
    e3[i] = x[(i + slots - 3) % slots];
  }
  EXPECT_LT(maxError(decrypt(h0), e1), 1e-3);
  EXPECT_LT(maxError(decrypt(h1), e3), 1e-3);
}

// Each case must record an error and leave a's marshalled bytes unchanged, even when a is the
// intended output.
TEST_F(Small, EveryFunctionRecordsFailuresAndLeavesOutputsUnchanged) {
  const auto x = values(3);
  Id a(encrypt(x));
  const std::vector<uint8_t> before = marshalled(lattigo_marshalBinaryCiphertext, a);
  // These evaluators lack rotation keys or any keys at all, and other is a parameter set unrelated
  // to prm.
  Id onlyRelin(lattigo_makeEvaluationKeyOnlyRelin(rlk));
  Id evNoRot(lattigo_newEvaluator(prm, onlyRelin));
  Id empty(lattigo_makeEmptyEvaluationKey());
  Id evNoKeys(lattigo_newEvaluator(prm, empty));
  Id other(params(12, {30, 30}, {35}, 25));
  Id otherCt(lattigo_newCiphertext(other, 1, 0));
  std::vector<double> buf(slots);
  std::vector<int64_t> r{2};
  uint64_t out1 = 0;
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"numSlots(0)", [] { lattigo_numSlots(0); }},
      {"maxLevel of a ciphertext id", [&] { lattigo_maxLevel(a); }},
      {"getQi out of range", [&] { lattigo_getQi(prm, 99); }},
      {"getPi out of range", [&] { lattigo_getPi(prm, 1); }},
      {"logQLvl above the top", [&] { lattigo_logQLvl(prm, 9); }},
      {"newKeyGenerator(0)", [] { lattigo_newKeyGenerator(0); }},
      {"genPublicKey with a public key", [&] { lattigo_genPublicKey(kg, pk); }},
      {"genRotationKeys with a freed id", [&] { lattigo_genRotationKeysForRotations(kg, 987654321, r.data(), 1, 0); }},
      {"makeEvaluationKey with swapped kinds", [&] { lattigo_makeEvaluationKey(rtk, rlk); }},
      {"newEvaluator with other parameters", [&] { lattigo_newEvaluator(other, evk); }},
      {"encode more values than slots",
       [&] {
         Id pt(lattigo_newPlaintext(prm, 0));
         std::vector<double> v(2 * slots);
         // A log of 13 asks for 2^13 slots, twice the 4096 the ring has, to hold 2 * slots values.
         lattigo_encode(encoder, v.data(), 13, pt);
       }},
      {"decode of a ciphertext", [&] { lattigo_decode(encoder, a, 12, buf.data()); }},
      {"newPlaintext above the top", [&] { lattigo_newPlaintext(prm, 4); }},
      {"encryptNew of id 0", [&] { lattigo_encryptNew(encryptor, 0); }},
      {"decryptNew with other parameters", [&] { lattigo_decryptNew(decryptor, otherCt); }},
      {"add into a ciphertext of other parameters", [&] { lattigo_add(ev, a, a, otherCt); }},
      {"mulRelin without a relinearization key", [&] { lattigo_mulRelin(evNoKeys, a, a, a); }},
      {"rotate without rotation keys", [&] { lattigo_rotate(evNoRot, a, 1, a); }},
      {"rotate without that key", [&] { lattigo_rotate(ev, a, 2, a); }},
      {"rotateHoisted without that key", [&] { lattigo_rotateHoisted(ev, a, r.data(), 1, &out1); }},
      {"dropLevel below 0", [&] { lattigo_dropLevel(ev, a, 4); }},
      {"rescale with no scale", [&] { lattigo_rescale(ev, a, a, 0); }},
      {"multByConst that overflows", [&] { lattigo_multByConst(ev, a, a, 1e300); }},
      {"newCiphertext of degree 3", [&] { lattigo_newCiphertext(prm, 3, 0); }},
      {"ciphertextSetScale to a negative scale", [&] { lattigo_ciphertextSetScale(a, -1); }},
      {"copyNew(0)", [] { lattigo_copyNew(0); }},
      {"marshal without a callback", [&] { lattigo_marshalBinaryCiphertext(a, nullptr, nullptr); }},
      {"unmarshal of nothing", [] { lattigo_unmarshalBinaryCiphertext(nullptr, 0); }},
  };
  for (const Case& c : cases) {
    c.call();
    const char* e = lattigo_lastError();
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_NE(std::string(e), "") << c.what;
    // Marshalling a again catches any partial write made by the failing call.
    EXPECT_EQ(marshalled(lattigo_marshalBinaryCiphertext, a), before) << c.what;
  }
  // The next successful call clears the slot.
  lattigo_level(a);
  EXPECT_EQ(lattigo_lastError(), nullptr);
  // Wrong kinds are named.
  lattigo_level(prm);
  // The message names both the kind found and the kind expected.
  EXPECT_NE(std::string(lattigo_lastError()).find("is a Parameters, not a Ciphertext"), std::string::npos);
}

// Each kind goes through a byte-exact round trip, and then a set of damaged copies that must each
// be refused.
TEST_F(Small, MarshalledFormsRoundTripAndRefuseCorruptBytes) {
  Id a(encrypt(values(4)));
  Id swk(lattigo_getSwitchingKey(rtk, lattigo_galoisElementForColumnRotationBy(prm, 1)));
  struct Kind {
    const char* what;
    void (*marshal)(uint64_t, lattigo_WriteCallback, void*);
    uint64_t (*unmarshal)(const uint8_t*, uint64_t);
    uint64_t id;
  };
  const std::vector<Kind> kinds = {
      {"parameters", lattigo_marshalBinaryParameters, lattigo_unmarshalBinaryParameters, prm},
      {"ciphertext", lattigo_marshalBinaryCiphertext, lattigo_unmarshalBinaryCiphertext, a},
      {"secret key", lattigo_marshalBinarySecretKey, lattigo_unmarshalBinarySecretKey, sk},
      {"public key", lattigo_marshalBinaryPublicKey, lattigo_unmarshalBinaryPublicKey, pk},
      {"relinearization key", lattigo_marshalBinaryRelinearizationKey, lattigo_unmarshalBinaryRelinearizationKey, rlk},
      {"rotation keys", lattigo_marshalBinaryRotationKeys, lattigo_unmarshalBinaryRotationKeys, rtk},
      {"switching key", lattigo_marshalBinarySwitchingKey, lattigo_unmarshalBinarySwitchingKey, swk},
  };
  for (const Kind& k : kinds) {
    const auto bytes = marshalled(k.marshal, k.id);
    Id back(k.unmarshal(bytes.data(), bytes.size()));
    EXPECT_TRUE(lattigo_equals(back, k.id)) << k.what;
    EXPECT_EQ(marshalled(k.marshal, back), bytes) << k.what;

    // The live object count is taken so the refused inputs can be shown to leave no objects
    // registered.
    const size_t live = Registry::instance().size();
    std::vector<std::vector<uint8_t>> corrupt;
    corrupt.push_back({});
    corrupt.emplace_back(bytes.begin(), bytes.end() - 1);             // one byte missing
    corrupt.emplace_back(bytes.begin(), bytes.begin() + bytes.size() / 2);
    corrupt.push_back(bytes);
    corrupt.back().push_back(0);                                         // a trailing byte
    corrupt.push_back(bytes);
    corrupt.back()[0] ^= 1;                                              // magic
    corrupt.push_back(bytes);
    corrupt.back()[4] = 9;                                               // version
    corrupt.push_back(bytes);
    corrupt.back()[6] ^= 0x40;                                           // kind
    corrupt.push_back(bytes);
    corrupt.back()[7 + 8] = 0xff;                                        // Q modulus count
    for (size_t i = 0; i < corrupt.size(); ++i) {
      EXPECT_EQ(k.unmarshal(corrupt[i].data(), corrupt[i].size()), 0u) << k.what << " case " << i;
      EXPECT_NE(lattigo_lastError(), nullptr) << k.what << " case " << i;
    }
    // Refused unmarshals allocate nothing that outlives the call.
    EXPECT_EQ(Registry::instance().size(), live) << k.what;
  }
  // A switching key residue at or above its modulus is refused.
  auto key = marshalled(lattigo_marshalBinarySwitchingKey, swk);
  // Setting the final eight bytes to 0xff gives the largest 64-bit value, which exceeds every
  // modulus of this set.
  std::fill(key.end() - 8, key.end(), 0xff);
  EXPECT_EQ(lattigo_unmarshalBinarySwitchingKey(key.data(), key.size()), 0u);
  EXPECT_NE(std::string(lattigo_lastError()).find("out of range"), std::string::npos);
  // A marshalled ciphertext decrypts after the round trip.
  const auto bytes = marshalled(lattigo_marshalBinaryCiphertext, a);
  Id back(lattigo_unmarshalBinaryCiphertext(bytes.data(), bytes.size()));
  EXPECT_LT(maxError(decrypt(back), values(4)), 1e-3);
  // Bytes of one kind are refused by another kind's unmarshal.
  EXPECT_EQ(lattigo_unmarshalBinarySecretKey(bytes.data(), bytes.size()), 0u);
  EXPECT_NE(std::string(lattigo_lastError()).find("SecretKey"), std::string::npos);
}
