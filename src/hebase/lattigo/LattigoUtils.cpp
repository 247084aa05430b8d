/*
 * Builds the small and large parameter pairs used for hierarchical rotation keys, and moves key
 * material between the two sets. expandSecretKey lifts a small-set secret key into the large set.
 * genHierarchicalRotKeys derives missing small-set rotation keys: smallRotKeyToLargeCtx turns an
 * existing key into large-set ciphertexts, rotateRotKeyInCtx rotates them step by step with
 * large-set base keys, and largeCtxToSmallRotKey folds the result back into a small-set switching
 * key. Each conversion relies on the small P residue sitting at large Q position qiCount(small).
 */
#include "hebase/lattigo/LattigoUtils.h"

#include <climits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/Parallel.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

namespace tilecrypt {

using namespace gobridge;

namespace {

// Small set (Q bit sizes, P bit size, log2 scale); the large set's Q chain is
// the small Q chain followed by the small P.
void genPair(uint64_t logN, std::vector<uint8_t> q, uint8_t p, uint8_t logScaleSmall, uint8_t pLarge,
             uint8_t logScaleLarge, LattigoUtils::Params& small, LattigoUtils::Params& large)
{
  std::vector<uint8_t> lq = q;
  lq.push_back(p);
  LattigoUtils::Params s = newParametersFromLogModuli(logN, q, {p}, logScaleSmall);
  LattigoUtils::Params l = newParametersFromLogModuli(logN, lq, {pLarge}, logScaleLarge);
  // Both sets are built before either output is assigned, so a failure in either construction
  // leaves small and large untouched.
  small = s;
  large = l;
}

std::vector<uint8_t> bits(std::initializer_list<std::pair<int, uint8_t>> runs)
{
  std::vector<uint8_t> out;
  // Each run (count, b) appends count copies of b; bits({{1, 45}, {7, 34}}) gives {45, 34, 34, 34,
  // 34, 34, 34, 34}, eight moduli.
  for (const auto& [count, b] : runs)
    out.insert(out.end(), count, b);
  return out;
}

} // namespace

void LattigoUtils::genParamsN13(Params& small, Params& large)
{
  genPair(13, {33, 30, 30, 30}, 35, 30, 40, 34, small, large);
}

void LattigoUtils::genParamsN14(Params& small, Params& large)
{
  genPair(14, bits({{1, 45}, {7, 34}}), 43, 34, 50, 34, small, large);
}

void LattigoUtils::genParamsN15(Params& small, Params& large)
{
  genPair(15, bits({{1, 50}, {14, 40}}), 55, 40, 60, 40, small, large);
}

void LattigoUtils::genParamsN16(Params& small, Params& large)
{
  genPair(16, bits({{1, 50}, {25, 45}}), 50, 45, 60, 45, small, large);
}

void LattigoUtils::genHierarchicalKeysBtsParams(Params& small, Params& large)
{
  genPair(16, bits({{1, 60}, {9, 40}, {3, 39}, {8, 60}, {4, 56}}), 60, 40, 60, 40, small, large);
}

void LattigoUtils::genHierarchicalKeysParams(int numSlots, Params& small, Params& large)
{
  // Each slot count maps to the pair one step above its log2: 4096 = 2^12 uses logN 13, and so on
  // up to 32768 = 2^15 with logN 16.
  switch (numSlots) {
  case 4096: genParamsN13(small, large); return;
  case 8192: genParamsN14(small, large); return;
  case 16384: genParamsN15(small, large); return;
  case 32768: genParamsN16(small, large); return;
  default:
    throw std::invalid_argument(
      "LattigoUtils::genHierarchicalKeysParams - unsupported number of slots. Given number of slots: " +
      std::to_string(numSlots) + ". Supported options: 2^12, 2^13, 2^14, 2^15.");
  }
}

LattigoUtils::SecretKey LattigoUtils::expandSecretKey(const SecretKey& sk, const Params& small, const Params& large)
{
  // These are top-level indexes, one less than the modulus counts; for the N13 pair, lQs = 3, lPs
  // = 0, lQl = 4 and lPl = 0.
  const uint64_t lQs = qiCount(small) - 1, lPs = piCount(small) - 1;
  const uint64_t lQl = qiCount(large) - 1, lPl = piCount(large) - 1;
  SecretKey result = newSecretKey(large);
  auto s = polyQPSecretKey(sk);
  auto r = polyQPSecretKey(result);
  auto ringS = ringQP(small);
  // The small key leaves the NTT and Montgomery domains in place; it is
  // restored below whatever happens in between.
  invNTTLvlRingQP(ringS, lQs, lPs, s, s);
  invMFormLvlRingQP(ringS, lQs, lPs, s, s);
  auto restore = [&] {
    nttLvlRingQP(ringS, lQs, lPs, s, s);
    mFormLvlRingQP(ringS, lQs, lPs, s, s);
  };
  try {
    auto rq = polyQ(r);
    // The small Q residues fill the same levels of the large Q, then the small P residue goes to
    // the large Q's top level lQl.
    copyLvl(lQs, polyQ(s), rq);
    copyLvlToOtherLvl(0, lQl, polyP(s), rq);
    // The large P part of the result is filled from the assembled large Q polynomial by basis
    // extension, since the small key has no residue for it.
    modUpQtoP(newBasisExtender(ringQ(large), ringP(large)), lQl, lPl, rq, polyP(r));
  } catch (...) {
    restore();
    throw;
  }
  restore();
  auto ringL = ringQP(large);
  nttLvlRingQP(ringL, lQl, lPl, r, r);
  mFormLvlRingQP(ringL, lQl, lPl, r, r);
  return result;
}

std::vector<LattigoUtils::Ciphertext> LattigoUtils::smallRotKeyToLargeCtx(const SwitchingKey& swk,
                                                                           const Params& small,
                                                                           const Params& large)
{
  const uint64_t n = numOfDecomp(swk);
  std::vector<Ciphertext> result(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Only the component at second index 0 of each decomposition is used; each becomes a degree-1
    // ciphertext at the large set's top level.
    auto c = getCiphertextQP(swk, i, 0);
    result[i] = newCiphertext(large, 1, maxLevel(large));
    setCiphertextMetaData(result[i], getCiphertextQPMetaData(c));
    auto p0 = getCiphertextPolyQP(c, 0), p1 = getCiphertextPolyQP(c, 1);
    auto d0 = getCiphertextPoly(result[i], 0), d1 = getCiphertextPoly(result[i], 1);
    copyPoly(d0, polyQ(p0));
    copyPoly(d1, polyQ(p1));
    copyLvlToOtherLvl(0, qiCount(small), polyP(p0), d0);
    copyLvlToOtherLvl(0, qiCount(small), polyP(p1), d1);
  }
  return result;
}

void LattigoUtils::rotateRotKeyInCtx(std::vector<Ciphertext>& ctx, int rot, const Params& large,
                                     const SwitchingKey& swk)
{
  auto ring = ringQ(large);
  const uint64_t l = qiCount(large) - 1;
  std::vector<uint64_t> forward, backward;
  // For rot of zero or below no permutation is built, so only the key switch is applied.
  if (rot > 0) {
    forward = permuteNTTIndex(ring, galoisElementForColumnRotationBy(large, rot));
    backward = permuteNTTIndex(ring, galoisElementForColumnRotationBy(large, -static_cast<int64_t>(rot)));
  }
  // The components are independent: one key switch each, in parallel, each
  // with its own evaluator.
  const size_t work = forward.empty() ? numSlots(large) : forward.size();
  engine::parallelFor(ctx.size(), work * (l + 1) * 64, [&](size_t i) {
    Ciphertext& c = ctx[i];
    auto evaluator = newEvaluator(large, makeEmptyEvaluationKey());
    auto c0 = getCiphertextPoly(c, 0), c1 = getCiphertextPoly(c, 1);
    invMFormLvlRing(ring, l, c0, c0);
    invMFormLvlRing(ring, l, c1, c1);
    auto permute = [&](const std::vector<uint64_t>& idx) {
      // The permutation reads from the copy t and writes into c's own polynomials, so no
      // coefficient is overwritten before it is read.
      auto t = copyNew(c);
      permuteNTTWithIndexLvl(ring, l, getCiphertextPoly(t, 0), idx, c0);
      permuteNTTWithIndexLvl(ring, l, getCiphertextPoly(t, 1), idx, c1);
    };
    if (rot > 0)
      permute(forward);
    switchKeys(evaluator, c, swk, c);
    if (rot > 0)
      permute(backward);
    mFormLvlRing(ring, l, c0, c0);
    mFormLvlRing(ring, l, c1, c1);
  });
}

void LattigoUtils::largeCtxToSmallRotKey(const SwitchingKey& swk, const Params& small,
                                         const std::vector<Ciphertext>& ctx)
{
  const uint64_t numDec = numOfDecomp(swk);
  // The ciphertext count must equal the key's decomposition count, as it does when ctx came from
  // smallRotKeyToLargeCtx on a key of the same shape.
  always_assert(ctx.size() == numDec);
  for (uint64_t i = 0; i < numDec; ++i) {
    auto c = getCiphertextQP(swk, i, 0);
    setCiphertextQPMetaData(c, getCiphertextMetaData(ctx[i]));
    auto p0 = getCiphertextPolyQP(c, 0), p1 = getCiphertextPolyQP(c, 1);
    auto d0 = getCiphertextPoly(ctx[i], 0), d1 = getCiphertextPoly(ctx[i], 1);
    copyPoly(polyQ(p0), d0);
    copyPoly(polyQ(p1), d1);
    copyLvlToOtherLvl(qiCount(small), 0, d0, polyP(p0));
    copyLvlToOtherLvl(qiCount(small), 0, d1, polyP(p1));
  }
}

void LattigoUtils::genHierarchicalRotKeys(const RotationKeys& keys, const Params& small, const Params& large,
                                          const RotationKeys& baseKeys, const std::vector<int>& rotations)
{
  const int slots = static_cast<int>(numSlots(small));
  std::vector<int> available;
  for (uint64_t g : getGaloisElementsOfRotationKeys(baseKeys))
    available.push_back(static_cast<int>(rotationFromGaloisElement(large, g)));
  RotateDependencyMapper mapper;
  mapper.init(slots, available);

  std::map<int, int> known;  // rotation -> number of key switches on its chain
  for (uint64_t g : getGaloisElementsOfRotationKeys(keys))
    known.emplace(static_cast<int>(rotationFromGaloisElement(small, g)), 0);
  std::set<int> needed;
  // Requested rotations are reduced modulo the slot count into a set, so duplicates collapse, and
  // rotations that already have a key are then dropped.
  for (int r : rotations)
    needed.insert(MathUtils::mod(r, slots));
  for (const auto& [r, cost] : known)
    needed.erase(r);

  // Needed rotations are handled in ascending order, and each derived one is added to known, so a
  // later rotation may build on an earlier derived key.
  for (int d : needed) {
    int bestTotal = INT_MAX, bestH = -1, e = -1;
    for (const auto& [key, cost] : known) {
      if (!mapper.canComposeRotate(d - key))
        continue;
      const int h = mapper.getNumComposedRotations(d - key);
      const int total = cost + h;
      // The winner has the lowest total of key switches; ties go to fewer new steps, then to the
      // first key in map order. Example: known {1: 0, 4: 0} and need 5; if reaching 5 from 1 takes
      // h = 2 and from 4 takes h = 1, key 4 wins with total 1.
      if (total < bestTotal || (total == bestTotal && h < bestH)) {
        bestTotal = total;
        bestH = h;
        e = key;
      }
    }
    if (e == -1)
      throw std::runtime_error(
        "LattigoUtils::genHierarchicalRotKeys - Unable to generate needed rotation key. Needed rotation: " +
        std::to_string(d));
    auto ctx = smallRotKeyToLargeCtx(getSwitchingKey(keys, galoisElementForColumnRotationBy(small, e)), small, large);
    std::vector<int> steps;
    const bool rotatePossible = mapper.composeRotate(d - e, steps);
    always_assert(rotatePossible);
    int cur = e;
    // Each step o rotates the key ciphertexts from rotation cur to cur + o, using the base key for
    // o.
    for (int o : steps) {
      rotateRotKeyInCtx(ctx, cur, large, getSwitchingKey(baseKeys, galoisElementForColumnRotationBy(large, o)));
      cur += o;
    }
    // The derived key is written into a new small-set switching key at the small set's top levels,
    // then stored under d's Galois element.
    auto k = newSwitchingKey(small, qiCount(small) - 1, piCount(small) - 1);
    largeCtxToSmallRotKey(k, small, ctx);
    setSwitchingKey(keys, k, galoisElementForColumnRotationBy(small, d));
    known[d] = bestTotal;
  }
}

} // namespace tilecrypt
