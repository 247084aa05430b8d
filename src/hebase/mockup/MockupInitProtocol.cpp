/*
 * Runs the mockup joint key generation as six rounds of empty messages, with executeRound
 * dispatching to one handler per round. Each handler clears its output and returns true at once
 * when this party lacks the round's role. It returns false when the count of incoming messages is
 * wrong. A party that is both sender and receiver of a message passes it with sendMessageToMyself
 * and takes it back in a later round with receiveMessageFromMyself, instead of finding it among
 * the inputs.
 */
#include "hebase/mockup/MockupInitProtocol.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/ProtocolMessage.h"

namespace tilecrypt {

MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  // Must match the number of handlers that executeRound dispatches to.
  totalNumberOfRounds = 6;
}

MockupInitProtocol::~MockupInitProtocol() = default;

bool MockupInitProtocol::executeRound(
  int round,
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1:
    return executeRoundOne(outputMessages, inputMessages);
  case 2:
    return executeRoundTwo(outputMessages, inputMessages);
  case 3:
    return executeRoundThree(outputMessages, inputMessages);
  case 4:
    return executeRoundFour(outputMessages, inputMessages);
  case 5:
    return executeRoundFive(outputMessages, inputMessages);
  case 6:
    return executeRoundSix(outputMessages, inputMessages);
  // A round outside 1 to 6 is a caller error rather than a wrong message count, so it throws
  // instead of returning false.
  default:
    throw std::runtime_error(
      "MockupInitProtocol::executeRound - Invalid round number.");
  }
}

ProtocolMessage MockupInitProtocol::makeMessage(MultiPartyRole role) const
{
  // The message is addressed to a role and tagged with the next round's number, the round in which
  // it is received.
  return ProtocolMessage(
    getHeContext(), protocolType, role, getCurrentRound() + 1);
}

int MockupInitProtocol::numExpectedContributions() const
{
  int n = getMultiPartyConfig().numKeyOwners();
  // A key owner's own contribution reaches it through sendMessageToMyself, not the inputs. With
  // three key owners, an aggregator that is one of them waits for 2 messages; otherwise it waits
  // for 3.
  return isRole(MP_KEY_OWNER) ? n - 1 : n;
}

bool MockupInitProtocol::receiveRequest(
  MultiPartyRole sender,
  const std::vector<ProtocolMessage>& inputMessages)
{
  if (isRole(sender)) {
    receiveMessageFromMyself();
    return true;
  }
  return validateNumMessages(1, inputMessages);
}

bool MockupInitProtocol::receiveContributions(
  const std::vector<ProtocolMessage>& inputMessages)
{
  if (!validateNumMessages(numExpectedContributions(), inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  return true;
}

bool MockupInitProtocol::executeRoundOne(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!validateNumMessages(0, inputMessages))
    return false;
  // The copy the initiator keeps is what receiveRequest takes in round two when the initiator is
  // also a key owner.
  if (!isRole(MP_INITIATOR))
    return true;
  ProtocolMessage message = makeMessage(MP_KEY_OWNER);
  sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundTwo(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (!receiveRequest(MP_INITIATOR, inputMessages))
    return false;
  ProtocolMessage message = makeMessage(MP_AGGREGATOR);
  // In this round the aggregator's own contribution goes only to itself; rounds three and four
  // keep a copy and also send.
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  else
    outputMessages.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundThree(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!receiveContributions(inputMessages))
    return false;
  ProtocolMessage message = makeMessage(MP_KEY_OWNER);
  if (isRole(MP_KEY_OWNER))
    sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundFour(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (!receiveRequest(MP_AGGREGATOR, inputMessages))
    return false;
  ProtocolMessage message = makeMessage(MP_AGGREGATOR);
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupInitProtocol::executeRoundFive(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!receiveContributions(inputMessages))
    return false;
  // Takes back the copy this party sent itself in round four as a key owner.
  if (isRole(MP_KEY_OWNER))
    receiveMessageFromMyself();
  outputMessages.push_back(makeMessage(MP_KEY_OWNER));
  return true;
}

bool MockupInitProtocol::executeRoundSix(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  // The aggregator already holds the round-five result, so only the other key owners expect a
  // message.
  if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))
    return true;
  return validateNumMessages(1, inputMessages);
}

} // namespace tilecrypt
