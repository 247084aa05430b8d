/*
 * Shared helpers for the Lattigo tests. The C calls report failures through lattigo_lastError, and
 * check turns a recorded failure into an exception. Id holds one reference to an object id and
 * releases it when destroyed. Small builds its fields in declaration order, from parameters up to
 * an evaluator, encoder, encryptor and decryptor for a 2^13 ring. Its encrypt and decrypt helpers
 * carry values through those ids.
 */
#ifndef TILECRYPT_TESTS_LATTIGO_LATTIGOTESTUTILS_H
#define TILECRYPT_TESTS_LATTIGO_LATTIGOTESTUTILS_H

// Owned ids and failure checks for tests of the Lattigo stand-in's C functions.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/lattigo/Lattigo.h"

namespace {

// Throws what the last C call on this thread recorded.
void check() {
  if (const char* e = lattigo_lastError()) throw std::runtime_error(e);
}

// An owned id, released on destruction.
struct Id {
  uint64_t v = 0;
  Id() = default;
  // Checking right after the call makes a failed creation, which returns id 0, throw at once
  // instead of leaving an empty Id.
  explicit Id(uint64_t id) : v(id) { check(); }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  ~Id() {
    if (v) lattigo_decref(v);
  }
  // The implicit conversion lets an Id be passed straight to any C function that takes a raw id.
  operator uint64_t() const { return v; }
};

uint64_t params(uint64_t logN, std::vector<uint8_t> q, std::vector<uint8_t> p, uint8_t logScale) {
  return lattigo_newParametersFromLogModuli(logN, q.data(), q.size(), p.data(), p.size(), logScale);
}

// The callback may run several times, and each run appends its chunk, so out holds the whole
// marshalled form in order.
std::vector<uint8_t> marshalled(void (*f)(uint64_t, lattigo_WriteCallback, void*), uint64_t id) {
  std::vector<uint8_t> out;
  f(id, [](void* c, const uint8_t* d, uint64_t n) { static_cast<std::vector<uint8_t>*>(c)->insert(
                                                          static_cast<std::vector<uint8_t>*>(c)->end(), d, d + n); },
    &out);
  check();
  return out;
}

// A small ring with the 2^13 small set's moduli (three levels above 0).
struct Small : ::testing::Test {
  static constexpr uint64_t kLogN = 13;
  // Members start in declaration order, so every later field can use the ids built above it,
  // starting with prm.
  Id prm{params(kLogN, {33, 30, 30, 30}, {35}, 30)};
  Id kg{lattigo_newKeyGenerator(prm)};
  lattigo_Pair pair = lattigo_genKeyPair(kg);
  Id sk{pair.first}, pk{pair.second};
  Id rlk{lattigo_genRelinearizationKey(kg, sk)};
  std::vector<int64_t> rots{1, 5, -3};
  Id rtk{lattigo_genRotationKeysForRotations(kg, sk, rots.data(), rots.size(), 0)};
  Id evk{lattigo_makeEvaluationKey(rlk, rtk)};
  Id ev{lattigo_newEvaluator(prm, evk)};
  Id encoder{lattigo_newEncoder(prm)};
  Id encryptor{lattigo_newEncryptorFromPk(prm, pk)};
  Id decryptor{lattigo_newDecryptor(prm, sk)};
  size_t slots = lattigo_numSlots(prm);

  std::vector<double> values(uint32_t seed) const {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> v(slots);
    for (auto& x : v) x = d(g);
    return v;
  }
  uint64_t encrypt(const std::vector<double>& v) {
    Id pt(lattigo_newPlaintext(prm, lattigo_maxLevel(prm)));
    // The log2 of the size is the slot count to encode. A full vector of 4096 values gives 12.
    lattigo_encode(encoder, v.data(), static_cast<uint64_t>(std::log2(v.size())), pt);
    check();
    uint64_t ct = lattigo_encryptNew(encryptor, pt);
    check();
    return ct;
  }
  std::vector<double> decrypt(uint64_t ct) {
    Id pt(lattigo_decryptNew(decryptor, ct));
    std::vector<double> out(slots);
    lattigo_decode(encoder, pt, lattigo_logSlots(prm), out.data());
    check();
    return out;
  }
  static double maxError(const std::vector<double>& a, const std::vector<double>& b) {
    double e = 0;
    for (size_t i = 0; i < a.size(); ++i) e = std::max(e, std::fabs(a[i] - b[i]));
    return e;
  }
};

}  // namespace

#endif
