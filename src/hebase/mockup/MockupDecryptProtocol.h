#ifndef SRC_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H
#define SRC_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H

#include <vector>

#include "hebase/impl/AbstractDecryptProtocol.h"

namespace tilecrypt {

/// The decryption protocol of the mockup context, in three rounds: the
/// ciphertext holder sends the value to the key owners; every key owner
/// sends a share (in the mockup, a copy of the flattened value) to the
/// plaintext aggregator; the plaintext aggregator checks that every key
/// owner contributed and decrypts with the context's own encoder.
class MockupDecryptProtocol : public AbstractDecryptProtocol
{
public:
  explicit MockupDecryptProtocol(const HeContext& he);
  ~MockupDecryptProtocol() override;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                       const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                         const std::vector<ProtocolMessage>& inputMessages);
};

} // namespace tilecrypt

#endif
