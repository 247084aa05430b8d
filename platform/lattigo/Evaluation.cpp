// Evaluators and ciphertexts. Out arguments may alias inputs; an operation
// that fails leaves its out argument unchanged.

#include <cmath>

#include "platform/lattigo/Functions.h"

using namespace tilecrypt;
using namespace tilecrypt::lattigo;

namespace {

// Looks up the evaluator by id. A failed lookup throws out of here, and the guarded wrapper around
// each C entry point records it as the call's failure.
std::shared_ptr<const EvaluatorObj> evaluator(uint64_t id) { return obj<const EvaluatorObj>(id); }

// Resolves a ciphertext id and refuses it unless it lives in the evaluator's parameters.
// checkSameParams accepts either the same Params object or two whose raw contents compare equal.
std::shared_ptr<CiphertextObj> ciphertext(const EvaluatorObj& ev, uint64_t id) {
  auto c = obj<CiphertextObj>(id);
  checkSameParams(ev.p, c->p, "ciphertext");
  return c;
}

// Fails when the evaluator has no evaluation key, when that key has no relinearization part, or
// when that part is empty. The key is then also checked against the evaluator's parameters.
const engine::RelinKeys& relinKey(const EvaluatorObj& ev) {
  if (!ev.key || !ev.key->rlk || ev.key->rlk->rlk.empty()) {
    throw std::invalid_argument("lattigo: the evaluator has no relinearization key");
  }
  checkSameParams(ev.p, ev.key->rlk->p, "relinearization key");
  return ev.key->rlk->rlk;
}

// Checks only that a rotation-key set is present and matches the parameters. Whether it holds the
// Galois element a rotation needs is not checked here.
const engine::GaloisKeys& rotationKeys(const EvaluatorObj& ev) {
  if (!ev.key || !ev.key->rtk) throw std::invalid_argument("lattigo: the evaluator has no rotation keys");
  checkSameParams(ev.p, ev.key->rtk->p, "rotation keys");
  return ev.key->rtk->gk;
}

// out = op(in): in place when out is in, otherwise on a copy moved into out.
template <class Op>
void unary(uint64_t evId, uint64_t inId, uint64_t outId, Op op) {
  auto ev = evaluator(evId);
  auto in = ciphertext(*ev, inId);
  // When out and in are the same id, the pointer already fetched is reused instead of doing a
  // second lookup.
  auto out = inId == outId ? in : ciphertext(*ev, outId);
  if (in == out) {
    op(*ev, in->ct);
  } else {
    // Working on a copy means an op that throws midway leaves out with its old contents, which
    // keeps the file's failure contract.
    engine::Ciphertext t = in->ct;
    op(*ev, t);
    out->ct = std::move(t);
  }
}

// out = op(a, b); commutative operations also run in place when out is b.
template <class Op>
void binary(uint64_t evId, uint64_t aId, uint64_t bId, uint64_t outId, bool commutative, Op op) {
  auto ev = evaluator(evId);
  auto a = ciphertext(*ev, aId);
  auto b = ciphertext(*ev, bId);
  // Out must also be a ciphertext of the same parameters. On the copy path its previous contents
  // are simply replaced.
  auto out = ciphertext(*ev, outId);
  if (out == a) {
    op(*ev, a->ct, b->ct);
  } else if (out == b && commutative) {
    op(*ev, b->ct, a->ct);
  } else {
    engine::Ciphertext t = a->ct;
    op(*ev, t, b->ct);
    out->ct = std::move(t);
  }
}

// Checks the plaintext's parameters first, then reuses unary. The lambda holds pt by reference,
// and the shared pointer keeps the plaintext alive for the whole call.
template <class Op>
void withPlain(uint64_t evId, uint64_t ctId, uint64_t ptId, uint64_t outId, Op op) {
  auto ev = evaluator(evId);
  auto pt = obj<const PlaintextObj>(ptId);
  checkSameParams(ev->p, pt->p, "plaintext");
  unary(evId, ctId, outId, [&](const EvaluatorObj& e, engine::Ciphertext& c) { op(e, c, pt->pt); });
}

// The relinearization key is fetched before multiply, so a missing key fails while a is still
// untouched. This matters when binary passes out's own ciphertext as a.
void mulRelinInPlace(const EvaluatorObj& e, engine::Ciphertext& a, const engine::Ciphertext& b) {
  const engine::RelinKeys& rlk = relinKey(e);
  e.ev.multiply(a, b);
  e.ev.relinearize(a, rlk);
}

// Multiplies by X^(N/2), which is i on every slot (NTT form: each value
// by the matching power of the root).
void multiplyByImaginaryUnit(const Params& p, engine::Ciphertext& c) {
  const size_t n = p.ctx->polyDegree();
  // Runs over every polynomial of the ciphertext, then over rows 0..level, one row per active Q
  // modulus.
  for (size_t k = 0; k < c.size(); ++k) {
    engine::RnsPoly& x = c.mutablePoly(k);
    for (size_t r = 0; r <= c.level(); ++r) {
      const engine::NttTables& t = p.ctx->ntt(r);
      // The shift is done on coefficients, so each row is copied out and taken out of NTT form
      // first.
      std::vector<uint64_t> row(x.row(r), x.row(r) + n);
      t.inverse(row.data());
      // X^(N/2) * sum a_j X^j: negacyclic shift by N/2.
      const uint64_t q = p.ctx->modulus(r).value();
      std::vector<uint64_t> shifted(n);
      for (size_t j = 0; j < n; ++j) {
        // Coefficient j moves to j + N/2. Those that pass N wrap around negated, because X^N = -1.
        // For N = 8, a_5 lands at index 1 as q - a_5. A zero stays 0, so every value stays in [0,
        // q).
        const size_t to = j + n / 2;
        if (to < n) shifted[to] = row[j];
        else shifted[to - n] = row[j] == 0 ? 0 : q - row[j];
      }
      // The shifted row goes back to NTT form and overwrites the original row.
      t.forward(shifted.data());
      std::copy(shifted.begin(), shifted.end(), x.row(r));
    }
  }
}

}  // namespace

extern "C" {

lattigo_Handle lattigo_newEvaluator(lattigo_Handle params, lattigo_Handle evaluationKey) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    auto k = obj<const EvaluationKeyObj>(evaluationKey);
    // A key with neither part passes this check. The evaluator is still made, and only
    // relinearizing or rotating with it fails later.
    if ((k->rlk && !(k->rlk->p->raw == p->raw)) || (k->rtk && !(k->rtk->p->raw == p->raw))) {
      throw std::invalid_argument("lattigo: evaluation key belongs to other parameters");
    }
    // The evaluation key is held by shared pointer, so later set*ForEvaluationKey calls on it are
    // seen by this evaluator.
    return publish(std::make_shared<EvaluatorObj>(EvaluatorObj{p, engine::Evaluator(p->ctx), k}));
  });
}

// Makes a new evaluator with the old one's parameters and engine evaluator but another key. The
// original evaluator keeps its own key.
lattigo_Handle lattigo_evaluatorWithKey(lattigo_Handle ev, lattigo_Handle evaluationKey) {
  return guarded<lattigo_Handle>(0, [&] {
    auto e = evaluator(ev);
    auto k = obj<const EvaluationKeyObj>(evaluationKey);
    if ((k->rlk && !(k->rlk->p->raw == e->p->raw)) || (k->rtk && !(k->rtk->p->raw == e->p->raw))) {
      throw std::invalid_argument("lattigo: evaluation key belongs to other parameters");
    }
    return publish(std::make_shared<EvaluatorObj>(EvaluatorObj{e->p, e->ev, k}));
  });
}

void lattigo_add(lattigo_Handle ev, lattigo_Handle a, lattigo_Handle b, lattigo_Handle out) {
  guardedVoid([&] {
    binary(ev, a, b, out, true,
           [](const EvaluatorObj& e, engine::Ciphertext& x, const engine::Ciphertext& y) { e.ev.add(x, y); });
  });
}

void lattigo_sub(lattigo_Handle ev, lattigo_Handle a, lattigo_Handle b, lattigo_Handle out) {
  guardedVoid([&] {
    binary(ev, a, b, out, false,
           [](const EvaluatorObj& e, engine::Ciphertext& x, const engine::Ciphertext& y) { e.ev.sub(x, y); });
  });
}

// No relinearization is done here, unlike lattigo_mulRelin.
void lattigo_mul(lattigo_Handle ev, lattigo_Handle a, lattigo_Handle b, lattigo_Handle out) {
  guardedVoid([&] {
    binary(ev, a, b, out, true,
           [](const EvaluatorObj& e, engine::Ciphertext& x, const engine::Ciphertext& y) { e.ev.multiply(x, y); });
  });
}

void lattigo_mulRelin(lattigo_Handle ev, lattigo_Handle a, lattigo_Handle b, lattigo_Handle out) {
  guardedVoid([&] { binary(ev, a, b, out, true, mulRelinInPlace); });
}

// The result starts as a copy of a, so neither input changes. The object is published only after
// the product succeeds, so a failure creates no id.
lattigo_Handle lattigo_mulRelinNew(lattigo_Handle ev, lattigo_Handle a, lattigo_Handle b) {
  return guarded<lattigo_Handle>(0, [&] {
    auto e = evaluator(ev);
    auto x = ciphertext(*e, a);
    auto y = ciphertext(*e, b);
    auto out = std::make_shared<CiphertextObj>(CiphertextObj{e->p, x->ct});
    mulRelinInPlace(*e, out->ct, y->ct);
    return publish(std::move(out));
  });
}

void lattigo_addPlain(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle pt, lattigo_Handle out) {
  guardedVoid([&] {
    withPlain(ev, ct, pt, out,
              [](const EvaluatorObj& e, engine::Ciphertext& c, const engine::Plaintext& p) { e.ev.addPlain(c, p); });
  });
}

void lattigo_subPlain(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle pt, lattigo_Handle out) {
  guardedVoid([&] {
    withPlain(ev, ct, pt, out,
              [](const EvaluatorObj& e, engine::Ciphertext& c, const engine::Plaintext& p) { e.ev.subPlain(c, p); });
  });
}

void lattigo_mulPlain(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle pt, lattigo_Handle out) {
  guardedVoid([&] {
    withPlain(ev, ct, pt, out, [](const EvaluatorObj& e, engine::Ciphertext& c, const engine::Plaintext& p) {
      e.ev.multiplyPlain(c, p);
    });
  });
}

void lattigo_neg(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out) {
  guardedVoid([&] { unary(ev, ct, out, [](const EvaluatorObj& e, engine::Ciphertext& c) { e.ev.negate(c); }); });
}

void lattigo_relinearize(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out) {
  guardedVoid([&] {
    // relinKey(e) is evaluated as an argument before relinearize runs, so a missing key throws
    // before c is modified.
    unary(ev, ct, out, [](const EvaluatorObj& e, engine::Ciphertext& c) { e.ev.relinearize(c, relinKey(e)); });
  });
}

void lattigo_addConst(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out, double constant) {
  guardedVoid([&] {
    unary(ev, ct, out, [&](const EvaluatorObj& e, engine::Ciphertext& c) { e.ev.addScalar(c, constant); });
  });
}

void lattigo_multByConst(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out, double constant) {
  guardedVoid([&] {
    unary(ev, ct, out, [&](const EvaluatorObj& e, engine::Ciphertext& c) {
      // The encoding scale is the modulus at the ciphertext's current level, its top one. With
      // scale 2^40 and q_l near 2^40, the product's scale is near 2^80, and one rescale by q_l
      // brings it back near 2^40.
      const double q = static_cast<double>(e.p->ctx->modulus(c.level()).value());
      e.ev.multiplyScalar(c, constant, q);
    });
  });
}

void lattigo_rescale(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out, double minScale) {
  guardedVoid([&] {
    // Written as !(minScale > 0) so that NaN is rejected together with zero and negative values.
    if (!(minScale > 0) || !std::isfinite(minScale)) throw std::invalid_argument("lattigo: minimum scale must be positive");
    unary(ev, ct, out, [&](const EvaluatorObj& e, engine::Ciphertext& c) {
      // Divides only while the result would keep its scale at or above minScale, and never below
      // level 0. With scale 2^80, q_l near 2^40 and minScale 2^30: 2^40 >= 2^30, so it rescales
      // once; the next quotient is near 1, so the loop stops.
      while (c.level() > 0 && c.scale() / static_cast<double>(e.p->ctx->modulus(c.level()).value()) >= minScale) {
        e.ev.rescale(c);
      }
    });
  });
}

void lattigo_dropLevel(lattigo_Handle ev, lattigo_Handle ct, int64_t levels) {
  guardedVoid([&] {
    // Always works in place on ct; there is no out argument.
    unary(ev, ct, ct, [&](const EvaluatorObj& e, engine::Ciphertext& c) {
      // Dropping exactly the current level is allowed and leaves the ciphertext at level 0.
      // Negative counts, or counts above the current level, fail.
      if (levels < 0 || static_cast<uint64_t>(levels) > c.level()) {
        throw std::invalid_argument("lattigo: cannot drop " + std::to_string(levels) + " levels at level " +
                                    std::to_string(c.level()));
      }
      e.ev.dropToLevel(c, c.level() - static_cast<size_t>(levels));
    });
  });
}

void lattigo_rotate(lattigo_Handle ev, lattigo_Handle ct, int64_t rotation, lattigo_Handle out) {
  guardedVoid([&] {
    unary(ev, ct, out, [&](const EvaluatorObj& e, engine::Ciphertext& c) {
      e.ev.rotate(c, static_cast<long>(rotation), rotationKeys(e));
    });
  });
}

void lattigo_rotateHoisted(lattigo_Handle ev, lattigo_Handle ct, const int64_t* rotations, uint64_t count,
                           lattigo_Handle* out) {
  guardedVoid([&] {
    auto e = evaluator(ev);
    auto c = ciphertext(*e, ct);
    // Null buffers are accepted only when count is 0.
    if (count && (!rotations || !out)) throw std::invalid_argument("lattigo: missing rotations or output buffer");
    // Caps the step list at twice the slot count before anything is allocated.
    if (count > e->p->ctx->slotCount() * 2) throw std::invalid_argument("lattigo: too many rotations");
    std::vector<long> steps(rotations, rotations + count);
    std::vector<engine::Ciphertext> results;
    // All rotations are computed before any id is published.
    e->ev.rotateHoisted(c->ct, steps, rotationKeys(*e), results);
    for (uint64_t i = 0; i < count; ++i) {
      out[i] = publish(std::make_shared<CiphertextObj>(CiphertextObj{e->p, std::move(results.at(i))}));
    }
  });
}

lattigo_Handle lattigo_newCiphertext(lattigo_Handle params, uint64_t degree, uint64_t level) {
  return guarded<lattigo_Handle>(0, [&] {
    auto p = obj<const Params>(params);
    // Degree d means d + 1 polynomials. The new ciphertext takes the parameters' default scale.
    if (degree < 1 || degree > 2) throw std::invalid_argument("lattigo: ciphertext degree must be 1 or 2");
    if (level > p->ctx->topLevel()) throw std::invalid_argument("lattigo: level above the top of the chain");
    return publish(std::make_shared<CiphertextObj>(
        CiphertextObj{p, engine::Ciphertext(*p->ctx, level, p->scale, static_cast<size_t>(degree) + 1)}));
  });
}

lattigo_Handle lattigo_copyNew(lattigo_Handle ct) {
  // Registers a new object copied from the source, with the same parameters, under a fresh id.
  return guarded<lattigo_Handle>(0, [&] { return publish(std::make_shared<CiphertextObj>(*obj<const CiphertextObj>(ct))); });
}

uint64_t lattigo_level(lattigo_Handle ct) {
  // A failure also returns 0, which is a valid level. Callers tell the two apart with
  // lattigo_lastError.
  return guarded<uint64_t>(0, [&] { return obj<const CiphertextObj>(ct)->ct.level(); });
}

double lattigo_ciphertextGetScale(lattigo_Handle ct) {
  return guarded<double>(0, [&] { return obj<const CiphertextObj>(ct)->ct.scale(); });
}

void lattigo_ciphertextSetScale(lattigo_Handle ct, double scale) {
  guardedVoid([&] {
    if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("lattigo: scale must be positive");
    obj<CiphertextObj>(ct)->ct.setScale(scale);
  });
}

uint64_t lattigo_ciphertextDegree(lattigo_Handle ct) {
  // The degree is the polynomial count minus one. On failure it is 0, so check lastError as well.
  return guarded<uint64_t>(0, [&] { return obj<const CiphertextObj>(ct)->ct.size() - 1; });
}

// out += (re + i im) * ct, the imaginary unit being X^(N/2) on the slots.
void lattigo_multByGaussianIntegerAndAdd(lattigo_Handle ev, lattigo_Handle ct, int64_t re, int64_t im,
                                         lattigo_Handle out) {
  guardedVoid([&] {
    auto e = evaluator(ev);
    auto in = ciphertext(*e, ct);
    auto o = ciphertext(*e, out);
    // Adding requires the same level and the same number of polynomials.
    if (in->ct.level() != o->ct.level() || in->ct.size() != o->ct.size()) {
      throw std::invalid_argument("lattigo: operands at different levels or degrees");
    }
    // t = re * ct. When im is 0, the imaginary branch is skipped entirely.
    engine::Ciphertext t = in->ct;
    e->ev.multiplyInteger(t, re);
    if (im != 0) {
      engine::Ciphertext u = in->ct;
      e->ev.multiplyInteger(u, im);
      // u = im * ct, multiplied by X^(N/2), which is i on every slot. For re = 3 and im = -2, t
      // ends as 3·ct - 2i·ct.
      multiplyByImaginaryUnit(*e->p, u);
      e->ev.add(t, u);
    }
    // The sum is built on a copy, so out keeps its old value if the add throws.
    engine::Ciphertext sum = o->ct;
    e->ev.add(sum, t);
    o->ct = std::move(sum);
  });
}

}  // extern "C"
