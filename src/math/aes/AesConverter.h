#ifndef SRC_MATH_AES_AESCONVERTER_H
#define SRC_MATH_AES_AESCONVERTER_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"

namespace tilecrypt {

class AesHTable;
class AesKey;
class AesState;
class CTile;
class HeContext;
class NumberConfig;

/// Transciphering: turns data a client encrypted with AES into data
/// encrypted under FHE. Holding the client's key under FHE, it runs AES on
/// bit-sliced ciphertexts (one block per slot, AesState) and turns the
/// plaintext bits into numbers (NumbersExtractor). CTR mode runs the cipher
/// on the counter blocks and XORs the key stream into the known ciphertext
/// bits; ECB mode runs the inverse cipher on the ciphertext blocks. GCM mode
/// decrypts as CTR does and checks the tag under FHE with the encrypted
/// powers of the hash key (setHTable). ECB shows equal plaintext blocks as
/// equal ciphertext blocks: data should use CTR or GCM, with a fresh nonce for
/// every message under one key.
///
/// Where the state is bootstrapped, lowered or cleaned of noise between the
/// steps of a round follows a fixed plan for bootstrap gaps 5 to 13; other
/// gaps rely on the context's automatic bootstrapping.
///
/// The context and the key must outlive the converter. Immutable after
/// construction; calls may not run concurrently (the work is parallel
/// inside each call).
class AesConverter
{
public:
  AesConverter(const HeContext& he,
               const AesKey& key,
               Verbosity verbosity = VERBOSITY_NONE,
               std::ostream& out = std::cout);

  /// The GCM hash-key table (replacing any earlier one); it must outlive
  /// its use by the converter, which only reads it.
  void setHTable(std::shared_ptr<const AesHTable> table);
  bool isHTableSet() const { return hTable != nullptr; }

  /// The key's tiles, and the H table's when one is set.
  int getNumUsedTiles() const;
  bool shouldParallelize() const;
  void printStepTitle(const std::string& title) const;

  /// The 128 bit tiles (flat order) of AES-encrypting every block with the
  /// key; at most slot-count blocks.
  std::vector<std::shared_ptr<CTile>> encryptAesBatchEcb(
    const std::vector<std::vector<uint8_t>>& blocks) const;
  /// The 128 plaintext bit tiles of one CTR batch.
  std::vector<std::shared_ptr<CTile>> doDecryptAesBatchCtr(
    const std::vector<std::vector<uint8_t>>& blocks,
    const std::vector<std::vector<uint8_t>>& counters) const;
  /// The numbers of every batch of CTR-encrypted blocks.
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesCtr(
    const std::vector<uint8_t>& iv,
    const std::vector<std::vector<uint8_t>>& blocks,
    const NumberConfig& config) const;
  std::vector<std::shared_ptr<CTile>> decryptAesBatchEcb(
    const std::vector<std::vector<uint8_t>>& blocks,
    const NumberConfig& config) const;
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesEcb(
    const std::vector<std::vector<uint8_t>>& blocks,
    const NumberConfig& config) const;

  /// GCM decryption (no additional authenticated data, whole blocks, 16-byte
  /// tag) with the tag checked under FHE. iv is the pre-counter block J0
  /// (for a 96-bit nonce N: N followed by 00 00 00 01). Returns the numbers
  /// of every batch, as decryptAesCtr does, each multiplied by the encrypted
  /// result of the tag check, which is also left in authResult: 1 in every
  /// slot when the tag matches, 0 otherwise.
  ///
  /// A mismatch is no error: the server cannot see it. The call succeeds,
  /// and authResult and every number are encryptions of 0. Whoever holds the
  /// secret key must decrypt authResult and check that it is 1 before
  /// trusting the numbers; zeros alone do not tell a forged message from
  /// one whose numbers are 0.
  ///
  /// Refused before any FHE work: a bad IV or blocks, more than
  /// AesUtils::maxNumGcmBlocks blocks, a tag of other than 16 bytes, no H
  /// table, or an H table for fewer blocks than given.
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesGcm(
    CTile& authResult,
    const std::vector<uint8_t>& iv,
    const std::vector<std::vector<uint8_t>>& blocks,
    const std::vector<uint8_t>& tag,
    const NumberConfig& config) const;
  /// The encrypted tag check of blocks (the ciphertext) against tag, with
  /// E_K(J0) in slot ivSlot of encryptedIv (128 bit tiles, least significant
  /// bit first); leaves the indicator in every slot of authResult, at
  /// targetChainIndex where the levels allow.
  void authenticateAesBlocks(CTile& authResult,
                             const std::vector<std::vector<uint8_t>>& blocks,
                             const std::vector<uint8_t>& tag,
                             std::vector<std::shared_ptr<CTile>> encryptedIv,
                             int ivSlot,
                             int targetChainIndex) const;

  /// Levels one bootstrap gives back.
  int getBootstrapGap() const;
  /// Whether the chain-index plan applies (gaps 5 to 13).
  bool shouldManuallyHandleCi() const;
  bool isAboveMinBsCi(int ci, int n) const;
  /// The chain index at which the blocks are encrypted.
  int getCiToEncrypt() const;

  /// The chain index at which the round keys are added to the state, for a
  /// context whose bootstraps start at minChainIndexForBootstrapping and give
  /// back bootstrapGap levels. The round keys are encrypted or rebuilt right
  /// there, so that no level is spent on them before use.
  static int getChainIndexAtAddRoundKey(int bootstrapGap,
                                        int minChainIndexForBootstrapping);

  void handleCiAfterSubBytes(AesState& state) const;
  void handleCiAfterMixColumns(AesState& state) const;
  void handleCiAfterAddRoundKey(AesState& state) const;
  void handleCiAtEnd(AesState& state) const;
  void handleCiCtrMode(CTile& tile) const;

private:
  int minBs() const;

  const HeContext& he;
  const AesKey& key;
  std::shared_ptr<const AesHTable> hTable;
  int32_t numRounds = -1;
  Verbosity verbosity;
  std::ostream& out;
};

} // namespace tilecrypt

#endif
