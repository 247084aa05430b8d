/*
 * Builds the linear transforms of bootstrapping as lists of FFTLayer objects, each a set of
 * rotation diagonals, and then merges, encodes and applies them to a CTile. The calculate methods
 * emit one butterfly layer per block size through butterflyLayer, whose pair rule writes into
 * diagonals 0, h and n - h. joinLayers composes runs of these into fewer dense layers, and
 * encodeLayers fixes each layer's chain index and scale. The process methods then run the layers
 * in order with one rescale after each, and writeEncodedLayers and readEncodedLayers store or
 * restore the encoded form.
 */
#include "math/bootstrap/seal/FFTUtils.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TimerSection.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {

using Cplx = std::complex<double>;

FFTUtils::FFTUtils(const SealBootstrapUtils& u)
  : utils(u), numSlots(u.getNumSlots()), verbose(u.getConfig().verbose)
{}

// The root is picked from the table by index: o = 5^j mod 4b, then n·o/b reduced mod 4n. With n =
// 8, b = 4, j = 1: o = 5 and idx = 8·5/4 = 10 of 32 entries. Since o < 4b, idx is already below 4n
// whenever b divides n.
Cplx FFTUtils::blockZeta(int b, int j) const
{
  const int64_t m = 4LL * numSlots;
  const int64_t o = SealBootstrapUtils::powMod(static_cast<int>(generator), j, 4 * b);
  const int64_t idx = (static_cast<int64_t>(numSlots) * o / b) % m;
  return utils.getRootsOfUnity()[static_cast<size_t>(idx)];
}

// Visits the blocks of b slots in order and, inside each block, the h pairs (g + j, g + j + h).
// The root depends only on b and j, so every block reuses the same h roots. For n = 8, b = 4 the
// pairs are (0,2), (1,3), (4,6), (5,7), with j = 0, 1, 0, 1.
FFTLayer FFTUtils::butterflyLayer(int b, const PairRule& rule) const
{
  FFTLayer layer(utils);
  const int h = b / 2;
  for (int g = 0; g < numSlots; g += b) {
    for (int j = 0; j < h; ++j)
      rule(layer, g + j, h, blockZeta(b, j));
  }
  return layer;
}

// Each rule fills, for the pair (x[i], x[i + h]), the diagonals 0 and h at
// i and the diagonals n - h and 0 at i + h.

void FFTUtils::calculateLayersCoef2Slot(std::vector<FFTLayer>& layers,
                                        double factor) const
{
  // Emits log2 n layers, with the block size halving from n to 2, the opposite order to slot2coef.
  // With n = 4 the layers have b = 4 and then b = 2, and only the first one carries the factor.
  layers.clear();
  const int n = numSlots;
  for (int b = n; b >= 2; b /= 2) {
    // (a (x + y), t (x - y)), a = 1/2 and t = 1/(2z), both times f/2 first.
    const double first = b == n ? factor * 0.5 : 1.0;
    layers.push_back(butterflyLayer(b, [&](FFTLayer& l, int i, int h, Cplx z) {
      // With f = 1 in the first layer, a = 0.25 and t = 0.25 / z. In later layers, a = 0.5 and t =
      // 0.5 / z.
      const Cplx a = 0.5 * first, t = 0.5 / z * first;
      l.getCoefsForRot(0)[i] += a;
      l.getCoefsForRot(h)[i] += a;
      l.getCoefsForRot(n - h)[i + h] += t;
      l.getCoefsForRot(0)[i + h] -= t;
    }));
  }
}

void FFTUtils::calculateLayersSlot2Coef(std::vector<FFTLayer>& layers,
                                        double factor) const
{
  layers.clear();
  const int n = numSlots;
  // The block size doubles from 2 to n, giving log2 n layers, and only the last layer (b = n) is
  // scaled by the factor.
  for (int b = 2; b <= n; b *= 2) {
    // (m x + w y, m x - w y), m = 1 and w = z, both times f last.
    const double last = b == n ? factor : 1.0;
    layers.push_back(butterflyLayer(b, [&](FFTLayer& l, int i, int h, Cplx z) {
      l.getCoefsForRot(0)[i] += last;
      l.getCoefsForRot(h)[i] += last * z;
      l.getCoefsForRot(n - h)[i + h] += last;
      l.getCoefsForRot(0)[i + h] -= last * z;
    }));
  }
}

void FFTUtils::calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers,
                                              double factor) const
{
  // A leading layer multiplies slot k by -i for k >= 1 and writes nothing for slot 0, which drops
  // the j = 0 term. log2 n butterfly layers follow, then a closing layer multiplies slot k by
  // factor·zeta(k, 1). That gives log2 n + 2 layers in all, for example 5 when n = 8.
  layers.clear();
  const int n = numSlots;
  {
    FFTLayer first(utils);
    FFTLayer::Diagonal& d = first.getCoefsForRot(0);
    for (int k = 1; k < n; ++k)
      d[static_cast<size_t>(k)] = Cplx(0, -1);
    layers.push_back(std::move(first));
  }
  for (int b = 2; b <= n; b *= 2) {
    // (z x + y, -z x + y)
    layers.push_back(butterflyLayer(b, [&](FFTLayer& l, int i, int h, Cplx z) {
      l.getCoefsForRot(0)[i] += z;
      l.getCoefsForRot(h)[i] += 1.0;
      l.getCoefsForRot(n - h)[i + h] -= z;
      l.getCoefsForRot(0)[i + h] += 1.0;
    }));
  }
  FFTLayer last(utils);
  FFTLayer::Diagonal& d = last.getCoefsForRot(0);
  for (int k = 0; k < n; ++k)
    d[static_cast<size_t>(k)] = factor * utils.zeta(k, 1);
  layers.push_back(std::move(last));
}

void FFTUtils::joinLayers(std::vector<FFTLayer>& layers, int groups) const
{
  TimerSection section("joinLayers");
  const int l = static_cast<int>(layers.size());
  // Fewer than two layers leave nothing to join, and a group count below one would produce no
  // layers.
  if (l < 2 || groups < 1)
    throw std::invalid_argument("joinLayers needs at least two layers and one group, and "
                                "got " + std::to_string(l) + " layers and " +
                                std::to_string(groups) + " groups");
  // Composes layers from..to by merging each next layer into the running result. mergeWith writes
  // into tmp and the swap makes tmp the new accumulator, so no result is copied at each step.
  auto compose = [&](int from, int to) {
    if (from > to) {
      // An empty group: the identity.
      FFTLayer id(utils);
      for (Cplx& z : id.getCoefsForRot(0))
        z = 1.0;
      return id;
    }
    FFTLayer acc = layers[static_cast<size_t>(from)];
    FFTLayer tmp(utils);
    for (int i = from + 1; i <= to; ++i) {
      acc.mergeWith(layers[static_cast<size_t>(i)], tmp);
      std::swap(acc, tmp);
    }
    return acc;
  };
  std::vector<FFTLayer> joined;
  for (int g = 0; g < groups; ++g) {
    // Group g takes layers [g·l/groups, (g+1)·l/groups - 1]. With l = 5 and groups = 2 the runs
    // are [0,1] and [2,4]. With l = 2 and groups = 3, group 0 gets [0,-1], an empty run that
    // becomes the identity, then [0,0] and [1,1].
    const int from = g * l / groups, to = (g + 1) * l / groups - 1;
    if (verbose > 0)
      std::cout << "Merging [" << from << "," << to << "]" << std::endl;
    joined.push_back(compose(from, to));
  }
  layers = std::move(joined);
}

void FFTUtils::encodeLayers(std::vector<FFTLayer>& layers,
                            int c,
                            bool isCoef2Slot) const
{
  TimerSection section("encodeLayers");
  const HeContext& he = utils.getHeContext();
  const int count = static_cast<int>(layers.size());
  // A mockup context encodes every layer at the default scale, still one chain index lower per
  // layer.
  if (he.getTraits().getIsMockup()) {
    for (int i = 0; i < count; ++i)
      layers[static_cast<size_t>(i)].encodeLayer(c - i, he.getDefaultScale());
    return;
  }
  const std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  auto q = [&](int k) { return static_cast<double>(chain->at(static_cast<size_t>(k))); };
  if (!isCoef2Slot) {
    // Layer i at the scale of its chain index: after its rescale the
    // ciphertext's scale is multiplied by acc(c - i) / q(c - i).
    for (int i = 0; i < count; ++i)
      layers[static_cast<size_t>(i)].encodeLayer(c - i, he.getAccurateScale(c - i));
    return;
  }
  // coef2slot starts at the accurate scale of chain index 0 and must end on
  // that of c - count: the layers' scales multiply to
  // K = q(c) ... q(c - count + 1) acc(c - count) / acc(0). Each layer but
  // the last gets the power of two that gives its largest entry the same
  // size T, (K F)^(1 / count) with F the product of the largest entries;
  // the last takes what remains, computed as the rescales compute scales.
  double logK = std::log2(he.getAccurateScale(c - count)) - std::log2(he.getAccurateScale(0));
  double logF = 0;
  std::vector<double> logMax(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    logK += std::log2(q(c - i));
    const double m = layers[static_cast<size_t>(i)].getMaxAbsCoef();
    logMax[static_cast<size_t>(i)] = m > 0 ? std::log2(m) : 0;
    logF += logMax[static_cast<size_t>(i)];
  }
  // Example: count = 3, logK = 90 and largest entries 2^2, 2^1, 2^3. Then logF = 6 and logT = 32,
  // so layer 0 gets 2^30 and layer 1 gets 2^31, each bringing its largest entry to about 2^32.
  const double logT = (logK + logF) / count;
  double scale = he.getAccurateScale(0);
  for (int i = 0; i < count; ++i) {
    double s;
    // Rounding to a power of two leaves an error that the last layer absorbs: its scale is solved
    // from the running scale so that, after its rescale, the scale becomes acc(c - count).
    if (i + 1 < count)
      s = std::exp2(std::round(logT - logMax[static_cast<size_t>(i)]));
    else
      s = he.getAccurateScale(c - count) * q(c - i) / scale;
    layers[static_cast<size_t>(i)].encodeLayer(c - i, s);
    // Tracks the rescale that follows this layer: the scale is multiplied by s and divided by the
    // modulus at the layer's chain index.
    scale = scale * s / q(c - i);
  }
}

void FFTUtils::createRotationDependencyMaps(std::vector<FFTLayer>& layers) const
{
  // For each layer, the dependency map is built before the hoisted products are prepared.
  for (FFTLayer& l : layers) {
    l.createRotationDependencyMap();
    l.prepareHoistedProducts();
  }
}

void FFTUtils::processCiphertextByLayers(const std::vector<FFTLayer>& layers,
                                         CTile& x) const
{
  TimerSection section("processCiphertextByLayers");
  if (verbose > 0)
    std::cout << "Processing ciphertext by FT layers" << std::endl;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (verbose > 0)
      std::cout << "Processing ciphertext by FT layer " << i << std::endl;
    layers[i].processCiphertextByLayer(x);
    // One rescale per layer, so k layers lower the ciphertext by k chain indexes, matching the
    // index c - i that encodeLayers gives layer i.
    x.rescaleRaw();
  }
  if (verbose > 0)
    std::cout << "Done processing ciphertext by FT layers" << std::endl;
}

void FFTUtils::processCiphertextByTwoLayerSets(const std::vector<FFTLayer>& a,
                                              const std::vector<FFTLayer>& b,
                                              CTile& x) const
{
  TimerSection section("processCiphertextByTwoLayerSets");
  // Sets of different lengths, empty sets, or first layers with different plans share no work. In
  // that case each set runs on its own copy and the results are added.
  if (a.size() != b.size() || a.empty() || !a[0].hasSamePlan(b[0])) {
    CTile y(x);
    processCiphertextByLayers(a, x);
    processCiphertextByLayers(b, y);
    x.add(y);
    return;
  }
  // The first layers of both sets take the same baby rotations of x.
  CTile y(x);
  // When hoisting applies, one call runs both first layers on x and returns a's result first and
  // b's second. Otherwise, the baby rotations are made once and fed to both layers.
  if (a[0].canApplyHoisted(x) && b[0].hasHoistedProducts()) {
    std::vector<CTile> r = FFTLayer::applyHoisted({&x}, {{&a[0]}, {&b[0]}});
    x = std::move(r.at(0));
    y = std::move(r.at(1));
  } else {
    std::vector<std::shared_ptr<CTile>> babies;
    a[0].getBabyRotationsOf(x, babies);
    y = b[0].applyToBabyRotations(babies);
    x = a[0].applyToBabyRotations(babies);
  }
  x.rescaleRaw();
  y.rescaleRaw();
  // The middle layers, from index 1 to the one before last, run on x and y separately, each
  // followed by its own rescale.
  const size_t last = a.size() - 1;
  for (size_t i = 1; i < last; ++i) {
    a[i].processCiphertextByLayer(x);
    x.rescaleRaw();
    b[i].processCiphertextByLayer(y);
    y.rescaleRaw();
  }
  // With one layer per set, both results are already rescaled and only need adding.
  if (last == 0) {
    x.add(y);
    return;
  }
  // For last layers of different plans, the results are added before rescaling, so one rescale
  // serves both.
  if (!a[last].hasSamePlan(b[last])) {
    a[last].processCiphertextByLayer(x);
    b[last].processCiphertextByLayer(y);
    x.add(y);
    x.rescaleRaw();
    return;
  }
  // The last layers of one plan: their giant sums are added, and one set of
  // giant rotations serves both.
  if (a[last].canApplyHoisted(x) && b[last].canApplyHoisted(y)) {
    // Takes x for a's last layer and y for b's and returns their joint result as a single
    // ciphertext.
    x = FFTLayer::applyHoisted({&x, &y}, {{&a[last], &b[last]}}).at(0);
    x.rescaleRaw();
    return;
  }
  std::vector<CTile> sums;
  {
    std::vector<std::shared_ptr<CTile>> bx, by;
    a[last].getBabyRotationsOf(x, bx);
    sums = a[last].getGiantSums(bx);
    // x's baby rotations are dropped before y's are made, so the two sets are not held at the same
    // time.
    bx.clear();
    b[last].getBabyRotationsOf(y, by);
    std::vector<CTile> other = b[last].getGiantSums(by);
    // Adds b's giant sums into a's index by index. An empty entry in b is skipped, and an empty
    // entry in a takes b's sum as it is.
    for (size_t j = 0; j < sums.size(); ++j) {
      if (other[j].isEmpty())
        continue;
      if (sums[j].isEmpty())
        sums[j] = std::move(other[j]);
      else
        sums[j].add(other[j]);
    }
  }
  x = a[last].combineGiantSums(std::move(sums));
  x.rescaleRaw();
}

void FFTUtils::printLayers(const std::vector<FFTLayer>& layers) const
{
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].debugPrint("----- layer-" + std::to_string(i), 0, std::cout);
    std::cout << std::endl;
  }
}

void FFTUtils::writeEncodedLayers(const std::vector<FFTLayer>& layers,
                                  std::ostream& out) const
{
  // Checking the count here keeps every written count inside the range that readEncodedLayers
  // accepts.
  if (layers.empty() || layers.size() > static_cast<size_t>(maxStoredLayers))
    throw std::invalid_argument("A transform is stored as 1 to " +
                                std::to_string(maxStoredLayers) + " joined layers");
  BinIoUtils::writeInt32(out, static_cast<int32_t>(layers.size()));
  for (const FFTLayer& l : layers)
    l.storeEncodedLayerToFile(out);
}

void FFTUtils::readEncodedLayers(std::vector<FFTLayer>& layers,
                                 std::istream& in) const
{
  // The count is checked before any layer is built, so a bad count fails without reading further.
  const int32_t count = BinIoUtils::readInt32(in);
  if (count < 1 || count > maxStoredLayers)
    throw std::runtime_error("Input stream is corrupt: a transform of " +
                             std::to_string(count) + " layers");
  std::vector<FFTLayer> loaded;
  for (int32_t i = 0; i < count; ++i) {
    FFTLayer l(utils);
    l.loadEncodedLayerFromFile(in);
    loaded.push_back(std::move(l));
  }
  layers = std::move(loaded);
}

} // namespace tilecrypt
