// Rings, polynomials and their transforms; secret-key and switching-key
// polynomials; key switching of a ciphertext with a given switching key.

#include <cmath>
#include <cstring>

#include "engine/KeyGenerator.h"
#include "engine/Modular.h"
#include "platform/lattigo/Functions.h"

using namespace tilecrypt;
using namespace tilecrypt::lattigo;

namespace {

using engine::Modulus;
using engine::RnsPoly;

// Key-basis rows hold Q moduli first and then P moduli. These two counts locate the boundary
// between them.
size_t qCount(const Params& p) { return p.ctx->levelCount(); }
size_t pCount(const Params& p) { return p.ctx->specialCount(); }

// 2^64 mod q.
uint64_t montgomeryFactor(const Modulus& m) { return (uint64_t{0} - m.value()) % m.value(); }

// Multiplies each of the n coefficients by factor modulo m, in place.
void scaleRow(uint64_t* row, size_t n, uint64_t factor, const Modulus& m) {
  for (size_t k = 0; k < n; ++k) row[k] = engine::mulMod(row[k], factor, m);
}

// Multiplies the rows by R (into Montgomery form) or by R^-1 (out of it).
void montgomery(const Params& p, RnsPoly& poly, size_t firstModulus, size_t firstRow, size_t rows, bool into) {
  const size_t n = p.ctx->polyDegree();
  // Row firstRow + i is scaled under modulus firstModulus + i. The two offsets differ when a
  // view's storage rows do not start where its moduli start in the key basis.
  for (size_t i = 0; i < rows; ++i) {
    const Modulus& m = p.ctx->modulus(firstModulus + i);
    // Leaving Montgomery form multiplies by R^-1 mod q, computed per row from R = 2^64 mod q.
    const uint64_t r = montgomeryFactor(m);
    scaleRow(poly.row(firstRow + i), n, into ? r : engine::invMod(r, m), m);
  }
}

uint64_t powMod(uint64_t b, uint64_t e, uint64_t m) {
  // Square-and-multiply with 128-bit intermediates, so the products never overflow.
  unsigned __int128 r = 1, x = b % m;
  for (; e; e >>= 1, x = x * x % m) {
    if (e & 1) r = r * x % m;
  }
  return static_cast<uint64_t>(r);
}

// Applies X -> X^g to every row of an NTT-form polynomial.
void permute(const Params& p, RnsPoly& poly, uint64_t g) {
  // The engine's permutation table takes 32-bit elements, so anything larger is rejected rather
  // than truncated.
  if (g > UINT32_MAX) throw std::invalid_argument("lattigo: invalid Galois element");
  const auto perm = p.ctx->galoisPermutation(static_cast<uint32_t>(g));
  const size_t n = p.ctx->polyDegree();
  std::vector<uint64_t> tmp(n);
  for (size_t r = 0; r < poly.rows(); ++r) {
    uint64_t* row = poly.row(r);
    // Gathers new[k] = old[perm[k]] into tmp first. Permuting in place would read entries already
    // overwritten.
    for (size_t k = 0; k < n; ++k) tmp[k] = row[perm[k]];
    std::memcpy(row, tmp.data(), n * sizeof(uint64_t));
  }
}

uint64_t inverseElement(const Params& p, uint64_t g) {
  const uint64_t twoN = 2 * p.ctx->polyDegree();
  // The group of units modulo 2N has order N, so g^(N-1) = g^-1.
  return powMod(g, p.ctx->polyDegree() - 1, twoN);
}

std::shared_ptr<RingObj> ring(uint64_t id) { return obj<RingObj>(id); }
std::shared_ptr<PolyObj> poly(uint64_t id) { return obj<PolyObj>(id); }
std::shared_ptr<PolyQPObj> polyQP(uint64_t id) { return obj<PolyQPObj>(id); }

void checkLevel(const PolyObj& a, uint64_t level, const char* what) {
  // Levels are 0-based, so a polynomial with 3 rows accepts levels 0 to 2.
  if (level >= a.rows) {
    throw std::invalid_argument(std::string("lattigo: level ") + std::to_string(level) + " above the " + what +
                                "'s top level " + std::to_string(a.rows - 1));
  }
}

void checkSameModulus(const PolyObj& a, size_t i, const PolyObj& b, size_t j) {
  // Rows are compatible when the ring degree and the specific modulus value match, even across
  // parameter sets.
  if (a.degree() != b.degree() || a.modulus(i).value() != b.modulus(j).value()) {
    throw std::invalid_argument("lattigo: the polynomials' rows lie over different moduli or ring degrees");
  }
}

// The polynomial must be over the ring's moduli from its first one.
void checkInRing(const RingObj& r, const PolyObj& a, uint64_t level) {
  // The raw parameters and the first modulus must match. The row counts may differ, as long as the
  // level fits both the ring and the polynomial.
  if (!(r.p->raw == a.p->raw) || a.firstModulus != r.first) {
    throw std::invalid_argument("lattigo: the polynomial does not belong to the ring");
  }
  if (level >= r.count) throw std::invalid_argument("lattigo: level above the ring's top level");
  checkLevel(a, level, "polynomial");
}

void copyRow(const PolyObj& src, size_t i, const PolyObj& dst, size_t j) {
  checkSameModulus(src, i, dst, j);
  const uint64_t* s = src.row(i);
  uint64_t* d = dst.row(j);
  // Skips the copy when both views resolve to the same storage row, since memcpy onto its own
  // range is not allowed.
  if (s != d) std::memcpy(d, s, src.degree() * sizeof(uint64_t));
}

// Applies f to rows 0..level of out after copying them from in.
template <class F>
void ringOp(const RingObj& r, uint64_t level, const PolyObj& in, const PolyObj& out, F&& f) {
  // Copies in to out and then transforms out in place. So in == out works, and otherwise in stays
  // unchanged.
  checkInRing(r, in, level);
  checkInRing(r, out, level);
  for (size_t i = 0; i <= level; ++i) copyRow(in, i, out, i);
  for (size_t i = 0; i <= level; ++i) f(out.row(i), out.firstModulus + i);
}

// Each row operation is keyed by the row's key-basis modulus index m, so one function serves both
// Q and P rows.
void ntt(const Params& p, uint64_t* row, size_t m) { p.ctx->ntt(m).forward(row); }
void invNtt(const Params& p, uint64_t* row, size_t m) { p.ctx->ntt(m).inverse(row); }
void mForm(const Params& p, uint64_t* row, size_t m) {
  scaleRow(row, p.ctx->polyDegree(), montgomeryFactor(p.ctx->modulus(m)), p.ctx->modulus(m));
}
void invMForm(const Params& p, uint64_t* row, size_t m) {
  const Modulus& mod = p.ctx->modulus(m);
  scaleRow(row, p.ctx->polyDegree(), engine::invMod(montgomeryFactor(mod), mod), mod);
}

using RowOp = void (*)(const Params&, uint64_t*, size_t);

// Runs the operation on the Q part over moduli 0..qCount-1 and the P part over the moduli after
// them. With no P moduli, the P part and levelP are skipped.
void ringQPOp(uint64_t ringQP, uint64_t levelQ, uint64_t levelP, uint64_t in, uint64_t out, RowOp op) {
  auto r = obj<RingQPObj>(ringQP);
  auto a = polyQP(in);
  auto b = polyQP(out);
  const RingObj rq{r->p, 0, qCount(*r->p)}, rp{r->p, qCount(*r->p), pCount(*r->p)};
  checkInRing(rq, a->q, levelQ);
  checkInRing(rq, b->q, levelQ);
  if (rp.count) {
    checkInRing(rp, a->p, levelP);
    checkInRing(rp, b->p, levelP);
  }
  const Params& p = *r->p;
  ringOp(rq, levelQ, a->q, b->q, [&](uint64_t* row, size_t m) { op(p, row, m); });
  if (rp.count) ringOp(rp, levelP, a->p, b->p, [&](uint64_t* row, size_t m) { op(p, row, m); });
}

void ringRowOp(uint64_t ringId, uint64_t level, uint64_t in, uint64_t out, RowOp op) {
  // The single-ring variant checks both polynomials against the given ring before transforming.
  auto r = ring(ringId);
  auto a = poly(in);
  auto b = poly(out);
  checkInRing(*r, *a, level);
  checkInRing(*r, *b, level);
  const Params& p = *r->p;
  ringOp(*r, level, *a, *b, [&](uint64_t* row, size_t m) { op(p, row, m); });
}

// A polynomial owning its storage.
PolyObj ownedPoly(const ParamsPtr& p, size_t firstModulus, size_t rows) {
  // Storage is owned through owner. The store lambda captures only the raw pointer, which owner
  // keeps alive for as long as the PolyObj exists.
  auto store = std::make_shared<RnsPoly>(p->ctx->polyDegree(), rows);
  PolyObj out;
  out.p = p;
  out.owner = store;
  out.store = [s = store.get()]() -> RnsPoly& { return *s; };
  out.firstModulus = firstModulus;
  out.rows = rows;
  return out;
}

// A Q/P view of a key-basis polynomial reached through `store`.
PolyQPObj keyBasisView(const ParamsPtr& p, std::shared_ptr<const void> owner, std::function<RnsPoly&()> store) {
  PolyQPObj v;
  // Both halves share one owner and one store. The Q half covers rows 0..qCount-1, and the P half
  // starts at row and modulus qCount.
  v.q.p = v.p.p = p;
  v.q.owner = v.p.owner = std::move(owner);
  v.q.store = v.p.store = std::move(store);
  v.q.rows = qCount(*p);
  v.p.firstRow = v.p.firstModulus = qCount(*p);
  v.p.rows = pCount(*p);
  return v;
}

PolyQPObj ownedPolyQP(const ParamsPtr& p) {
  auto store = std::make_shared<RnsPoly>(p->ctx->polyDegree(), p->ctx->keyBasisSize());
  return keyBasisView(p, store, [s = store.get()]() -> RnsPoly& { return *s; });
}

PolyQPObj copyOf(const PolyQPObj& a) {
  // Deep-copies into fresh storage, and copyRow checks each modulus on the way. Later edits to the
  // copy do not reach the source.
  PolyQPObj out = ownedPolyQP(a.q.p);
  for (size_t i = 0; i < a.q.rows; ++i) copyRow(a.q, i, out.q, i);
  for (size_t i = 0; i < a.p.rows; ++i) copyRow(a.p, i, out.p, i);
  return out;
}

std::shared_ptr<SwitchingKeyObj> zeroSwitchingKey(const ParamsPtr& p) {
  auto k = std::make_shared<SwitchingKeyObj>();
  k->p = p;
  // Sizes dnum digits, each a (b, a) pair over the full key basis. The metadata is scale 1 with
  // both flags set, matching the form fromEngineKey produces.
  const size_t n = p->ctx->polyDegree(), rows = p->ctx->keyBasisSize();
  k->comps.assign(p->ctx->dnum(), {RnsPoly(n, rows), RnsPoly(n, rows)});
  k->meta.assign(p->ctx->dnum(), MetaDataObj{1.0, true, true});
  return k;
}

// The engine key (switches s(X^g) to s, NTT form) as the stand-in's key.
std::shared_ptr<SwitchingKeyObj> fromEngineKey(const ParamsPtr& p, const engine::KeySwitchKey& key, uint64_t g) {
  // The engine key acts on s(X^g). The exposed key is permuted by g^-1 and moved into Montgomery
  // form, and toEngineKey reverses both steps.
  auto k = zeroSwitchingKey(p);
  if (key.digits() != k->comps.size()) throw std::runtime_error("lattigo: stored key has an unexpected shape");
  std::vector<RnsPoly> a;
  // A seeded engine key stores only a seed for its uniform parts, which shows as a(0) with zero
  // rows. Those parts are expanded here so every digit has full polynomials.
  const bool seeded = key.digits() && key.a(0).rows() == 0;
  if (seeded) {
    if (!key.seed()) throw std::runtime_error("lattigo: stored key lacks its uniform part");
    a.assign(key.digits(), RnsPoly(p->ctx->polyDegree(), p->ctx->keyBasisSize()));
    engine::KeySwitchKey::expandUniform(*p->ctx, *key.seed(), a);
  }
  // Permuting by g^-1 undoes the later permutation by g in toEngineKey.
  const uint64_t gInv = inverseElement(*p, g);
  const size_t rows = p->ctx->keyBasisSize();
  for (size_t d = 0; d < key.digits(); ++d) {
    k->comps[d][0] = key.b(d);
    k->comps[d][1] = seeded ? a[d] : key.a(d);
    for (auto& poly : k->comps[d]) {
      permute(*p, poly, gInv);
      montgomery(*p, poly, 0, 0, rows, true);
    }
  }
  return k;
}

// Converts back to an engine key: leaves Montgomery form, then applies X -> X^g. g = 0 skips the
// permutation, for keys used as they stand.
engine::KeySwitchKey toEngineKey(const SwitchingKeyObj& k, uint64_t g) {
  const Params& p = *k.p;
  engine::KeySwitchKey key;
  // resize gives the engine key its context shape, and each digit's b and a are then overwritten.
  key.resize(*p.ctx);
  for (size_t d = 0; d < k.comps.size(); ++d) {
    RnsPoly& b = key.mutableB(d);
    RnsPoly& a = key.mutableA(d);
    b = k.comps[d][0];
    a = k.comps[d][1];
    for (RnsPoly* x : {&b, &a}) {
      montgomery(p, *x, 0, 0, x->rows(), false);
      if (g) permute(p, *x, g);
    }
  }
  return key;
}

// Checks that the digit count equals dnum and that every polynomial has degree N and full
// key-basis rows. A caller-built key is checked this way before conversion.
void checkShape(const SwitchingKeyObj& k) {
  const size_t n = k.p->ctx->polyDegree(), rows = k.p->ctx->keyBasisSize();
  if (k.comps.size() != k.p->ctx->dnum()) throw std::invalid_argument("lattigo: switching key has a wrong digit count");
  for (const auto& c : k.comps) {
    for (const auto& x : c) {
      if (x.degree() != n || x.rows() != rows) throw std::invalid_argument("lattigo: switching key has a wrong shape");
    }
  }
}

}  // namespace

namespace tilecrypt::lattigo {

uint64_t* PolyObj::row(size_t i) const {
  // Two checks guard each row access: i must lie within the view, and the storage must still hold
  // the row. The storage is resolved at each call and may have shrunk since the view was made, for
  // example after a ciphertext dropped levels.
  if (i >= rows) throw std::invalid_argument("lattigo: row index above the polynomial's top level");
  RnsPoly& s = store();
  if (s.degree() != degree() || firstRow + i >= s.rows()) {
    throw std::invalid_argument("lattigo: the polynomial's owner no longer holds its levels");
  }
  return s.row(firstRow + i);
}

std::shared_ptr<SecretKeyObj> SecretKeyObj::fromEngine(ParamsPtr p, engine::SecretKey key) {
  // Keeps a plain copy as the cache before sk is moved into Montgomery form. The first
  // engineKeyShared call then needs no conversion.
  auto plain = std::make_shared<const engine::SecretKey>(key);
  auto out = std::make_shared<SecretKeyObj>(std::move(p), std::move(key));
  montgomery(*out->p, out->sk.poly(), 0, 0, out->sk.poly().rows(), true);
  out->plain_ = std::move(plain);
  return out;
}

std::shared_ptr<const engine::SecretKey> SecretKeyObj::engineKeyShared() const {
  // Rebuilds the plain copy lazily by leaving Montgomery form. The copy stays cached until
  // invalidate is called.
  std::lock_guard lock(cacheMutex_);
  if (!plain_) {
    auto key = std::make_shared<engine::SecretKey>(sk);
    montgomery(*p, key->poly(), 0, 0, key->poly().rows(), false);
    plain_ = std::move(key);
  }
  return plain_;
}

void SecretKeyObj::invalidate() const {
  // Dropping the cache makes the next engineKeyShared rebuild from the current, possibly edited,
  // Montgomery-form key.
  std::lock_guard lock(cacheMutex_);
  plain_.reset();
}

}  // namespace tilecrypt::lattigo

extern "C" {

lattigo_Handle lattigo_ringQ(lattigo_Handle params) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    // The Q ring spans moduli 0..qCount-1 of the key basis.
    return publish(std::make_shared<RingObj>(RingObj{p, 0, qCount(*p)}));
  });
}

lattigo_Handle lattigo_ringP(lattigo_Handle params) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    // The P ring starts right after the Q moduli. Parameters with no P moduli cannot have one.
    if (pCount(*p) == 0) throw std::invalid_argument("lattigo: the parameters have no P moduli");
    return publish(std::make_shared<RingObj>(RingObj{p, qCount(*p), pCount(*p)}));
  });
}

lattigo_Handle lattigo_ringQP(lattigo_Handle params) {
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<RingQPObj>(RingQPObj{obj<const Params>(params)})); });
}

uint64_t lattigo_ringN(lattigo_Handle r) {
  return guarded<uint64_t>(0, [&] { return ring(r)->p->ctx->polyDegree(); });
}

lattigo_Handle lattigo_newPoly(lattigo_Handle r) {
  return guarded<lattigo_Handle>(0, [&] {
    auto x = ring(r);
    // A new polynomial gets one owned row per modulus of the ring, starting at the ring's first
    // modulus.
    return publish(std::make_shared<PolyObj>(ownedPoly(x->p, x->first, x->count)));
  });
}

lattigo_Handle lattigo_newPolyQP(lattigo_Handle r) {
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<PolyQPObj>(ownedPolyQP(obj<RingQPObj>(r)->p))); });
}

lattigo_Handle lattigo_copyNewPolyQP(lattigo_Handle a) {
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<PolyQPObj>(copyOf(*polyQP(a)))); });
}

lattigo_Handle lattigo_polyQ(lattigo_Handle a) {
  // The Q and P views share the storage and owner of the QP polynomial, so writes through them
  // change it.
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<PolyObj>(polyQP(a)->q)); });
}

lattigo_Handle lattigo_polyP(lattigo_Handle a) {
  return guarded<lattigo_Handle>(0, [&] {
    auto x = polyQP(a);
    if (x->p.rows == 0) throw std::invalid_argument("lattigo: the polynomial has no P part");
    return publish(std::make_shared<PolyObj>(x->p));
  });
}

uint64_t lattigo_polyDegree(lattigo_Handle a) {
  // Returns the top level, rows - 1, not the ring degree.
  return guarded<uint64_t>(0, [&] { return poly(a)->rows - 1; });
}

void lattigo_copyPoly(lattigo_Handle dst, lattigo_Handle src) {
  guardedVoid([&] {
    auto d = poly(dst);
    auto s = poly(src);
    // Copies only the rows both polynomials have. All moduli are checked before the first copy, so
    // a mismatch changes nothing.
    const size_t rows = std::min(d->rows, s->rows);
    for (size_t i = 0; i < rows; ++i) checkSameModulus(*s, i, *d, i);
    for (size_t i = 0; i < rows; ++i) copyRow(*s, i, *d, i);
  });
}

void lattigo_copyPolyQP(lattigo_Handle dst, lattigo_Handle src) {
  guardedVoid([&] {
    auto d = polyQP(dst);
    auto s = polyQP(src);
    // Unlike lattigo_copyPoly, both parts must match exactly in row count.
    if (d->q.rows != s->q.rows || d->p.rows != s->p.rows) throw std::invalid_argument("lattigo: polynomials differ in shape");
    for (size_t i = 0; i < s->q.rows; ++i) checkSameModulus(s->q, i, d->q, i);
    for (size_t i = 0; i < s->p.rows; ++i) checkSameModulus(s->p, i, d->p, i);
    for (size_t i = 0; i < s->q.rows; ++i) copyRow(s->q, i, d->q, i);
    for (size_t i = 0; i < s->p.rows; ++i) copyRow(s->p, i, d->p, i);
  });
}

void lattigo_copyLvl(uint64_t level, lattigo_Handle src, lattigo_Handle dst) {
  guardedVoid([&] {
    auto s = poly(src);
    auto d = poly(dst);
    checkLevel(*s, level, "source");
    checkLevel(*d, level, "destination");
    // Copies rows 0..level. Every row's modulus is checked before any row is written.
    for (size_t i = 0; i <= level; ++i) checkSameModulus(*s, i, *d, i);
    for (size_t i = 0; i <= level; ++i) copyRow(*s, i, *d, i);
  });
}

void lattigo_copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, lattigo_Handle src, lattigo_Handle dst) {
  guardedVoid([&] {
    auto s = poly(src);
    auto d = poly(dst);
    checkLevel(*s, srcLevel, "source");
    checkLevel(*d, dstLevel, "destination");
    // Moves a single row between levels. copyRow checks that the source and destination moduli are
    // equal.
    copyRow(*s, srcLevel, *d, dstLevel);
  });
}

lattigo_Handle lattigo_newBasisExtender(lattigo_Handle rq, lattigo_Handle rp) {
  return guarded<lattigo_Handle>(0, [&] {
    auto q = ring(rq);
    auto p = ring(rp);
    // The Q ring must start at modulus 0, and the P ring must start right after it, over one raw
    // parameter set.
    if (!(q->p->raw == p->p->raw) || q->first != 0 || p->first != qCount(*q->p) || p->count == 0) {
      throw std::invalid_argument("lattigo: a basis extender needs the Q and P rings of one parameter set");
    }
    return publish(std::make_shared<BasisExtenderObj>(BasisExtenderObj{q->p}));
  });
}

void lattigo_modUpQtoP(lattigo_Handle extender, uint64_t levelQ, uint64_t levelP, lattigo_Handle inQ,
                       lattigo_Handle outP) {
  guardedVoid([&] {
    auto be = obj<BasisExtenderObj>(extender);
    auto in = poly(inQ);
    auto out = poly(outP);
    const Params& p = *be->p;
    checkInRing(RingObj{be->p, 0, qCount(p)}, *in, levelQ);
    checkInRing(RingObj{be->p, qCount(p), pCount(p)}, *out, levelP);
    const size_t n = p.ctx->polyDegree(), nq = levelQ + 1, np = levelP + 1;
    // x = sum_i y_i * Qhat_i - v * Q with y_i = x_i * Qhat_i^-1 mod q_i and
    // v = round(sum_i y_i / q_i): the centred representative of x.
    std::vector<uint64_t> qhatInv(nq);
    std::vector<std::vector<uint64_t>> qhatModP(np, std::vector<uint64_t>(nq));
    std::vector<uint64_t> qModP(np, 0);
    // Qhat_i is the product of the other Q moduli, and this computes its inverse mod q_i. For q =
    // (3, 5): Qhat_0 = 5 = 2 mod 3 with inverse 2, and Qhat_1 = 3 with inverse 2 mod 5.
    for (size_t i = 0; i < nq; ++i) {
      const Modulus& qi = in->modulus(i);
      uint64_t h = 1;
      for (size_t k = 0; k < nq; ++k) {
        if (k != i) h = engine::mulMod(h, in->modulus(k).value() % qi.value(), qi);
      }
      qhatInv[i] = engine::invMod(h, qi);
    }
    // For each P modulus, precomputes Q mod p_j and every Qhat_i mod p_j, so the per-coefficient
    // loop only multiplies and adds.
    for (size_t j = 0; j < np; ++j) {
      const Modulus& pj = out->modulus(j);
      uint64_t all = 1;
      for (size_t k = 0; k < nq; ++k) all = engine::mulMod(all, in->modulus(k).value() % pj.value(), pj);
      qModP[j] = all;
      for (size_t i = 0; i < nq; ++i) {
        uint64_t h = 1;
        for (size_t k = 0; k < nq; ++k) {
          if (k != i) h = engine::mulMod(h, in->modulus(k).value() % pj.value(), pj);
        }
        qhatModP[j][i] = h;
      }
    }
    std::vector<const uint64_t*> src(nq);
    std::vector<uint64_t*> dst(np);
    for (size_t i = 0; i < nq; ++i) src[i] = in->row(i);
    for (size_t j = 0; j < np; ++j) dst[j] = out->row(j);
    std::vector<uint64_t> y(nq);
    // Example with q = (3, 5) and x = 7, residues (1, 2): y = (2, 4) and v = 2/3 + 4/5 = 1.47, so
    // u = 1. Then 2*5 + 4*3 - 1*15 = 7, which is reduced into each p_j.
    for (size_t c = 0; c < n; ++c) {
      long double v = 0;
      for (size_t i = 0; i < nq; ++i) {
        y[i] = engine::mulMod(src[i][c], qhatInv[i], in->modulus(i));
        v += static_cast<long double>(y[i]) / static_cast<long double>(in->modulus(i).value());
      }
      // Rounding the long double sum gives the multiple of Q to subtract. Its accuracy depends on
      // long double precision over nq terms.
      const uint64_t u = static_cast<uint64_t>(std::llround(v));
      for (size_t j = 0; j < np; ++j) {
        const Modulus& pj = out->modulus(j);
        uint64_t acc = 0;
        for (size_t i = 0; i < nq; ++i) {
          acc = engine::addMod(acc, engine::mulMod(y[i] % pj.value(), qhatModP[j][i], pj), pj.value());
        }
        // Subtracts u*Q mod p_j, giving the centred representative of x in each P row.
        dst[j][c] = engine::subMod(acc, engine::mulMod(u % pj.value(), qModP[j], pj), pj.value());
      }
    }
  });
}

void lattigo_nttLvlRingQP(lattigo_Handle r, uint64_t lq, uint64_t lp, lattigo_Handle in, lattigo_Handle out) {
  // These eight wrappers differ only in the row function and ring shape, and all share the
  // copy-then-transform semantics of ringOp.
  guardedVoid([&] { ringQPOp(r, lq, lp, in, out, ntt); });
}
void lattigo_invNTTLvlRingQP(lattigo_Handle r, uint64_t lq, uint64_t lp, lattigo_Handle in, lattigo_Handle out) {
  guardedVoid([&] { ringQPOp(r, lq, lp, in, out, invNtt); });
}
void lattigo_mFormLvlRingQP(lattigo_Handle r, uint64_t lq, uint64_t lp, lattigo_Handle in, lattigo_Handle out) {
  guardedVoid([&] { ringQPOp(r, lq, lp, in, out, mForm); });
}
void lattigo_invMFormLvlRingQP(lattigo_Handle r, uint64_t lq, uint64_t lp, lattigo_Handle in, lattigo_Handle out) {
  guardedVoid([&] { ringQPOp(r, lq, lp, in, out, invMForm); });
}
void lattigo_nttLvlRing(lattigo_Handle r, uint64_t level, lattigo_Handle in, lattigo_Handle out) {
  guardedVoid([&] { ringRowOp(r, level, in, out, ntt); });
}
void lattigo_invNTTLvlRing(lattigo_Handle r, uint64_t level, lattigo_Handle in, lattigo_Handle out) {
  guardedVoid([&] { ringRowOp(r, level, in, out, invNtt); });
}
void lattigo_mFormLvlRing(lattigo_Handle r, uint64_t level, lattigo_Handle in, lattigo_Handle out) {
  guardedVoid([&] { ringRowOp(r, level, in, out, mForm); });
}
void lattigo_invMFormLvlRing(lattigo_Handle r, uint64_t level, lattigo_Handle in, lattigo_Handle out) {
  guardedVoid([&] { ringRowOp(r, level, in, out, invMForm); });
}

void lattigo_permuteNTTIndex(lattigo_Handle r, uint64_t g, uint64_t* out) {
  guardedVoid([&] {
    auto x = ring(r);
    // Writes one entry per element of the engine's permutation. out must hold that many.
    if (!out) throw std::invalid_argument("lattigo: missing output buffer");
    if (g > UINT32_MAX) throw std::invalid_argument("lattigo: invalid Galois element");
    const auto perm = x->p->ctx->galoisPermutation(static_cast<uint32_t>(g));
    for (size_t k = 0; k < perm.size(); ++k) out[k] = perm[k];
  });
}

void lattigo_permuteNTTWithIndexLvl(lattigo_Handle r, uint64_t level, lattigo_Handle in, const uint64_t* index,
                                    lattigo_Handle out) {
  guardedVoid([&] {
    auto x = ring(r);
    auto a = poly(in);
    auto b = poly(out);
    checkInRing(*x, *a, level);
    checkInRing(*x, *b, level);
    if (!index) throw std::invalid_argument("lattigo: missing index table");
    const size_t n = x->p->ctx->polyDegree();
    // Validates the whole index table before any row is written, so a bad entry leaves out
    // untouched.
    for (size_t k = 0; k < n; ++k) {
      if (index[k] >= n) throw std::invalid_argument("lattigo: index table entry out of range");
    }
    std::vector<uint64_t> tmp(n);
    for (size_t i = 0; i <= level; ++i) {
      checkSameModulus(*a, i, *b, i);
      const uint64_t* s = a->row(i);
      // Gathers through tmp so that in and out may be the same polynomial.
      for (size_t k = 0; k < n; ++k) tmp[k] = s[index[k]];
      std::memcpy(b->row(i), tmp.data(), n * sizeof(uint64_t));
    }
  });
}

lattigo_Handle lattigo_newSecretKey(lattigo_Handle params) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    engine::SecretKey key;
    // Makes an unsampled key sized over the full key basis, tagged with the key basis's parms id
    // so engine code accepts it.
    key.poly() = RnsPoly(p->ctx->polyDegree(), p->ctx->keyBasisSize());
    key.setParmsId(p->ctx->keyParmsId());
    return publish(std::make_shared<SecretKeyObj>(p, std::move(key)));
  });
}

lattigo_Handle lattigo_polyQPSecretKey(lattigo_Handle sk) {
  return guarded<lattigo_Handle>(0, [&] {
    auto k = obj<SecretKeyObj>(sk);
    SecretKeyObj* raw = k.get();
    // Returns a QP view whose store invalidates the cached plain key on every access, because the
    // caller may write through the view.
    return publish(std::make_shared<PolyQPObj>(keyBasisView(k->p, k, [raw]() -> RnsPoly& {
      raw->invalidate();
      return raw->sk.poly();
    })));
  });
}

lattigo_Handle lattigo_newSwitchingKey(lattigo_Handle params, uint64_t levelQ, uint64_t levelP) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    // Only switching keys spanning every Q and P modulus are supported, so the levels must be the
    // top ones and P must exist.
    if (levelQ != p->ctx->topLevel() || pCount(*p) == 0 || levelP != pCount(*p) - 1) {
      throw std::invalid_argument("lattigo: switching keys span every Q and P modulus of their parameters");
    }
    return publish(zeroSwitchingKey(p));
  });
}

lattigo_Handle lattigo_getSwitchingKey(lattigo_Handle rtks, uint64_t g) {
  return guarded<lattigo_Handle>(0, [&] {
    auto r = obj<const RotationKeysObj>(rtks);
    if (g > UINT32_MAX || !r->gk.has(static_cast<uint32_t>(g))) {
      throw std::invalid_argument("lattigo: no switching key for Galois element " + std::to_string(g));
    }
    // Returns a new converted object. Edits to it reach the rotation keys only through
    // lattigo_setSwitchingKey.
    return publish(fromEngineKey(r->p, r->gk.key(static_cast<uint32_t>(g)), g));
  });
}

void lattigo_setSwitchingKey(lattigo_Handle rtks, lattigo_Handle swk, uint64_t g) {
  guardedVoid([&] {
    auto r = obj<RotationKeysObj>(rtks);
    auto k = obj<const SwitchingKeyObj>(swk);
    checkSameParams(r->p, k->p, "switching key");
    // Every check runs before gk is modified, so a rejected key leaves the rotation keys
    // unchanged.
    checkShape(*k);
    if (g > UINT32_MAX) throw std::invalid_argument("lattigo: invalid Galois element");
    engine::KeySwitchKey key = toEngineKey(*k, g);  // checks g before anything changes
    r->gk.set(static_cast<uint32_t>(g), std::move(key));
  });
}

uint64_t lattigo_numOfDecomp(lattigo_Handle swk) {
  return guarded<uint64_t>(0, [&] { return obj<const SwitchingKeyObj>(swk)->comps.size(); });
}

lattigo_Handle lattigo_getCiphertextQP(lattigo_Handle swk, uint64_t i, uint64_t j) {
  return guarded<lattigo_Handle>(0, [&] {
    auto k = obj<SwitchingKeyObj>(swk);
    // Only j = 0 is accepted. The result shares the key and refers to digit i, so writes through
    // it change the key.
    if (i >= k->comps.size() || j != 0) {
      throw std::invalid_argument("lattigo: switching key component (" + std::to_string(i) + ", " + std::to_string(j) +
                                  ") out of range");
    }
    return publish(std::make_shared<CiphertextQPObj>(CiphertextQPObj{k, i}));
  });
}

lattigo_Handle lattigo_getCiphertextPoly(lattigo_Handle ct, uint64_t index) {
  return guarded<lattigo_Handle>(0, [&] {
    auto c = obj<CiphertextObj>(ct);
    if (index >= c->ct.size()) throw std::invalid_argument("lattigo: ciphertext polynomial index out of range");
    CiphertextObj* raw = c.get();
    PolyObj v;
    v.p = c->p;
    v.owner = c;
    // Resolves the polynomial afresh on each access and rechecks the index, because the ciphertext
    // may have fewer polynomials by then.
    v.store = [raw, index]() -> RnsPoly& {
      if (index >= raw->ct.size()) throw std::invalid_argument("lattigo: the ciphertext lost that polynomial");
      return raw->ct.mutablePoly(index);
    };
    // The row count is fixed from the ciphertext's level when the view is made. PolyObj::row
    // catches later shrinking.
    v.rows = c->ct.level() + 1;
    return publish(std::make_shared<PolyObj>(std::move(v)));
  });
}

lattigo_Handle lattigo_getCiphertextPolyQP(lattigo_Handle ctqp, uint64_t index) {
  return guarded<lattigo_Handle>(0, [&] {
    auto c = obj<const CiphertextQPObj>(ctqp);
    if (index > 1) throw std::invalid_argument("lattigo: key component polynomial index out of range");
    SwitchingKeyObj* raw = c->key.get();
    const size_t comp = c->index;
    // Index 0 is the digit's b polynomial and index 1 its a polynomial, matching the order in
    // fromEngineKey.
    return publish(std::make_shared<PolyQPObj>(
        keyBasisView(c->key->p, c->key, [raw, comp, index]() -> RnsPoly& { return raw->comps.at(comp)[index]; })));
  });
}

lattigo_Handle lattigo_getCiphertextMetaData(lattigo_Handle ct) {
  return guarded<lattigo_Handle>(0, [&] {
    auto c = obj<const CiphertextObj>(ct);
    // Ciphertexts are always reported as NTT form. The Montgomery flag is the one this object
    // tracks.
    return publish(std::make_shared<MetaDataObj>(MetaDataObj{c->ct.scale(), true, c->montgomery}));
  });
}

void lattigo_setCiphertextMetaData(lattigo_Handle ct, lattigo_Handle md) {
  guardedVoid([&] {
    auto c = obj<CiphertextObj>(ct);
    auto m = obj<const MetaDataObj>(md);
    // Only the scale and Montgomery flag can change. A non-NTT form is refused because the stored
    // polynomials stay in NTT form.
    if (!m->ntt) throw std::invalid_argument("lattigo: ciphertexts hold NTT values");
    if (!(m->scale > 0) || !std::isfinite(m->scale)) throw std::invalid_argument("lattigo: invalid scale");
    c->ct.setScale(m->scale);
    c->montgomery = m->montgomery;
  });
}

lattigo_Handle lattigo_getCiphertextQPMetaData(lattigo_Handle ctqp) {
  return guarded<lattigo_Handle>(0, [&] {
    auto c = obj<const CiphertextQPObj>(ctqp);
    return publish(std::make_shared<MetaDataObj>(c->key->meta.at(c->index)));
  });
}

void lattigo_setCiphertextQPMetaData(lattigo_Handle ctqp, lattigo_Handle md) {
  guardedVoid([&] {
    auto c = obj<const CiphertextQPObj>(ctqp);
    auto m = obj<const MetaDataObj>(md);
    if (!(m->scale > 0) || !std::isfinite(m->scale)) throw std::invalid_argument("lattigo: invalid scale");
    // Writes into the metadata of the shared key, so every CiphertextQP view of that digit sees
    // the new values.
    c->key->meta.at(c->index) = *m;
  });
}

void lattigo_switchKeys(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle swk, lattigo_Handle out) {
  guardedVoid([&] {
    auto e = obj<const EvaluatorObj>(ev);
    auto in = obj<const CiphertextObj>(ct);
    auto o = obj<CiphertextObj>(out);
    auto k = obj<const SwitchingKeyObj>(swk);
    checkSameParams(e->p, in->p, "ciphertext");
    checkSameParams(e->p, o->p, "output ciphertext");
    checkSameParams(e->p, k->p, "switching key");
    checkShape(*k);
    // Only degree-1 ciphertexts are accepted, because the key switch acts on poly(1) alone.
    if (in->ct.size() != 2) throw std::invalid_argument("lattigo: key switching needs a degree-1 ciphertext");
    // g = 0 uses the key unpermuted, as the caller built it.
    const engine::KeySwitchKey key = toEngineKey(*k, 0);
    const size_t level = in->ct.level();
    RnsPoly ks0, ks1;
    e->ev.keySwitch(in->ct.poly(1), level, key, ks0, ks1);
    // Builds the result in a copy, so out may be the same handle as ct.
    engine::Ciphertext res = in->ct;
    const size_t n = e->p->ctx->polyDegree();
    RnsPoly& c0 = res.mutablePoly(0);
    // Adds ks0 into c0 over levels 0..level. c1 is then replaced with ks1.
    for (size_t i = 0; i <= level; ++i) {
      const uint64_t q = e->p->ctx->modulus(i).value();
      uint64_t* r = c0.row(i);
      const uint64_t* s = ks0.row(i);
      for (size_t c = 0; c < n; ++c) r[c] = engine::addMod(r[c], s[c], q);
    }
    res.mutablePoly(1) = std::move(ks1);
    o->ct = std::move(res);
    o->montgomery = in->montgomery;
  });
}

}  // extern "C"

// --- Functions the backend does not call ---------------------------------------

namespace {

// out = f(out, a, b) row by row over levels 0..level of a ring.
template <class F>
void ternaryRowOp(const RingObj& r, uint64_t level, const PolyObj& a, const PolyObj& b, const PolyObj& out, F&& f) {
  // All three polynomials must belong to the ring at this level.
  for (const PolyObj* x : {&a, &b, &out}) checkInRing(r, *x, level);
  const size_t n = r.p->ctx->polyDegree();
  std::vector<uint64_t> ra(n), rb(n);
  for (size_t i = 0; i <= level; ++i) {
    // Copies first: out may be a or b.
    std::memcpy(ra.data(), a.row(i), n * sizeof(uint64_t));
    std::memcpy(rb.data(), b.row(i), n * sizeof(uint64_t));
    const Modulus& m = r.p->ctx->modulus(r.first + i);
    uint64_t* o = out.row(i);
    // f gets the old out value, so accumulating operations such as mulMontAddOp read what is
    // already there.
    for (size_t c = 0; c < n; ++c) o[c] = f(o[c], ra[c], rb[c], m);
  }
}

template <class F>
void ternaryQPOp(uint64_t ringQP, uint64_t levelQ, uint64_t levelP, uint64_t a, uint64_t b, uint64_t out, F&& f) {
  // Applies f to the Q part and, when the parameters have P moduli, to the P part.
  auto r = obj<RingQPObj>(ringQP);
  auto x = polyQP(a), y = polyQP(b), o = polyQP(out);
  const RingObj rq{r->p, 0, qCount(*r->p)}, rp{r->p, qCount(*r->p), pCount(*r->p)};
  for (const PolyQPObj* v : {x.get(), y.get(), o.get()}) {
    checkInRing(rq, v->q, levelQ);
    if (rp.count) checkInRing(rp, v->p, levelP);
  }
  ternaryRowOp(rq, levelQ, x->q, y->q, o->q, f);
  if (rp.count) ternaryRowOp(rp, levelP, x->p, y->p, o->p, f);
}

// Ignores the old out value and stores a + b.
uint64_t addOp(uint64_t, uint64_t a, uint64_t b, const Modulus& m) { return engine::addMod(a, b, m.value()); }
// out + a * b * R^-1 (a Montgomery product).
uint64_t mulMontAddOp(uint64_t o, uint64_t a, uint64_t b, const Modulus& m) {
  // Caches R^-1 per thread for the last modulus, keyed by address, and recomputes it only when the
  // modulus changes between rows.
  static thread_local const Modulus* last = nullptr;
  static thread_local uint64_t rInv = 0;
  if (last != &m) {
    rInv = engine::invMod(montgomeryFactor(m), m);
    last = &m;
  }
  // With a and b in Montgomery form, (aR)(bR)R^-1 = abR, so the product stays in Montgomery form
  // before it is added to out.
  return engine::addMod(o, engine::mulMod(engine::mulMod(a, b, m), rInv, m), m.value());
}

std::shared_ptr<SwitchingKeyObj> componentKey(const CiphertextQPObj& c) {
  auto k = std::make_shared<SwitchingKeyObj>();
  k->p = c.key->p;
  // Builds a one-digit key holding a copy of the referenced digit and its metadata.
  k->comps.push_back(c.key->comps.at(c.index));
  k->meta.push_back(c.key->meta.at(c.index));
  return k;
}

// The bit size of |x| for the centred x given by its residues (Garner's
// mixed radix, the magnitude in long double).
uint64_t centredBits(const Params& p, size_t first, const std::vector<uint64_t>& residues) {
  const size_t k = residues.size();
  std::vector<uint64_t> digits(k);
  // Garner digits for moduli (3, 5) and residues (1, 2): d0 = 1 and d1 = (2 - 1) * 3^-1 mod 5 = 2,
  // so x = 1 + 2*3 = 7.
  for (size_t i = 0; i < k; ++i) {
    const Modulus& mi = p.ctx->modulus(first + i);
    uint64_t v = residues[i] % mi.value();
    for (size_t j = 0; j < i; ++j) {
      const Modulus& mj = p.ctx->modulus(first + j);
      v = engine::mulMod(engine::subMod(v, digits[j] % mi.value(), mi.value()), engine::invMod(mj.value() % mi.value(), mi), mi);
    }
    digits[i] = v;
  }
  long double x = 0, radix = 1, total = 1;
  for (size_t i = 0; i < k; ++i) {
    x += static_cast<long double>(digits[i]) * radix;
    radix *= static_cast<long double>(p.ctx->modulus(first + i).value());
  }
  total = radix;
  // Values above half the product are negative. Example: residues (2, 3) give x = 8 > 7.5, so the
  // magnitude is 15 - 8 = 7.
  if (x > total / 2) x = total - x;
  // Zero gives 0 bits. A magnitude of 7 gives floor(log2 7) + 1 = 3.
  return x < 1 ? 0 : static_cast<uint64_t>(std::floor(std::log2(x))) + 1;
}

}  // namespace

extern "C" {

lattigo_Handle lattigo_newRing(uint64_t n, const uint64_t* moduli, uint64_t count) {
  return guarded<lattigo_Handle>(0, [&] {
    if (count == 0 || count > 255 || !moduli) throw std::invalid_argument("lattigo: a ring needs 1 to 255 moduli");
    // n & (n - 1) is zero only for powers of two.
    if (n < 8 || n > (uint64_t{1} << 17) || (n & (n - 1))) throw std::invalid_argument("lattigo: ring degree must be a power of two in [8, 2^17]");
    engine::CkksParams raw;
    raw.polyDegree = n;
    raw.dataModuli.assign(moduli, moduli + count);
    // Security level 0 lets validate accept any suitable primes. The ring is interned with scale
    // 1.
    raw.securityLevel = 0;
    raw.validate();
    auto p = internParams(raw, 1.0);
    return publish(std::make_shared<RingObj>(RingObj{p, 0, static_cast<size_t>(count)}));
  });
}

void lattigo_ringQPAddLvl(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP, lattigo_Handle a, lattigo_Handle b,
                          lattigo_Handle out) {
  guardedVoid([&] { ternaryQPOp(ringQP, levelQ, levelP, a, b, out, addOp); });
}

void lattigo_mulCoeffsMontgomeryAndAddLvl(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP, lattigo_Handle a,
                                          lattigo_Handle b, lattigo_Handle out) {
  guardedVoid([&] { ternaryQPOp(ringQP, levelQ, levelP, a, b, out, mulMontAddOp); });
}

void lattigo_mulCoeffsMontgomeryAndAddLvlRing(lattigo_Handle r, uint64_t level, lattigo_Handle a, lattigo_Handle b,
                                              lattigo_Handle out) {
  guardedVoid([&] { ternaryRowOp(*ring(r), level, *poly(a), *poly(b), *poly(out), mulMontAddOp); });
}

uint64_t lattigo_log2OfInnerSum(uint64_t level, lattigo_Handle r, lattigo_Handle a) {
  return guarded<uint64_t>(0, [&] {
    auto rg = ring(r);
    auto x = poly(a);
    checkInRing(*rg, *x, level);
    // Sums each row's coefficients modulo its modulus, then measures the centred value those
    // residues jointly represent.
    std::vector<uint64_t> sums(level + 1);
    for (size_t i = 0; i <= level; ++i) {
      const uint64_t q = x->modulus(i).value();
      const uint64_t* row = x->row(i);
      uint64_t s = 0;
      for (size_t c = 0; c < x->degree(); ++c) s = engine::addMod(s, row[c], q);
      sums[i] = s;
    }
    return centredBits(*rg->p, rg->first, sums);
  });
}

lattigo_Handle lattigo_newUniformSampler(lattigo_Handle prng, lattigo_Handle r) {
  return guarded<lattigo_Handle>(0, [&] {
    // The prng handle is only checked to be a key generator. The sampler stores just the ring.
    obj<const KeyGeneratorObj>(prng);  // the key generator's randomness
    return publish(std::make_shared<UniformSamplerObj>(UniformSamplerObj{ring(r)}));
  });
}

lattigo_Handle lattigo_newRotationKeys(lattigo_Handle params, const uint64_t* galoisElements, uint64_t count) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    if (count && !galoisElements) throw std::invalid_argument("lattigo: missing Galois elements");
    if (count > p->ctx->polyDegree()) throw std::invalid_argument("lattigo: too many Galois elements");
    auto r = std::make_shared<RotationKeysObj>(RotationKeysObj{p, {}});
    if (count) {
      const auto zero = zeroSwitchingKey(p);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t g = galoisElements[i];
        // Accepts odd g below 2N. With 2N at most 2^18 here, the uint32 cast below keeps the
        // value.
        if ((g & 1) == 0 || g >= 2 * p->ctx->polyDegree()) {
          throw std::invalid_argument("lattigo: " + std::to_string(g) + " is not a Galois element");
        }
        // Each element gets its own converted copy of one zero key. A repeated element overwrites
        // its earlier entry.
        r->gk.set(static_cast<uint32_t>(g), toEngineKey(*zero, g));
      }
    }
    return publish(std::move(r));
  });
}

lattigo_Handle lattigo_newCiphertextQP(lattigo_Handle params) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    auto k = zeroSwitchingKey(p);
    // Keeps a single digit, so the component handle refers to digit 0 of a one-digit key.
    k->comps.resize(1);
    k->meta.resize(1);
    return publish(std::make_shared<CiphertextQPObj>(CiphertextQPObj{k, 0}));
  });
}

lattigo_Handle lattigo_copyNewCiphertextQP(lattigo_Handle ctqp) {
  return guarded<lattigo_Handle>(0, [&] {
    // The copy gets its own one-digit key, so edits to it do not reach the source key.
    return publish(std::make_shared<CiphertextQPObj>(CiphertextQPObj{componentKey(*obj<const CiphertextQPObj>(ctqp)), 0}));
  });
}

void lattigo_setCiphertextQP(lattigo_Handle swk, lattigo_Handle ctqp, uint64_t i, uint64_t j) {
  guardedVoid([&] {
    auto k = obj<SwitchingKeyObj>(swk);
    auto c = obj<const CiphertextQPObj>(ctqp);
    checkSameParams(k->p, c->key->p, "key component");
    if (i >= k->comps.size() || j != 0) throw std::invalid_argument("lattigo: switching key component out of range");
    auto comp = c->key->comps.at(c->index);  // copied first: the component may be the key's own
    // The metadata is copied together with the component so the two stay consistent.
    k->meta.at(i) = c->key->meta.at(c->index);
    k->comps[i] = std::move(comp);
  });
}

lattigo_Handle lattigo_copyNewSwitchingKey(lattigo_Handle swk) {
  return guarded<lattigo_Handle>(0, [&] {
    return publish(std::make_shared<SwitchingKeyObj>(*obj<const SwitchingKeyObj>(swk)));
  });
}

// Checks each digit d and row r: b + a*s_out - P*s_in(X^g) on the Q rows of digit d, or just b +
// a*s_out elsewhere, must reduce to coefficients of at most 2^20 in magnitude. g of 0 or 1 means
// no rotation.
uint8_t lattigo_switchingKeyIsCorrect(lattigo_Handle swk, uint64_t g, lattigo_Handle skIn, lattigo_Handle skOut) {
  return guarded<uint8_t>(0, [&] {
    auto k = obj<const SwitchingKeyObj>(swk);
    auto in = obj<const SecretKeyObj>(skIn);
    auto out = obj<const SecretKeyObj>(skOut);
    checkSameParams(k->p, in->p, "secret key");
    checkSameParams(k->p, out->p, "secret key");
    checkShape(*k);
    const Params& p = *k->p;
    const bool rotation = g > 1;
    const engine::KeySwitchKey key = toEngineKey(*k, rotation ? g : 0);
    RnsPoly sIn = in->engineKey().poly();
    const RnsPoly sOut = out->engineKey().poly();
    if (rotation) permute(p, sIn, g);
    const size_t n = p.ctx->polyDegree(), rows = p.ctx->keyBasisSize(), alpha = p.ctx->alpha();
    const auto& pModQ = p.ctx->specialProductModData();
    std::vector<uint64_t> e(n);
    for (size_t d = 0; d < key.digits(); ++d) {
      for (size_t r = 0; r < rows; ++r) {
        const Modulus& m = p.ctx->modulus(r);
        const uint64_t q = m.value();
        // Q row r belongs to digit r / alpha. P rows carry no s_in term.
        const bool inDigit = r < qCount(p) && r / alpha == d;
        const uint64_t *b = key.b(d).row(r), *a = key.a(d).row(r), *s = sOut.row(r), *t = sIn.row(r);
        for (size_t c = 0; c < n; ++c) {
          uint64_t v = engine::addMod(b[c], engine::mulMod(a[c], s[c], m), q);
          // pModQ[r] is the product of the P moduli reduced mod q_r, the factor with which s_in is
          // embedded in the key.
          if (inDigit) v = engine::subMod(v, engine::mulMod(pModQ[r], t[c], m), q);
          e[c] = v;
        }
        // Leaves the NTT domain so the coefficients themselves can be measured as centred values.
        p.ctx->ntt(r).inverse(e.data());
        for (size_t c = 0; c < n; ++c) {
          const uint64_t mag = e[c] > q / 2 ? q - e[c] : e[c];
          // The first coefficient over the bound decides the result, and the loop stops there.
          if (mag > (uint64_t{1} << 20)) return uint8_t{0};
        }
      }
    }
    return uint8_t{1};
  });
}

void lattigo_encryptZeroQP(lattigo_Handle encryptor, lattigo_Handle sk, lattigo_Handle ctqp) {
  guardedVoid([&] {
    auto e = obj<const EncryptorObj>(encryptor);
    auto s = obj<const SecretKeyObj>(sk);
    auto c = obj<const CiphertextQPObj>(ctqp);
    checkSameParams(e->p, s->p, "secret key");
    checkSameParams(e->p, c->key->p, "key component");
    // (b, a) = (-a s + e, a) over the key basis, NTT and Montgomery form.
    const Params& p = *e->p;
    engine::KeyGenerator gen(e->p->ctx, s->engineKey());
    const RnsPoly zero(p.ctx->polyDegree(), p.ctx->keyBasisSize());
    engine::KeySwitchKey k = gen.createKeySwitchKey(zero);  // b_i + a_i s = 0 * P D_i + e_i
    std::array<RnsPoly, 2> comp{k.b(0), k.a(0)};
    // A seeded key carries an empty a, so the uniform part of digit 0 is expanded from its seed.
    if (comp[1].rows() == 0) {
      std::vector<RnsPoly> a(k.digits(), RnsPoly(p.ctx->polyDegree(), p.ctx->keyBasisSize()));
      engine::KeySwitchKey::expandUniform(*p.ctx, *k.seed(), a);
      comp[1] = std::move(a[0]);
    }
    // Moves both polynomials into Montgomery form, as fromEngineKey does, so the component matches
    // keys exposed elsewhere.
    for (auto& x : comp) montgomery(p, x, 0, 0, x.rows(), true);
    c->key->comps.at(c->index) = std::move(comp);
    c->key->meta.at(c->index) = MetaDataObj{1.0, true, true};
  });
}

lattigo_Handle lattigo_newPlaintextFromPoly(lattigo_Handle params, lattigo_Handle a, double scale) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    auto x = poly(a);
    if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("lattigo: scale must be positive");
    // The polynomial must start at Q modulus 0 over the same raw parameters and have 1 to qCount
    // rows. The plaintext's level becomes rows - 1.
    if (x->firstModulus != 0 || x->rows == 0 || x->rows > qCount(*p) || !(x->p->raw == p->raw)) {
      throw std::invalid_argument("lattigo: a plaintext polynomial lies over the first Q moduli of its parameters");
    }
    auto pt = std::make_shared<PlaintextObj>(PlaintextObj{p, engine::Plaintext(*p->ctx, x->rows - 1, scale)});
    for (size_t i = 0; i < x->rows; ++i) {
      std::memcpy(pt->pt.poly().row(i), x->row(i), p->ctx->polyDegree() * sizeof(uint64_t));
    }
    return publish(std::move(pt));
  });
}

lattigo_Handle lattigo_getPlaintextPoly(lattigo_Handle pt) {
  return guarded<lattigo_Handle>(0, [&] {
    auto x = obj<PlaintextObj>(pt);
    PlaintextObj* raw = x.get();
    PolyObj v;
    v.p = x->p;
    v.owner = x;
    // The view resolves the plaintext's polynomial on each access. Its row count is fixed from the
    // level when the view is made.
    v.store = [raw]() -> RnsPoly& { return raw->pt.poly(); };
    v.rows = x->pt.level() + 1;
    return publish(std::make_shared<PolyObj>(std::move(v)));
  });
}

}  // extern "C"
