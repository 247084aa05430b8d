/*
 * Implements the round machinery shared by the multi-party protocols: roles, input-message checks,
 * messages a party keeps for itself, and state printing. A protocol starts at round 1, and
 * executeNextRound runs one round per call: it prints the state, checks the round number and every
 * input message, calls the subclass's executeRound, then advances the round. Roles are kept in a
 * set. Key owner and initiator come from the configuration at construction, and subclasses add or
 * remove the others. addRole enforces that initiator and plaintext aggregator need a key owner.
 * Messages to oneself are kept per round until resetProtocol.
 */
#include "hebase/impl/AbstractProtocol.h"

#include <sstream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/ProtocolMessage.h"

namespace tilecrypt {

AbstractProtocol::AbstractProtocol(const HeContext& he) : he(he)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  // A set drops repeats, so comparing sizes finds any repeated id. For ids {1, 2, 2}, the set has
  // 2 members against 3 ids, and construction fails.
  std::set<int> distinct(config.keyOwnersIds.begin(), config.keyOwnersIds.end());
  if (distinct.size() != config.keyOwnersIds.size())
    throw std::invalid_argument(
      "AbstractProtocol::AbstractProtocol - the key-owner ids must be "
      "distinct.");
  // Key owner is added first, because addRole refuses the initiator role to a party without it.
  if (config.isKeyOwner())
    addRole(MP_KEY_OWNER);
  if (config.isInitiator())
    addRole(MP_INITIATOR);
}

AbstractProtocol::~AbstractProtocol() = default;

std::string AbstractProtocol::protocolRoleToString(MultiPartyRole role)
{
  switch (role) {
  case MP_KEY_OWNER:
    return "KEY-OWNER";
  case MP_INITIATOR:
    return "INITIATOR";
  case MP_AGGREGATOR:
    return "AGGREGATOR";
  case MP_CIPHERTEXT_HOLDER:
    return "CIPHERTEXT-HOLDER";
  case MP_PLAINTEXT_AGGREGATOR:
    return "PLAINTEXT-AGGREGATOR";
  }
  // Values outside the enum fall through the switch to this fallback.
  return "INVALID-ROLE-TYPE";
}

std::string AbstractProtocol::protocolTypeToString(ProtocolType type)
{
  switch (type) {
  case PROTOCOL_INIT:
    return "INIT";
  case PROTOCOL_DECRYPT:
    return "DECRYPT";
  }
  return "INVALID-PROTOCOL-TYPE";
}

const MultiPartyConfig& AbstractProtocol::getMultiPartyConfig() const
{
  // Every protocol needs a multi-party context, so this throws for a single-party one, including
  // during construction.
  if (!he.isMultiParty())
    throw std::runtime_error("This HE context is not multi-party");
  return *he.getHeConfigRequirement().multiPartyConfig;
}

bool AbstractProtocol::needsAnotherRound() const
{
  // Turns false once the counter passes totalNumberOfRounds, the same state debugPrint reports as
  // finished.
  return currentRound <= totalNumberOfRounds;
}

bool AbstractProtocol::isRole(MultiPartyRole role) const
{
  return roles.count(role) > 0;
}

void AbstractProtocol::addRole(MultiPartyRole role)
{
  // Adding a role already held does nothing and skips the checks below.
  if (isRole(role))
    return;
  if (role == MP_INITIATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument(
      "AbstractProtocol::addRole - the participant is not a key-owner and "
      "therefore cannot be the initiator.");
  if (role == MP_PLAINTEXT_AGGREGATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument(
      "AbstractProtocol::addRole - plaintext-aggregator which is a "
      "non-key-owner is not supported.");
  roles.insert(role);
}

void AbstractProtocol::removeRole(MultiPartyRole role)
{
  if (!isRole(role))
    return;
  // Key owner comes from the configuration and can never be dropped. Removing a role not held does
  // nothing, which lets removeAllTempRoles call this for every temporary role.
  if (role == MP_KEY_OWNER)
    throw std::invalid_argument(
      "AbstractProtocol::removeRole - cannot remove key-owner role.");
  roles.erase(role);
}

void AbstractProtocol::removeAllTempRoles()
{
  removeRole(MP_AGGREGATOR);
  removeRole(MP_CIPHERTEXT_HOLDER);
  removeRole(MP_PLAINTEXT_AGGREGATOR);
}

void AbstractProtocol::resetProtocol()
{
  // Roles are not touched here; subclasses clear their own state and temporary roles.
  currentRound = 1;
  messagesToMyself.clear();
}

bool AbstractProtocol::executeNextRound(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  reportCurrentState(std::cout);
  validateRoundNumber();
  validateInputMessages(inputMessages);
  // validateRoundNumber has just confirmed that currentRound is within 1 to totalNumberOfRounds.
  bool res = executeRound(currentRound, outputMessages, inputMessages);
  advanceRound();
  return res;
}

bool AbstractProtocol::isInputMessageValidForCurrentRound(
  const ProtocolMessage& message) const
{
  // Any exception from the checks, of any type, becomes false.
  try {
    validateInputMessage(message);
  } catch (...) {
    return false;
  }
  return true;
}

int AbstractProtocol::validateRoundNumber() const
{
  // Both bounds are inclusive. A counter advanced past the last round throws, and so does one
  // below 1.
  if (currentRound < 1 || currentRound > totalNumberOfRounds)
    throw std::runtime_error(
      "The current round number is out of range. The protocol has already "
      "finished or an unexpected error occurred. Current round number: " +
      std::to_string(currentRound) +
      ", total number of rounds in the protocol: " +
      std::to_string(totalNumberOfRounds));
  return currentRound;
}

std::string AbstractProtocol::rolesToString(const std::string& separator) const
{
  std::string res;
  // Roles come out in the set's order, not in the order they were added.
  for (MultiPartyRole role : roles) {
    if (!res.empty())
      res += separator;
    res += protocolRoleToString(role);
  }
  return res;
}

void AbstractProtocol::validateInputMessage(const ProtocolMessage& message) const
{
  // Checks run in this order and the first failure throws: own message, protocol type, destination
  // role, then receive round.
  if (message.getSourceParticipantId() == getMultiPartyConfig().participantId)
    invalidMessage(message,
                   "AbstractProtocol::validateMessageMetadata - The message "
                   "was created by the participant of this protocol. It "
                   "should not receive it.");
  if (message.getProtocolType() != protocolType)
    invalidMessage(message,
                   "AbstractProtocol::validateMessageMetadata - The protocol "
                   "type of the message does not match the protocol type of "
                   "the protocol. Protocol type of message: " +
                     protocolTypeToString(message.getProtocolType()) +
                     ", protocol type of the protocol: " +
                     protocolTypeToString(protocolType));
  if (!isRole(message.getDestinationRole()))
    invalidMessage(message,
                   "The destination role of the message does not match the "
                   "roles of the current participant. Message destination "
                   "role: " +
                     protocolRoleToString(message.getDestinationRole()) +
                     ", roles of the current participant: " +
                     rolesToString("; "));
  if (message.getToBeReceivedOnRound() != currentRound)
    invalidMessage(message,
                   "The round number in which this message is to be received "
                   "by the destination does not match the current round "
                   "number. The message should be received on round: " +
                     std::to_string(message.getToBeReceivedOnRound()) +
                     ", the current round number:" +
                     std::to_string(currentRound));
}

void AbstractProtocol::validateInputMessages(
  const std::vector<ProtocolMessage>& messages) const
{
  for (const ProtocolMessage& m : messages)
    validateInputMessage(m);
}

bool AbstractProtocol::validateNumMessages(
  int expected,
  const std::vector<ProtocolMessage>& messages) const
{
  size_t exp = static_cast<size_t>(expected);
  // Fewer messages than expected returns false so the caller can wait for more, exactly the
  // expected number returns true, and more throws. With expected 3, two messages give false and
  // four throw.
  if (messages.size() < exp)
    return false;
  if (messages.size() == exp)
    return true;
  throw std::invalid_argument(
    "AbstractProtocol::validateNumMessages - too many input messages "
    "received. Expected: " +
    std::to_string(expected) + ", received: " +
    std::to_string(messages.size()));
}

void AbstractProtocol::validateMessagesFromAllKeyOwners(
  const std::vector<ProtocolMessage>& messages) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  // Starts from every key-owner id and crosses off each sender, so several messages from one
  // sender count once. A key owner also crosses itself off. With key owners {1, 2, 3}, party 2
  // that receives only from party 1 reports 3 as missing.
  std::set<int> missing(config.keyOwnersIds.begin(), config.keyOwnersIds.end());
  for (const ProtocolMessage& m : messages)
    missing.erase(m.getSourceParticipantId());
  bool keyOwner = config.isKeyOwner();
  if (keyOwner)
    missing.erase(config.participantId);
  if (missing.empty())
    return;
  std::string ids;
  for (int id : missing) {
    if (!ids.empty())
      ids += ", ";
    ids += std::to_string(id);
  }
  throw std::invalid_argument(
    std::string("AbstractProtocol::validateMessagesFromAllKeyOwners - The "
                "input messages does not contain messages from all") +
    (keyOwner ? " other" : "") + " key-owners. Missing key-owners: " + ids);
}

void AbstractProtocol::invalidMessage(const ProtocolMessage& message,
                                      const std::string& reason) const
{
  std::string text = "The given message is invalid.";
  if (!reason.empty())
    text += "\n Error message: " + reason;
  // The message's metadata is appended so that the error shows which message failed.
  text += message.getMetadataAsString(false);
  throw std::invalid_argument(text);
}

void AbstractProtocol::sendMessageToMyself(const ProtocolMessage& message,
                                           int round)
{
  // With -1, the round is taken from the message itself.
  if (round == -1)
    round = message.getToBeReceivedOnRound();
  if (round < 1 || round > totalNumberOfRounds)
    throw std::runtime_error(
      "AbstractProtocol::sendMessageToMyself - round number is invalid.");
  // At most one kept message per round; a second one is refused, not replaced.
  if (messagesToMyself.count(round) > 0)
    throw std::runtime_error(
      "AbstractProtocol::sendMessageToMyself - there is already exist a "
      "message from the participant to itself for the given round.");
  // The message is copied into the map, so the caller's message may change afterwards.
  messagesToMyself[round] = std::make_shared<ProtocolMessage>(message);
}

const ProtocolMessage& AbstractProtocol::receiveMessageFromMyself(
  int round) const
{
  // -1 means the current round.
  if (round == -1)
    round = currentRound;
  auto it = messagesToMyself.find(round);
  if (it == messagesToMyself.end())
    throw std::runtime_error(
      "AbstractProtocol::receiveMessageFromMyself - there doesn't exist a "
      "message from the participant to itself for the current round.");
  return *it->second;
}

ProtocolMessage& AbstractProtocol::getMessageFromMyself(int round)
{
  // Reuses the const lookup for its error, then returns the stored message itself so that callers
  // can change it in place, as the init protocol does with the context id.
  receiveMessageFromMyself(round); // throws when nothing is kept
  return *messagesToMyself.at(round == -1 ? currentRound : round);
}

bool AbstractProtocol::existsMessageFromMyself(int round) const
{
  return messagesToMyself.count(round) > 0;
}

void AbstractProtocol::debugPrint(const std::string& title,
                                  Verbosity verb,
                                  std::ostream& out) const
{
  if (verb == VERBOSITY_NONE)
    return;
  // An empty title prints "Protocol:".
  out << (title.empty() ? "Protocol:" : title) << std::endl;
  out << "Current round: ";
  if (currentRound > totalNumberOfRounds)
    out << "the protocol already finished";
  else
    out << currentRound << " out of " << totalNumberOfRounds;
  out << std::endl;
  // Type, roles and participant id need regular verbosity or higher; lower levels print only the
  // round.
  if (verb >= VERBOSITY_REGULAR) {
    out << "Protocol type: " << protocolTypeToString(protocolType)
        << std::endl;
    out << "Participant roles: " << rolesToString(", ") << std::endl;
    out << "Participant ID: " << getMultiPartyConfig().participantId
        << std::endl;
  }
  out << std::endl;
}

void AbstractProtocol::reportCurrentState(std::ostream& out) const
{
  // Uses the protocol's own verbosity field, so executeNextRound prints nothing when that field is
  // VERBOSITY_NONE.
  debugPrint("", verbosity, out);
}

} // namespace tilecrypt
