#ifndef SRC_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H
#define SRC_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H

#include <vector>

#include "hebase/impl/AbstractInitProtocol.h"

namespace tilecrypt {

/// The initialisation protocol of the mockup context: six rounds of messages
/// without content in the pattern of a joint key generation (initiator to
/// key owners, key owners to aggregator, aggregator to key owners, twice),
/// with the hand-over of the new context id. No key material is exchanged.
class MockupInitProtocol : public AbstractInitProtocol
{
public:
  explicit MockupInitProtocol(HeContext& he);
  ~MockupInitProtocol() override;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                       const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                       const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                         const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundFour(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundFive(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool executeRoundSix(std::vector<ProtocolMessage>& outputMessages,
                       const std::vector<ProtocolMessage>& inputMessages);

  /// The number of contributions the aggregator waits for: one from every
  /// key owner other than itself.
  int numExpectedContributions() const;

  /// A key owner's intake of the one message sent to it in the previous
  /// round: the party in role sender takes its own copy, any other expects
  /// exactly one input message. False when the count is wrong.
  bool receiveRequest(MultiPartyRole sender,
                      const std::vector<ProtocolMessage>& inputMessages);

  /// The aggregator's intake of one message from every other key owner.
  /// False when the count is wrong.
  bool receiveContributions(const std::vector<ProtocolMessage>& inputMessages);

  /// A message from this party to role, for the next round.
  ProtocolMessage makeMessage(MultiPartyRole role) const;
};

} // namespace tilecrypt

#endif
