#ifndef SRC_MATH_BOOTSTRAP_SEAL_FFTLAYER_H
#define SRC_MATH_BOOTSTRAP_SEAL_FFTLAYER_H

#include <complex>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/PTile.h"

namespace tilecrypt {

class SealBootstrapUtils;

/// One linear layer of the FFT transforms of bootstrapping, in diagonal
/// form: applied to a slot vector x it gives
///   y[k] = sum over its rotations r of D_r[k] x[(k + r) mod n].
/// The diagonals are encoded as plaintexts; a dependency graph reaches every
/// rotation of the layer from an earlier one by one power-of-two step, so
/// that only power-of-two rotation keys are needed and the rotations of one
/// level of the graph run in parallel.
///
/// A layer is copied by value; its operations other than the builders may
/// be used from several threads once it is encoded and its graph built.
class FFTLayer
{
public:
  using Diagonal = std::vector<std::complex<double>>;

  explicit FFTLayer(const SealBootstrapUtils& utils);

  /// The diagonal of rotation rot (taken modulo the slot count), created as
  /// zeros when absent.
  Diagonal& getCoefsForRot(int rot);
  const std::map<int, Diagonal>& getCoefs() const { return coefs; }

  /// out's diagonals become those of this layer followed by next.
  void mergeWith(const FFTLayer& next, FFTLayer& out) const;

  /// Encodes every diagonal at chainIndex with the given scale.
  void encodeLayer(int chainIndex, double scale);
  const std::map<int, PTile>& getEncodedLayer() const { return encodedLayer; }

  /// Builds the rotation graph over the encoded rotations (once). A negative
  /// rotation or one that no chain of power-of-two steps through the
  /// layer's rotations reaches throws, and leaves no graph behind.
  void createRotationDependencyMap();
  const std::map<int, int>& getRotationFrom() const { return rotationFrom; }
  const std::map<int, int>& getRotationBy() const { return rotationBy; }
  const std::map<int, int>& getRotationLevel() const { return rotationLevel; }
  void printDependencyDAG() const;

  /// out[r] = x rotated left by r for every rotation r of the layer; out
  /// has one entry per slot.
  void getAllRotationsOf(const CTile& x,
                         std::vector<std::shared_ptr<CTile>>& out) const;

  /// x becomes the layer applied to x (no rescale: the scale is multiplied
  /// by the encoding scale). Refuses a layer without a complete graph.
  void processCiphertextByLayer(CTile& x) const;

  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  /// int32 count, then per rotation (ascending) int32 rotation and the
  /// backend plaintext's body (without the object header, which names the
  /// context instance: the files serve every context of the same
  /// parameters).
  void storeEncodedLayerToFile(std::ostream& out) const;
  /// Reads the form above; the count must be at most the slot count and the
  /// rotations distinct and within [0, slots). On failure the layer is
  /// unchanged.
  void loadEncodedLayerFromFile(std::istream& in);

  int getNumSlots() const { return numSlots; }

private:
  const SealBootstrapUtils* utils;
  int numSlots;
  std::map<int, Diagonal> coefs;
  std::map<int, PTile> encodedLayer;
  std::map<int, int> rotationFrom;
  std::map<int, int> rotationBy;
  std::map<int, int> rotationLevel;
  int verbose;

  void buildGraph();
  bool hasCompleteGraph() const;
};

} // namespace tilecrypt

#endif
