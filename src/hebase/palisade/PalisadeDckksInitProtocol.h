#ifndef SRC_HEBASE_PALISADE_PALISADEDCKKSINITPROTOCOL_H
#define SRC_HEBASE_PALISADE_PALISADEDCKKSINITPROTOCOL_H

#include <vector>

#include "hebase/impl/AbstractInitProtocol.h"

namespace tilecrypt {

class PalisadeCkksContext;
class PalisadeDckksProtocolMessage;

/// The joint key generation of distributed CKKS over PALISADE, in six rounds:
/// (1) the initiator makes its key pair, key-switch share and rotation keys
/// and sends them to the key owners; (2) every key owner derives its pair from
/// the initiator's public key and sends its shares to the aggregator; (3) the
/// aggregator sums them into the joint public key, the joint key-switch key
/// and the joint rotation keys and sends them back; (4) every key owner
/// multiplies the joint key-switch key by its share; (5) the aggregator sums
/// those into the joint relinearization key and sends it; (6) the key owners
/// install it. Every key owner ends with its own secret share only.
///
/// Each round checks every field of its input before it generates or stores
/// anything, so a rejected message leaves the context as it was. Messages
/// must travel over authenticated, integrity-protected channels (the
/// caller's duty).
class PalisadeDckksInitProtocol : public AbstractInitProtocol
{
public:
  explicit PalisadeDckksInitProtocol(HeContext& he);
  ~PalisadeDckksInitProtocol() override;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  PalisadeCkksContext& pal;

  bool executeRoundOne(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundFour(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundFive(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundSix(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);

  /// One message from every key owner but the aggregator itself.
  int numExpectedContributions() const;
  /// The aggregator's contributions: its own kept message first when it is a
  /// key owner (else the first input), then the inputs. False when fewer than
  /// expected arrived.
  bool gatherContributions(const std::vector<ProtocolMessage>& in,
                           std::vector<const ProtocolMessage*>& all) const;
  ProtocolMessage makeMessage(MultiPartyRole role) const;
  static PalisadeDckksProtocolMessage& body(ProtocolMessage& m);
  static const PalisadeDckksProtocolMessage& body(const ProtocolMessage& m);
  bool hasRotations() const;
};

} // namespace tilecrypt

#endif
