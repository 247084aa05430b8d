#include "math/bootstrap/seal/FFTUtils.h"

#include <iostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {

using Cplx = std::complex<double>;

FFTUtils::FFTUtils(const SealBootstrapUtils& u)
  : utils(u), numSlots(u.getNumSlots()), verbose(u.getConfig().verbose)
{}

Cplx FFTUtils::blockZeta(int b, int j) const
{
  const int64_t m = 4LL * numSlots;
  const int64_t o = SealBootstrapUtils::powMod(static_cast<int>(generator), j, 4 * b);
  const int64_t idx = (static_cast<int64_t>(numSlots) * o / b) % m;
  return utils.getRootsOfUnity()[static_cast<size_t>(idx)];
}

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
  layers.clear();
  const int n = numSlots;
  for (int b = n; b >= 2; b /= 2) {
    // (a (x + y), t (x - y)), a = 1/2 and t = 1/(2z), both times f/2 first.
    const double first = b == n ? factor * 0.5 : 1.0;
    layers.push_back(butterflyLayer(b, [&](FFTLayer& l, int i, int h, Cplx z) {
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

void FFTUtils::joinLayers(std::vector<FFTLayer>& layers) const
{
  TimerSection section("joinLayers");
  const int l = static_cast<int>(layers.size());
  if (l < 2)
    throw std::invalid_argument("joinLayers needs at least two layers, and got " +
                                std::to_string(l));
  const int s = l / 2;
  if (verbose > 0)
    std::cout << "Merging [" << 0 << "," << s - 1 << "], [" << s << "," << l - 1
              << "]" << std::endl;
  auto compose = [&](int from, int to) {
    FFTLayer acc = layers[static_cast<size_t>(from)];
    FFTLayer tmp(utils);
    for (int i = from + 1; i <= to; ++i) {
      acc.mergeWith(layers[static_cast<size_t>(i)], tmp);
      std::swap(acc, tmp);
    }
    return acc;
  };
  FFTLayer first = compose(0, s - 1);
  FFTLayer second = compose(s, l - 1);
  layers.clear();
  layers.push_back(std::move(first));
  layers.push_back(std::move(second));
}

void FFTUtils::encodeLayers(std::vector<FFTLayer>& layers,
                            int c,
                            bool isCoef2Slot) const
{
  TimerSection section("encodeLayers");
  const HeContext& he = utils.getHeContext();
  const bool mockup = he.getTraits().getIsMockup();
  const double delta = he.getDefaultScale();
  std::shared_ptr<std::vector<uint64_t>> chain;
  if (!mockup)
    chain = he.getModulusChain();
  auto q = [&](int k) { return static_cast<double>(chain->at(static_cast<size_t>(k))); };
  for (size_t i = 0; i < layers.size(); ++i) {
    double scale;
    if (isCoef2Slot && i == 0)
      scale = delta * delta;
    else if (isCoef2Slot && i == 1)
      scale = mockup ? delta
                     : ((q(c - 1) * (q(c - 2) * he.getAccurateScale(c - 3))) * q(c)) /
                         delta / delta / he.getAccurateScale(0);
    else
      scale = mockup ? delta : he.getAccurateScale(c - static_cast<int>(i));
    layers[i].encodeLayer(c, scale);
  }
}

void FFTUtils::createRotationDependencyMaps(std::vector<FFTLayer>& layers) const
{
  for (FFTLayer& l : layers)
    l.createRotationDependencyMap();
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
  }
  if (verbose > 0)
    std::cout << "Done processing ciphertext by FT layers" << std::endl;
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
  if (layers.size() != 2)
    throw std::invalid_argument("A transform is stored as two joined layers");
  layers[0].storeEncodedLayerToFile(out);
  layers[1].storeEncodedLayerToFile(out);
}

void FFTUtils::readEncodedLayers(std::vector<FFTLayer>& layers,
                                 std::istream& in) const
{
  std::vector<FFTLayer> loaded;
  for (int i = 0; i < 2; ++i) {
    FFTLayer l(utils);
    l.loadEncodedLayerFromFile(in);
    loaded.push_back(std::move(l));
  }
  layers = std::move(loaded);
}

} // namespace tilecrypt
