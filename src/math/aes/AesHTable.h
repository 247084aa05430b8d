#ifndef SRC_MATH_AES_AESHTABLE_H
#define SRC_MATH_AES_AESHTABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class AesBitwiseHTable;
class HeContext;

/// The powers H^1 ... H^(m + 1) of the GCM hash key H = E_K(0^128), each
/// encrypted bit-sliced (128 bit CTiles, most significant bit first) for the
/// tag check of GCM decryption under FHE. Group b holds H^(b S + j + 1) in
/// slot j (S the slot count); the last group's spare slots hold 0. m, the
/// largest number of AES blocks one authentication may cover, is chosen when
/// the table is built; the length block of GHASH needs the extra power.
///
/// Built in the plain by whoever holds the AES key (heEncrypt), saved as
/// "AesHTable", loaded on the evaluating side and set on the AES converter.
/// The powers are key material: the table is never printed decrypted, at any
/// verbosity. Not to be changed from several threads at once.
class AesHTable : public Saveable
{
public:
  explicit AesHTable(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);
  ~AesHTable() override;

  /// Builds and encrypts the table from the plain AES key (16, 24 or 32
  /// bytes) for up to sizeMaxAuthGroup blocks (0: the slot count). Replaces
  /// any earlier table; a refused call leaves the table as it was.
  void heEncrypt(const std::vector<uint8_t>& key, unsigned int sizeMaxAuthGroup);

  unsigned int getSizeMaxAuthGroup() const { return sizeMaxAuthGroup; }
  const HeContext& getHeContext() const { return he; }
  bool isInitialized() const { return initialized; }
  /// ceil((sizeMaxAuthGroup + 1) / slot count).
  unsigned int getRequiredNumBatches() const;
  const std::vector<std::shared_ptr<AesBitwiseHTable>>& getHTableBatches() const
  {
    return hTableBatches;
  }

  void validateInit() const;
  void validateLegal() const;
  void setChainIndex(int chainIndex);
  int getChainIndex() const;
  int getNumUsedTiles() const;

  /// Above VERBOSITY_LOW: the title, the largest number of blocks and every
  /// group's chain index (never decrypted values).
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AesHTable"; }

  /// The saved form holds the largest number of blocks as an int32.
  static constexpr unsigned int MAX_SIZE_MAX_AUTH_GROUP = 0x7FFFFFFFu;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseHTable>> hTableBatches;
  uint32_t sizeMaxAuthGroup = 0;
  bool initialized = false;
  Verbosity verbosity;
};

} // namespace tilecrypt

#endif
