#include "math/MatrixEvaluator.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

void MatrixEvaluator::Diagonal::debugPrint() const
{
  std::cout << "index=" << index << " : ";
  for (double v : values)
    std::cout << v << ",";
  std::cout << std::endl;
}

MatrixEvaluator::MatrixEvaluator(const HeContext& he,
                                 const std::vector<int>& shape,
                                 bool buildTranspose)
    : he(he), tileShape(shape)
{
  TimerSectionGuard section("MatrixEvaluator::init");
  always_assert(tileShape.size() == 3);
  always_assert(tileShape.at(0) == tileShape.at(1));
  d = tileShape[0];
  // A single diagonal leaves the baby-step giant-step spacing undefined.
  if (d < 2)
    throw std::invalid_argument(
      "MatrixEvaluator needs matrix blocks of at least 2x2, got block size " +
      std::to_string(d));
  duplicateFactor = 1;
  std::vector<int> tiles = {d * d};
  for (size_t i = 2; i < tileShape.size(); ++i) {
    duplicateFactor *= tileShape[i];
    tiles.push_back(tileShape[i]);
  }
  encodingShape = TTShape(tiles);
  std::vector<int> sizes(tiles.size(), 1);
  sizes[0] = d * d;
  encodingShape.setOriginalSizes(sizes);
  for (int i = 1; i < encodingShape.getNumDims(); ++i)
    encodingShape.getDim(i).setFullyDuplicated();
  phiPowerDiags = buildPhiPowerDiags();
  sigmaDiags = buildSigmaDiags();
  tauDiags = buildTauDiags();
  if (buildTranspose)
    transposeDiags = buildTransposeDiags();
}

MatrixEvaluator::MatrixEvaluator(const HeContext& he, int d)
    : MatrixEvaluator(he, {d, d, 1}, true)
{}

// ---- Diagonal lists -------------------------------------------------------------

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildSigmaDiags() const
{
  std::vector<Diagonal> res;
  for (int k = 1 - d; k <= d - 1; ++k) {
    Diagonal diag{k, std::vector<double>(d * d, 0.0)};
    const int from = k >= 0 ? k * d : (d + k) * d - k;
    const int to = k >= 0 ? k * d + d - k - 1 : (d + k) * d + d - 1;
    for (int l = from; l <= to; ++l)
      diag.values[l] = 1;
    res.push_back(diag);
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTauDiags() const
{
  std::vector<Diagonal> res;
  for (int k = 0; k < d; ++k) {
    Diagonal diag{k * d, std::vector<double>(d * d, 0.0)};
    for (int i = 0; i < d; ++i)
      diag.values[k + i * d] = 1;
    res.push_back(diag);
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTransposeDiags()
  const
{
  std::vector<Diagonal> res;
  for (int delta = 1 - d; delta <= d - 1; ++delta) {
    Diagonal diag{delta * (d - 1), std::vector<double>(d * d, 0.0)};
    for (int r = 0; r < d; ++r) {
      const int c = r - delta;
      if (c >= 0 && c < d)
        diag.values[c * d + r] = 1;
    }
    res.push_back(diag);
  }
  return res;
}

std::vector<std::vector<MatrixEvaluator::Diagonal>>
MatrixEvaluator::buildPhiPowerDiags() const
{
  std::vector<std::vector<Diagonal>> res(d);
  for (int m = 1; m < d; ++m) {
    Diagonal low{m, std::vector<double>(d * d, 0.0)};
    Diagonal high{d * d - d + m, std::vector<double>(d * d, 0.0)};
    for (int l = 0; l < d * d; ++l) {
      if (l % d < d - m)
        low.values[l] = 1;
      else
        high.values[l] = 1;
    }
    res[m] = {low, high};
  }
  return res;
}

// ---- Transforms ---------------------------------------------------------------

std::shared_ptr<PTile> MatrixEvaluator::encodeDiagonal(
  const std::vector<double>& values,
  int chainIndex) const
{
  // The layout of the encoding shape [d*d, *t]: value l fills the t
  // consecutive slots from l * t. One tile, encoded on the calling thread.
  const int slots = encodingShape.getNumSlotsInTile();
  always_assert(slots == he.slotCount());
  std::vector<double> slotValues(slots, 0.0);
  for (int l = 0; l < d * d; ++l)
    for (int b = 0; b < duplicateFactor; ++b)
      slotValues[l * duplicateFactor + b] = values[l];
  auto res = std::make_shared<PTile>(he);
  Encoder(he).encode(*res, slotValues, chainIndex);
  return res;
}

void MatrixEvaluator::linearTransform(const CTile& input,
                                      const std::vector<Diagonal>& diagonals,
                                      CTile& result) const
{
  bool first = true;
  for (const Diagonal& diag : diagonals) {
    CTile rotated = input;
    rotated.rotate(diag.index * duplicateFactor);
    rotated.multiplyPlain(*encodeDiagonal(diag.values, input.getChainIndex()));
    if (first)
      result = std::move(rotated);
    else
      result.add(rotated);
    first = false;
  }
}

std::shared_ptr<PTile> MatrixEvaluator::rotateDiagonal(
  int diagonalIndex,
  int rotation,
  const std::vector<Diagonal>& diagonals,
  int chainIndex,
  DiagonalCache& cache) const
{
  if (cache.chainIndex == chainIndex) {
    auto found = cache.tiles.find(diagonalIndex);
    if (found != cache.tiles.end())
      return found->second;
  } else {
    cache.tiles.clear();
    cache.chainIndex = chainIndex;
  }
  const Diagonal* diag = nullptr;
  for (const Diagonal& x : diagonals)
    if (x.index == diagonalIndex)
      diag = &x;
  always_assert_msg(diag != nullptr,
                    "no diagonal of index " + std::to_string(diagonalIndex));
  const int n = d * d;
  std::vector<double> rotated(n);
  for (int l = 0; l < n; ++l)
    rotated[MathUtils::mod(l + rotation, n)] = diag->values[l];
  std::shared_ptr<PTile> res = encodeDiagonal(rotated, chainIndex);
  cache.tiles[diagonalIndex] = res;
  return res;
}

void MatrixEvaluator::linearTransformBsgs(
  const CTile& input,
  const std::vector<Diagonal>& diags,
  DiagonalCache& cache,
  CTile& result) const
{
  always_assert(diags.size() >= 2);
  const int rangeScale = diags[1].index - diags[0].index;
  always_assert(rangeScale > 0);
  for (size_t i = 0; i + 1 < diags.size(); ++i)
    always_assert(diags[i + 1].index - diags[i].index == rangeScale);
  const int first = diags.front().index / rangeScale;
  const int last = diags.back().index / rangeScale;
  const int n = last - first + 1;
  const int g = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int giant = static_cast<int>(
    std::ceil(static_cast<float>(n) / static_cast<float>(g)));

  std::vector<CTile> babySteps(g, input);
  for (int j = 0; j < g; ++j)
    babySteps[j].rotate((first + j) * rangeScale * duplicateFactor);

  CTile res(he);
  const int ci = input.getChainIndex();
  for (int i = 0; i < giant; ++i) {
    const int shift = i * g * rangeScale;
    CTile acc(he);
    for (int j = 0; j < g && first + i * g + j <= last; ++j) {
      const int index = (first + i * g + j) * rangeScale;
      std::shared_ptr<PTile> p =
        rotateDiagonal(index, MathUtils::mod(shift, d * d), diags, ci, cache);
      CTile term = babySteps[j];
      term.multiplyPlain(*p);
      if (acc.isEmpty())
        acc = std::move(term);
      else
        acc.add(term);
    }
    if (acc.isEmpty())
      continue;
    acc.rotate(shift * duplicateFactor);
    if (res.isEmpty())
      res = std::move(acc);
    else
      res.add(acc);
  }
  result = std::move(res);
}

void MatrixEvaluator::linearTransformPhi(const CTile& a,
                                         const CTile& aLow,
                                         int k,
                                         CTile& result)
{
  const int ci = a.getChainIndex();
  const Diagonal& first = phiPowerDiags.at(k).at(0);
  std::shared_ptr<PTile> p;
  if (phiCacheChainIndex == ci) {
    auto power = phiCache.find(k);
    if (power != phiCache.end()) {
      auto found = power->second.find(first.index);
      if (found != power->second.end())
        p = found->second;
    }
  }
  if (p == nullptr) {
    if (phiCacheChainIndex != ci) {
      phiCache.clear();
      phiCacheChainIndex = ci;
    }
    const int n = d * d;
    std::vector<double> rotated(n);
    for (int l = 0; l < n; ++l)
      rotated[(l + k) % n] = first.values[l];
    p = encodeDiagonal(rotated, ci);
    phiCache[k][first.index] = p;
  }
  CTile g = a;
  g.multiplyPlain(*p);
  CTile h = g;
  h.rotate(k * duplicateFactor);
  CTile res = aLow;
  res.sub(g);
  res.rotate((d * d + k - d) * duplicateFactor);
  res.add(h);
  result = std::move(res);
}

// ---- Products and transposition --------------------------------------------------

void MatrixEvaluator::mult(const CTile& sigmaA, const CTile& tauB, CTile& result)
{
  TimerSectionGuard section("MatrixEvaluator::multOneTile");
  CTile res = sigmaA;
  CTile aLow = sigmaA;
  aLow.setChainIndex(sigmaA.getChainIndex() - 1);
  TimerSectionGuard steps("MatrixEvaluator::mult-steps 2-3");
  res.multiply(tauB);
  for (int k = 1; k < d; ++k) {
    CTile b(he);
    linearTransformPhi(sigmaA, aLow, k, b);
    CTile c = tauB;
    c.rotate(k * d * duplicateFactor);
    b.multiply(c);
    res.add(b);
  }
  result = std::move(res);
}

void MatrixEvaluator::validateMatrices(const CTileTensor& a,
                                       const CTileTensor& b) const
{
  TTShape shape1 = a.getShape();
  TTShape shape2 = b.getShape();
  shape1.clearUnknowns();
  shape2.clearUnknowns();
  always_assert(shape1.getTileSizes() == tileShape);
  always_assert(shape2.getTileSizes() == tileShape);
  always_assert(shape1.getDim(1) == shape2.getDim(0));
  always_assert(shape1.getNumDims() == 3);
  always_assert(shape2.getNumDims() == 3);
  // The result takes dimension 2 from b: a may only broadcast along it.
  const int na2 = shape1.getDim(2).getExternalSize();
  const int nb2 = shape2.getDim(2).getExternalSize();
  if (na2 != 1 && na2 != nb2)
    throw std::invalid_argument(
      "MatrixEvaluator::mult: the first matrix has " + std::to_string(na2) +
      " tiles along dimension 2 and the second " + std::to_string(nb2) +
      "; the first must have one tile or as many as the second");
}

void MatrixEvaluator::mult(const CTileTensor& a,
                           const CTileTensor& b,
                           CTileTensor& result)
{
  TimerSectionGuard section("MatrixEvaluator::mult");
  validateMatrices(a, b);
  TTShape resShape;
  resShape.addDim(a.getShape().getDim(0));
  resShape.addDim(b.getShape().getDim(1));
  resShape.addDim(b.getShape().getDim(2));
  CTileTensor res(he, resShape);

  CTileTensor sigma(he, a.getShape());
  CTileTensor tau(he, b.getShape());
  {
    TimerSectionGuard step("MatrixEvaluator::mult-step 1");
    for (int i = 0; i < a.getShape().getNumUsedTiles(); ++i)
      linearTransformBsgs(a.getTileByFlatIndex(i), sigmaDiags, sigmaCache,
                          sigma.getTileByFlatIndexImpl(i));
    for (int i = 0; i < b.getShape().getNumUsedTiles(); ++i)
      linearTransformBsgs(b.getTileByFlatIndex(i), tauDiags, tauCache,
                          tau.getTileByFlatIndexImpl(i));
  }
  const std::vector<int> ea = a.getShape().getExternalSizes();
  const std::vector<int> eb = b.getShape().getExternalSizes();
  const int na0 = ea[0], na1 = ea[1], na2 = ea[2];
  const int nb1 = eb[1], nb2 = eb[2];
  const int n2 = std::max(na2, nb2);
  for (int i = 0; i < n2; ++i) {
    const int ia = na2 < 2 ? 0 : i;
    const int ib = nb2 < 2 ? 0 : i;
    for (int j = 0; j < na0; ++j)
      for (int k = 0; k < nb1; ++k) {
        CTile& out = res.getTileByFlatIndexImpl(j + na0 * (k + nb1 * i));
        for (int l = 0; l < na1; ++l) {
          CTile product(he);
          mult(sigma.getTileByFlatIndex(j + na0 * (l + na1 * ia)),
               tau.getTileByFlatIndex(l + na1 * (k + nb1 * ib)), product);
          if (l == 0)
            out = std::move(product);
          else
            out.add(product);
        }
      }
  }
  res.internalSetPacked();
  result = std::move(res);
}

void MatrixEvaluator::transpose(const CTile& input, CTile& result)
{
  TimerSectionGuard section("MatrixEvaluator::transposeOneTile");
  always_assert(transposeDiags.size() != 0);
  linearTransformBsgs(input, transposeDiags, transposeCache, result);
}

void MatrixEvaluator::transpose(const CTileTensor& input, CTileTensor& result)
{
  const TTShape& shape = input.getShape();
  always_assert(shape.getNumDims() == 3);
  TTShape resShape;
  resShape.addDim(shape.getDim(1));
  resShape.addDim(shape.getDim(0));
  resShape.addDim(shape.getDim(2));
  CTileTensor res(he, resShape);
  const std::vector<int> e = shape.getExternalSizes();
  for (int i = 0; i < e[2]; ++i)
    for (int j = 0; j < e[0]; ++j)
      for (int l = 0; l < e[1]; ++l)
        transpose(input.getTileByFlatIndex(j + e[0] * (l + e[1] * i)),
                  res.getTileByFlatIndexImpl(l + e[1] * (j + e[0] * i)));
  res.internalSetPacked();
  result = std::move(res);
}

} // namespace tilecrypt
