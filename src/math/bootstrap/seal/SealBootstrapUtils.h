#ifndef SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H
#define SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H

#include <complex>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace tilecrypt {

class HeContext;
class Chebyshev;
class FFTUtils;
class FFTLayer;
class FunctionalMatrix;

/// Everything bootstrapping over the SEAL backend computes once per context
/// and configuration: the chain indexes at which the transforms run, the
/// factors that tie the modular reduction to the first prime q of the
/// modulus chain, the Chebyshev rows of cos(pi x) and sin(pi x) and the
/// roots of unity. After construction it is only read; every operation is
/// const and may be called from several threads.
///
/// The modular reduction turns a slot value t = m + q I (m small against q,
/// I a small integer) into (q / 2 pi) sin(2 pi t / q), close to m: the slot
/// is scaled to s = 2 t / (R q), cos(pi s) and sin(pi s) are evaluated by
/// their Chebyshev rows, e^{i pi s} is raised to the power R by squaring and
/// twice its imaginary part is taken.
class SealBootstrapUtils
{
public:
  /// Chain index of the result when the configuration leaves it at -1.
  static constexpr int defaultTargetChainIndex = 4;

  /// Builds the parameters for he and config. firstMod 0 takes q from the
  /// context's modulus chain. Throws std::runtime_error when the chain is
  /// too short ("Can't bootstrap. Need chain with at least ..."), when
  /// config.nT lies outside 13 .. 50 ("i too small" / "i too big"), and
  /// std::invalid_argument when exactly one of reservedFlag and
  /// useEncodingFactors is not set (the factors would be applied twice or
  /// never).
  SealBootstrapUtils(const HeContext& he,
                     const BootstrapConfig& config,
                     uint64_t firstMod = 0);
  explicit SealBootstrapUtils(const HeContext& he);
  ~SealBootstrapUtils();

  SealBootstrapUtils(const SealBootstrapUtils&) = delete;
  SealBootstrapUtils& operator=(const SealBootstrapUtils&) = delete;

  // ---- cost --------------------------------------------------------------

  /// The power to which e^{i pi s} is raised: 72 for every slot count.
  static int computeR(int numSlots);

  /// Chain indexes one bootstrapping consumes: coef2slot (3 by FFT layers,
  /// 2 by matrix), the modular reduction (getModReductionDepth) and
  /// slot2coef (2 by FFT layers, 1 by matrix). 16 for the default
  /// configuration, 14 with both transforms by matrix.
  static int getExpectedBSCost(const BootstrapConfig& config, int numSlots);

  /// getExpectedBSCost of a default configuration: 16.
  static int getDefaultExpectedBSCost();

  /// Chain indexes the modular reduction consumes at most: the Chebyshev
  /// evaluation of nT coefficients, the power R, and 3 more (the r1 and r2
  /// products) with reservedFlag.
  static int getModReductionDepth(const BootstrapConfig& config, int numSlots);

  /// Chain indexes powInPlace(x, d) consumes.
  static int getPowDepth(int d);

  // ---- parameters --------------------------------------------------------

  int getR() const { return R; }
  double getR1() const { return r1; }
  double getR2() const { return r2; }
  double getEncFactor() const { return encFactor; }
  double getDecFactor() const { return decFactor; }
  double getBaseScale() const { return baseScale; }
  int getCost() const { return cost; }
  int getTargetChainIndex() const { return targetChainIndex; }
  int getEncodingChainIndex() const { return encodingChainIndex; }
  int getDecodingChainIndex() const { return decodingChainIndex; }
  int getNumSlots() const { return numSlots; }
  int getRootsOrder() const { return rootsOrder; }
  int getRingDegree() const { return ringDegree; }
  uint64_t getFirstMod() const { return firstMod; }
  const BootstrapConfig& getConfig() const { return config; }
  const HeContext& getHeContext() const { return he; }
  const std::vector<long double>& getCosCoefs() const { return cosCoefs; }
  const std::vector<long double>& getSinCoefs() const { return sinCoefs; }
  const std::vector<std::complex<double>>& getRootsOfUnity() const
  {
    return rootsOfUnity;
  }
  std::complex<double> getScaleMultiplier() const { return scaleMultiplier; }

  /// Prints the context and the reduction's parameters.
  void printSignature(std::ostream& out) const;

  // ---- small numeric helpers --------------------------------------------

  /// base^exp mod m (0 when base is a multiple of m, 1 for exp <= 0).
  static int powMod(int base, int exp, int mod);

  /// The root of unity of index (k 5^j) mod M.
  std::complex<double> zeta(int j, int k) const;

  /// value in every slot, encoded at chainIndex with the given scale.
  PTile encode(int value, int chainIndex, double scale) const;
  PTile encode(double value, int chainIndex, double scale) const;

  /// value in every slot at scale 1 (chainIndex -1: the encoder's default).
  PTile getScale1Encoding(const std::complex<double>& value,
                          int chainIndex) const;

  /// The plaintext scale with which a ciphertext of scale inputScale at
  /// chainIndex, multiplied and rescaled twice, lands exactly on the
  /// context's accurate scale two chain indexes lower (the default scale on
  /// a mockup context).
  double getRequiredScaleOfMultipliedPTile(double inputScale,
                                           int chainIndex,
                                           double unused) const;

  /// The values of the mockup twin of a debug ciphertext; empty for any
  /// other ciphertext.
  std::vector<std::complex<double>> decryptDecodeComplexMockup(
    const CTile& c) const;

  /// Horner's rule on a plain number; at least one coefficient.
  static double polyEvalPlainHorner(std::vector<double> coefs, double x);

  // ---- linear transforms ------------------------------------------------
  // coef2slot moves the coefficients of a ciphertext raised at the encoding
  // chain index into its slots (times encFactor); slot2coef moves slots back
  // into coefficients (times decFactor). By FFT layers (real data) or by a
  // product with an encoded n x n matrix.

  /// Builds the rotation tree and computes, or loads from verified files
  /// under getOutputDir() + "/bootstrap/", the matrices or FFT layers. Done
  /// once; the transforms below refuse to run before it. Not thread-safe.
  void prepareTransforms();
  bool isPrepared() const { return prepared; }

  /// x at the encoding chain index: (2 Re(Mx), 2 Im(Mx) or empty), both
  /// three chain indexes lower by FFT, two by matrix.
  std::pair<CTile, CTile> coef2slot(const CTile& x) const;
  /// a (and b for complex data) at the decoding chain index or above: the
  /// result at the target chain index.
  CTile slot2coef(CTile& a, CTile& b) const;
  std::pair<CTile, CTile> coef2slotFFT(const CTile& x) const;
  CTile slot2coefFFT(const CTile& x) const;

  /// sum_k rot_k(x) diag_k (no rescale); the diagonals at x's chain index.
  CTile getMulCipherWithDiagonalizedMatrix(const CTile& x,
                                           const std::vector<PTile>& diagonals) const;
  CTile getMulCipherWithDiagonalizedDecodingMatrix(
    const CTile& x,
    const std::vector<PTile>& diagonals) const;
  std::pair<CTile, CTile> getMulCipherWithDiagonalizedEncodingMatrix(
    const CTile& x,
    const std::vector<PTile>& diagonals) const;

  /// out[k] = x rotated left by k for every k < n, along the rotation tree
  /// (one power-of-two step each; every level in parallel).
  void getAllRotationsOf(const CTile& x, std::vector<CTile>& out) const;
  /// The tree: each rotation one power-of-two step from one of the level
  /// before, the smaller step winning within a level.
  void createRotationDependencyMap();
  const std::vector<int>& getRotationFrom() const { return rotationFrom; }
  const std::vector<int>& getRotationBy() const { return rotationBy; }
  const std::vector<int>& getRotationLevel() const { return rotationLevel; }
  const std::vector<std::vector<int>>& getRotationsByLevel() const
  {
    return rotationsByLevel;
  }

  /// The diagonals of m's view, each times factor, encoded at chainIndex
  /// (scale -1: the encoder's default).
  std::shared_ptr<std::vector<PTile>> getEncodedVectorsFromFunctionalMatrix(
    const FunctionalMatrix& m,
    int chainIndex,
    double factor,
    double scale) const;

  const std::shared_ptr<FFTUtils>& getFFTUtils() const { return fftUtils; }
  std::shared_ptr<std::vector<PTile>> getEncodingMatrix() const { return encodingMatrix; }
  std::shared_ptr<std::vector<PTile>> getDecodingRealsMatrix() const
  {
    return decodingRealsMatrix;
  }

  /// -1000 ln(factor), truncated: the factor part of a file name.
  static int factorPart(double factor);
  /// prefix + chainIndex + "_F" + factorPart(factor) + ".bin".
  static std::string transformFileName(const std::string& prefix,
                                       int chainIndex,
                                       double factor);

  // ---- modular reduction ------------------------------------------------

  /// modInPlace with the utilities' R, r1 and r2, in its own timer section.
  void modInPlaceForBootstrap(CTile& x, double q, bool verbose) const;

  /// Replaces every slot t of x by 2 sin(pi R s) (times r2 with
  /// reservedFlag), s the slot after the multiplication by r1 (with
  /// reservedFlag) or as it stands. R = -1 takes R, r1 and r2 of the
  /// utilities; any other R recomputes r1 = 2 / (R q) and r2 = q / (4 pi).
  /// In verbose mode prints every stage and refuses a slot whose |s| is above
  /// 0.5.
  void modInPlace(CTile& x, double q, bool verbose, int R) const;

  /// x becomes x^d slot-wise by right-to-left binary powering. d < 0 throws
  /// "d must be >= 0" with x unchanged; d = 0 gives a fresh encryption of
  /// ones.
  void powInPlace(CTile& x, int d) const;
  CTile pow(const CTile& x, int d) const;

  /// From c = cos a and s = sin a, c becomes cos(n a) and s sin(n a) by
  /// doubling; n a power of two ("n must be >= 1", "n must be power of 2").
  void multiplyAngleInPlace(CTile& c, CTile& s, int n) const;

  /// Measures modInPlace on inputs y + m q for m = 0 .. M and y = 0 .. Z in
  /// numSteps steps, writes the errors to fileName (CSV) and returns the
  /// largest absolute error. numSteps below 1 is refused.
  double searchMods(double q,
                    double Z,
                    int M,
                    int R,
                    int numSteps,
                    const std::string& fileName) const;

  /// Reduction through a fixed polynomial of degree 43, printing each stage.
  void modInPlaceViaPolyEstimate(CTile& x, double q) const;

  // ---- polynomials in the power basis -----------------------------------
  // coefs[i] multiplies x^i. A coefficient is negligible when its magnitude
  // is at most 1 / the context's default scale.

  /// Depth-first powers, plaintext coefficients; at least two coefficients
  /// (std::invalid_argument otherwise); "Can't evaluate zero polynomial to
  /// Ctxt" when every one is negligible (x unchanged).
  CTile polyEval(const std::vector<double>& coefs, const CTile& x) const;
  void polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const;
  void polyEvalDFS(CTile& result,
                   const std::vector<double>& coefs,
                   CTile& x,
                   int index,
                   CTile& xPow,
                   bool& first) const;

  /// Memoised powers x^c = x^{c/2} x^{(c+1)/2}, scalar coefficients.
  void polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const;
  void recursiveExp(CTile& out,
                    CTile& x,
                    int c,
                    std::vector<std::shared_ptr<CTile>>& powers) const;

  /// Horner's rule with encrypted coefficients; at least one coefficient.
  CTile polyEvalHorner(std::vector<double>& coefs, const CTile& x) const;

  /// Coefficients multiplied into the lowest factor first; at least two
  /// coefficients.
  CTile polyEvalCoefFirst(const std::vector<double>& coefs,
                          const CTile& x) const;

private:
  const HeContext& he;
  std::shared_ptr<Chebyshev> chebyshev;
  int rootsOrder = 0;
  int ringDegree = 0;
  std::vector<std::complex<double>> rootsOfUnity;
  BootstrapConfig config;
  int cost = 0;
  int numSlots = 0;
  std::vector<long double> cosCoefs;
  std::vector<long double> sinCoefs;
  int R = 0;
  uint64_t firstMod = 0;
  double r1 = 0;
  double encFactor = 1;
  double baseScale = 1;
  double r2 = 0;
  double decFactor = 1;
  int targetChainIndex = 0;
  int encodingChainIndex = 0;
  int decodingChainIndex = 0;
  std::complex<double> scaleMultiplier;
  std::shared_ptr<std::vector<PTile>> encodingMatrix;
  std::shared_ptr<std::vector<PTile>> decodingMatrixFirstHalf;
  std::shared_ptr<std::vector<PTile>> decodingMatrixSecondHalf;
  std::shared_ptr<std::vector<PTile>> decodingRealsMatrix;
  std::vector<int> rotationFrom;
  std::vector<int> rotationBy;
  std::vector<int> rotationLevel;
  std::vector<std::vector<int>> rotationsByLevel;
  std::shared_ptr<FFTUtils> fftUtils;
  bool prepared = false;

  void setRootsOfUnity();
  void setEncodingMatrices();
  void setEncodingRealsMatrices();
  void checkMatrixMemory() const;
  void requirePrepared() const;
  bool loadLayers(std::vector<FFTLayer>& layers,
                  const std::string& name,
                  const std::string& description) const;
  void storeLayers(const std::vector<FFTLayer>& layers,
                   const std::string& name,
                   const std::string& description) const;
  std::shared_ptr<std::vector<PTile>> loadOrComputeMatrix(const FunctionalMatrix& m,
                                                          const std::string& name,
                                                          const std::string& transform,
                                                          int chainIndex,
                                                          double factor,
                                                          double scale) const;
  bool isNegligible(double c) const;
};

} // namespace tilecrypt

#endif
