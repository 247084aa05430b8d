/*
 * Exercises AbstractProtocol through RecordingProtocol, a three-round DECRYPT protocol whose
 * rounds only log their number. The tests cover round advancement and the finished state, and the
 * order in which input message metadata is checked. They also cover message counts, coverage of
 * the key owners, rules on which roles a party may add or remove, messages a party keeps for
 * itself, reset, and debugPrint output. The fixture builds contexts for key owners 1, 2 and 3 and
 * outsider 9, and runs the protocol as party 2.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MultiPartyTestUtils.h"
#include "hebase/impl/AbstractProtocol.h"
#include "hebase/impl/ProtocolMessage.h"

using namespace tilecrypt;
using namespace tilecrypt::mptest;

namespace {

// A three-round protocol that records its calls and exposes the framework's
// operations for derived protocols.
class RecordingProtocol : public AbstractProtocol
{
public:
  std::vector<int> executedRounds;

  explicit RecordingProtocol(const HeContext& he) : AbstractProtocol(he)
  {
    // The base class reads these fields for type checks of messages and for round bounds.
    protocolType = PROTOCOL_DECRYPT;
    totalNumberOfRounds = 3;
  }

  using AbstractProtocol::addRole;
  using AbstractProtocol::existsMessageFromMyself;
  using AbstractProtocol::receiveMessageFromMyself;
  using AbstractProtocol::removeAllTempRoles;
  using AbstractProtocol::removeRole;
  using AbstractProtocol::sendMessageToMyself;
  using AbstractProtocol::validateMessagesFromAllKeyOwners;
  using AbstractProtocol::validateNumMessages;

protected:
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputs,
                    const std::vector<ProtocolMessage>& inputs) override
  {
    // Returning true reports that the round had complete inputs.
    outputs.clear();
    executedRounds.push_back(round);
    return true;
  }
};

class ProtocolFrameworkTest : public ::testing::Test
{
protected:
  // Key owners 1, 2, 3; this party is 2; party 9 is no key owner.
  std::unique_ptr<MockupContext> he = makePartyContext(2, {1, 2, 3}, 1, 3);
  std::unique_ptr<MockupContext> he1 = makePartyContext(1, {1, 2, 3}, 1, 3);
  std::unique_ptr<MockupContext> he3 = makePartyContext(3, {1, 2, 3}, 1, 3);
  std::unique_ptr<MockupContext> he9 = makePartyContext(9, {1, 2, 3}, 1, 3);
  RecordingProtocol p{*he};

  // The message comes from the sender's context, is addressed to the given role, and is to be
  // received in the given round.
  ProtocolMessage from(const HeContext& sender,
                       MultiPartyRole role,
                       int round,
                       ProtocolType type = PROTOCOL_DECRYPT)
  {
    return ProtocolMessage(sender, type, role, round);
  }
};

TEST_F(ProtocolFrameworkTest, RoundsAdvanceUntilTheProtocolFinishes)
{
  EXPECT_EQ(p.getCurrentRound(), 1);
  EXPECT_TRUE(p.needsAnotherRound());
  EXPECT_EQ(p.getRoles(), std::set<MultiPartyRole>{MP_KEY_OWNER});
  std::vector<ProtocolMessage> out;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(p.executeNextRound(out, {}));
  EXPECT_EQ(p.executedRounds, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(p.getCurrentRound(), 4);
  EXPECT_FALSE(p.needsAnotherRound());
  EXPECT_EQ(errorOf([&] { p.executeNextRound(out, {}); }),
            "The current round number is out of range. The protocol has "
            "already finished or an unexpected error occurred. Current round "
            "number: 4, total number of rounds in the protocol: 3");
  EXPECT_EQ(p.getCurrentRound(), 4);
}

TEST_F(ProtocolFrameworkTest, InputMessagesAreValidatedInOrder)
{
  ProtocolMessage good = from(*he1, MP_KEY_OWNER, 1);
  ProtocolMessage own = from(*he, MP_KEY_OWNER, 1);
  ProtocolMessage wrongType = from(*he1, MP_KEY_OWNER, 1, PROTOCOL_INIT);
  ProtocolMessage wrongRole = from(*he1, MP_PLAINTEXT_AGGREGATOR, 1);
  ProtocolMessage wrongRound = from(*he1, MP_KEY_OWNER, 2);
  ProtocolMessage typeAndRound = from(*he1, MP_KEY_OWNER, 3, PROTOCOL_INIT);
  p.addRole(MP_CIPHERTEXT_HOLDER);

  // Every error is this prefix, then the reason, then the bad message's metadata.
  const std::string prefix = "The given message is invalid.\n Error message: ";
  struct Case
  {
    const ProtocolMessage* message;
    std::string reason;
  };
  // The cases show the order of the checks. A self-sent message is caught first. A wrong type wins
  // over a wrong round, and a role mismatch is reported with every role the party holds.
  std::vector<Case> cases = {
    {&own,
     "AbstractProtocol::validateMessageMetadata - The message was created by "
     "the participant of this protocol. It should not receive it."},
    {&wrongType,
     "AbstractProtocol::validateMessageMetadata - The protocol type of the "
     "message does not match the protocol type of the protocol. Protocol type "
     "of message: INIT, protocol type of the protocol: DECRYPT"},
    {&typeAndRound,
     "AbstractProtocol::validateMessageMetadata - The protocol type of the "
     "message does not match the protocol type of the protocol. Protocol type "
     "of message: INIT, protocol type of the protocol: DECRYPT"},
    {&wrongRole,
     "The destination role of the message does not match the roles of the "
     "current participant. Message destination role: PLAINTEXT-AGGREGATOR, "
     "roles of the current participant: KEY-OWNER; CIPHERTEXT-HOLDER"},
    {&wrongRound,
     "The round number in which this message is to be received by the "
     "destination does not match the current round number. The message "
     "should be received on round: 2, the current round number:1"},
  };
  std::vector<ProtocolMessage> out;
  for (const Case& c : cases) {
    EXPECT_FALSE(p.isInputMessageValidForCurrentRound(*c.message));
    std::string err;
    try {
      // Each bad message is paired with a good one. A single bad message refuses the whole round,
      // so no round executes.
      p.executeNextRound(out, {good, *c.message});
    } catch (const std::invalid_argument& e) {
      err = e.what();
    }
    EXPECT_EQ(err, prefix + c.reason + c.message->getMetadataAsString(false));
  }
  EXPECT_EQ(p.getCurrentRound(), 1);
  EXPECT_TRUE(p.executedRounds.empty());

  EXPECT_TRUE(p.isInputMessageValidForCurrentRound(good));
  EXPECT_TRUE(p.executeNextRound(out, {good}));
  EXPECT_EQ(p.getCurrentRound(), 2);
}

TEST_F(ProtocolFrameworkTest, MessageCountsAndKeyOwnerCoverage)
{
  ProtocolMessage m1 = from(*he1, MP_KEY_OWNER, 1);
  ProtocolMessage m3 = from(*he3, MP_KEY_OWNER, 1);
  ProtocolMessage m9 = from(*he9, MP_KEY_OWNER, 1);
  // Fewer messages than expected give false, exactly the expected count gives true, and more
  // throw. A non-key-owner's message also counts.
  EXPECT_FALSE(p.validateNumMessages(2, {m1}));
  EXPECT_TRUE(p.validateNumMessages(2, {m1, m3}));
  EXPECT_EQ(errorOf([&] { p.validateNumMessages(2, {m1, m3, m9}); }),
            "AbstractProtocol::validateNumMessages - too many input messages "
            "received. Expected: 2, received: 3");

  EXPECT_NO_THROW(p.validateMessagesFromAllKeyOwners({m1, m3}));
  const std::string prefix =
    "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages "
    "does not contain messages from all";
  // Party 2 needs messages from the other key owners, 1 and 3. Two copies from party 3 leave party
  // 1 missing.
  EXPECT_EQ(errorOf([&] { p.validateMessagesFromAllKeyOwners({m3, m3}); }),
            prefix + " other key-owners. Missing key-owners: 1");

  RecordingProtocol outsider(*he9);
  // An outsider needs messages from all three key owners. Its own message covers none of them.
  EXPECT_EQ(errorOf([&] { outsider.validateMessagesFromAllKeyOwners({m9}); }),
            prefix + " key-owners. Missing key-owners: 1, 2, 3");
}

TEST_F(ProtocolFrameworkTest, RoleRules)
{
  RecordingProtocol outsider(*he9);
  // A non-key-owner starts with no roles and may only add ones like ciphertext holder.
  EXPECT_TRUE(outsider.getRoles().empty());
  EXPECT_EQ(errorOf([&] { outsider.addRole(MP_INITIATOR); }),
            "AbstractProtocol::addRole - the participant is not a key-owner "
            "and therefore cannot be the initiator.");
  EXPECT_EQ(errorOf([&] { outsider.addRole(MP_PLAINTEXT_AGGREGATOR); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a "
            "non-key-owner is not supported.");
  outsider.addRole(MP_CIPHERTEXT_HOLDER);
  EXPECT_TRUE(outsider.isRole(MP_CIPHERTEXT_HOLDER));

  RecordingProtocol initiator(*he1);
  // Party 1 is the configured initiator, so it starts with both permanent roles, and removing the
  // temporary roles keeps them.
  EXPECT_EQ(initiator.getRoles(),
            (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  initiator.addRole(MP_AGGREGATOR);
  initiator.addRole(MP_PLAINTEXT_AGGREGATOR);
  initiator.addRole(MP_CIPHERTEXT_HOLDER);
  initiator.removeAllTempRoles();
  EXPECT_EQ(initiator.getRoles(),
            (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  EXPECT_EQ(errorOf([&] { initiator.removeRole(MP_KEY_OWNER); }),
            "AbstractProtocol::removeRole - cannot remove key-owner role.");

  auto notMultiParty = std::make_unique<MockupContext>();
  notMultiParty->init(HeConfigRequirement::insecure(8, 3, 40, 10));
  // Construction needs a multi-party context whose key owner ids are distinct.
  EXPECT_EQ(errorOf([&] { RecordingProtocol r(*notMultiParty); }),
            "This HE context is not multi-party");
  auto duplicates = makePartyContext(1, {1, 2, 1}, 1, 2);
  EXPECT_EQ(errorOf([&] { RecordingProtocol r(*duplicates); }),
            "AbstractProtocol::AbstractProtocol - the key-owner ids must be "
            "distinct.");
}

TEST_F(ProtocolFrameworkTest, MessagesToMyselfAndReset)
{
  ProtocolMessage m = from(*he, MP_PLAINTEXT_AGGREGATOR, 2);
  // The message is stored for round 2, and only one may be stored per round.
  p.sendMessageToMyself(m);
  EXPECT_TRUE(p.existsMessageFromMyself(2));
  EXPECT_FALSE(p.existsMessageFromMyself(1));
  EXPECT_EQ(errorOf([&] { p.sendMessageToMyself(m); }),
            "AbstractProtocol::sendMessageToMyself - there is already exist a "
            "message from the participant to itself for the given round.");
  // Explicit rounds must lie within 1 to 3.
  for (int round : {0, 4})
    EXPECT_EQ(errorOf([&] { p.sendMessageToMyself(m, round); }),
              "AbstractProtocol::sendMessageToMyself - round number is "
              "invalid.");
  EXPECT_EQ(errorOf([&] { p.receiveMessageFromMyself(); }),
            "AbstractProtocol::receiveMessageFromMyself - there doesn't exist "
            "a message from the participant to itself for the current round.");
  std::vector<ProtocolMessage> out;
  // After one round the current round is 2, so the stored message can be received. It comes back
  // with the same metadata but a distinct implementation object.
  p.executeNextRound(out, {});
  const ProtocolMessage& kept = p.receiveMessageFromMyself();
  EXPECT_EQ(kept.getMetadataAsString(true), m.getMetadataAsString(true));
  EXPECT_NE(&kept.getImpl(), &m.getImpl());

  // Reset returns to round 1 and drops stored messages, so the same message can be sent again.
  p.resetProtocol();
  EXPECT_EQ(p.getCurrentRound(), 1);
  EXPECT_FALSE(p.existsMessageFromMyself(2));
  EXPECT_NO_THROW(p.sendMessageToMyself(m));
}

TEST_F(ProtocolFrameworkTest, DebugPrint)
{
  std::ostringstream low;
  p.debugPrint("", VERBOSITY_LOW, low);
  // With an empty title, "Protocol" is printed. LOW shows only the round.
  EXPECT_EQ(low.str(), "Protocol:\nCurrent round: 1 out of 3\n\n");

  p.addRole(MP_PLAINTEXT_AGGREGATOR);
  std::vector<ProtocolMessage> out;
  for (int i = 0; i < 3; ++i)
    p.executeNextRound(out, {});
  std::ostringstream regular;
  // REGULAR adds the type, the roles and the participant id, and reports a finished protocol
  // instead of a round number.
  p.debugPrint("Decrypt", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(),
            "Decrypt\nCurrent round: the protocol already finished\n"
            "Protocol type: DECRYPT\n"
            "Participant roles: KEY-OWNER, PLAINTEXT-AGGREGATOR\n"
            "Participant ID: 2\n\n");
  std::ostringstream none;
  p.debugPrint("x", VERBOSITY_NONE, none);
  // NONE prints nothing.
  EXPECT_EQ(none.str(), "");
}

} // namespace
