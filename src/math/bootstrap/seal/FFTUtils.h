#ifndef SRC_MATH_BOOTSTRAP_SEAL_FFTUTILS_H
#define SRC_MATH_BOOTSTRAP_SEAL_FFTUTILS_H

#include <complex>
#include <functional>
#include <istream>
#include <ostream>
#include <vector>

#include "math/bootstrap/seal/FFTLayer.h"

namespace tilecrypt {

class CTile;
class SealBootstrapUtils;

/// Builds, joins, encodes and applies the FFT layers of the two linear
/// transforms of bootstrapping: coef2slot, and slot2coef with its mirror
/// (whose result is added to slot2coef's). Each transform starts as a chain
/// of butterfly layers (three diagonals each) and is joined into two dense
/// layers. With n slots, f the factor and rev the reversal of log2 n bits:
///   slot2coef: y[k] = f sum_j x[rev(j)] w^(j 5^k),
///   mirror:    y[k] = -i f sum_{j >= 1} x[rev(j)] w^((n - j) 5^k),
///   coef2slot: f / 2 times the inverse of slot2coef with factor 1,
/// w = e^{2 pi i / 4n}.
class FFTUtils
{
public:
  explicit FFTUtils(const SealBootstrapUtils& utils);

  std::vector<FFTLayer> coef2slotLayers;
  std::vector<FFTLayer> slot2coefLayers;
  std::vector<FFTLayer> slot2coefMirrorLayers;

  void calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double factor) const;
  void calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double factor) const;
  void calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers,
                                      double factor) const;

  /// Replaces the layers (at least two) by the composition of the first
  /// half and that of the second half.
  void joinLayers(std::vector<FFTLayer>& layers) const;

  /// Encodes every layer at chainIndex, each at the scale that makes the
  /// transform end on the accurate scale after its rescales (three for
  /// coef2slot, two for slot2coef).
  void encodeLayers(std::vector<FFTLayer>& layers, int chainIndex, bool isCoef2Slot) const;

  void createRotationDependencyMaps(std::vector<FFTLayer>& layers) const;

  /// Applies the layers to x in order, without rescaling.
  void processCiphertextByLayers(const std::vector<FFTLayer>& layers, CTile& x) const;

  void printLayers(const std::vector<FFTLayer>& layers) const;

  /// The two encoded layers, one after the other (the body of a layer file).
  void writeEncodedLayers(const std::vector<FFTLayer>& layers, std::ostream& out) const;
  /// Reads the form above into fresh layers; layers change only on success.
  void readEncodedLayers(std::vector<FFTLayer>& layers, std::istream& in) const;

  /// The root e^{2 pi i o / 4b}, o = 5^j mod 4b, of a butterfly of block b.
  std::complex<double> blockZeta(int b, int j) const;

private:
  using PairRule = std::function<void(FFTLayer&, int, int, std::complex<double>)>;

  /// A layer of block size b: rule(layer, i, h, zeta) for every pair
  /// (i, i + h) of every block, h = b / 2.
  FFTLayer butterflyLayer(int b, const PairRule& rule) const;

  const SealBootstrapUtils& utils;
  int numSlots;
  unsigned int generator = 5;
  int verbose;
};

} // namespace tilecrypt

#endif
