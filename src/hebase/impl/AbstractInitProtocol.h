#ifndef SRC_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H
#define SRC_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H

#include <vector>

#include "hebase/impl/AbstractProtocol.h"

namespace tilecrypt {

class HeContext;

/// Base of the backends' initialisation protocols, which set up a joint
/// multi-party key starting from the initiator, with the help of an
/// aggregator. Common to every backend: the initiator draws a new context id
/// in round 1 and hands it to the other parties in the messages of round 1;
/// from round 2 on every party's context carries it, so that objects saved
/// by one party load on the others' contexts.
///
/// The new id reaches a party through a message whose sender is identified
/// only by its declared id: the caller must deliver round-1 messages over a
/// channel that authenticates the initiator.
class AbstractInitProtocol : public AbstractProtocol
{
public:
  /// The initiator must be a key owner; the aggregator of the configuration
  /// gets the aggregator role.
  explicit AbstractInitProtocol(HeContext& he);
  ~AbstractInitProtocol() override;

  /// The round driver, with the hand-over of the new context id in rounds 1
  /// and 2.
  bool executeNextRound(
    std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  HeContext& writableHe;
};

} // namespace tilecrypt

#endif
