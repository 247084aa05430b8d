// Polynomials in the power basis on one ciphertext.

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {

namespace {

// Throws invalid_argument naming the caller when fewer than least coefficients are given.
void requireCoefficients(const std::vector<double>& coefs,
                         size_t least,
                         const std::string& who)
{
  if (coefs.size() < least)
    throw std::invalid_argument(who + " needs at least " +
                                std::to_string(least) +
                                " coefficients, and got " +
                                std::to_string(coefs.size()));
}

// Thrown when every coefficient is negligible, since then no term starts the result.
void refuseZero()
{
  throw std::runtime_error("Can't evaluate zero polynomial to Ctxt");
}

} // namespace

CTile SealBootstrapUtils::polyEval(const std::vector<double>& coefs,
                                   const CTile& x) const
{
  CTile res(x);
  polyEvalInPlace(coefs, res);
  return res;
}

// Needs at least two coefficients. first stays true until polyEvalDFS meets a coefficient that
// isNegligible does not reject. result is a copy of x only until that first term overwrites it.
void SealBootstrapUtils::polyEvalInPlace(const std::vector<double>& coefs,
                                         CTile& x) const
{
  requireCoefficients(coefs, 2, "polyEvalInPlace");
  bool first = true;
  CTile base(x);
  CTile power(x);
  CTile result(x);
  polyEvalDFS(result, coefs, base, 0, power, first);
  if (first)
    refuseZero();
  x = std::move(result);
}

// Visits exponents as a binary tree: from i it goes to 2i and 2i + 1, so starting from 1 every
// exponent below n is reached once. On entry xPow holds x^i for i >= 1. Trace n = 4: exponents 0,
// 1, 2 and 3 are visited, and 4 and 6 are past the end. The first non-negligible term is encrypted
// and, unless i is 0, multiplied by x^i as ciphertexts. Later terms are x^i times an encoded
// coefficient, added to result.
void SealBootstrapUtils::polyEvalDFS(CTile& result,
                                     const std::vector<double>& coefs,
                                     CTile& x,
                                     int i,
                                     CTile& xPow,
                                     bool& first) const
{
  const int n = static_cast<int>(coefs.size());
  const double c = coefs[static_cast<size_t>(i)];
  if (!isNegligible(c)) {
    if (first) {
      Encoder enc(he);
      enc.encodeEncrypt(
        result, std::vector<double>(static_cast<size_t>(numSlots), c), -1);
      if (i != 0)
        result.multiply(xPow);
      first = false;
    } else {
      CTile t(xPow);
      PTile p(he);
      Encoder enc(he);
      enc.encode(p, std::vector<double>(static_cast<size_t>(numSlots), c),
                 t.getChainIndex());
      t.multiplyPlain(p);
      result.add(t);
    }
  }
  if (i == 0) {
    polyEvalDFS(result, coefs, x, 1, xPow, first);
    return;
  }
  if (2 * i >= n)
    return;
  xPow.multiply(xPow);
  {
    // The call on 2i squares its own xPow further; the copy keeps x^(2i) here for the 2i + 1
    // branch.
    CTile xCopy(x);
    CTile powCopy(xPow);
    polyEvalDFS(result, coefs, xCopy, 2 * i, powCopy, first);
  }
  if (2 * i + 1 < n) {
    xPow.multiply(x);
    polyEvalDFS(result, coefs, x, 2 * i + 1, xPow, first);
  }
}

// Builds each term separately: x^i from recursiveExp with the memo powers, times c as a scalar. A
// non-negligible constant term is encrypted directly. Empty or all-negligible coefs throw through
// refuseZero.
void SealBootstrapUtils::polyEvalInPlace2(const std::vector<double>& coefs,
                                          CTile& x) const
{
  CTile r(he);
  CTile base(x);
  std::vector<std::shared_ptr<CTile>> powers(coefs.size());
  bool first = true;
  for (size_t i = 0; i < coefs.size(); ++i) {
    const double c = coefs[i];
    if (isNegligible(c))
      continue;
    if (first && i == 0) {
      Encoder enc(he);
      enc.encodeEncrypt(
        r, std::vector<double>(static_cast<size_t>(numSlots), c), -1);
    } else {
      CTile t(he);
      recursiveExp(t, base, static_cast<int>(i), powers);
      t.multiplyScalar(c);
      if (first)
        r = std::move(t);
      else
        r.add(t);
    }
    first = false;
  }
  if (first)
    refuseZero();
  x = std::move(r);
}

// Computes x^c as x^(c/2) * x^((c+1)/2) with integer halves, memoizing a copy of each power in
// powers, which must have more than c entries. Example c = 5: x^2 * x^3, where x^3 = x * x^2
// reuses the memoized x^2. c = 0 is a fresh encryption of ones.
void SealBootstrapUtils::recursiveExp(
  CTile& out,
  CTile& x,
  int c,
  std::vector<std::shared_ptr<CTile>>& powers) const
{
  if (powers[static_cast<size_t>(c)]) {
    out = *powers[static_cast<size_t>(c)];
    return;
  }
  if (c == 0) {
    Encoder enc(he);
    enc.encodeEncrypt(
      out, std::vector<double>(static_cast<size_t>(numSlots), 1.0), -1);
  } else if (c == 1) {
    out = x;
  } else {
    recursiveExp(out, x, c / 2, powers);
    CTile t(he);
    recursiveExp(t, x, (c + 1) / 2, powers);
    out.multiply(t);
  }
  powers[static_cast<size_t>(c)] = std::make_shared<CTile>(out);
}

// Horner's rule from the highest coefficient: coefs {1, 2, 3} gives r = 3, then 3x + 2, then (3x +
// 2)x + 1. Each coefficient is encrypted before being added, and the chain has size - 1 ciphertext
// multiplications.
CTile SealBootstrapUtils::polyEvalHorner(std::vector<double>& coefs,
                                         const CTile& x) const
{
  requireCoefficients(coefs, 1, "polyEvalHorner");
  Encoder enc(he);
  const size_t slots = static_cast<size_t>(numSlots);
  CTile r(he);
  enc.encodeEncrypt(r, std::vector<double>(slots, coefs.back()), -1);
  for (int i = static_cast<int>(coefs.size()) - 2; i >= 0; --i) {
    CTile t(he);
    enc.encodeEncrypt(t, std::vector<double>(slots, coefs[static_cast<size_t>(i)]),
                      -1);
    r.multiply(x);
    r.add(t);
  }
  return r;
}

// pw[k] holds x^k, built as the square of pw[k/2], times x when k is odd; pw[0] is never read.
// Each term multiplies its plaintext coefficient into the lower power first. Even i gives (c_i
// x^(i/2)) x^(i/2), and odd i gives (c_i x) x^(i/2) x^(i/2). The constant l[0] starts r even when
// it is negligible.
CTile SealBootstrapUtils::polyEvalCoefFirst(const std::vector<double>& coefs,
                                            const CTile& x) const
{
  requireCoefficients(coefs, 2, "polyEvalCoefFirst");
  Encoder enc(he);
  const size_t slots = static_cast<size_t>(numSlots);
  const size_t n = coefs.size();
  std::vector<PTile> l;
  l.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    PTile p(he);
    enc.encode(p, std::vector<std::complex<double>>(slots, coefs[i]), -1);
    l.push_back(std::move(p));
  }
  std::vector<CTile> pw;
  pw.reserve(n);
  CTile zero(he);
  enc.encodeEncrypt(zero, std::vector<double>(slots, 0.0), -1);
  pw.push_back(std::move(zero));
  pw.push_back(x);
  CTile r(he);
  enc.encrypt(r, l[0]);
  if (!isNegligible(coefs[1])) {
    CTile t(x);
    t.multiplyPlain(l[1]);
    r.add(t);
  }
  for (size_t i = 2; i < n; ++i) {
    const CTile& h = pw[i / 2];
    CTile q(h);
    q.multiply(h);
    if (i % 2 == 1)
      q.multiply(x);
    if (!isNegligible(coefs[i])) {
      CTile t(i % 2 == 0 ? h : x);
      t.multiplyPlain(l[i]);
      t.multiply(h);
      if (i % 2 == 1)
        t.multiply(h);
      r.add(t);
    }
    pw.push_back(std::move(q));
  }
  return r;
}

} // namespace tilecrypt
