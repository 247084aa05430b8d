/*
 * Runs the multi-party init and decrypt protocols over mockup contexts, one per party, through a
 * Network harness. Each round runs every party's protocol. Each message a party outputs then
 * reaches every other party holding the destination role, after being saved and reloaded over that
 * party's context. After init, every party must carry the new context id that the initiator
 * announces. Decrypt must yield the plaintext only at the plaintext aggregator. Other tests check
 * the messages sent per round, the refusal of misplaced or malformed messages, input and output
 * type checks, tile tensors, encrypted data and reset.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MultiPartyTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/impl/DecryptProtocol.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/mockup/MockupMultiPartyUtils.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace tilecrypt;
using namespace tilecrypt::mptest;

namespace {

// Parties may include ids that are not key owners; the last setting below has such a party, 9,
// acting as aggregator.
struct Setting
{
  std::vector<int> keyOwners;
  int initiator;
  int aggregator;
  std::vector<int> parties;
};

// The parties of one setting, each with its own context, and the caller's
// part: running a round everywhere and carrying each output message, saved
// and loaded, to the other parties that hold its destination role.
class Network
{
public:
  using Inbox = std::map<int, std::vector<ProtocolMessage>>;

  std::map<int, std::unique_ptr<MockupContext>> contexts;
  std::map<int, std::unique_ptr<Protocol>> protocols;
  // These are the outputs of the latest round, kept per party so tests can inspect them even when
  // no one receives them.
  std::map<int, std::vector<ProtocolMessage>> lastOutputs;
  // This holds the value each party's executeNextRound returned in the latest round; false means
  // it lacked inputs.
  std::map<int, bool> lastResults;

  explicit Network(const Setting& s)
  {
    for (int id : s.parties)
      contexts[id] =
        makePartyContext(id, s.keyOwners, s.initiator, s.aggregator);
  }

  // This replaces whatever protocols the parties ran before.
  void startInit()
  {
    for (auto& [id, he] : contexts)
      protocols[id] = std::make_unique<InitProtocol>(*he);
  }

  DecryptProtocol& decrypt(int id)
  {
    // The reference cast throws std::bad_cast if the party currently runs another protocol.
    return dynamic_cast<DecryptProtocol&>(*protocols.at(id));
  }

  void startDecrypt(int plaintextAggregator)
  {
    for (auto& [id, he] : contexts) {
      protocols[id] = std::make_unique<DecryptProtocol>(*he);
      // The id is set on every party, so each knows where the plaintext goes and the chosen party
      // takes the role.
      decrypt(id).setPlaintextAggregatorId(plaintextAggregator);
    }
  }

  // Runs the current round on every party with its inbox; returns the
  // messages delivered for the next round.
  Inbox runRound(const Inbox& inbox)
  {
    // The outputs are cleared first. The operator[] below then creates an entry for every party,
    // even one that sends nothing, so tests may call at(id).
    lastOutputs.clear();
    for (auto& [id, p] : protocols) {
      auto it = inbox.find(id);
      std::vector<ProtocolMessage> in;
      // A party with no inbox entry runs the round with no inputs.
      if (it != inbox.end())
        in = it->second;
      lastResults[id] = p->executeNextRound(lastOutputs[id], in);
    }
    return deliver(lastOutputs);
  }

  Inbox deliver(const std::map<int, std::vector<ProtocolMessage>>& outputs)
  {
    Inbox next;
    // A message goes to every party except its source that holds the destination role, so one
    // message can reach several parties. Messages a party keeps for itself never appear in
    // outputs.
    for (const auto& [source, messages] : outputs)
      for (const ProtocolMessage& m : messages)
        for (auto& [id, p] : protocols)
          if (id != source && p->isRole(m.getDestinationRole()))
            next[id].push_back(transfer(m, *contexts.at(id)));
    // Parties that receive nothing get no entry in the returned inbox.
    return next;
  }

  // Runs every remaining round; every call must report complete inputs.
  void runToEnd(Inbox inbox = {})
  {
    // Only the lowest-id party is asked, which relies on all parties advancing in step.
    while (protocols.begin()->second->needsAnotherRound()) {
      // Each round's deliveries become the inputs of the next round.
      inbox = runRound(inbox);
      for (const auto& [id, ok] : lastResults)
        EXPECT_TRUE(ok) << "party " << id;
    }
  }

  // Encrypting with the party's own context makes the tile belong to that party.
  CTile encrypt(int id, const std::vector<double>& vals)
  {
    CTile c(*contexts.at(id));
    Encoder(*contexts.at(id)).encodeEncrypt(c, vals);
    return c;
  }
};

// The settings are: two key owners; three key owners with a separate aggregator; an initiator that
// is also the aggregator; and non-consecutive ids with an aggregator, 9, outside the key owners.
const std::vector<Setting> SETTINGS = {
  {{1, 2}, 1, 2, {1, 2}},
  {{1, 2, 3}, 1, 2, {1, 2, 3}},
  {{1, 2, 3}, 3, 3, {1, 2, 3}},
  {{4, 7}, 7, 9, {4, 7, 9}},
};

TEST(MockupProtocolsTest, InitAgreesOnOneContextIdAndDecryptsJointly)
{
  for (const Setting& s : SETTINGS) {
    SCOPED_TRACE("key owners " + std::to_string(s.keyOwners.size()) +
                 ", aggregator " + std::to_string(s.aggregator));
    Network net(s);
    // The check below relies on every party's context starting with this same id.
    int initialId = net.contexts.begin()->second->getContextId();
    net.startInit();
    Network::Inbox inbox = net.runRound({});
    // The initiator's first message still carries the old id in its header, while its payload
    // holds the new id.
    const ProtocolMessage& first = net.lastOutputs.at(s.initiator).at(0);
    int newId = first.getImpl().getContextId();
    EXPECT_EQ(first.getContextId(), initialId);
    net.runToEnd(inbox);
    for (auto& [id, he] : net.contexts) {
      EXPECT_EQ(he->getContextId(), newId) << "party " << id;
      // Seven is one past the last round, so init took six rounds.
      EXPECT_EQ(net.protocols.at(id)->getCurrentRound(), 7);
    }

    // Decrypt a value held by one key owner at another, under the new id.
    int holder = s.keyOwners.front();
    int aggregator = s.keyOwners.back();
    std::vector<double> vals = {0.5, -1, 2, 3.25, 0, 7, -8, 1e3};
    net.startDecrypt(aggregator);
    net.decrypt(holder).setInput(net.encrypt(holder, vals));
    net.runToEnd();
    // Key owners other than the aggregator end with an empty output, and parties outside the key
    // owners are not checked.
    for (int id : s.keyOwners)
      EXPECT_EQ(net.decrypt(id).getOutputVectorDouble(),
                id == aggregator ? vals : std::vector<double>())
        << "party " << id;
  }
}

TEST(MockupProtocolsTest, InitMessageFlowOfThreeKeyOwners)
{
  Network net({{1, 2, 3}, 1, 2, {1, 2, 3}});
  net.startInit();
  Network::Inbox inbox = net.runRound({});
  // In round 1 only the initiator sends, and its one message reaches both other key owners.
  EXPECT_EQ(net.lastOutputs.at(1).size(), 1u);
  EXPECT_TRUE(net.lastOutputs.at(2).empty());
  EXPECT_EQ(inbox.at(2).size(), 1u);
  EXPECT_EQ(inbox.at(3).size(), 1u);

  // A non-initiator needs exactly the initiator's message in round 2.
  std::vector<ProtocolMessage> out;
  // Both an empty input and a duplicated copy of the right message are refused.
  for (auto inputs : {std::vector<ProtocolMessage>{},
                      std::vector<ProtocolMessage>{inbox.at(3)[0], inbox.at(3)[0]}})
    EXPECT_THROW(net.protocols.at(3)->executeNextRound(out, inputs),
                 assert_error);
  // A refused round does not advance.
  EXPECT_EQ(net.protocols.at(3)->getCurrentRound(), 2);

  inbox = net.runRound(inbox);
  EXPECT_EQ(net.lastOutputs.at(1).size(), 1u);
  // The aggregator, 2, sends nothing here, while parties 1 and 3 each send one contribution to it.
  EXPECT_TRUE(net.lastOutputs.at(2).empty()); // kept for itself
  EXPECT_EQ(net.lastOutputs.at(3).size(), 1u);
  ASSERT_EQ(inbox.at(2).size(), 2u);

  // The aggregator waits for every other key owner.
  Network::Inbox partial = inbox;
  // Dropping one contribution leaves the aggregator short of key owner 1 or 3.
  partial.at(2).pop_back();
  net.runRound(partial);
  EXPECT_FALSE(net.lastResults.at(2));
  EXPECT_TRUE(net.lastOutputs.at(2).empty());
  // The round still advances after executeNextRound returns false for missing inputs.
  EXPECT_EQ(net.protocols.at(2)->getCurrentRound(), 4);
}

TEST(MockupProtocolsTest, AggregatorOutsideTheKeyOwnersGetsTheNewIdFromTheKind)
{
  Network net({{1, 2}, 1, 9, {1, 2, 9}});
  net.startInit();
  // A party outside the key owners holds only the aggregator role.
  EXPECT_EQ(net.protocols.at(9)->getRoles(),
            std::set<MultiPartyRole>{MP_AGGREGATOR});
  Network::Inbox inbox = net.runRound({});
  const auto& out = net.lastOutputs.at(1);
  // In this setting the initiator sends two messages in round 1. The second goes to the aggregator
  // role, and both carry the same new id.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].getDestinationRole(), MP_AGGREGATOR);
  EXPECT_EQ(out[0].getImpl().getContextId(), out[1].getImpl().getContextId());
  ASSERT_EQ(inbox.at(9).size(), 1u);

  inbox = net.runRound(inbox);
  // The outside aggregator takes the new id after round 2, like the key owners.
  EXPECT_EQ(net.contexts.at(9)->getContextId(),
            net.contexts.at(1)->getContextId());
  EXPECT_EQ(inbox.at(9).size(), 2u);

  // Two contributions from the same key owner leave the other one missing.
  std::vector<ProtocolMessage> out3;
  // The repeated contribution covers only its own sender, so the other key owner's id is reported
  // missing.
  EXPECT_EQ(errorOf([&] {
              net.protocols.at(9)->executeNextRound(
                out3, {inbox.at(9)[0], inbox.at(9)[0]});
            }),
            "AbstractProtocol::validateMessagesFromAllKeyOwners - The input "
            "messages does not contain messages from all key-owners. Missing "
            "key-owners: " +
              std::to_string(inbox.at(9)[1].getSourceParticipantId()));
}

TEST(MockupProtocolsTest, InitConstructionErrors)
{
  // Initiator 5 is not among the key owners, so constructing the protocol at party 1 fails.
  auto badInitiator = makePartyContext(1, {1, 2}, 5, 2);
  EXPECT_EQ(errorOf([&] { InitProtocol p(*badInitiator); }),
            "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a "
            "key-owner.");
  auto outsider = makePartyContext(5, {1, 2}, 5, 2);
  // At party 5 itself, the failure comes instead from adding the initiator role.
  EXPECT_EQ(errorOf([&] { InitProtocol p(*outsider); }),
            "AbstractProtocol::addRole - the participant is not a key-owner "
            "and therefore cannot be the initiator.");
  // Through a const reference, creating an init protocol is refused.
  const MockupContext& readOnly = *badInitiator;
  EXPECT_EQ(errorOf([&] {
              MockupMultiPartyUtils(readOnly).createAbstractInitProtocol();
            }),
            "MockupMultiPartyUtils::createAbstractInitProtocol - an "
            "initialisation protocol needs a writable context.");
}

class MockupDecryptTest : public ::testing::Test
{
protected:
  // This setting has three key owners, with party 1 as both initiator and aggregator, and eight
  // values fill the eight slots.
  Network net{{{1, 2, 3}, 1, 1, {1, 2, 3}}};
  std::vector<double> vals = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(MockupDecryptTest, InputAndAggregatorChecks)
{
  net.startDecrypt(3);
  DecryptProtocol& holder = net.decrypt(1);
  // An empty tile is refused as input.
  EXPECT_EQ(errorOf([&] { holder.setInput(CTile(*net.contexts.at(1))); }),
            "AbstractDecryptProtocol::setInput - input is empty");
  EXPECT_TRUE(holder.isRole(MP_CIPHERTEXT_HOLDER));
  holder.setInput(net.encrypt(1, vals));
  // Input can be set only once per run.
  EXPECT_EQ(errorOf([&] { holder.setInput(net.encrypt(1, vals)); }),
            "AbstractDecryptProtocol::validateNotInit - input is already set.");
  // Each output getter works only for the input kind it was set with, and a plain tile matches
  // neither tensor form.
  EXPECT_EQ(errorOf([&] { holder.getOutputDoubleTensor(); }),
            "AbstractDecryptProtocol::getOutputDoubleTensor - protocol was not "
            "initialized with CTileTensor");
  EXPECT_EQ(errorOf([&] { holder.getOutputVectorDoubleTensorCPtr(); }),
            "AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - "
            "protocol was not initialized with EncryptedData");

  DecryptProtocol unset(*net.contexts.at(2));
  std::vector<ProtocolMessage> out;
  // Without a plaintext aggregator id, round one fails, and the round stays at 1.
  EXPECT_EQ(errorOf([&] { unset.executeNextRound(out, {}); }),
            "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator "
            "ID is not set.");
  EXPECT_EQ(unset.getCurrentRound(), 1);
  EXPECT_EQ(errorOf([&] { unset.getOutputVectorDouble(); }),
            "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not "
            "initialized with CTile");

  auto outsiderContext = makePartyContext(9, {1, 2, 3}, 1, 1);
  DecryptProtocol outsider(*outsiderContext);
  // A non-key-owner cannot take the plaintext aggregator role, so the id stays at -1.
  EXPECT_EQ(errorOf([&] { outsider.setPlaintextAggregatorId(9); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a "
            "non-key-owner is not supported.");
  EXPECT_EQ(outsider.getPlaintextAggregatorId(), -1);
}

TEST_F(MockupDecryptTest, WrongMessagesAreRejectedAndMissingOnesAwaited)
{
  net.startDecrypt(3);
  net.decrypt(1).setInput(net.encrypt(1, vals));
  std::vector<ProtocolMessage> out;

  // Wrong round: the value for round 2 offered in round 1.
  std::vector<ProtocolMessage> value;
  // Party 1 runs round 1 alone, producing the message meant for round 2.
  net.protocols.at(1)->executeNextRound(value, {});
  ASSERT_EQ(value.size(), 1u);
  ProtocolMessage toParty2 = transfer(value[0], *net.contexts.at(2));
  EXPECT_NE(errorOf([&] { net.protocols.at(2)->executeNextRound(out, {toParty2}); })
              .find("The message should be received on round: 2, the current "
                    "round number:1"),
            std::string::npos);
  EXPECT_EQ(net.protocols.at(2)->getCurrentRound(), 1);
  // Parties 2 and 3 now catch up, so all three reach round 2 together.
  net.protocols.at(2)->executeNextRound(out, {});
  net.protocols.at(3)->executeNextRound(out, {});
  Network::Inbox inbox = net.deliver({{1, value}});

  // Round 2: a message without payload is refused.
  ProtocolMessage empty(*net.contexts.at(1), PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  // This message has the right metadata but no encrypted input.
  EXPECT_NE(errorOf([&] { net.protocols.at(2)->executeNextRound(out, {empty}); })
              .find("The message does not contain encrypted input."),
            std::string::npos);
  EXPECT_EQ(net.protocols.at(2)->getCurrentRound(), 2);
  // All three parties run round 2, and their outputs are delivered for round 3.
  inbox = net.runRound(inbox);

  // Round 3: the plaintext aggregator refuses its own message, messages for
  // other roles go nowhere else, and it waits for all key owners.
  ProtocolMessage own = net.lastOutputs.at(3).at(0);
  EXPECT_NE(errorOf([&] { net.protocols.at(3)->executeNextRound(out, {own}); })
              .find("It should not receive it."),
            std::string::npos);
  ProtocolMessage share = inbox.at(3).at(0);
  // The share is addressed to the plaintext aggregator role, which party 2 lacks.
  EXPECT_FALSE(net.protocols.at(2)->isInputMessageValidForCurrentRound(
    transfer(share, *net.contexts.at(2))));
  // With parties 1 and 2 as the other key owners, two copies of one share leave one of them
  // missing. Three messages exceed the expected two and throw.
  EXPECT_NE(errorOf([&] {
              net.protocols.at(3)->executeNextRound(out, {share, share});
            })
              .find("Missing key-owners: "),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              net.protocols.at(3)->executeNextRound(out, {share, share, share});
            })
              .find("too many input messages received. Expected: 2, received: 3"),
            std::string::npos);
  EXPECT_EQ(net.protocols.at(3)->getCurrentRound(), 3);
  // A single share returns false. Because decrypt has three rounds, this still ends the protocol,
  // with no output.
  EXPECT_FALSE(net.protocols.at(3)->executeNextRound(out, {share}));
  EXPECT_TRUE(net.decrypt(3).getOutputVectorDouble().empty());
  EXPECT_FALSE(net.protocols.at(3)->needsAnotherRound());
}

// Each entry is offset + 10*row + col, so entry (1,2) with offset 100 is 112.
DoubleTensor makeValues(int rows, int cols, double offset)
{
  std::vector<std::vector<double>> m(rows, std::vector<double>(cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      m[i][j] = offset + 10 * i + j;
  DoubleTensor t({rows, cols});
  t.init(m);
  return t;
}

void expectSameValues(const DoubleTensor& actual, const DoubleTensor& expected)
{
  ASSERT_EQ(actual.getOrder(), 2);
  ASSERT_EQ(actual.getDimSize(0), expected.getDimSize(0));
  ASSERT_EQ(actual.getDimSize(1), expected.getDimSize(1));
  for (int i = 0; i < expected.getDimSize(0); ++i)
    for (int j = 0; j < expected.getDimSize(1); ++j)
      EXPECT_DOUBLE_EQ(actual.at(i, j), expected.at(i, j));
}

TEST_F(MockupDecryptTest, TileTensorsAndEncryptedDataDecryptJointly)
{
  const HeContext& he1 = *net.contexts.at(1);
  TTEncoder enc(he1);

  // A 6x5 matrix in 4x2 tiles needs ceil(6/4)=2 by ceil(5/2)=3 tiles, which makes 6.
  DoubleTensor vals = makeValues(6, 5, 0);
  CTileTensor tensor(he1);
  enc.encodeEncrypt(tensor, TTShape{4, 2}, vals);
  ASSERT_EQ(tensor.getNumUsedTiles(), 6);
  net.startDecrypt(3);
  net.decrypt(1).setInput(tensor);
  net.runToEnd();
  expectSameValues(net.decrypt(3).getOutputDoubleTensor(), vals);
  EXPECT_EQ(errorOf([&] { net.decrypt(3).getOutputVectorDouble(); }),
            "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not "
            "initialized with CTile");

  // Two batches of one item of two tiles each.
  std::vector<DoubleTensor> items = {makeValues(8, 2, 0), makeValues(8, 2, 100)};
  EncryptedData data(he1);
  for (const DoubleTensor& v : items) {
    auto item = std::make_shared<CTileTensor>(he1);
    enc.encodeEncrypt(*item, TTShape{4, 2}, v);
    ASSERT_EQ(item->getNumUsedTiles(), 2);
    EncryptedBatch batch(he1);
    batch.addItem(item);
    data.addBatch(batch);
  }
  net.startDecrypt(2);
  net.decrypt(1).setInput(data);
  net.runToEnd();
  std::vector<std::shared_ptr<const DoubleTensor>> out =
    net.decrypt(2).getOutputVectorDoubleTensorCPtr();
  ASSERT_EQ(out.size(), 2u);
  expectSameValues(*out[0], items[0]);
  expectSameValues(*out[1], items[1]);

  // Empty values are refused.
  net.startDecrypt(2);
  EXPECT_EQ(errorOf([&] { net.decrypt(1).setInput(CTileTensor(he1)); }),
            "AbstractDecryptProtocol::setInput - input is empty");
  EXPECT_EQ(errorOf([&] { net.decrypt(3).setInput(EncryptedData(he1)); }),
            "AbstractDecryptProtocol::setInput - input is empty");
}

TEST_F(MockupDecryptTest, ResetClearsTheRunSoThatAnotherCanFollow)
{
  net.startDecrypt(2);
  net.decrypt(3).setInput(net.encrypt(3, vals));
  net.runToEnd();
  EXPECT_EQ(net.decrypt(2).getOutputVectorDouble(), vals);

  // Reset clears input, output and temporary roles but keeps the plaintext aggregator id.
  for (auto& [id, p] : net.protocols)
    p->resetProtocol();
  DecryptProtocol& aggregator = net.decrypt(2);
  EXPECT_EQ(aggregator.getPlaintextAggregatorId(), 2);
  EXPECT_FALSE(aggregator.isRole(MP_PLAINTEXT_AGGREGATOR));
  EXPECT_FALSE(net.decrypt(3).isRole(MP_CIPHERTEXT_HOLDER));
  EXPECT_EQ(errorOf([&] { aggregator.getOutputVectorDouble(); }),
            "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not "
            "initialized with CTile");

  // The same protocol objects run again, with the roles set anew.
  std::vector<double> second = {8, 7, 6, 5, 4, 3, 2, 1};
  // The roles must be set again, and this time the aggregator, 2, also holds the ciphertext.
  for (auto& [id, p] : net.protocols)
    net.decrypt(id).setPlaintextAggregatorId(2);
  net.decrypt(2).setInput(net.encrypt(2, second));
  net.runToEnd();
  EXPECT_EQ(aggregator.getOutputVectorDouble(), second);
}

} // namespace
