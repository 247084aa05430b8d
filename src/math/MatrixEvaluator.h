#ifndef SRC_MATH_MATRIXEVALUATOR_H
#define SRC_MATH_MATRIXEVALUATOR_H

#include <map>
#include <memory>
#include <vector>

#include "math/TTShape.h"

namespace tilecrypt {

class CTile;
class CTileTensor;
class HeContext;
class PTile;

/// Multiplies and transposes encrypted square matrices by the diagonal
/// method.
///
/// A d x d block lives in one ciphertext tile, row-major, each element
/// repeated t times in consecutive slots (tile shape (d, d, t); t matrices
/// side by side). A permutation or masked shift of the d * d elements is a
/// sum, over its nonzero diagonals, of the rotated ciphertext times an
/// encoded 0/1 plaintext. The product uses
///   A * B = sum over k < d of phi^k(sigma(A)) * psi^k(tau(B)),
/// with sigma, tau and the transpose evaluated by baby-step giant-step.
/// Tile tensors of shape [rows/d, cols/d, batch/t] are multiplied block by
/// block.
///
/// Encoded diagonal plaintexts are cached per transform and chain index. The
/// caches make the evaluator stateful: one evaluator must not be used by two
/// threads at once. Inside a product and a transform the independent
/// rotations, plaintext encodings and products run over the cores (outside a
/// parallel region; within one, on the calling thread).
class MatrixEvaluator
{
public:
  /// One diagonal of a linear transform of the d * d element positions: the
  /// transform takes the input rotated left by index elements times values.
  struct Diagonal
  {
    int index = 0;
    std::vector<double> values;
    void debugPrint() const;
  };

  /// Encoded plaintexts of one transform, by diagonal index, valid at one
  /// chain index.
  struct DiagonalCache
  {
    int chainIndex = -1;
    std::map<int, std::shared_ptr<PTile>> tiles;
  };

  /// tileShape must be (d, d, t) with d >= 2; the transpose diagonals are
  /// built when buildTranspose is set.
  MatrixEvaluator(const HeContext& he,
                  const std::vector<int>& tileShape,
                  bool buildTranspose);
  /// Tile shape (d, d, 1), with the transpose diagonals.
  MatrixEvaluator(const HeContext& he, int d);

  MatrixEvaluator(const MatrixEvaluator&) = delete;
  MatrixEvaluator& operator=(const MatrixEvaluator&) = delete;

  /// result = a * b block by block. a is [m/d, k/d, x/t] and b [k/d, n/d,
  /// y/t]; along dimension 2 a must have one tile or as many as b.
  void mult(const CTileTensor& a, const CTileTensor& b, CTileTensor& result);
  /// The product of two blocks whose sigma and tau transforms are applied.
  void mult(const CTile& sigmaA, const CTile& tauB, CTile& result);

  void transpose(const CTileTensor& input, CTileTensor& result);
  void transpose(const CTile& input, CTile& result);

  /// Direct evaluation of a diagonal list.
  void linearTransform(const CTile& input,
                       const std::vector<Diagonal>& diagonals,
                       CTile& result) const;
  /// Baby-step giant-step evaluation of a diagonal list with equally spaced
  /// indexes.
  void linearTransformBsgs(const CTile& input,
                           const std::vector<Diagonal>& diagonals,
                           DiagonalCache& cache,
                           CTile& result) const;
  /// phi^k(a); aLow is a at the chain index a reaches after a plaintext
  /// multiplication.
  void linearTransformPhi(const CTile& a,
                          const CTile& aLow,
                          int k,
                          CTile& result);
  /// The diagonal of index diagonalIndex rotated right by rotation elements,
  /// encoded at chainIndex (cached).
  std::shared_ptr<PTile> rotateDiagonal(int diagonalIndex,
                                        int rotation,
                                        const std::vector<Diagonal>& diagonals,
                                        int chainIndex,
                                        DiagonalCache& cache) const;

  /// Checks that a and b are three-dimensional, tiled by the tile shape,
  /// with a's dimension 1 equal to b's dimension 0.
  void validateMatrices(const CTileTensor& a, const CTileTensor& b) const;

  std::vector<Diagonal> buildSigmaDiags() const;
  std::vector<Diagonal> buildTauDiags() const;
  std::vector<Diagonal> buildTransposeDiags() const;
  std::vector<std::vector<Diagonal>> buildPhiPowerDiags() const;

  std::vector<Diagonal> getSigmaDiags() const { return sigmaDiags; }
  std::vector<Diagonal> getTauDiags() const { return tauDiags; }
  std::vector<Diagonal> getTransposeDiags() const { return transposeDiags; }
  std::map<int, std::shared_ptr<PTile>> getSigmaPtileCache() const
  {
    return sigmaCache.tiles;
  }
  std::map<int, std::shared_ptr<PTile>> getTauPtileCache() const
  {
    return tauCache.tiles;
  }
  std::map<int, std::shared_ptr<PTile>> getTransposePtileCache() const
  {
    return transposeCache.tiles;
  }
  int getSigmaCacheChainIndex() const { return sigmaCache.chainIndex; }
  int getTauCacheChainIndex() const { return tauCache.chainIndex; }
  int getTransposeCacheChainIndex() const { return transposeCache.chainIndex; }

private:
  const HeContext& he;
  int d;
  std::vector<int> tileShape;
  TTShape encodingShape;
  int duplicateFactor;
  std::vector<std::vector<Diagonal>> phiPowerDiags;
  std::vector<Diagonal> sigmaDiags;
  std::vector<Diagonal> tauDiags;
  std::vector<Diagonal> transposeDiags;
  int phiCacheChainIndex = -1;
  DiagonalCache sigmaCache;
  DiagonalCache transposeCache;
  DiagonalCache tauCache;
  std::map<int, std::map<int, std::shared_ptr<PTile>>> phiCache;

  /// The values encoded as one plaintext at chainIndex.
  std::shared_ptr<PTile> encodeDiagonal(const std::vector<double>& values,
                                        int chainIndex) const;
  /// Each value list encoded at chainIndex, over the cores.
  std::vector<std::shared_ptr<PTile>> encodeDiagonals(
    const std::vector<std::vector<double>>& values,
    int chainIndex) const;
  /// The values of a diagonal rotated right by rotation elements.
  std::vector<double> rotatedDiagonalValues(
    int diagonalIndex,
    int rotation,
    const std::vector<Diagonal>& diagonals) const;
  /// Encodes the missing phi plaintexts of the powers in [fromK, toK) at the
  /// chain index (the cache holds one chain index).
  void fillPhiCache(int chainIndex, int fromK, int toK);
  /// phi^k(a) with the power's plaintext already cached; only reads the
  /// cache, so several threads may apply powers at once.
  void applyPhi(const CTile& a, const CTile& aLow, int k, CTile& result) const;
  /// The rotations of input by base + k * unit for k < count, each made
  /// from the rotation for k without its highest bit by one more rotation:
  /// level by level (by the number of bits of k), each level over the cores
  /// and, when recording, a block of independent rotations.
  std::vector<CTile> rotationsByBits(const CTile& input,
                                     int count,
                                     int unit,
                                     int base) const;
};

} // namespace tilecrypt

#endif
