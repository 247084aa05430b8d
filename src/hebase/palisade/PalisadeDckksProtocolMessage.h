#ifndef SRC_HEBASE_PALISADE_PALISADEDCKKSPROTOCOLMESSAGE_H
#define SRC_HEBASE_PALISADE_PALISADEDCKKSPROTOCOLMESSAGE_H

#include <map>
#include <memory>
#include <vector>

#include "hebase/impl/AbstractProtocolMessage.h"
#include "platform/palisade/PalisadeCkks.h"

namespace tilecrypt {

class PalisadeCkksContext;

/// The message of the distributed CKKS protocols over PALISADE: the common
/// metadata and payload, plus a public-key share, a relinearization-key
/// share, rotation-key shares and partial decryptions. The PALISADE objects
/// are shared, never copied or changed.
///
/// Layout after the common part: bool and, when set, the public key; bool
/// and the multiplication key; bool and, when set, an int32 count and that
/// many (uint32 Galois element, key) pairs in ascending order; an int32 count
/// and that many partial decryptions. Each PALISADE object is its own cereal
/// portable-binary archive. Loading bounds every count (rotation keys by the
/// ring dimension, shares by MAX_SHARES) and changes the message only when
/// the whole message was read; saving checks every field before it writes.
///
/// The message does not authenticate its sender and is not confidential:
/// carrying it over authenticated, integrity-protected channels, and sending
/// partial decryptions to the plaintext aggregator only, is the caller's
/// duty.
class PalisadeDckksProtocolMessage : public AbstractProtocolMessage
{
public:
  using RotationKeys = std::map<uint32_t, palisade::LPEvalKey>;
  /// Largest number of partial decryptions in one message.
  static constexpr int32_t MAX_SHARES = 1 << 16;

  explicit PalisadeDckksProtocolMessage(const PalisadeCkksContext& he);
  PalisadeDckksProtocolMessage(const PalisadeDckksProtocolMessage& src);
  ~PalisadeDckksProtocolMessage() override;

  std::shared_ptr<AbstractProtocolMessage> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  const palisade::LPPublicKey& getPublicKeyShare() const { return publicKeyShare; }
  const palisade::LPEvalKey& getEvalMultKeyShare() const { return evalMultKeyShare; }
  const std::shared_ptr<RotationKeys>& getEvalRotationKeysShare() const { return evalRotationKeysShare; }
  const std::vector<palisade::Ciphertext>& getCiphertextsShares() const { return ciphertextsShares; }
  void setPublicKeyShare(palisade::LPPublicKey share) { publicKeyShare = std::move(share); }
  void setEvalMultKeyShare(palisade::LPEvalKey share) { evalMultKeyShare = std::move(share); }
  void setEvalRotationKeysShare(std::shared_ptr<RotationKeys> shares) { evalRotationKeysShare = std::move(shares); }
  void setCiphertextsShares(const std::vector<palisade::Ciphertext>& shares) { ciphertextsShares = shares; }

private:
  const PalisadeCkksContext& pal;
  palisade::LPPublicKey publicKeyShare;
  palisade::LPEvalKey evalMultKeyShare;
  std::shared_ptr<RotationKeys> evalRotationKeysShare;
  std::vector<palisade::Ciphertext> ciphertextsShares;
};

} // namespace tilecrypt

#endif
