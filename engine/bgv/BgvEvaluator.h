#ifndef TILECRYPT_ENGINE_BGV_BGVEVALUATOR_H
#define TILECRYPT_ENGINE_BGV_BGVEVALUATOR_H

// BGV arithmetic with automatic modulus management.
//
// Every ciphertext carries a noise estimate. Before a product (of two
// ciphertexts or by a plaintext mask) an operand whose noise is large
// against the last prime of its level is switched down (the modulus switch
// keeps the plaintext: the rounding term is a multiple of t, and the
// ciphertext's factor is multiplied by q^-1 mod t). Operands of additions and
// products are brought to the same level and the same factor first. An
// operation whose result would not decrypt (estimated noise at or above
// half the modulus) throws std::runtime_error naming the exhausted modulus
// and leaves its operands unchanged.
//
// Key switching is hybrid with c digits: the input's coefficient
// representative is split by digit of the chain, each digit raised to the
// other primes and the special primes, multiplied by the key and the sum
// divided by P with the correction that keeps it a multiple of t.
//
// Rotations: rotate(ct, k) moves the value of linear slot i to slot i + k
// (mod the slot count); rotate1D rotates one hypercube dimension. A linear
// rotation is a rotation in the least significant dimension followed by a
// carry (mask, one more rotation) into the next, recursively. The
// automorphism keys needed are those of BgvKeyGenerator::addSome1DMatrices.
//
// The evaluator holds the context, the evaluation keys and a cache of mask
// plaintexts (guarded by a mutex); all operations are const and may run on
// different ciphertexts from several threads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/bgv/BgvContext.h"
#include "engine/bgv/BgvScheme.h"

namespace tilecrypt::engine::bgv {

class BgvEvaluator {
 public:
  BgvEvaluator(BgvContextPtr ctx, std::shared_ptr<const BgvEvalKeys> keys);

  const BgvContext& context() const { return *ctx_; }
  const BgvEvalKeys& keys() const { return *keys_; }

  void add(BgvCiphertext& a, const BgvCiphertext& b) const;
  void sub(BgvCiphertext& a, const BgvCiphertext& b) const;
  void negate(BgvCiphertext& a) const;
  void addPlain(BgvCiphertext& a, const BgvPlaintext& p) const;
  void subPlain(BgvCiphertext& a, const BgvPlaintext& p) const;
  void multiplyPlain(BgvCiphertext& a, const BgvPlaintext& p) const;
  void addConstant(BgvCiphertext& a, int64_t k) const;
  void multiplyConstant(BgvCiphertext& a, int64_t k) const;

  // Tensor product (three parts, no relinearization).
  void multiplyRaw(BgvCiphertext& a, const BgvCiphertext& b) const;
  void relinearize(BgvCiphertext& a) const;
  // Product with relinearization. When the product's noise would make the
  // next product switch it down, the switch is made here, within the
  // relinearization (the result is then one level lower).
  void multiply(BgvCiphertext& a, const BgvCiphertext& b) const;
  void square(BgvCiphertext& a) const;
  // a^e for e >= 1, by repeated squaring.
  void power(BgvCiphertext& a, long e) const;
  // The product of all inputs (a balanced tree of products); result may be
  // one of the inputs. Throws std::invalid_argument for an empty list.
  void totalProduct(BgvCiphertext& result, const std::vector<const BgvCiphertext*>& inputs) const;

  // X -> X^g with key switching (the key for g must be present).
  void automorphism(BgvCiphertext& a, uint64_t g) const;
  void frobenius(BgvCiphertext& a, long j) const;
  void rotate1D(BgvCiphertext& a, size_t dim, long k) const;
  void rotate(BgvCiphertext& a, long k) const;

  // Drops the last prime of the level, keeping the plaintext.
  void modSwitchDown(BgvCiphertext& a) const;
  void dropToLevel(BgvCiphertext& a, size_t level) const;
  // Bits of modulus left above the noise estimate.
  double capacity(const BgvCiphertext& a) const;

 private:
  // Level and noise after the automatic switch before a product.
  size_t plannedLevel(const BgvCiphertext& a) const;
  double noiseAtLevel(const BgvCiphertext& a, size_t level) const;
  void checkFits(double noise, size_t level, const char* what) const;
  // Aligns a copy of b (level and factor) to a, switching a down if needed.
  BgvCiphertext aligned(BgvCiphertext& a, const BgvCiphertext& b) const;
  void addImpl(BgvCiphertext& a, const BgvCiphertext& b, bool subtract) const;
  void keySwitch(const RnsPoly& d, size_t level, const BgvKeySwitchKey& key, RnsPoly& out0, RnsPoly& out1) const;
  // The steps of key switching. decompose: the digits of d raised to the
  // level's primes and the special primes, in evaluation form (shared by
  // every automorphism of d: hoisting). innerProduct: the digits, their
  // evaluation positions permuted by perm when given (an automorphism), times
  // the key, times mask (over every prime) when given, into or added to the
  // extended pair. modDown: the pair divided by the special product.
  // The result lives in per-thread buffers until the next decomposition.
  const std::vector<std::vector<uint64_t>>& decompose(const RnsPoly& d, size_t level) const;
  void innerProduct(const std::vector<std::vector<uint64_t>>& raised, const RnsPoly& d, size_t level,
                    const BgvKeySwitchKey& key, const uint32_t* perm, const RnsPoly* mask,
                    std::vector<uint64_t>& ext0, std::vector<uint64_t>& ext1, bool accumulate) const;
  // With drop, the division is by P times the level's last prime (the
  // chain rows of the pair then hold P times the ciphertext plus the key
  // product) and the result is one level lower.
  void modDown(const std::vector<uint64_t>& ext0, const std::vector<uint64_t>& ext1, size_t level, bool drop,
               RnsPoly& out0, RnsPoly& out1) const;
  // Relinearizes a valid three-part ciphertext, dropping the last prime in
  // the same division when drop is set (level >= 2).
  void relinearizeImpl(BgvCiphertext& a, bool drop) const;
  // rotate(a, r) as one hoisted key switch: every target slot takes its
  // value through the automorphism that moves it there, selected by a mask
  // after the automorphism. False (a unchanged) when a key is missing; a
  // changes only when the rotation is done.
  bool rotateHoisted(BgvCiphertext& a, long r) const;
  void multiplyMask(BgvCiphertext& a, size_t dim, size_t below) const;
  void multiplyEval(BgvCiphertext& a, const RnsPoly& p, double norm) const;
  void rotateRange(BgvCiphertext& a, size_t dims, size_t k) const;
  uint64_t galoisKeyFor(size_t dim, long k) const;

  BgvContextPtr ctx_;
  std::shared_ptr<const BgvEvalKeys> keys_;
  mutable std::mutex maskMutex_;
  mutable std::map<std::pair<size_t, size_t>, std::shared_ptr<const RnsPoly>> masks_;
  // The mask of the target slots of a hoisted rotation by r that go through
  // the automorphism g, over every prime.
  std::shared_ptr<const RnsPoly> rotationMask(long r, uint64_t g, const std::vector<int64_t>& slots) const;
  mutable std::map<std::pair<long, uint64_t>, std::shared_ptr<const RnsPoly>> rotationMasks_;
};

}  // namespace tilecrypt::engine::bgv

#endif
