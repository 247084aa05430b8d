#ifndef SRC_MATH_AES_IMPL_AESELEMENT_H
#define SRC_MATH_AES_IMPL_AESELEMENT_H

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class CTile;
class HeContext;

/// A few bytes held under FHE in bit-sliced form: one CTile per bit, slot b
/// of every CTile belonging to the b-th of up to slotCount() AES blocks
/// processed together. Byte i of an AES state is the state byte at row
/// i mod 4 and column i / 4; the flat order of the bits is byte-major (flat
/// index 8 i + j is bit j of byte i). Bit j of a byte has weight 2^j when
/// lsbFirst is set, else 2^(7-j).
///
/// Common base of the AES state, the round keys and the GCM hash-key table
/// entries. Bulk operations run parallel loops inside one call; an element is
/// not to be changed from several threads at once.
class AesElement : public SaveableBasic
{
public:
  explicit AesElement(const HeContext& he,
                      Verbosity verbosity = VERBOSITY_NONE,
                      std::ostream& out = std::cout);
  AesElement(const AesElement& other);
  AesElement& operator=(const AesElement& other);
  AesElement(AesElement&& other) noexcept;
  AesElement& operator=(AesElement&& other) noexcept;
  ~AesElement() override;

  /// Gives this element the byte and bit structure of other, every tile a
  /// deep copy of the corresponding tile of other.
  void deepCopyFromOther(const AesElement& other);

  /// Packs the blocks (all of one size, at most slotCount() of them) into
  /// bit tiles at chainIndex; slots from the number of blocks on hold 0.
  /// Refused on an element already packed.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                 int chainIndex,
                 bool lsbFirst);
  /// The input checks of heEncrypt.
  void validateData(const std::vector<std::vector<uint8_t>>& blocks) const;
  /// Checks that the element is packed and whole, and optionally that all its
  /// tiles share one chain index.
  virtual void validate(bool validateSameChainIndex) const;
  virtual int getNumUsedTiles() const;

  std::vector<std::shared_ptr<CTile>>& getByte(int row, int col);
  const std::vector<std::shared_ptr<CTile>>& getByte(int row, int col) const;
  std::shared_ptr<CTile> getBitByByte(int byteIndex, int bitIndex);
  std::shared_ptr<const CTile> getBitByByte(int byteIndex, int bitIndex) const;
  std::shared_ptr<CTile> getBitByRowCol(int row, int col, int bit);
  std::shared_ptr<const CTile> getBitByRowCol(int row, int col, int bit) const;
  /// The tile pointers (not copies) in flat order.
  std::vector<std::shared_ptr<CTile>> getFlattenedCTiles() const;
  std::shared_ptr<CTile> getBitFlattened(int index);
  std::shared_ptr<const CTile> getBitFlattened(int index) const;

  int getChainIndex() const;
  void setChainIndex(int chainIndex);
  /// Lowers every tile to the lowest chain index among them.
  void alignChainIndexes();
  std::pair<DeviceType, int> getCurrentDevice() const;
  /// False when the tiles live on a GPU, whose work is not split.
  bool shouldParallelize() const;

  /// Bootstraps every tile, two at a time where the scheme supports it.
  void bootstrap();
  /// Pulls the bits of bytes 0 to 15 towards 0 and 1 with 3x^2 - 2x^3 (two
  /// levels).
  void reduceNoise();

  /// Below VERBOSITY_REGULAR nothing; at VERBOSITY_REGULAR the chain index;
  /// from VERBOSITY_DETAILED time, memory and, with the secret key, noise
  /// figures; above VERBOSITY_DETAILED also the decrypted blocks, unless the
  /// element holds key material (see printsBlocks).
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  void debugPrintInternal(const std::string& title) const;
  /// Decrypt and print the blocks (needs the secret key); refused for key
  /// material.
  void debugPrintAesBlocks(std::ostream& out, bool asMatrix, bool asBits) const;
  void debugPrintAesBlock(unsigned int index,
                          std::ostream& out,
                          bool asMatrix,
                          bool asBits) const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  const HeContext& getHeContext() const { return he; }
  bool isPacked() const { return packed; }
  uint32_t getNumBlocks() const { return numBlocks; }
  bool getLsbFirst() const { return lsbFirst; }
  int getNumBytes() const { return static_cast<int>(tiles.size()); }

protected:
  /// Whether debugPrint may decrypt and show the blocks. Elements that hold
  /// key material answer false, so that no verbosity shows a key in the
  /// clear.
  virtual bool printsBlocks() const { return true; }
  /// Throws when printsBlocks() is false.
  void refuseKeyMaterial() const;
  /// Blocks first to first + count - 1, decrypted (bytes 0 to 15).
  std::vector<std::vector<uint8_t>> decryptBlocks(uint32_t first,
                                                  uint32_t count) const;

  const HeContext& he;
  bool packed = false;
  uint32_t numBlocks = 0;
  bool lsbFirst = true;
  std::vector<std::vector<std::shared_ptr<CTile>>> tiles;
  Verbosity verbosity;
  std::ostream& out;
  mutable std::optional<std::chrono::steady_clock::time_point> lastPrintTime;
};

} // namespace tilecrypt

#endif
