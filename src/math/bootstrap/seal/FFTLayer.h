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

namespace seal {
class ExtendedPlaintext;
}

class SealBootstrapUtils;

/// One linear layer of the FFT transforms of bootstrapping, in diagonal
/// form: applied to a slot vector x it gives
///   y[k] = sum over its rotations r of D_r[k] x[(k + r) mod n].
/// The layer is applied by baby steps and giant steps: with u the greatest
/// common step of its rotations (taken in (-n/2, n/2]), b baby steps and
/// every rotation written r = u (j b + i + m), i < b and m a multiple of b,
///   y = rot_{u m}( sum_j rot_{u j b}( sum_i rot_{-u (j b + m)}(D_r) x_i ) ),
/// x_i = x rotated by u i. The baby rotations come from x along a graph of
/// power-of-two steps (the children of one parent share one decomposition),
/// the giant sums are combined pairwise by rotations of u b 2^t, so only the
/// power-of-two keys are needed and about 2 sqrt(count) key switches are
/// made instead of one per rotation. Only the non-zero diagonals are kept,
/// each encoded already rotated by -u (j b + m).
///
/// The dependency graph over the layer's own rotations (each reached from
/// an earlier one by one power-of-two step) is kept as well: a layer whose
/// graph is missing or incomplete is refused.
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

  /// Encodes every diagonal at chainIndex with the given scale (each
  /// rotated for its giant step, see above).
  void encodeLayer(int chainIndex, double scale);
  /// The encoded diagonals by rotation (rotated for their giant steps).
  const std::map<int, PTile>& getEncodedLayer() const { return encodedLayer; }
  /// The largest magnitude of an entry of the diagonals (0 when none).
  double getMaxAbsCoef() const;

  /// How the layer splits into baby and giant steps.
  struct StepPlan
  {
    int unit = 1;   ///< u: every rotation is a multiple of it
    int baby = 1;   ///< b: baby steps 0, u, ..., u (b - 1)
    int giant = 1;  ///< giant sums
    int offset = 0; ///< m: a multiple of b, the final rotation u m
    /// rotation -> (giant index j, baby index i)
    std::map<int, std::pair<int, int>> place;
  };
  /// The plan for these rotations of n slots (each in [0, n)).
  static StepPlan planSteps(const std::vector<int>& rotations, int n);
  const StepPlan& getStepPlan() const { return plan; }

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

  /// x becomes the layer applied to x by baby and giant steps (no rescale:
  /// the scale is multiplied by the encoding scale). Refuses a layer without
  /// a complete graph.
  void processCiphertextByLayer(CTile& x) const;
  /// The baby rotations of x this layer's plan needs (indexed by rotation,
  /// n entries), to share between layers of one plan.
  void getBabyRotationsOf(const CTile& x,
                          std::vector<std::shared_ptr<CTile>>& out) const;
  /// The layer applied to the input whose baby rotations these are.
  CTile applyToBabyRotations(const std::vector<std::shared_ptr<CTile>>& babies) const;
  /// The giant sums S_j = sum_i rot_{-u (j b + m)}(D_r) x_i (empty when no
  /// rotation falls in giant step j).
  std::vector<CTile> getGiantSums(const std::vector<std::shared_ptr<CTile>>& babies) const;
  /// rot_{u m}(sum_j rot_{u j b}(S_j)): the giant sums of layers of one plan
  /// (and one scale) may be added first, giving the sum of the layers.
  CTile combineGiantSums(std::vector<CTile> sums) const;
  /// Whether other splits into the same baby and giant steps.
  bool hasSamePlan(const FFTLayer& other) const
  {
    return plan.unit == other.plan.unit && plan.baby == other.plan.baby &&
           plan.giant == other.plan.giant && plan.offset == other.plan.offset;
  }

  /// On SEAL_CKKS with the default rotation keys: prepares the encoded
  /// diagonals for the backend's hoisted products (their rows for the
  /// special primes), with which the layer is applied with its baby
  /// rotations, products and giant combination kept in the key-switching
  /// basis. Elsewhere, or when a diagonal does not allow it, nothing is
  /// prepared and the layer is applied rotation by rotation.
  void prepareHoistedProducts();
  bool hasHoistedProducts() const { return !extendedLayer.empty(); }
  /// Hoisted products of several layers: result o is the sum over inputs i
  /// of layers[o][i] (or nothing when null) applied to *inputs[i], not
  /// rescaled. The layers of one input share its baby rotations and the
  /// layers of one result its giant steps (hasSamePlan), and all have
  /// hoisted products; the inputs are SEAL_CKKS ciphertexts.
  static std::vector<CTile> applyHoisted(const std::vector<const CTile*>& inputs,
                                         const std::vector<std::vector<const FFTLayer*>>& layers);
  /// Whether x can take the hoisted products of this layer.
  bool canApplyHoisted(const CTile& x) const;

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
  /// Rows for the special primes of the encoded diagonals (empty when not
  /// prepared).
  std::map<int, std::shared_ptr<const seal::ExtendedPlaintext>> extendedLayer;
  std::map<int, int> rotationFrom;
  std::map<int, int> rotationBy;
  std::map<int, int> rotationLevel;
  StepPlan plan;
  std::map<int, int> babyFrom;
  std::map<int, int> babyBy;
  std::map<int, int> babyLevel;
  int verbose;

  void setPlan();
  bool hasCompleteGraph() const;
};

} // namespace tilecrypt

#endif
