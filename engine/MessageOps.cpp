/*
 * Implements three operations on the encoded message of plaintexts and ciphertexts held in RNS
 * rows in NTT form. raisePlaintextLevel converts the rows back to coefficients, finds each
 * coefficient's centred value and writes its residues modulo the new primes.
 * multiplyByImaginaryUnit multiplies every row pointwise by the NTT image of X^(N/2).
 * removeImaginaryPart adds a ciphertext to its conjugate and records the doubled scale. Each
 * checks its operands against the context before it writes anything.
 */
#include "engine/MessageOps.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/BaseConverter.h"
#include "engine/Parallel.h"
#include "engine/PolyOps.h"

namespace tilecrypt::engine {

void raisePlaintextLevel(const CkksContext& ctx, Plaintext& p, size_t level) {
  p.checkValid(ctx);
  if (level > ctx.topLevel()) throw std::invalid_argument("level " + std::to_string(level) + " is not in the chain");
  if (level < p.level()) throw std::invalid_argument("cannot raise a plaintext to a lower level");
  if (level == p.level()) return;
  const size_t n = ctx.polyDegree();
  // from is the number of rows the plaintext has now, and also the index of the first prime to be
  // added.
  const size_t from = p.level() + 1;
  const RnsBase& base = ctx.level(p.level()).base;
  std::vector<Modulus> targets;
  for (size_t k = from; k <= level; ++k) targets.push_back(ctx.modulus(k));
  const BaseConverter conv(base, targets);
  std::vector<uint64_t> productMod(targets.size());
  // Q mod q_k for each new prime, used to subtract v*Q in the new rows.
  for (size_t k = 0; k < targets.size(); ++k) productMod[k] = bigint::modWord(base.product(), targets[k]);

  // y_i = [x_i (Q/q_i)^-1]_{q_i}, coefficient form.
  std::vector<uint64_t> y(from * n);
  // Each row is independent. It is copied out of NTT form and multiplied by (Q/q_i)^-1 mod q_i, so
  // the CRT sum below needs no further reduction modulo q_i.
  parallelFor(from, n * 16, [&](size_t i) {
    uint64_t* row = y.data() + i * n;
    std::copy(p.poly().row(i), p.poly().row(i) + n, row);
    ctx.ntt(i).inverse(row);
    const uint64_t q = ctx.modulus(i).value();
    for (size_t j = 0; j < n; ++j) row[j] = mulShoup(row[j], base.invPunctured(i), q);
  });
  // x = sum y_i Q/q_i - v Q with v = round(sum y_i / q_i): the centred value
  // when |x| stays clear of Q/2.
  std::vector<uint64_t> v(n);
  // sum y_i/q_i is x/Q plus an integer, so rounding it gives the number of Q to remove. For
  // example, a sum of 2.7 gives v = 3, and x becomes a negative centred value.
  parallelFor(n, 64 * from, [&](size_t j) {
    long double sum = 0;
    for (size_t i = 0; i < from; ++i)
      sum += static_cast<long double>(y[i * n + j]) / static_cast<long double>(ctx.modulus(i).value());
    v[j] = static_cast<uint64_t>(std::llround(sum));
  });
  Plaintext out(ctx, level, p.scale());
  RnsPoly& poly = out.poly();
  // Residues modulo the primes the plaintext already has do not change, so these rows are copied
  // as they are.
  for (size_t i = 0; i < from; ++i) std::copy(p.poly().row(i), p.poly().row(i) + n, poly.row(i));
  parallelFor(targets.size(), n * 8 * from, [&](size_t k) {
    const Modulus& m = targets[k];
    const uint64_t q = m.value();
    const uint64_t* mat = conv.matrixRow(k);
    uint64_t* row = poly.row(from + k);
    for (size_t j = 0; j < n; ++j) {
      uint64_t acc = 0;
      // y values lie below their own q_i but may exceed q_k, so they are reduced before the
      // multiplication.
      for (size_t i = 0; i < from; ++i) acc = addMod(acc, mulMod(reduce64(y[i * n + j], m), mat[i], m), q);
      row[j] = subMod(acc, mulMod(v[j] % q, productMod[k], m), q);
    }
    // The new row goes back to NTT form so that it matches the copied rows.
    ctx.ntt(from + k).forward(row);
  });
  // p is replaced only at the end, so a throw before this point leaves it unchanged.
  p = std::move(out);
}

void multiplyByImaginaryUnit(const CkksContext& ctx, Ciphertext& a) {
  a.checkValid(ctx);
  const size_t n = ctx.polyDegree();
  const size_t rows = a.level() + 1;
  std::vector<RnsPoly*> polys(a.size());
  // Pointers are collected first so that each row task can update row i of every polynomial.
  for (size_t k = 0; k < a.size(); ++k) polys[k] = &a.mutablePoly(k);
  parallelFor(rows, n * 8, [&](size_t i) {
    const Modulus& m = ctx.modulus(i);
    // Each task builds its own monomial, so tasks share no mutable buffer. The forward NTT turns
    // multiplication by X^(N/2) into a pointwise product.
    std::vector<uint64_t> monomial(n, 0);
    monomial[n / 2] = 1;
    ctx.ntt(i).forward(monomial.data());
    for (RnsPoly* poly : polys) {
      uint64_t* row = poly->row(i);
      for (size_t j = 0; j < n; ++j) row[j] = mulMod(row[j], monomial[j], m);
    }
  });
}

void removeImaginaryPart(const Evaluator& eval, Ciphertext& a, const GaloisKeys& keys) {
  const CkksContext& ctx = *eval.context();
  a.checkValid(ctx);
  if (!keys.has(ctx.conjugationElement())) throw std::invalid_argument("removing the imaginary part needs the conjugation key");
  // The doubled scale must stay finite and below the modulus at this level. This is checked before
  // anything is modified.
  if (!std::isfinite(2 * a.scale()) || std::log2(2 * a.scale()) >= ctx.level(a.level()).base.log2Product())
    throw std::invalid_argument("scale out of bounds");
  // The work is done on a copy, so a stays unchanged if conjugation or addition throws.
  Ciphertext conj = a;
  eval.conjugate(conj, keys);
  eval.add(conj, a);
  // The sum still carries a's scale. Doubling it makes decoding divide by 2. For example, a slot
  // 3+4i becomes 6 at scale 2D, which decodes to 3.
  conj.setScale(2 * a.scale());
  a = std::move(conj);
}

}  // namespace tilecrypt::engine
