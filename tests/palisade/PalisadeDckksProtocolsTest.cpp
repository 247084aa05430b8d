/*
 * Runs multi-party CKKS key generation and decryption among several PalisadeCkksContext objects in
 * one process, then checks the results and the refusals. Network builds one context per party from
 * a Setting and wraps each context in an InitProtocol or a DecryptProtocol. In each round it feeds
 * every party its inbox, gathers the outputs in lastOutputs, and re-serializes each message into
 * every other party whose role matches the destination. init must run before startDecrypt, because
 * decryption uses the joint keys that key generation leaves in each context. The tests cover joint
 * compute-and-decrypt, message counts per round, missing key shares, wrong message counts and
 * corrupt message bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/impl/DecryptProtocol.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/palisade/PalisadeDckksProtocolMessage.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace tilecrypt;

namespace {

// One scenario: the key owners, the initiator and aggregator ids, every participating party, and
// whether rotation keys are generated.
struct Setting
{
  // Ids that end up holding secret key shares; each must also appear in parties, since the tests
  // look them up with contexts.at.
  std::vector<int> keyOwners;
  // Copied into every party's MultiPartyConfig; the tests read the joint key tag from this party's
  // context.
  int initiator;
  // May lie outside keyOwners: the third setting uses party 4, which never gets a secret key.
  int aggregator;
  // One context per id; the maps are ordered, so rounds always run in ascending id order.
  std::vector<int> parties;
  // When false, every party's requirement is set to NO_ROTATIONS, and the tests skip rotate.
  bool rotations;
};

// Parties of one run, each with its own PALISADE context, and the caller's
// part: every output message carried as bytes to the parties holding its
// destination role.
class Network
{
public:
  using Inbox = std::map<int, std::vector<ProtocolMessage>>;
  // Protocols are built on references into these contexts. Members are destroyed in reverse order,
  // so protocols, declared later, go first and never outlive their context.
  std::map<int, std::unique_ptr<PalisadeCkksContext>> contexts;
  std::map<int, std::unique_ptr<Protocol>> protocols;
  // Refilled by every runRound and keyed by sender; tests read it to count what each party sent in
  // the last round.
  std::map<int, std::vector<ProtocolMessage>> lastOutputs;

  // Every party gets the same insecure requirement; only participantId differs, because req is
  // rebuilt on each pass.
  explicit Network(const Setting& s)
  {
    for (int id : s.parties) {
      HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 40, 10);
      if (!s.rotations)
        req.publicFunctions.rotate = NO_ROTATIONS;
      MultiPartyConfig c;
      c.participantId = id;
      c.keyOwnersIds = s.keyOwners;
      c.initiatorId = s.initiator;
      c.aggregatorId = s.aggregator;
      req.multiPartyConfig = c;
      contexts[id] = std::make_unique<PalisadeCkksContext>();
      contexts[id]->init(req);
    }
  }

  // Saving and reloading binds the message to the receiving party's context and exercises the wire
  // format; loadAndVerifyClass also checks the class name.
  static ProtocolMessage transfer(const ProtocolMessage& m, const HeContext& to)
  {
    std::stringstream ss;
    m.save(ss);
    return *Saveable::loadAndVerifyClass<ProtocolMessage>(to, ss, "ProtocolMessage");
  }

  // Runs one round on every party, then routes each output to every other party whose role matches
  // its destination role, never back to its sender.
  Inbox runRound(const Inbox& inbox)
  {
    // Cleared first so that counts reflect only this round.
    lastOutputs.clear();
    for (auto& [id, p] : protocols) {
      auto it = inbox.find(id);
      std::vector<ProtocolMessage> in;
      if (it != inbox.end())
        in = it->second;
      // lastOutputs[id] creates an entry for every party, even a silent one, so tests can read
      // sizes without a missing key. EXPECT rather than ASSERT: a party that returns false does
      // not stop the round.
      EXPECT_TRUE(p->executeNextRound(lastOutputs[id], in)) << "party " << id;
    }
    Inbox next;
    for (const auto& [source, messages] : lastOutputs)
      for (const ProtocolMessage& m : messages)
        for (auto& [id, p] : protocols)
          if (id != source && p->isRole(m.getDestinationRole()))
            next[id].push_back(transfer(m, *contexts.at(id)));
    return next;
  }

  // Only the lowest-id protocol is asked whether another round is needed, so the loop ends as soon
  // as that party finishes. The first round starts from an empty inbox.
  void runToEnd(Inbox inbox = {})
  {
    while (protocols.begin()->second->needsAnotherRound())
      inbox = runRound(inbox);
  }

  // Replaces any existing protocols and runs key generation to the end.
  void init()
  {
    for (auto& [id, he] : contexts)
      protocols[id] = std::make_unique<InitProtocol>(*he);
    runToEnd();
  }

  // The reference dynamic_cast throws std::bad_cast if this party is not running a
  // DecryptProtocol, for example before startDecrypt.
  DecryptProtocol& decrypt(int id) { return dynamic_cast<DecryptProtocol&>(*protocols.at(id)); }

  // Gives every party a fresh DecryptProtocol with the same plaintext aggregator. The caller then
  // sets the input on one party and calls runToEnd. A second call discards the finished protocols.
  void startDecrypt(int plaintextAggregator)
  {
    for (auto& [id, he] : contexts) {
      protocols[id] = std::make_unique<DecryptProtocol>(*he);
      decrypt(id).setPlaintextAggregatorId(plaintextAggregator);
    }
  }
};

// Deterministic values in [-1, 1]; the offset separates vectors, e.g. slot 1 is sin(0.37) for
// offset 0 and sin(1.37) for offset 1.
std::vector<double> values(int n, double offset)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.37 * i + offset);
  return v;
}

// Three scenarios: two owners with the aggregator among them; three owners without rotations;
// three owners with a non-owner aggregator, party 4.
TEST(PalisadeDckksProtocolsTest, JointKeysComputeAndDecryptJointly)
{
  const std::vector<Setting> settings = {
    {{1, 2}, 1, 2, {1, 2}, true},
    {{1, 2, 3}, 1, 3, {1, 2, 3}, false},
    {{1, 2, 3}, 2, 4, {1, 2, 3, 4}, true},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE("key owners " + std::to_string(s.keyOwners.size()) + ", aggregator " +
                 std::to_string(s.aggregator) + (s.rotations ? ", rotations" : ""));
    Network net(s);
    net.init();
    // Every party holds the joint public key; every key owner its own share
    // under a tag of its own.
    const std::string joint = net.contexts.at(s.initiator)->getKeyTag();
    std::set<std::string> ownTags;
    for (auto& [id, he] : net.contexts) {
      ASSERT_TRUE(he->getCollectivePublicKey()) << id;
      EXPECT_EQ(he->getCollectivePublicKey()->GetKeyTag(), joint);
      // Only key owners may hold a secret key; in the third setting party 4 must not.
      const bool owner = std::find(s.keyOwners.begin(), s.keyOwners.end(), id) != s.keyOwners.end();
      EXPECT_EQ(he->hasSecretKey(), owner) << id;
      if (owner)
        ownTags.insert(he->getKeys().secretKey->GetKeyTag());
    }
    // The set size equals the owner count only if no two owners share a tag.
    EXPECT_EQ(ownTags.size(), s.keyOwners.size());
    // Encrypt at one party, compute at another, decrypt jointly.
    PalisadeCkksContext& a = *net.contexts.at(s.keyOwners.front());
    // The last party can be a non-owner (party 4), so encryption and computation are also checked
    // at a party without a secret share.
    PalisadeCkksContext& b = *net.contexts.at(s.parties.back());
    const int n = a.slotCount();
    const std::vector<double> va = values(n, 0), vb = values(n, 1);
    CTile x(a), y(b);
    Encoder(a).encodeEncrypt(x, va);
    Encoder(b).encodeEncrypt(y, vb);
    std::stringstream carried;
    x.save(carried);
    // Moving x into b's context through serialization puts both multiply operands under one
    // context.
    std::shared_ptr<CTile> xb = loadCTile(b, carried);
    xb->multiply(y);
    std::vector<double> expected(n);
    for (int i = 0; i < n; ++i)
      expected[i] = va[i] * vb[i];
    if (s.rotations) {
      // Slot i then holds the product from slot i + 3, wrapping; e.g. slot 0 gets va[3] * vb[3].
      xb->rotate(3);
      for (int i = 0; i < n; ++i)
        expected[i] = va[(i + 3) % n] * vb[(i + 3) % n];
    }
    // Every setting has at least two owners, so the aggregator differs from keyOwners.front(),
    // which holds the input.
    const int plaintextAggregator = s.keyOwners.back();
    net.startDecrypt(plaintextAggregator);
    std::stringstream toHolder;
    xb->save(toHolder);
    // The result is carried back into a's context, because party keyOwners.front() starts the
    // decryption.
    net.decrypt(s.keyOwners.front()).setInput(*loadCTile(a, toHolder));
    net.runToEnd();
    // Only the plaintext aggregator's protocol is read for the output.
    std::vector<double> out = net.decrypt(plaintextAggregator).getOutputVectorDouble();
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    double err = 0;
    for (int i = 0; i < n; ++i)
      err = std::max(err, std::fabs(out[i] - expected[i]));
    EXPECT_LT(err, 1e-3);

    // A tile tensor.
    TTEncoder tenc(a);
    // A 40 x 20 tensor with 32 x 16 tiles spans more than one tile in each dimension, so the
    // decryption works on several ciphertexts.
    DoubleTensor t({40, 20});
    std::vector<std::vector<double>> m(40, std::vector<double>(20));
    for (int i = 0; i < 40; ++i)
      for (int j = 0; j < 20; ++j)
        m[i][j] = 0.01 * (10 * i + j);
    t.init(m);
    CTileTensor tensor(a);
    tenc.encodeEncrypt(tensor, TTShape{32, 16}, t);
    // Starts a second decryption; the protocols from the first one are replaced.
    net.startDecrypt(plaintextAggregator);
    net.decrypt(s.keyOwners.front()).setInput(tensor);
    net.runToEnd();
    DoubleTensor back = net.decrypt(plaintextAggregator).getOutputDoubleTensor();
    for (int i = 0; i < 40; ++i)
      for (int j = 0; j < 20; ++j)
        EXPECT_NEAR(back.at(i, j), m[i][j], 1e-3);
  }
}

// After round one, party 2's single incoming message loses its multiplication key share. Round two
// must throw that exact reason and leave party 2 without a secret key, so a refused round installs
// nothing.
TEST(PalisadeDckksProtocolsTest, RejectedRoundTwoInputLeavesTheKeysAsTheyWere)
{
  Network net({{1, 2}, 1, 2, {1, 2}, true});
  for (auto& [id, he] : net.contexts)
    net.protocols[id] = std::make_unique<InitProtocol>(*he);
  Network::Inbox inbox = net.runRound({});
  ASSERT_EQ(inbox.at(2).size(), 1u);
  // getImpl returns a reference into the inbox, so clearing the share alters the very message that
  // is passed below.
  auto& body = dynamic_cast<PalisadeDckksProtocolMessage&>(inbox.at(2)[0].getImpl());
  body.setEvalMultKeyShare(nullptr);
  std::vector<ProtocolMessage> out;
  try {
    net.protocols.at(2)->executeNextRound(out, inbox.at(2));
    // Reached only if executeNextRound returns normally.
    ADD_FAILURE() << "accepted a message without the multiplication share";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(
                "PalisadeDckksInitProtocol::executeRoundTwo - Multiplication key share is null."),
              std::string::npos);
  }
  EXPECT_FALSE(net.contexts.at(2)->hasSecretKey());
}

TEST(PalisadeDckksProtocolsTest, MessagesRoundTripAndCorruptBytesAreRefused)
{
  Network net({{1, 2}, 1, 2, {1, 2}, true});
  for (auto& [id, he] : net.contexts)
    net.protocols[id] = std::make_unique<InitProtocol>(*he);
  net.runRound({});
  // Party 1's first round-one message; rotations are on here, so it carries a rotation key share.
  const ProtocolMessage& first = net.lastOutputs.at(1).at(0);
  std::stringstream ss;
  first.save(ss);
  const std::string bytes = ss.str();
  const auto& body = dynamic_cast<const PalisadeDckksProtocolMessage&>(first.getImpl());
  ASSERT_TRUE(body.getEvalRotationKeysShare());
  // Empty message: common part, three false flags and a zero count.
  PalisadeDckksProtocolMessage empty(*net.contexts.at(2));
  std::stringstream es;
  empty.save(es);
  PalisadeDckksProtocolMessage emptyBack(*net.contexts.at(2));
  emptyBack.load(es);
  EXPECT_FALSE(emptyBack.getPublicKeyShare());
  EXPECT_TRUE(emptyBack.getCiphertextsShares().empty());
  // Truncations and byte changes: an error or a message, never a crash; a
  // failed load keeps the message as it was.
  for (size_t cut : {bytes.size() / 3, bytes.size() / 2, bytes.size() - 3}) {
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(Saveable::loadAndVerifyClass<ProtocolMessage>(*net.contexts.at(2), in, "ProtocolMessage"));
  }
  // The body alone, cut by 10 bytes and loaded into a fresh message, must throw and leave that
  // message's shares empty.
  PalisadeDckksProtocolMessage target(*net.contexts.at(2));
  std::stringstream inner;
  body.save(inner);
  std::string damaged = inner.str();
  damaged.resize(damaged.size() - 10);
  std::istringstream din(damaged);
  EXPECT_ANY_THROW(target.load(din));
  EXPECT_FALSE(target.getPublicKeyShare());
  EXPECT_FALSE(target.getEvalRotationKeysShare());
}

TEST(PalisadeDckksProtocolsTest, RoutingTableOfTheKeyGeneration)
{
  // Key owners 1, 2, 3 (1 the initiator), aggregator 4 outside them: who
  // sends how many messages in each round.
  Network net({{1, 2, 3}, 1, 4, {1, 2, 3, 4}, false});
  for (auto& [id, he] : net.contexts)
    net.protocols[id] = std::make_unique<InitProtocol>(*he);
  // Rows are rounds 1 to 6: the owners send in rounds 2 and 4, the aggregator sends one message in
  // rounds 3 and 5, and nobody sends in round 6.
  const std::vector<std::map<int, size_t>> expected = {
    {{1, 2}, {2, 0}, {3, 0}, {4, 0}},  // round 1: to the key owners, and the id to the aggregator
    {{1, 1}, {2, 1}, {3, 1}, {4, 0}},
    {{1, 0}, {2, 0}, {3, 0}, {4, 1}},
    {{1, 1}, {2, 1}, {3, 1}, {4, 0}},
    {{1, 0}, {2, 0}, {3, 0}, {4, 1}},
    {{1, 0}, {2, 0}, {3, 0}, {4, 0}},
  };
  Network::Inbox inbox;
  // Exactly six rounds, without asking needsAnotherRound.
  for (size_t r = 0; r < expected.size(); ++r) {
    inbox = net.runRound(inbox);
    for (const auto& [id, count] : expected[r])
      EXPECT_EQ(net.lastOutputs[id].size(), count) << "round " << r + 1 << " party " << id;
  }
  // The aggregator ends with the joint public key but no secret key.
  EXPECT_FALSE(net.contexts.at(4)->hasSecretKey());
  EXPECT_TRUE(net.contexts.at(4)->getCollectivePublicKey());
}

TEST(PalisadeDckksProtocolsTest, MissingFieldsAndWrongMessageCountsAreRefused)
{
  // Each case runs the key generation up to a round, removes one field from
  // the messages one party receives there, and expects the exact reason.
  struct Case {
    int round;
    int party;
    int field;  // 0 public key, 1 multiplication key, 2 rotation keys
    const char* text;
  } cases[] = {
    {2, 2, 0, "PalisadeDckksInitProtocol::executeRoundTwo - Public key share is null."},
    {2, 2, 2, "PalisadeDckksInitProtocol::executeRoundTwo - Rotations keys share is null."},
    {3, 3, 0, "PalisadeDckksInitProtocol::executeRoundThree - Public key share is null."},
    {3, 3, 1, "PalisadeDckksInitProtocol::executeRoundThree - Multiplication key share is null."},
    {3, 3, 2, "PalisadeDckksInitProtocol::executeRoundThree - Rotation keys share is null."},
    {4, 2, 0, "PalisadeDckksInitProtocol::executeRoundFour - Public key share is null."},
    {4, 2, 1, "PalisadeDckksInitProtocol::executeRoundFour - Multiplication key share is null."},
    {4, 2, 2, "PalisadeDckksInitProtocol::executeRoundFour - Rotation keys share is null."},
    {5, 3, 1, "PalisadeDckksInitProtocol::executeRoundFive - Multiplication key share is null."},
    {6, 2, 1, "PalisadeDckksInitProtocol::executeRoundSix - Multiplication key share is null."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh network per case, so that one refusal cannot affect the next case.
    Network net({{1, 2, 3}, 1, 3, {1, 2, 3}, true});
    for (auto& [id, he] : net.contexts)
      net.protocols[id] = std::make_unique<InitProtocol>(*he);
    Network::Inbox inbox;
    // Runs rounds 1 to round - 1, so the inbox holds the input of the tampered round; e.g. a
    // round-2 case runs one round.
    for (int r = 1; r < c.round; ++r)
      inbox = net.runRound(inbox);
    // Only the first message in that party's inbox is altered.
    std::vector<ProtocolMessage>& in = inbox.at(c.party);
    auto& body = dynamic_cast<PalisadeDckksProtocolMessage&>(in.at(0).getImpl());
    if (c.field == 0)
      body.setPublicKeyShare(nullptr);
    else if (c.field == 1)
      body.setEvalMultKeyShare(nullptr);
    else
      body.setEvalRotationKeysShare(nullptr);
    std::vector<ProtocolMessage> out;
    try {
      net.protocols.at(c.party)->executeNextRound(out, in);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // The refused round did not advance the party's round counter.
    EXPECT_EQ(net.protocols.at(c.party)->getCurrentRound(), c.round);
  }

  // Too few messages: false, nothing done; too many, or one from a party that
  // is not a key owner in place of a key owner's: refused.
  Network net({{1, 2, 3}, 1, 3, {1, 2, 3}, false});
  for (auto& [id, he] : net.contexts)
    net.protocols[id] = std::make_unique<InitProtocol>(*he);
  Network::Inbox inbox = net.runRound({});
  inbox = net.runRound(inbox);
  std::vector<ProtocolMessage> few{inbox.at(3).at(0)};
  std::vector<ProtocolMessage> out;
  // One message short: the call returns false and produces no output.
  EXPECT_FALSE(net.protocols.at(3)->executeNextRound(out, few));
  EXPECT_TRUE(out.empty());
  // A separate network, so the refused inputs below reach a party 3 that the short call has not
  // touched.
  Network fresh({{1, 2, 3}, 1, 3, {1, 2, 3}, false});
  for (auto& [id, he] : fresh.contexts)
    fresh.protocols[id] = std::make_unique<InitProtocol>(*he);
  Network::Inbox again = fresh.runRound({});
  again = fresh.runRound(again);
  std::vector<ProtocolMessage> many = again.at(3);
  // One message duplicated on top of the full set.
  many.push_back(many.at(0));
  EXPECT_ANY_THROW(fresh.protocols.at(3)->executeNextRound(out, many));
  // The same message twice in place of two distinct senders.
  std::vector<ProtocolMessage> twice{again.at(3).at(0), again.at(3).at(0)};
  EXPECT_ANY_THROW(fresh.protocols.at(3)->executeNextRound(out, twice));
  std::vector<ProtocolMessage> stranger = again.at(3);
  // Id 9 is in no party list, so the message claims a sender that is not a key owner.
  stranger.at(1).getImpl().setSourceParticipantId(9);
  EXPECT_ANY_THROW(fresh.protocols.at(3)->executeNextRound(out, stranger));
}

} // namespace
