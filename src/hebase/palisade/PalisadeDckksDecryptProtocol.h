#ifndef SRC_HEBASE_PALISADE_PALISADEDCKKSDECRYPTPROTOCOL_H
#define SRC_HEBASE_PALISADE_PALISADEDCKKSDECRYPTPROTOCOL_H

#include <vector>

#include "hebase/impl/AbstractDecryptProtocol.h"
#include "platform/palisade/PalisadeCkks.h"

namespace tilecrypt {

class CTile;
class PalisadeCkksContext;

/// The joint decryption of distributed CKKS over PALISADE, in three rounds:
/// (1) the ciphertext holder sends its input to the key owners; (2) every key
/// owner makes a partial decryption of each ciphertext with its secret share,
/// with noise flooding (the lead share, made by the plaintext aggregator,
/// also holds c0) and sends it to the plaintext aggregator; (3) the plaintext
/// aggregator fuses the shares and decodes. Partial decryptions must reach
/// the plaintext aggregator only, over authenticated channels (the caller's
/// duty).
class PalisadeDckksDecryptProtocol : public AbstractDecryptProtocol
{
public:
  explicit PalisadeDckksDecryptProtocol(const HeContext& he);
  ~PalisadeDckksDecryptProtocol() override;

  /// The PALISADE ciphertexts of the tiles, shared.
  std::vector<palisade::Ciphertext> extractPalisadeCiphertextsFromCTileVector(
    std::vector<CTile>& tiles) const;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  const PalisadeCkksContext& pal;

  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
};

} // namespace tilecrypt

#endif
