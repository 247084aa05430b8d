/*
 * Runs the mockup's multi-party decryption as numbered rounds dispatched by executeRound. Round
 * one goes to executeRoundOne. In round two, each key owner forwards the ciphertext tiles
 * themselves as its share. In round three, the plaintext aggregator checks that the shares came
 * from every key owner and decrypts its own copy with an Encoder.
 */
#include "hebase/mockup/MockupDecryptProtocol.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/mockup/MockupProtocolMessage.h"

namespace tilecrypt {

MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he)
  : AbstractDecryptProtocol(he)
{
  // This count must match the cases in executeRound, which are numbered from 1.
  totalNumberOfRounds = 3;
}

MockupDecryptProtocol::~MockupDecryptProtocol() = default;

bool MockupDecryptProtocol::executeRound(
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
  default:
    throw std::runtime_error(
      "MockupDecryptProtocol::executeRound - Invalid round number.");
  }
}

bool MockupDecryptProtocol::executeRoundTwo(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  // Parties that are not key owners send nothing, yet the round still succeeds.
  if (!isRole(MP_KEY_OWNER))
    return true;
  // A key owner that also holds the ciphertext already has its input; any other key owner needs
  // exactly one incoming message, and returns false otherwise.
  if (!isRole(MP_CIPHERTEXT_HOLDER)) {
    if (!validateNumMessages(1, inputMessages))
      return false;
    loadInputFromMessages(inputMessages);
  }
  std::vector<CTile> tiles;
  transformInputToCTileVector(tiles);

  ProtocolMessage message(getHeContext(),
                          protocolType,
                          MP_PLAINTEXT_AGGREGATOR,
                          getCurrentRound() + 1);
  // The share is an unchanged copy of the tiles, since the mockup does no partial decryption.
  dynamic_cast<MockupProtocolMessage&>(message.getImpl())
    .setCiphertextsShares(tiles);
  // The aggregator keeps its own copy for round three and still places the message in its outputs.
  if (isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(message);
  outputMessages.push_back(std::move(message));
  return true;
}

bool MockupDecryptProtocol::executeRoundThree(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  // Every other key owner sends one message; the aggregator's own share comes through
  // receiveMessageFromMyself instead.
  int expected = getMultiPartyConfig().numKeyOwners() - 1;
  if (!validateNumMessages(expected, inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);

  // Only the self-sent shares are decrypted; the incoming messages serve to check the count and
  // the senders.
  const std::vector<CTile>& shares =
    dynamic_cast<const MockupProtocolMessage&>(
      receiveMessageFromMyself().getImpl())
      .getCiphertextsShares();
  Encoder enc(getHeContext());
  std::vector<PTile> plaintexts;
  plaintexts.reserve(shares.size());
  for (const CTile& share : shares) {
    plaintexts.emplace_back(getHeContext());
    enc.decrypt(plaintexts.back(), share);
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace tilecrypt
