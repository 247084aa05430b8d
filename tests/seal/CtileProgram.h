#ifndef TESTS_SEAL_CTILEPROGRAM_H
#define TESTS_SEAL_CTILEPROGRAM_H

// One program over CTiles, run on several backends by their tests.

#include <cmath>
#include <complex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"

namespace tilecrypt::ctileprogram {

using Complex = std::complex<double>;
using CVec = std::vector<Complex>;

struct Step {
  std::string name;
  int chainIndex;
  CVec values;
  CVec expected;
};

inline CVec makeValues(int n, double offset)
{
  CVec v(n);
  for (int i = 0; i < n; ++i)
    v[i] = Complex(std::sin(0.3 * i + offset), 0.5 * std::cos(0.7 * i - offset));
  return v;
}

// One program over CTiles; records the chain index and decrypted values of
// every step together with the values expected in the clear.
inline std::vector<Step> runProgram(HeContext& he)
{
  const int n = he.slotCount();
  Encoder enc(he);
  CVec va = makeValues(n, 0.0), vb = makeValues(n, 1.0);
  std::vector<Step> steps;
  auto record = [&](const std::string& name, const CTile& t, const CVec& expected) {
    steps.push_back({name, t.getChainIndex(), enc.decryptDecodeComplex(t), expected});
  };
  auto apply = [&](const CVec& x, const CVec& y, auto f) {
    CVec r(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      r[i] = f(x[i], y[i]);
    return r;
  };
  auto mul = [](Complex x, Complex y) { return x * y; };

  CTile a(he), b(he);
  enc.encodeEncrypt(a, va);
  enc.encodeEncrypt(b, vb);
  record("encrypt", a, va);

  CTile sum = a;
  sum.add(b);
  CVec vsum = apply(va, vb, [](Complex x, Complex y) { return x + y; });
  record("add", sum, vsum);

  CTile raw = a;
  raw.multiplyRaw(b);
  raw.relinearize();
  raw.rescale();
  CVec vprod = apply(va, vb, mul);
  record("multiplyRaw", raw, vprod);

  CTile prod = a;
  prod.multiply(b);
  record("multiply", prod, vprod);

  CTile sq = b;
  sq.square();
  CVec vsq = apply(vb, vb, mul);
  record("square", sq, vsq);

  CTile rot = a;
  rot.rotate(5);
  CVec vrot(n);
  for (int i = 0; i < n; ++i)
    vrot[i] = va[(i + 5) % n];
  record("rotate", rot, vrot);

  CTile conj = a;
  conj.conjugate();
  CVec vconj(n);
  for (int i = 0; i < n; ++i)
    vconj[i] = std::conj(va[i]);
  record("conjugate", conj, vconj);

  // Mixed levels: the operand at the higher chain index is lowered.
  CTile mixed = prod;
  mixed.add(sum);
  CVec vmixed = apply(vprod, vsum, [](Complex x, Complex y) { return x + y; });
  record("addMixedLevels", mixed, vmixed);

  mixed.multiply(sq);
  CVec vmixed2 = apply(vmixed, vsq, mul);
  record("multiplyMixedLevels", mixed, vmixed2);

  CTile low = a;
  low.setChainIndex(1);
  record("setChainIndex", low, va);

  // Save the context (public keys only), the secret key and a tile; load
  // them all and decrypt there.
  std::stringstream ctxStream, keyStream, tileStream;
  he.save(ctxStream);
  bool seed = he.getTraits().getSupportsSecKeySeed();
  he.saveSecretKey(keyStream, seed);
  mixed.save(tileStream);
  // Test contexts may be insecure: loaded with the minimum level lowered.
  std::shared_ptr<HeContext> loaded = loadHeContext(ctxStream, 0);
  loaded->loadSecretKey(keyStream, seed);
  std::shared_ptr<CTile> back = loadCTile(*loaded, tileStream);
  Encoder loadedEnc(*loaded);
  steps.push_back({"saveLoad", back->getChainIndex(), loadedEnc.decryptDecodeComplex(*back), vmixed2});
  return steps;
}

} // namespace tilecrypt::ctileprogram

#endif
