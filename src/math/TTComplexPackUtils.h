#ifndef SRC_MATH_TTCOMPLEXPACKUTILS_H
#define SRC_MATH_TTCOMPLEXPACKUTILS_H

#include <memory>

#include "math/TTDim.h"
#include "math/TTShape.h"

namespace tilecrypt {

class ComplexTensor;
class DoubleTensor;
class Encoder;
class TileTensor;
class TTTileMapping;

/// Complex packing: two real values in one slot (real and imaginary part),
/// halving the slots needed along one dimension of a tile tensor.
///
/// Two pairings of values exist:
/// - block pairing (complexPackingPreprocessing, used by the tile tensor
///   encoder): along the complex-packed dimension the values are cut into
///   blocks of 2 * p, p the pack size given by getPackingBlockSize; value k
///   (k < p) of a block is the real part and value p + k the imaginary part
///   of complex element k of the block. Decoding must unpack with the same
///   getPackingBlockSize of the tensor's shape.
/// - adjacent pairing (encode and decode here): the slot with logical index l
///   holds value 2l as real part and value 2l + 1 as imaginary part.
///
/// The tile tensors passed to encodeComplex, encode and decode hold plaintext
/// tiles (PTileTensor); their tile arrays must already be sized.
class TTComplexPackUtils
{
public:
  TTComplexPackUtils() = delete;

  /// The rules of a complex-packed dimension (std::invalid_argument): not
  /// interleaved, an even number of values, an even number of duplicated
  /// values.
  static void validateDimValues(const TTDim& dim);

  /// Whether two dimensions may be combined by an element-wise operation as
  /// far as complex packing is concerned.
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType action);

  /// The pack size of block pairing for a shape with a complex-packed
  /// dimension c: the tile size of dimension c, or, when c is the first
  /// dimension of a diagonalized shape, the product of the tile sizes of the
  /// first two dimensions. Encoding and decoding both use it.
  static int getPackingBlockSize(const TTShape& shape);

  /// The shape with its complex-packed dimension rewritten as an ordinary
  /// dimension counted in slots.
  static TTShape createPreprocessedShapeForComplexPacking(const TTShape& shape);

  /// The preprocessed shape and the block-paired complex values of vals.
  /// Nothing is written on failure.
  static void complexPackingPreprocessing(const TTShape& shape,
                                          const DoubleTensor& vals,
                                          TTShape& preprocessedShape,
                                          ComplexTensor& packedVals);

  /// Encodes every tile of res (laid out by shape) from the complex values,
  /// through the mapping when one is given. With fillValues false every tile
  /// is encoded from an empty vector (data-less contexts).
  static void encodeComplex(TileTensor& res,
                            const TTShape& shape,
                            const Encoder& encoder,
                            const ComplexTensor& vals,
                            int chainIndex,
                            std::shared_ptr<const TTTileMapping> mapping,
                            bool fillValues);

  /// Adjacent pairing of vals into the tiles of res, laid out by res's own
  /// shape.
  static void encode(TileTensor& res,
                     const DoubleTensor& vals,
                     const Encoder& encoder,
                     int chainIndex,
                     bool fillValues);

  /// Inverse of encode; res must already have the original sizes of src's
  /// shape.
  static void decode(DoubleTensor& res,
                     const TileTensor& src,
                     const Encoder& encoder);
};

} // namespace tilecrypt

#endif
