#ifndef SRC_MATH_TTENCODER_H
#define SRC_MATH_TTENCODER_H

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "math/GenericPackingConfig.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace tilecrypt {

class HeContext;
class Encoder;
class PTile;
class PTileTensor;
class CTileTensor;
class DoubleTensor;
class ComplexTensor;
class TTTileMapping;

/// Moves cleartext tensors into tile tensors and back.
///
/// Encoding packs a DoubleTensor into the plaintext tiles of a PTileTensor
/// according to a TTShape; encryption turns a PTileTensor into a CTileTensor.
/// Decoding (decrypt, decodeDouble) reverses both, and assertEquals/testMse
/// compare an encrypted tile tensor with expected values.
///
/// The lazy mode decides what encode and encrypt leave behind:
/// - NONE: every tile is encoded now;
/// - LAZY_ENCODING: encode only keeps the cleartext values in the PTileTensor,
///   whose tiles are encoded one at a time on demand (encodeOneTile) or all
///   at once on wake-up; such an encoder cannot encrypt;
/// - LAZY_LOADING: the result is filled, then put to sleep (saved to its
///   lazy-load file, which must be set beforehand, and its tiles released).
///
/// A chain index of -1 selects the context's default. Every chain index is
/// checked before any tile is touched. Tiles are encoded at the Encoder's
/// default scale. Copies share the Encoder.
class TTEncoder
{
public:
  explicit TTEncoder(const HeContext& he, LazyMode lazyMode = NONE);
  TTEncoder(const TTEncoder& src) = default;
  TTEncoder& operator=(const TTEncoder& src) = default;
  ~TTEncoder();

  /// The per-tile encoder.
  const Encoder& getEncoder() const { return *encoder; }

  const HeContext& getHeContext() const { return *he; }
  LazyMode getLazyMode() const { return lazyMode; }

  // ---------------------------------------------------------------------
  // Encoding and encryption

  /// Packs vals into res by shape. Incomplete dimensions of the shape take
  /// their original sizes from vals; res receives the completed shape (the
  /// caller's shape is unchanged). Every check fails before res changes:
  /// an empty shape, tiles of a slot count other than the context's, unknown
  /// unused slots, a tensor order or size that does not match the shape,
  /// complex packing not supported or on more than one dimension, and an
  /// illegal chain index.
  void encode(PTileTensor& res,
              const TTShape& shape,
              const DoubleTensor& vals,
              int chainIndex = -1) const;

  /// encode of a tensor with one element per dimension holding value; a
  /// complete shape must therefore have original size 1 everywhere.
  void encode(PTileTensor& res,
              const TTShape& shape,
              double value,
              int chainIndex = -1) const;

  /// Encrypts every tile of the packed src into res.
  void encrypt(CTileTensor& res, const PTileTensor& src) const;

  /// encode with lazy mode NONE into a fresh PTileTensor, then encrypt with
  /// this encoder.
  void encodeEncrypt(CTileTensor& res,
                     const TTShape& shape,
                     const DoubleTensor& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTileTensor& res,
                     const TTShape& shape,
                     double value,
                     int chainIndex = -1) const;

  /// encodeEncrypt with the shape and chain index of generic packing.
  void encodeEncryptGenericPacking(
    CTileTensor& res,
    const DoubleTensor& vals,
    const GenericPackingConfig& genericPackingConfig) const;

  /// Encodes tile tileIndex of a lazily encoded tensor (laid out by shape)
  /// into res; with a non-empty mask, slot i's value is multiplied by
  /// mask[i]. A mask longer than the tile's slot count is refused with
  /// std::invalid_argument. On a circuit-recording context with message-tile
  /// encoding on, the tile is recorded as a message-tile extraction of the
  /// values valsId instead, unless a mask is given.
  void encodeOneTile(PTile& res,
                     const TTShape& shape,
                     const DoubleTensor& vals,
                     int valsId,
                     int tileIndex,
                     const std::vector<int>& mask,
                     int chainIndex,
                     std::shared_ptr<const TTTileMapping> mapping) const;
  void encodeOneTile(PTile& res,
                     const TTShape& shape,
                     const ComplexTensor& vals,
                     int valsId,
                     int tileIndex,
                     const std::vector<int>& mask,
                     int chainIndex,
                     std::shared_ptr<const TTTileMapping> mapping) const;

  /// The slot values of tile tileIndex of vals laid out by the complete
  /// shape: through the mapping when given, else by walking the tile.
  static void extractTileValues(std::vector<double>& out,
                                const DoubleTensor& vals,
                                const TTShape& shape,
                                int tileIndex,
                                std::shared_ptr<const TTTileMapping> mapping);
  static void extractTileValues(std::vector<std::complex<double>>& out,
                                const ComplexTensor& vals,
                                const TTShape& shape,
                                int tileIndex,
                                std::shared_ptr<const TTTileMapping> mapping);

  // ---------------------------------------------------------------------
  // Decoding and comparison

  /// Decrypts every tile of the packed src into res.
  void decrypt(PTileTensor& res, const CTileTensor& src) const;

  /// The tensor of the shape's original sizes. A lazily encoded src returns
  /// its kept values without decoding tiles. Each element is read from one
  /// used slot that names it: for a dimension of original size 1 spread over
  /// several tiles (duplicated), only the tiles at tile index 0 along it are
  /// read; within a tile the last such slot in slot order is taken.
  /// Complex-packed tensors are unpacked with the block size they were
  /// packed with (TTComplexPackUtils::getPackingBlockSize).
  DoubleTensor decodeDouble(const PTileTensor& src) const;

  DoubleTensor decryptDecodeDouble(const CTileTensor& src) const;

  /// Compares the decrypted values of src with expectedVals (same shape as
  /// src's original sizes) element by element: absolute difference, or
  /// relative difference when percent is true (relative to the actual value,
  /// or the expected value's magnitude when the actual is 0). Returns the
  /// largest absolute difference; on the first element out of tolerance,
  /// prints a report to standard output and throws std::runtime_error
  /// "Assert Equals Failed".
  double assertEquals(const CTileTensor& src,
                      const std::string& title,
                      const DoubleTensor& expectedVals,
                      double eps = 1e-6,
                      bool percent = false) const;

  /// DoubleTensor::testMse of the decrypted values against expected.
  double testMse(const CTileTensor& src,
                 const DoubleTensor& expected,
                 const std::string& title,
                 double eps) const;

private:
  /// encrypt; with release set (src itself), each plaintext tile is freed
  /// once encrypted, so a large tensor never holds all its plaintexts and
  /// all its ciphertexts at once.
  void encryptTiles(CTileTensor& res,
                    const PTileTensor& src,
                    PTileTensor* release) const;

  const HeContext* he;
  std::shared_ptr<Encoder> encoder;
  LazyMode lazyMode;
};

} // namespace tilecrypt

#endif
