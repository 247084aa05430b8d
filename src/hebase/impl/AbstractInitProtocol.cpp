/*
 * Adds the context-id hand-over shared by the backends' init protocols around the backend's
 * executeRound. After its round-1 step, the initiator draws an id and puts it on its first
 * outgoing message and on a round-2 message it keeps for itself. When the aggregator is not a key
 * owner, the id also goes on an extra message to the aggregator. In round 2 each party writes the
 * id it received into its context, which is why a writable reference to the context is held.
 */
#include "hebase/impl/AbstractInitProtocol.h"

#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

AbstractInitProtocol::AbstractInitProtocol(HeContext& he)
  : AbstractProtocol(he), writableHe(he)
{
  protocolType = PROTOCOL_INIT;
  const MultiPartyConfig& config = getMultiPartyConfig();
  // The base constructor has already given the key-owner and initiator roles. This check refuses a
  // configuration whose initiator could never hold them.
  if (!config.isIdKeyOwner(config.initiatorId))
    throw std::invalid_argument("AbstractInitProtocol::AbstractInitProtocol - "
                                "Initiator must be a key-owner.");
  // Round-1 id messages are addressed to the aggregator role, and input checks refuse messages for
  // roles a party lacks.
  if (config.isAggregator())
    addRole(MP_AGGREGATOR);
}

AbstractInitProtocol::~AbstractInitProtocol() = default;

bool AbstractInitProtocol::executeNextRound(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  reportCurrentState(std::cout);
  int round = validateRoundNumber();
  validateInputMessages(inputMessages);
  const MultiPartyConfig& config = getMultiPartyConfig();

  // The id is set before executeRound, so the backend's round-2 step already runs under it.
  // Non-initiators must receive exactly one message; the initiator reads the message it kept for
  // itself.
  if (round == 2) {
    if (!isRole(MP_INITIATOR)) {
      always_assert_msg(
        inputMessages.size() == 1,
        "Init protocol first round output is not of the expected form. "
        "Number of messages: " +
          std::to_string(inputMessages.size()) + ". Expected: 1.");
      writableHe.setContextId(inputMessages[0].getImpl().getContextId());
    } else {
      writableHe.setContextId(
        receiveMessageFromMyself(round).getImpl().getContextId());
    }
  }

  bool res = executeRound(round, outputMessages, inputMessages);

  // The id is attached after executeRound, whose round-1 output must be exactly one message.
  if (round == 1 && isRole(MP_INITIATOR)) {
    // Drawn from the system's secure source, so that set-ups started at the
    // same moment do not share an id.
    int newId = HeContext::drawContextId();
    always_assert_msg(outputMessages.size() == 1,
                      "Init protocol first round output is not of the "
                      "expected form.");
    outputMessages[0].getImpl().setContextId(newId);
    // The backend may already have kept a round-2 message for itself. The id is put on that
    // message, because sendMessageToMyself refuses a second one for the same round.
    if (existsMessageFromMyself(2)) {
      getMessageFromMyself(2).getImpl().setContextId(newId);
    } else {
      ProtocolMessage toMyself(getHeContext(), protocolType, MP_AGGREGATOR, 2);
      toMyself.getImpl().setContextId(newId);
      sendMessageToMyself(toMyself);
    }
    // An aggregator that is not a key owner gets a separate message that carries only the id.
    if (!config.isIdKeyOwner(config.aggregatorId)) {
      ProtocolMessage toAggregator(
        getHeContext(), protocolType, MP_AGGREGATOR, 2);
      toAggregator.getImpl().setContextId(newId);
      outputMessages.push_back(std::move(toAggregator));
    }
  }

  advanceRound();
  return res;
}

} // namespace tilecrypt
