/*
 * Encrypts plaintexts or zero under a public or a secret key, with randomness from the calling
 * thread's generator. Public-key encryption draws one ternary u and two Gaussian errors, reduces
 * them into every needed prime, and combines them with the key. When the key carries special-prime
 * rows, it divides the result by P through the evaluator's modDown. Secret-key encryption expands
 * c1 from a fresh seed kept in the ciphertext. Secret-dependent buffers are wiped with secureZero
 * once they are no longer read.
 */
#include "engine/Encryptor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/Evaluator.h"
#include "engine/Parallel.h"
#include "engine/PolyOps.h"
#include "engine/Sampling.h"
#include "engine/Scratch.h"

namespace tilecrypt::engine {

namespace {

void checkScale(double scale) {
  // Written as !(scale > 0) so that NaN, for which every comparison is false, is rejected too.
  if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("scale must be a positive finite number");
}

uint64_t smallToResidue(int64_t v, uint64_t q) {
  // Maps a small signed value into [0, q): v = -3, q = 17 gives 14, and v = 0 gives 0 rather than
  // q. This needs |v| < q.
  return v >= 0 ? static_cast<uint64_t>(v) : q - static_cast<uint64_t>(-v);
}

}  // namespace

Encryptor::Encryptor(ContextPtr ctx, const PublicKey& pk) : ctx_(std::move(ctx)), pk_(pk) {
  if (!ctx_) throw std::invalid_argument("encryptor needs a context");
  pk_->checkValid(*ctx_);
}

Encryptor::Encryptor(ContextPtr ctx, const SecretKey& sk) : ctx_(std::move(ctx)), sk_(sk) {
  if (!ctx_) throw std::invalid_argument("encryptor needs a context");
  sk_->checkValid(*ctx_);
}

Encryptor::Encryptor(ContextPtr ctx, const PublicKey& pk, const SecretKey& sk)
    : ctx_(std::move(ctx)), pk_(pk), sk_(sk) {
  if (!ctx_) throw std::invalid_argument("encryptor needs a context");
  pk_->checkValid(*ctx_);
  sk_->checkValid(*ctx_);
}

void Encryptor::encrypt(const Plaintext& plain, Ciphertext& out) const {
  plain.checkValid(*ctx_);
  encryptPk(&plain, plain.level(), plain.scale(), out);
}

void Encryptor::encryptZero(size_t level, double scale, Ciphertext& out) const {
  encryptPk(nullptr, level, scale, out);
}

void Encryptor::encryptSymmetric(const Plaintext& plain, Ciphertext& out) const {
  plain.checkValid(*ctx_);
  encryptSk(&plain, plain.level(), plain.scale(), out);
}

void Encryptor::encryptZeroSymmetric(size_t level, double scale, Ciphertext& out) const {
  encryptSk(nullptr, level, scale, out);
}

void Encryptor::encryptPk(const Plaintext* plain, size_t level, double scale, Ciphertext& out) const {
  if (!pk_) throw std::logic_error("encryptor has no public key");
  checkScale(scale);
  const CkksContext& c = *ctx_;
  if (level > c.topLevel()) throw std::invalid_argument("level is not in the chain");
  const size_t n = c.polyDegree();
  const size_t L = c.levelCount();
  // With special-prime rows in the key, the computation also runs over those primes and ends with
  // the division by P.
  const bool overP = pk_->overKeyBasis(c);
  const size_t dataRows = level + 1;
  // For example, level 2 with 3 special primes gives 3 + 3 = 6 computed rows. With L = 5, rows 3
  // to 5 map to key primes 5 to 7.
  const size_t rows = dataRows + (overP ? c.specialCount() : 0);
  // Key-basis prime of each computed row: the level's primes, then the special ones.
  auto primeOfRow = [&](size_t r) { return r < dataRows ? r : L + (r - dataRows); };
  // Secret draws and products live in the thread's scratch and are wiped.
  int64_t* u = threadScratchOf<int64_t>(0, n);
  int64_t* e0 = threadScratchOf<int64_t>(1, n);
  int64_t* e1 = threadScratchOf<int64_t>(2, n);
  Prng& prng = threadPrng();
  // The draws are made once and shared by every row, so all rows hold residues of the same integer
  // polynomials.
  sampleTernary(prng, u, n);
  sampleGaussian(prng, e0, n);
  sampleGaussian(prng, e1, n);
  // Every value of out is written below.
  out.resetForOverwrite(c, level, scale, 2);
  RnsPoly& c0 = out.mutablePoly(0);
  RnsPoly& c1 = out.mutablePoly(1);
  // (b*u + e0, a*u + e1) on every computed row: straight into the
  // ciphertext, or into room for the division by P.
  uint64_t* ext0 = overP ? threadScratch(2, rows * n) : nullptr;
  uint64_t* ext1 = overP ? threadScratch(3, rows * n) : nullptr;
  parallelFor(rows, n * 48, [&](size_t r) {
    const size_t prime = primeOfRow(r);
    const uint64_t q = c.modulus(prime).value();
    const NttTables& ntt = c.ntt(prime);
    uint64_t* ui = threadScratch(0, n);
    for (size_t t = 0; t < n; ++t) ui[t] = smallToResidue(u[t], q);
    // The key rows are in NTT form, so u goes to NTT form in each prime before the
    // coefficient-wise products.
    ntt.forward(ui);
    // The ciphertext has no rows for the special primes, so with overP every row is written to the
    // extended buffers.
    uint64_t* r0 = overP ? ext0 + r * n : c0.row(r);
    uint64_t* r1 = overP ? ext1 + r * n : c1.row(r);
    for (size_t t = 0; t < n; ++t) r0[t] = smallToResidue(e0[t], q);
    ntt.forward(r0);
    for (size_t t = 0; t < n; ++t) r1[t] = smallToResidue(e1[t], q);
    ntt.forward(r1);
    const uint64_t* b = pk_->b().row(prime);
    const uint64_t* a = pk_->a().row(prime);
    // With overP the plaintext is added only after the division, so that it is not divided by P.
    const uint64_t* mp = plain && !overP ? plain->poly().row(r) : nullptr;
    // Products are formed in 512-coefficient blocks on the stack. For example, n = 2^15 takes 64
    // blocks, while n = 8 takes one block of length 8.
    constexpr size_t kBlock = 512;
    uint64_t bu[kBlock], au[kBlock];
    for (size_t t0 = 0; t0 < n; t0 += kBlock) {
      const size_t len = std::min(kBlock, n - t0);
      polyops::mulRow(c, prime, b + t0, ui + t0, bu, len);
      polyops::mulRow(c, prime, a + t0, ui + t0, au, len);
      for (size_t t = 0; t < len; ++t) {
        const uint64_t v = addMod(r0[t0 + t], bu[t], q);
        r0[t0 + t] = mp ? addMod(v, mp[t0 + t], q) : v;
        r1[t0 + t] = addMod(r1[t0 + t], au[t], q);
      }
    }
    // bu, au and ui all depend on u, so they are wiped before the row ends.
    secureZero(bu, sizeof bu);
    secureZero(au, sizeof au);
    secureZero(ui, n * sizeof(uint64_t));
  });
  // These are wiped only after parallelFor returns, because every row reads them.
  secureZero(u, n * sizeof(int64_t));
  secureZero(e0, n * sizeof(int64_t));
  secureZero(e1, n * sizeof(int64_t));
  if (overP) {
    // modDown writes through per-row pointers, so the ciphertext's data rows are gathered as its
    // targets.
    std::vector<uint64_t*> o0(dataRows), o1(dataRows);
    for (size_t i = 0; i < dataRows; ++i) {
      o0[i] = c0.row(i);
      o1[i] = c1.row(i);
    }
    // The two false flags make modDown overwrite c0 and c1 instead of adding to them. Only the
    // data rows of the level are produced.
    Evaluator(ctx_).modDown(ext0, ext1, level, o0.data(), o1.data(), false, false);
    if (plain) polyops::addInPlace(c, c0, plain->poly(), polyops::levelPrimes(level));
    secureZero(ext0, rows * n * sizeof(uint64_t));
    secureZero(ext1, rows * n * sizeof(uint64_t));
  }
}

void Encryptor::encryptSk(const Plaintext* plain, size_t level, double scale, Ciphertext& out) const {
  if (!sk_) throw std::logic_error("encryptor has no secret key");
  checkScale(scale);
  const CkksContext& c = *ctx_;
  if (level > c.topLevel()) throw std::invalid_argument("level is not in the chain");
  const size_t n = c.polyDegree();
  Prng& prng = threadPrng();
  // Unlike the public-key path, the error lives in a heap vector, which is wiped at the end.
  std::vector<int64_t> e(n);
  sampleGaussian(prng, e.data(), n);
  Seed seed;
  // The seed comes from the thread generator. A separate Prng built from it expands c1, so the
  // ciphertext can store the seed in place of c1.
  prng.fill(seed.data(), seed.size());
  Ciphertext ct(c, level, scale, 2);
  const auto primes = polyops::levelPrimes(level);
  {
    Prng uniform(seed);
    // Uniform a is sampled only over the primes of the level.
    polyops::sampleUniform(c, uniform, ct.mutablePoly(1), primes);
  }
  RnsPoly& c0 = ct.mutablePoly(0);
  const RnsPoly& c1 = ct.poly(1);
  parallelFor(level + 1, n * 24, [&](size_t i) {
    const Modulus& m = c.modulus(i);
    const uint64_t q = m.value();
    uint64_t* r0 = c0.row(i);
    for (size_t t = 0; t < n; ++t) r0[t] = smallToResidue(e[t], q);
    c.ntt(i).forward(r0);
    const uint64_t* a = c1.row(i);
    const uint64_t* s = sk_->poly().row(i);
    const uint64_t* mp = plain ? plain->poly().row(i) : nullptr;
    for (size_t t = 0; t < n; ++t) {
      // c0 = e - a*s (+ m) per coefficient, so c0 + c1*s decrypts to m + e.
      uint64_t v = subMod(r0[t], mulMod(a[t], s[t], m), q);
      r0[t] = mp ? addMod(v, mp[t], q) : v;
    }
  });
  secureZero(e.data(), n * sizeof(int64_t));
  // The seed is attached only after c0 is complete, and out is replaced last, by a move.
  ct.setC1Seed(seed);
  out = std::move(ct);
}

}  // namespace tilecrypt::engine
