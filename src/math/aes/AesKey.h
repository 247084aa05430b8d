#ifndef SRC_MATH_AES_AESKEY_H
#define SRC_MATH_AES_AESKEY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class AesBitwiseKey;
class CTile;
class HeContext;

/// The client's AES key (128, 192 or 256 bits) encrypted under FHE, for
/// transciphering. It is held either as bit-sliced round keys (128 CTiles
/// per round key, every slot holding the bit) at the chain index where AES
/// under FHE adds them, or compressed: one CTile whose slot 128 r + 8 b + j
/// holds bit j (least significant first) of byte b of round key r. The
/// compressed form is small to save and send; loading always rebuilds the
/// round keys (one plaintext product and one slot sum per bit, and a
/// bootstrap where needed).
///
/// The key is never printed decrypted, at any verbosity. Not to be changed
/// from several threads at once.
class AesKey : public Saveable
{
public:
  explicit AesKey(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesKey() override;

  /// Encrypts a master key of 16, 24 or 32 bytes, compressed or as round
  /// keys. Meant to be called once on a fresh key.
  void heEncrypt(const std::vector<uint8_t>& key, bool compress);

  int getNumRoundKeys() const;
  const HeContext& getHeContext() const { return he; }
  int getNumUsedTiles() const;
  /// The chain index at which the round keys meet the state; needs a
  /// context with bootstrapping.
  int getChainIndexAtAddRoundKey() const;
  void validateLegal() const;
  /// validateLegal, and held as round keys.
  void validatePrepared() const;
  void setChainIndex(int chainIndex);
  int getChainIndex() const;
  /// Rebuilds the round keys from the compressed form.
  void uncompress();

  bool isCompressed() const { return compressed; }
  int getKeySize() const { return keySize; }
  /// The round keys in round order (empty while compressed).
  const std::vector<std::shared_ptr<AesBitwiseKey>>& getRoundKeys() const
  {
    return roundKeys;
  }
  std::shared_ptr<const CTile> getCompressedBits() const
  {
    return compressedBits;
  }

  /// From VERBOSITY_REGULAR: the form and, per round key, the chain index;
  /// memory and noise figures at higher levels. Never the key bits.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AesKey"; }

  /// The bits of each byte, least significant first.
  static std::vector<bool> extractBits(const std::vector<uint8_t>& bytes);
  void encryptCompressed(const std::vector<std::vector<uint8_t>>& roundKeys);
  void encryptBits(const std::vector<bool>& bits);

  /// Most round-key bodies a saved key may announce.
  static constexpr size_t MAX_LOADED_ROUND_KEYS = 100000;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseKey>> roundKeys;
  std::shared_ptr<CTile> compressedBits;
  bool initialized = false;
  bool compressed = true;
  int32_t keySize = -1;
  Verbosity verbosity;
};

} // namespace tilecrypt

#endif
