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
/// of butterfly layers (three diagonals each) and is joined into a few dense
/// layers (coef2slot three, slot2coef two: one per chain index each
/// consumes). With n slots, f the factor and rev the reversal of log2 n bits:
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

  /// Replaces the layers (at least two) by `groups` layers, the
  /// compositions of consecutive runs of them as equal as possible (an
  /// empty run is the identity).
  void joinLayers(std::vector<FFTLayer>& layers, int groups = 2) const;

  /// Encodes layer i at chain index chainIndex - i (one rescale follows
  /// each layer). slot2coef's layers take the accurate scales of their chain
  /// indexes; coef2slot's take scales that share the precision evenly and
  /// bring a ciphertext of the accurate scale of chain index 0 exactly to
  /// that of chainIndex - layers.size(). On a mockup context: the default
  /// scale.
  void encodeLayers(std::vector<FFTLayer>& layers, int chainIndex, bool isCoef2Slot) const;

  void createRotationDependencyMaps(std::vector<FFTLayer>& layers) const;

  /// Applies the layers to x in order, each followed by one rescale.
  void processCiphertextByLayers(const std::vector<FFTLayer>& layers, CTile& x) const;
  /// x becomes a(x) + b(x); when the first layers of a and b split into
  /// the same baby steps, the baby rotations of x are made once.
  void processCiphertextByTwoLayerSets(const std::vector<FFTLayer>& a,
                                       const std::vector<FFTLayer>& b,
                                       CTile& x) const;

  void printLayers(const std::vector<FFTLayer>& layers) const;

  /// Layers a stored transform holds at most.
  static constexpr int maxStoredLayers = 64;
  /// int32 count of layers (1 .. maxStoredLayers), then the encoded layers
  /// one after the other (the body of a layer file).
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
