/*
 * Implements the BGV objects: row-wise modular kernels and base conversion that use AVX2
 * double-precision code when every prime allows, conversion of signed and plaintext polynomials to
 * evaluation form, serialization with a parameter prefix and range checks, key generation,
 * encoding, encryption, decryption and noise measurement. Polynomials are held in RNS evaluation
 * form with one row per prime, chain primes first and special primes after them, in the order
 * primeList gives. Keys are built from the secret key's evaluation rows, and encryptions and
 * key-switching keys add t times a Gaussian error so that the error stays a multiple of t.
 * Decryption evaluates c0 + c1 s (+ c2 s^2) and returns to coefficients. It then lifts by CRT over
 * as few primes as the noise estimate allows and divides by the ciphertext's factor mod t.
 */
#include "engine/bgv/BgvScheme.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "engine/CpuFeatures.h"
#include "engine/KernelsAvx2.h"
#include "engine/Parallel.h"
#include "engine/Sampling.h"
#include "engine/bgv/BgvInternal.h"

namespace tilecrypt::engine::bgv {

namespace detail {

// True only when q is below the vector kernels' modulus limit and useAvx2FmaKernels() reports them
// usable; otherwise callers take the scalar mulMod loop, and both paths must give the same
// residues.
bool vectorPrime(uint64_t q) { return q < avx2::kMaxFmaModulus && useAvx2FmaKernels(); }

void mulRow(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q) {
  if (vectorPrime(q.value())) {
    avx2::mulMod(a, b, out, n, q.value());
    return;
  }
  for (size_t j = 0; j < n; ++j) out[j] = mulMod(a[j], b[j], q);
}

void mulAddRow(const uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t* out, size_t n, const Modulus& q) {
  const uint64_t qv = q.value();
  if (vectorPrime(qv)) {
    // The vector product goes through a fixed 256-word stack buffer, so a long row is handled
    // block by block; n = 600 gives blocks of 256, 256 and 88 words.
    constexpr size_t kBlock = 256;
    uint64_t prod[kBlock];
    for (size_t s = 0; s < n; s += kBlock) {
      const size_t len = std::min(kBlock, n - s);
      avx2::mulMod(a + s, b + s, prod, len, qv);
      for (size_t j = 0; j < len; ++j) out[s + j] = addMod(prod[j], c[s + j], qv);
    }
    return;
  }
  for (size_t j = 0; j < n; ++j) out[j] = addMod(mulMod(a[j], b[j], q), c[j], qv);
}

void convertBase(const BaseConverter& conv, const uint64_t* const* in, uint64_t* const* out, size_t n) {
  const RnsBase& from = conv.from();
  const std::vector<Modulus>& to = conv.to();
  const size_t k = from.size(), targets = to.size();
  // The vector path holds at most 32 source rows, because the y and ys buffers below are sized for
  // 32. Every source and target prime must also pass vectorPrime; otherwise the converter's own
  // scalar convert runs.
  bool vec = k <= 32;
  for (size_t i = 0; i < k && vec; ++i) vec = vectorPrime(from[i].value());
  for (size_t j = 0; j < targets && vec; ++j) vec = vectorPrime(to[j].value());
  if (!vec) {
    conv.convert(in, out, n);
    return;
  }
  constexpr size_t kBlock = 256;
  // Coefficients are split into blocks of 256 that run in parallel; n = 1024 gives 4 blocks, and
  // len clips the last block when n is not a multiple of 256.
  const size_t blocks = (n + kBlock - 1) / kBlock;
  parallelFor(blocks, kBlock * k * (targets + 1), [&](size_t b) {
    const size_t start = b * kBlock, len = std::min(kBlock, n - start);
    uint64_t y[kBlock * 32];
    const uint64_t* ys[32];
    // First step: each source residue is multiplied by the converter's punctured inverse for its
    // prime, reduced mod that prime, into a per-block scratch row.
    for (size_t i = 0; i < k; ++i) {
      const uint64_t* src = in[i] + start;
      const uint64_t c = from.invPunctured(i).value;
      ys[i] = y + i * kBlock;
      avx2::dotConst(&src, 50, &c, 1, y + i * kBlock, len, from[i].value());
    }
    // Second step: for each target prime, the dot product of the scratch rows with the converter's
    // matrix row j, reduced mod the target prime.
    for (size_t j = 0; j < targets; ++j) avx2::dotConst(ys, 50, conv.matrixRow(j), k, out[j] + start, len, to[j].value());
  });
}

// Global prime indices: chain primes 0..level-1, then with withSpecial every index from
// chainLength() to primeCount()-1. The rows of every polynomial built from this list follow that
// order.
std::vector<size_t> primeList(const BgvContext& ctx, size_t level, bool withSpecial) {
  std::vector<size_t> out;
  for (size_t i = 0; i < level; ++i) out.push_back(i);
  if (withSpecial) {
    for (size_t i = ctx.chainLength(); i < ctx.primeCount(); ++i) out.push_back(i);
  }
  return out;
}

void signedToEval(const BgvContext& ctx, const int64_t* v, size_t count, const std::vector<size_t>& primes,
                  RnsPoly& out) {
  const size_t n = ctx.degree();
  out.resize(n, primes.size());
  // Each prime's row is independent: the signed values are reduced into [0, q) and the first count
  // of them are transformed, with a buffer local to each task.
  parallelFor(primes.size(), n * 40, [&](size_t r) {
    const Modulus& q = ctx.modulus(primes[r]);
    std::vector<uint64_t> buf(count);
    for (size_t j = 0; j < count; ++j) buf[j] = fromSigned(v[j], q);
    ctx.transform(primes[r]).forward(buf.data(), count, out.row(r));
  });
}

void plaintextToEval(const BgvContext& ctx, const BgvPlaintext& pt, uint64_t multiplier, size_t level, RnsPoly& out) {
  const size_t n = ctx.degree();
  if (pt.coeffs.size() != n) throw std::invalid_argument("BGV plaintext does not match the ring");
  const uint64_t t = ctx.t();
  std::vector<int64_t> v(n);
  // Each coefficient is reduced mod t, scaled by multiplier mod t and centered. With t = 17,
  // coefficient 5 and multiplier 3 give 15, centered to -2, and that small signed value is lifted
  // into every chain prime.
  for (size_t j = 0; j < n; ++j) v[j] = centered(mulMod(pt.coeffs[j] % t, multiplier, ctx.plainModulus()), t);
  signedToEval(ctx, v.data(), n, primeList(ctx, level, false), out);
}

RnsPoly decryptEval(const BgvContext& ctx, const BgvSecretKey& sk, const BgvCiphertext& ct) {
  ct.checkValid(ctx);
  if (sk.empty()) throw std::invalid_argument("BGV: the secret key is empty");
  const size_t n = ctx.degree(), l = ct.level;
  // One row per chain prime of the ciphertext's level; the products are pointwise because the key
  // and the parts are in evaluation form.
  RnsPoly x(n, l);
  parallelFor(l, n * 4, [&](size_t i) {
    const Modulus& q = ctx.modulus(i);
    const uint64_t qv = q.value();
    const uint64_t* s = sk.eval().row(i);
    uint64_t* o = x.row(i);
    const uint64_t* c0 = ct.parts[0].row(i);
    const uint64_t* c1 = ct.parts[1].row(i);
    mulAddRow(c1, s, c0, o, n, q);
    // A three-part ciphertext also needs c2 s^2, computed as (c2 s) s at each position.
    if (ct.size() == 3) {
      const uint64_t* c2 = ct.parts[2].row(i);
      for (size_t j = 0; j < n; ++j) o[j] = addMod(o[j], mulMod(mulMod(c2[j], s[j], q), s[j], q), qv);
    }
  });
  return x;
}

void writeParameters(ByteWriter& w, const BgvContext& ctx) {
  const BgvParameters& p = ctx.parameters();
  // The order m, p, r, bits, c must match readParameters exactly.
  w.u64(p.m);
  w.u64(p.p);
  w.u32(p.r);
  w.u32(p.bits);
  w.u32(p.c);
}

void readParameters(ByteReader& r, const BgvContext& ctx) {
  const BgvParameters& p = ctx.parameters();
  const uint64_t m = r.u64(), pp = r.u64();
  const uint32_t rr = r.u32(), bits = r.u32(), c = r.u32();
  // Any field that differs from the context's parameters rejects the object before its body is
  // read.
  if (m != p.m || pp != p.p || rr != p.r || bits != p.bits || c != p.c) {
    throw std::runtime_error("BGV object was made for other parameters than " + ctx.describe());
  }
}

void writePoly(ByteWriter& w, const RnsPoly& p) {
  // The row count comes first, then every word of the polynomial as stored.
  w.u64(p.rows());
  w.array(p.data(), p.wordCount());
}

RnsPoly readPoly(ByteReader& r, const BgvContext& ctx, const std::vector<size_t>& primes) {
  const uint64_t rows = r.u64();
  // The row count must equal the length of the expected prime list, which ties a ciphertext's rows
  // to its stored level.
  if (rows != primes.size()) throw std::runtime_error("BGV polynomial has the wrong number of rows");
  const size_t n = ctx.degree();
  // Checks that the rest of the buffer holds rows*n words before allocating; dividing the
  // remaining byte count keeps the comparison free of a large product.
  if (r.remaining() / 8 / n < rows) throw std::runtime_error("BGV polynomial is truncated");
  RnsPoly p(n, rows);
  r.array(p.data(), p.wordCount());
  for (size_t i = 0; i < rows; ++i) {
    const uint64_t q = ctx.modulus(primes[i]).value();
    const uint64_t* row = p.row(i);
    for (size_t j = 0; j < n; ++j) {
      // Every residue must be below its own prime, since later modular arithmetic assumes reduced
      // inputs.
      if (row[j] >= q) throw std::runtime_error("BGV polynomial holds a value out of range");
    }
  }
  return p;
}

}  // namespace detail

using namespace detail;

namespace {

// The bound on a saved object's body handed to loadObject: 2^34 bytes, that is 16 GiB.
constexpr size_t kMaxObjectBytes = size_t{1} << 34;

std::vector<uint8_t> loadFrame(std::istream& in, BgvObjectType type) {
  return loadObject(in, static_cast<uint16_t>(type), kMaxObjectBytes);
}

void saveFrame(std::ostream& out, BgvObjectType type, const ByteWriter& w) {
  saveObject(out, static_cast<uint16_t>(type), w.data());
}

// A uniform polynomial in evaluation form over the given primes.
void sampleUniform(const BgvContext& ctx, Prng& prng, const std::vector<size_t>& primes, RnsPoly& out) {
  const size_t n = ctx.degree();
  out.resize(n, primes.size());
  // Row r is sampled uniformly below the modulus of the global prime primes[r].
  for (size_t r = 0; r < primes.size(); ++r) sampleUniformMod(prng, ctx.modulus(primes[r]).value(), out.row(r), n);
}

// t * e in evaluation form: e sampled, multiplied by t modulo each prime.
void noiseToEval(const BgvContext& ctx, Prng& prng, const std::vector<size_t>& primes, RnsPoly& out) {
  std::vector<int64_t> e(ctx.degree());
  sampleGaussian(prng, e.data(), e.size());
  const uint64_t t = ctx.t();
  // For t below 2^40 the product t*e is formed on the signed samples before a single transform.
  // For larger t, e is transformed as it is and each row is then multiplied by t mod q, which
  // gives the same t*e in evaluation form.
  if (t < (uint64_t{1} << 40)) {
    // Samples stay far below 2^23: t * e fits, and one transform does.
    for (int64_t& v : e) v *= static_cast<int64_t>(t);
    signedToEval(ctx, e.data(), e.size(), primes, out);
    return;
  }
  signedToEval(ctx, e.data(), e.size(), primes, out);
  const size_t n = ctx.degree();
  for (size_t r = 0; r < primes.size(); ++r) {
    const Modulus& q = ctx.modulus(primes[r]);
    // A Shoup precomputation of t mod q, because every position of the row is multiplied by the
    // same constant.
    const ShoupConst tq(ctx.t() % q.value(), q.value());
    uint64_t* row = out.row(r);
    for (size_t j = 0; j < n; ++j) row[j] = mulShoup(row[j], tq, q.value());
  }
}

}  // namespace

void BgvCiphertext::checkValid(const BgvContext& ctx) const {
  // A ciphertext has two parts, or three after a raw product, and its level counts chain primes
  // from 1 to chainLength().
  if (parts.size() < 2 || parts.size() > 3) throw std::invalid_argument("BGV ciphertext is empty or malformed");
  if (level < 1 || level > ctx.chainLength()) throw std::invalid_argument("BGV ciphertext level out of range");
  for (const RnsPoly& p : parts) {
    // Every part must have exactly level rows and the ring degree.
    if (p.rows() != level || p.degree() != ctx.degree()) {
      throw std::invalid_argument("BGV ciphertext does not match its context");
    }
  }
  // The factor must be a nonzero residue below t; decryption multiplies by its inverse mod t.
  if (factor == 0 || factor >= ctx.t()) throw std::invalid_argument("BGV ciphertext factor out of range");
}

void BgvCiphertext::save(std::ostream& out, const BgvContext& ctx) const {
  checkValid(ctx);
  ByteWriter w;
  writeParameters(w, ctx);
  // The header order level, factor, noise, part count is the order load reads back.
  w.u64(level);
  w.u64(factor);
  w.f64(noise);
  w.u64(parts.size());
  for (const RnsPoly& p : parts) writePoly(w, p);
  saveFrame(out, BgvObjectType::Ciphertext, w);
}

BgvCiphertext BgvCiphertext::load(std::istream& in, const BgvContext& ctx) {
  const std::vector<uint8_t> body = loadFrame(in, BgvObjectType::Ciphertext);
  ByteReader r(body);
  readParameters(r, ctx);
  BgvCiphertext ct;
  ct.level = r.u64();
  if (ct.level < 1 || ct.level > ctx.chainLength()) throw std::runtime_error("BGV ciphertext level out of range");
  ct.factor = r.u64();
  if (ct.factor == 0 || ct.factor >= ctx.t()) throw std::runtime_error("BGV ciphertext factor out of range");
  ct.noise = r.f64();
  // The stored noise estimate must be finite and within [0, 1e5] bits before it is accepted.
  if (!std::isfinite(ct.noise) || ct.noise < 0 || ct.noise > 1e5) throw std::runtime_error("BGV noise estimate invalid");
  const uint64_t size = r.u64();
  if (size < 2 || size > 3) throw std::runtime_error("BGV ciphertext size out of range");
  // Parts are read over the chain primes of the stored level only.
  const std::vector<size_t> primes = primeList(ctx, ct.level, false);
  for (uint64_t i = 0; i < size; ++i) ct.parts.push_back(readPoly(r, ctx, primes));
  r.expectEnd();
  return ct;
}

void BgvPlaintext::save(std::ostream& out, const BgvContext& ctx) const {
  // Coefficients are written raw; load refuses any coefficient at or above t.
  if (coeffs.size() != ctx.degree()) throw std::invalid_argument("BGV plaintext does not match the ring");
  ByteWriter w;
  writeParameters(w, ctx);
  w.vector(coeffs);
  saveFrame(out, BgvObjectType::Plaintext, w);
}

BgvPlaintext BgvPlaintext::load(std::istream& in, const BgvContext& ctx) {
  const std::vector<uint8_t> body = loadFrame(in, BgvObjectType::Plaintext);
  ByteReader r(body);
  readParameters(r, ctx);
  BgvPlaintext pt;
  pt.coeffs = r.vector<uint64_t>(ctx.degree());
  if (pt.coeffs.size() != ctx.degree()) throw std::runtime_error("BGV plaintext has the wrong length");
  for (uint64_t c : pt.coeffs) {
    if (c >= ctx.t()) throw std::runtime_error("BGV plaintext coefficient out of range");
  }
  r.expectEnd();
  return pt;
}

BgvSecretKey::~BgvSecretKey() {
  // Both the ternary coefficients and their evaluation rows are wiped when the key is destroyed.
  if (!coeffs_.empty()) secureZero(coeffs_.data(), coeffs_.size());
  if (eval_.wordCount()) secureZero(eval_.data(), eval_.wordCount() * sizeof(uint64_t));
}

BgvSecretKey BgvSecretKey::generate(const BgvContext& ctx, Prng& prng) {
  std::vector<int8_t> s(ctx.degree());
  // Ternary coefficients, then the same path as a key given explicitly.
  sampleTernary(prng, s.data(), s.size());
  return fromCoefficients(ctx, std::move(s));
}

BgvSecretKey BgvSecretKey::fromCoefficients(const BgvContext& ctx, std::vector<int8_t> coeffs) {
  if (coeffs.size() != ctx.degree()) throw std::invalid_argument("BGV secret key has the wrong length");
  std::vector<int64_t> wide(coeffs.size());
  for (size_t j = 0; j < coeffs.size(); ++j) {
    if (coeffs[j] < -1 || coeffs[j] > 1) throw std::invalid_argument("BGV secret key is not ternary");
    wide[j] = coeffs[j];
  }
  BgvSecretKey sk;
  // The evaluation form spans every chain prime and every special prime, as makeKey reads all of
  // them; the widened signed copy is wiped right after.
  signedToEval(ctx, wide.data(), wide.size(), primeList(ctx, ctx.chainLength(), true), sk.eval_);
  secureZero(wide.data(), wide.size() * sizeof(int64_t));
  sk.coeffs_ = std::move(coeffs);
  return sk;
}

void BgvSecretKey::save(std::ostream& out, const BgvContext& ctx) const {
  if (empty()) throw std::invalid_argument("BGV: the secret key is empty");
  ByteWriter w;
  writeParameters(w, ctx);
  w.u64(coeffs_.size());
  w.array(coeffs_.data(), coeffs_.size());
  saveFrame(out, BgvObjectType::SecretKey, w);
  // The writer's buffer still holds the key bytes after the frame is written, so it is taken out
  // and wiped.
  std::vector<uint8_t> buf = w.take();
  secureZero(buf.data(), buf.size());
}

BgvSecretKey BgvSecretKey::load(std::istream& in, const BgvContext& ctx) {
  std::vector<uint8_t> body = loadFrame(in, BgvObjectType::SecretKey);
  ByteReader r(body);
  readParameters(r, ctx);
  // The count is read with the degree as its bound, and anything other than the full degree is
  // refused.
  const size_t n = r.count(ctx.degree(), 1);
  if (n != ctx.degree()) throw std::runtime_error("BGV secret key has the wrong length");
  std::vector<int8_t> s(n);
  r.array(s.data(), n);
  r.expectEnd();
  // The raw body is wiped once the coefficients are copied out; the ternary check then runs on the
  // copy.
  secureZero(body.data(), body.size());
  for (int8_t v : s) {
    if (v < -1 || v > 1) throw std::runtime_error("BGV secret key is not ternary");
  }
  return fromCoefficients(ctx, std::move(s));
}

void BgvPublicKey::save(std::ostream& out, const BgvContext& ctx) const {
  if (empty()) throw std::invalid_argument("BGV: the public key is empty");
  ByteWriter w;
  writeParameters(w, ctx);
  // b is written before a, and load reads them in that order.
  writePoly(w, b);
  writePoly(w, a);
  saveFrame(out, BgvObjectType::PublicKey, w);
}

BgvPublicKey BgvPublicKey::load(std::istream& in, const BgvContext& ctx) {
  const std::vector<uint8_t> body = loadFrame(in, BgvObjectType::PublicKey);
  ByteReader r(body);
  readParameters(r, ctx);
  // Public key rows cover the whole chain but no special primes.
  const std::vector<size_t> primes = primeList(ctx, ctx.chainLength(), false);
  BgvPublicKey pk;
  pk.b = readPoly(r, ctx, primes);
  pk.a = readPoly(r, ctx, primes);
  r.expectEnd();
  return pk;
}

void BgvEvalKeys::save(std::ostream& out, const BgvContext& ctx) const {
  ByteWriter w;
  writeParameters(w, ctx);
  auto writeKey = [&](const BgvKeySwitchKey& k) {
    // Each key-switching key is written as its digit count followed by a (b, a) pair per digit.
    w.u64(k.digits());
    for (size_t d = 0; d < k.digits(); ++d) {
      writePoly(w, k.b[d]);
      writePoly(w, k.a[d]);
    }
  };
  // A flag says whether a relinearization key follows, then the Galois keys as (element, key)
  // pairs in map order.
  w.boolean(relin != nullptr);
  if (relin) writeKey(*relin);
  w.u64(galois.size());
  for (const auto& [g, k] : galois) {
    w.u64(g);
    writeKey(*k);
  }
  saveFrame(out, BgvObjectType::EvalKeys, w);
}

BgvEvalKeys BgvEvalKeys::load(std::istream& in, const BgvContext& ctx) {
  const std::vector<uint8_t> body = loadFrame(in, BgvObjectType::EvalKeys);
  ByteReader r(body);
  readParameters(r, ctx);
  // Key-switching keys span chain and special primes and must have the digit count of the top
  // level; a different digit count is refused.
  const std::vector<size_t> primes = primeList(ctx, ctx.chainLength(), true);
  const size_t digits = ctx.level(ctx.chainLength()).digits;
  auto readKey = [&]() {
    auto k = std::make_shared<BgvKeySwitchKey>();
    if (r.u64() != digits) throw std::runtime_error("BGV key-switching key has the wrong number of digits");
    for (size_t d = 0; d < digits; ++d) {
      k->b.push_back(readPoly(r, ctx, primes));
      k->a.push_back(readPoly(r, ctx, primes));
    }
    return std::shared_ptr<const BgvKeySwitchKey>(std::move(k));
  };
  BgvEvalKeys keys;
  if (r.boolean()) keys.relin = readKey();
  const size_t count = r.count(ctx.m(), 16);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t g = r.u64();
    // Each element must be a nonzero unit below m, and no element may appear twice.
    if (g == 0 || g >= ctx.m() || ctx.ring().unitIndex(g) < 0) throw std::runtime_error("BGV Galois element invalid");
    if (keys.galois.count(g)) throw std::runtime_error("BGV Galois element repeated");
    keys.galois.emplace(g, readKey());
  }
  r.expectEnd();
  return keys;
}

BgvKeyGenerator::BgvKeyGenerator(BgvContextPtr ctx, const BgvSecretKey& sk) : ctx_(std::move(ctx)), sk_(sk) {
  if (!ctx_) throw std::invalid_argument("BGV key generator needs a context");
  // The secret key needs one evaluation row per prime, special primes included, because key
  // generation reads all of them.
  if (sk.empty() || sk.eval().rows() != ctx_->primeCount() || sk.eval().degree() != ctx_->degree()) {
    throw std::invalid_argument("BGV secret key does not match the context");
  }
}

BgvPublicKey BgvKeyGenerator::publicKey(Prng& prng) const {
  const BgvContext& ctx = *ctx_;
  const std::vector<size_t> primes = primeList(ctx, ctx.chainLength(), false);
  BgvPublicKey pk;
  // b = t*e - a*s over the chain primes; here primes is 0..L-1, so ctx.modulus(i) belongs to row
  // i.
  sampleUniform(ctx, prng, primes, pk.a);
  noiseToEval(ctx, prng, primes, pk.b);
  const size_t n = ctx.degree();
  for (size_t i = 0; i < primes.size(); ++i) {
    const Modulus& q = ctx.modulus(i);
    uint64_t* b = pk.b.row(i);
    const uint64_t* a = pk.a.row(i);
    const uint64_t* s = sk_.eval().row(i);
    for (size_t j = 0; j < n; ++j) b[j] = subMod(b[j], mulMod(a[j], s[j], q), q.value());
  }
  return pk;
}

std::shared_ptr<const BgvKeySwitchKey> BgvKeyGenerator::makeKey(const RnsPoly& target, Prng& prng) const {
  const BgvContext& ctx = *ctx_;
  const size_t L = ctx.chainLength(), n = ctx.degree();
  const std::vector<size_t> primes = primeList(ctx, L, true);
  const BgvLevelTables& top = ctx.level(L);
  auto key = std::make_shared<BgvKeySwitchKey>();
  // One pair per digit of the top level. Each pair is t*e - a*s over every prime, and only on that
  // digit's chain primes it also gets the target times top.specialModQ[i].
  for (size_t dg = 0; dg < top.digits; ++dg) {
    RnsPoly a, b;
    sampleUniform(ctx, prng, primes, a);
    noiseToEval(ctx, prng, primes, b);
    // Digit dg covers chain primes [dg*digitSize, min(L, (dg+1)*digitSize)); with L = 7 and
    // digitSize 3 the digits are [0,3), [3,6) and [6,7).
    const size_t start = dg * ctx.digitSize(), end = std::min(L, start + ctx.digitSize());
    parallelFor(primes.size(), n * 4, [&](size_t i) {
      const Modulus& q = ctx.modulus(i);
      const uint64_t qv = q.value();
      uint64_t* br = b.row(i);
      const uint64_t* ar = a.row(i);
      const uint64_t* s = sk_.eval().row(i);
      for (size_t j = 0; j < n; ++j) br[j] = subMod(br[j], mulMod(ar[j], s[j], q), qv);
      // Rows outside the digit's range, every special prime included, carry only t*e - a*s.
      if (i >= start && i < end) {
        const ShoupConst pm(top.specialModQ[i], qv);
        const uint64_t* tg = target.row(i);
        for (size_t j = 0; j < n; ++j) br[j] = addMod(br[j], mulShoup(tg[j], pm, qv), qv);
      }
    });
    key->b.push_back(std::move(b));
    key->a.push_back(std::move(a));
  }
  return key;
}

std::shared_ptr<const BgvKeySwitchKey> BgvKeyGenerator::relinKey(Prng& prng) const {
  const BgvContext& ctx = *ctx_;
  const size_t n = ctx.degree();
  // s^2 pointwise over every prime, chain and special; the square is wiped once the key is made.
  RnsPoly s2(n, ctx.primeCount());
  for (size_t i = 0; i < ctx.primeCount(); ++i) {
    const Modulus& q = ctx.modulus(i);
    const uint64_t* s = sk_.eval().row(i);
    uint64_t* o = s2.row(i);
    for (size_t j = 0; j < n; ++j) o[j] = mulMod(s[j], s[j], q);
  }
  auto key = makeKey(s2, prng);
  secureZero(s2.data(), s2.wordCount() * sizeof(uint64_t));
  return key;
}

std::shared_ptr<const BgvKeySwitchKey> BgvKeyGenerator::galoisKey(uint64_t g, Prng& prng) const {
  const BgvContext& ctx = *ctx_;
  // g is reduced mod m first, so g and g + m give the same key; a non-unit is refused.
  g %= ctx.m();
  if (ctx.ring().unitIndex(g) < 0) throw std::invalid_argument("BGV: Galois element is not a unit modulo m");
  const size_t n = ctx.degree();
  const auto perm = ctx.galoisPermutation(g);
  RnsPoly sg(n, ctx.primeCount());
  for (size_t i = 0; i < ctx.primeCount(); ++i) {
    const uint64_t* s = sk_.eval().row(i);
    uint64_t* o = sg.row(i);
    // The target is s with its evaluation positions permuted by galoisPermutation(g), the same
    // permutation on every prime's row.
    for (size_t j = 0; j < n; ++j) o[j] = s[(*perm)[j]];
  }
  auto key = makeKey(sg, prng);
  secureZero(sg.data(), sg.wordCount() * sizeof(uint64_t));
  return key;
}

void BgvKeyGenerator::addSome1DMatrices(BgvEvalKeys& keys, size_t bound, Prng& prng) const {
  const SlotAlgebra& sa = ctx_->slots();
  std::vector<uint64_t> elements;
  // For each dimension, every generator power 1..size-1 when size is at most bound. Otherwise baby
  // steps 1..step-1 and giant steps step, 2*step, ... with step = ceil(sqrt(size)); size 100 gives
  // 9 + 9 = 18 elements instead of 99.
  for (size_t i = 0; i < sa.dimensionCount(); ++i) {
    const size_t size = sa.dimensionSize(i);
    if (size <= bound) {
      for (size_t j = 1; j < size; ++j) elements.push_back(sa.generatorPower(i, static_cast<long long>(j)));
    } else {
      const size_t step = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(size))));
      for (size_t j = 1; j < step; ++j) elements.push_back(sa.generatorPower(i, static_cast<long long>(j)));
      for (size_t j = step; j < size; j += step) elements.push_back(sa.generatorPower(i, static_cast<long long>(j)));
    }
  }
  // A slot group of at most `bound` elements gets a key for every element:
  // any rotation is then one hoisted key switch.
  if (sa.slotCount() <= bound) {
    // Each linear slot s from 1 up is mapped to the product over dimensions of generatorPower(i,
    // coordinate(s, i)) mod m, with 128-bit products so the multiplication cannot wrap.
    for (size_t s = 1; s < sa.slotCount(); ++s) {
      uint64_t g = 1;
      for (size_t i = 0; i < sa.dimensionCount(); ++i) {
        g = static_cast<uint64_t>(static_cast<u128>(g) *
                                  sa.generatorPower(i, static_cast<long long>(sa.coordinate(s, i))) % ctx_->m());
      }
      elements.push_back(g);
    }
  }
  // The identity and elements already keyed are skipped, so overlapping lists and repeated calls
  // add no duplicate keys.
  for (uint64_t g : elements) {
    if (g != 1 && !keys.hasGalois(g)) keys.galois.emplace(g, galoisKey(g, prng));
  }
}

void BgvKeyGenerator::addFrbMatrices(BgvEvalKeys& keys, Prng& prng) const {
  const SlotAlgebra& sa = ctx_->slots();
  const size_t d = sa.ordP();
  const size_t step = frobeniusStep(d);
  // Powers p^j for 1 <= j < ordP: every j below step, then only multiples of step. With ordP 24
  // and step 5 that is j = 1..4 and 5, 10, 15, 20.
  for (size_t j = 1; j < d; ++j) {
    if (j >= step && j % step != 0) continue;
    uint64_t g = 1;
    // p^j mod m by repeated multiplication in 128 bits.
    for (size_t k = 0; k < j; ++k) g = static_cast<uint64_t>(static_cast<u128>(g) * sa.p() % ctx_->m());
    if (g != 1 && !keys.hasGalois(g)) keys.galois.emplace(g, galoisKey(g, prng));
  }
}

size_t frobeniusStep(size_t ordP) {
  // All powers while ordP is at most kFrobeniusAllPowers, otherwise ceil(sqrt(ordP)). For ordP =
  // 24 on the second branch that is 5.
  return ordP <= kFrobeniusAllPowers ? ordP : static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(ordP))));
}

BgvPlaintext BgvEncoder::encode(const std::vector<int64_t>& slots) const {
  const SlotAlgebra& sa = ctx_->slots();
  if (slots.size() > sa.slotCount()) {
    throw std::invalid_argument("BGV encode: " + std::to_string(slots.size()) + " values for " +
                                std::to_string(sa.slotCount()) + " slots");
  }
  // Unset slots are zero, and signed values are reduced mod the plaintext modulus before the slot
  // algebra packs them into coefficients.
  std::vector<uint64_t> v(sa.slotCount(), 0);
  for (size_t s = 0; s < slots.size(); ++s) v[s] = fromSigned(slots[s], ctx_->plainModulus());
  BgvPlaintext pt;
  pt.coeffs.resize(ctx_->degree());
  sa.encode(v.data(), pt.coeffs.data());
  return pt;
}

std::vector<uint64_t> BgvEncoder::decode(const BgvPlaintext& pt) const {
  if (pt.coeffs.size() != ctx_->degree()) throw std::invalid_argument("BGV plaintext does not match the ring");
  std::vector<uint64_t> v(ctx_->slots().slotCount());
  ctx_->slots().decode(pt.coeffs.data(), v.data());
  return v;
}

BgvPlaintext BgvEncoder::constant(int64_t k) const {
  BgvPlaintext pt;
  pt.coeffs.assign(ctx_->degree(), 0);
  // A constant polynomial: k reduced mod t in coefficient 0 and zeros elsewhere.
  pt.coeffs[0] = fromSigned(k, ctx_->plainModulus());
  return pt;
}

BgvCiphertext encrypt(const BgvContext& ctx, const BgvPublicKey& pk, const BgvPlaintext& pt, Prng& prng) {
  const size_t L = ctx.chainLength(), n = ctx.degree();
  if (pk.empty() || pk.b.rows() != L || pk.b.degree() != n) throw std::invalid_argument("BGV public key does not match");
  const std::vector<size_t> primes = primeList(ctx, L, false);
  std::vector<int64_t> u(n);
  sampleTernary(prng, u.data(), n);
  if (pt.coeffs.size() != n) throw std::invalid_argument("BGV plaintext does not match the ring");
  // t * e0 + message in one transform.
  std::vector<int64_t> e(n);
  sampleGaussian(prng, e.data(), n);
  const uint64_t t = ctx.t();
  // When t is below 2^57, the signed values t*e + centered message are built directly. Otherwise
  // the vector is zeroed, e0 is resampled by noiseToEval, and the message is added below as its
  // own evaluation polynomial.
  const bool fits = t < (uint64_t{1} << 57);
  for (size_t j = 0; j < n; ++j) e[j] = fits ? e[j] * static_cast<int64_t>(t) + centered(pt.coeffs[j] % t, t) : 0;
  RnsPoly ue, e0, e1, m;
  signedToEval(ctx, u.data(), n, primes, ue);
  signedToEval(ctx, e.data(), n, primes, e0);
  noiseToEval(ctx, prng, primes, e1);
  if (!fits) {
    noiseToEval(ctx, prng, primes, e0);
    plaintextToEval(ctx, pt, 1, L, m);
  }
  BgvCiphertext ct;
  ct.level = L;
  ct.parts.assign(2, RnsPoly(n, L));
  // Per chain prime: c0 = b*u + e0, where e0 already carries the message when t fits, and c1 = a*u
  // + t*e1.
  parallelFor(L, n * 4, [&](size_t i) {
    const Modulus& q = ctx.modulus(i);
    const uint64_t qv = q.value();
    const uint64_t *ur = ue.row(i), *b = pk.b.row(i), *a = pk.a.row(i);
    uint64_t* c0 = ct.parts[0].row(i);
    uint64_t* c1 = ct.parts[1].row(i);
    const uint64_t *x0 = e0.row(i), *x1 = e1.row(i), *mr = fits ? nullptr : m.row(i);
    mulAddRow(b, ur, x0, c0, n, q);
    mulAddRow(a, ur, x1, c1, n, q);
    if (mr) {
      for (size_t j = 0; j < n; ++j) c0[j] = addMod(c0[j], mr[j], qv);
    }
  });
  // The ternary u is wiped, and the noise estimate starts at the context's fresh value.
  secureZero(u.data(), u.size() * sizeof(int64_t));
  ct.noise = ctx.freshNoise();
  return ct;
}

BgvCiphertext encryptSymmetric(const BgvContext& ctx, const BgvSecretKey& sk, const BgvPlaintext& pt, Prng& prng) {
  const size_t L = ctx.chainLength(), n = ctx.degree();
  if (sk.empty() || sk.eval().rows() != ctx.primeCount()) throw std::invalid_argument("BGV secret key does not match");
  const std::vector<size_t> primes = primeList(ctx, L, false);
  BgvCiphertext ct;
  ct.level = L;
  ct.parts.resize(2);
  // c1 is uniform and c0 = t*e - a*s + m per chain prime, so c0 + c1 s leaves t*e + m.
  sampleUniform(ctx, prng, primes, ct.parts[1]);
  noiseToEval(ctx, prng, primes, ct.parts[0]);
  RnsPoly m;
  plaintextToEval(ctx, pt, 1, L, m);
  for (size_t i = 0; i < L; ++i) {
    const Modulus& q = ctx.modulus(i);
    const uint64_t qv = q.value();
    uint64_t* c0 = ct.parts[0].row(i);
    const uint64_t *a = ct.parts[1].row(i), *s = sk.eval().row(i), *mr = m.row(i);
    for (size_t j = 0; j < n; ++j) c0[j] = addMod(subMod(c0[j], mulMod(a[j], s[j], q), qv), mr[j], qv);
  }
  ct.noise = ctx.freshNoise();
  return ct;
}

namespace {

// Bits of modulus required above the noise estimate when decrypt chooses how many primes it uses.
constexpr double kDecryptMarginBits = 10;

// Power-basis coefficients of the decryption, per prime (n per row).
RnsPoly decryptCoefficients(const BgvContext& ctx, const BgvSecretKey& sk, const BgvCiphertext& ct) {
  // Each row goes back to coefficients separately, and the evaluation-form decryption is wiped
  // afterwards.
  RnsPoly x = decryptEval(ctx, sk, ct);
  const size_t n = ctx.degree();
  RnsPoly c(n, ct.level);
  parallelFor(ct.level, n * 60, [&](size_t i) { ctx.transform(i).toCoefficients(x.row(i), c.row(i)); });
  secureZero(x.data(), x.wordCount() * sizeof(uint64_t));
  return c;
}

// For each coefficient, the CRT lift y_i = [x_i * (Q/q_i)^-1]_(q_i) and the
// rounded quotient v, so that x = sum y_i (Q/q_i) - v Q (centered).
template <class F>
void centeredLift(const BgvContext& ctx, const RnsPoly& c, size_t level, F&& consume) {
  // A base made of the first level chain primes, which supplies the punctured inverses.
  const RnsBase base(std::vector<uint64_t>(ctx.primes().begin(), ctx.primes().begin() + static_cast<long>(level)));
  const size_t n = ctx.degree();
  std::vector<uint64_t> y(level);
  for (size_t j = 0; j < n; ++j) {
    long double frac = 0;
    for (size_t i = 0; i < level; ++i) {
      const uint64_t q = base[i].value();
      // The sum of y_i/q_i equals x/Q plus an integer. Rounding it in long double gives v, and
      // frac - v, in [-1/2, 1/2], is the centered x divided by Q.
      y[i] = mulShoup(c.row(i)[j], base.invPunctured(i), q);
      frac += static_cast<long double>(y[i]) / static_cast<long double>(q);
    }
    const long double v = std::floor(frac + 0.5L);
    consume(j, y.data(), static_cast<uint64_t>(v), frac - v, base);
  }
}

}  // namespace

BgvPlaintext decrypt(const BgvContext& ctx, const BgvSecretKey& sk, const BgvCiphertext& ct) {
  // The decryption is below 2^noise in magnitude, so the fewest primes whose
  // product exceeds it (with a margin) determine it.
  ct.checkValid(ctx);
  // l starts at one prime and grows while the first l primes give fewer bits than noise + 10. With
  // log2Modulus(1) = 50 and noise 45, 50 < 55, so l becomes 2 if the level allows.
  size_t l = 1;
  while (l < ct.level && ctx.log2Modulus(l) < ct.noise + kDecryptMarginBits) ++l;
  BgvCiphertext view;
  const BgvCiphertext* src = &ct;
  // The view keeps only the first l rows of each part; copying the leading q.wordCount() words
  // relies on rows being stored one after another in prime order.
  if (l < ct.level) {
    view.level = l;
    view.factor = ct.factor;
    view.noise = ct.noise;
    for (const RnsPoly& p : ct.parts) {
      RnsPoly q(ctx.degree(), l);
      std::copy(p.data(), p.data() + q.wordCount(), q.data());
      view.parts.push_back(std::move(q));
    }
    src = &view;
  }
  const RnsPoly c = decryptCoefficients(ctx, sk, *src);
  const Modulus& tm = ctx.plainModulus();
  const uint64_t t = tm.value();
  // (Q/q_i) mod t and Q mod t.
  std::vector<uint64_t> punct(l, 1 % t);
  uint64_t qt = 1 % t;
  for (size_t i = 0; i < l; ++i) {
    qt = mulMod(qt, ctx.primes()[i] % t, tm);
    for (size_t k = 0; k < l; ++k) {
      if (k != i) punct[i] = mulMod(punct[i], ctx.primes()[k] % t, tm);
    }
  }
  // The message is carried times the factor; its inverse mod t, computed once here, is applied to
  // every coefficient.
  const uint64_t invFactor = invMod(ct.factor, tm);
  BgvPlaintext pt;
  pt.coeffs.resize(ctx.degree());
  if (l == 1) {
    // One prime: the centred residue itself.
    const uint64_t q = ctx.primes()[0];
    const ShoupConst inv(invFactor, t);
    const uint64_t* row = c.row(0);
    for (size_t j = 0; j < ctx.degree(); ++j) {
      // A residue above q/2 stands for row - q, a negative value, so its reduction mod t is t
      // minus ((q - row) mod t), and subMod keeps a zero difference at 0.
      const uint64_t v = row[j] > q / 2 ? subMod(0, (q - row[j]) % t, t) : row[j] % t;
      pt.coeffs[j] = mulShoup(v, inv, t);
    }
    return pt;
  }
  // x = sum y_i (Q/q_i) - v Q holds over the integers for the centered x, so reducing each term
  // mod t gives x mod t without forming x.
  centeredLift(ctx, c, l, [&](size_t j, const uint64_t* y, uint64_t v, long double, const RnsBase&) {
    uint64_t acc = 0;
    for (size_t i = 0; i < l; ++i) acc = addMod(acc, mulMod(y[i] % t, punct[i], tm), t);
    acc = subMod(acc, mulMod(v % t, qt, tm), t);
    pt.coeffs[j] = mulMod(acc, invFactor, tm);
  });
  return pt;
}

// The measured noise in bits is the bit length of the largest centered coefficient of the
// decryption over all primes of the level, found from composeCentered's words.
double measureNoise(const BgvContext& ctx, const BgvSecretKey& sk, const BgvCiphertext& ct) {
  const RnsPoly c = decryptCoefficients(ctx, sk, ct);
  const size_t l = ct.level, n = ctx.degree();
  const RnsBase base(std::vector<uint64_t>(ctx.primes().begin(), ctx.primes().begin() + static_cast<long>(l)));
  size_t largest = 0;
  std::vector<uint64_t> residues(l);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < l; ++i) residues[i] = c.row(i)[j];
    bool negative = false;
    const bigint::Words w = base.composeCentered(residues.data(), negative);
    size_t bits = 0;
    for (size_t k = w.size(); k-- > 0;) {
      if (w[k]) {
        // The bit length of the top nonzero word plus 64 for each word below it; a top word of 5
        // at position 0 gives 64 - 61 = 3 bits.
        bits = 64 * k + 64 - static_cast<size_t>(__builtin_clzll(w[k]));
        break;
      }
    }
    largest = std::max(largest, bits);
  }
  return static_cast<double>(largest);
}

}  // namespace tilecrypt::engine::bgv
