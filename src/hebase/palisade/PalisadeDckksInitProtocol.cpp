/*
 * Runs the six-round joint key generation of distributed CKKS over a PALISADE context. It leaves
 * each key owner with its own secret share and every party with the joint public, relinearization
 * and rotation keys. Rounds alternate between key owners and the aggregator: each round builds one
 * message for the next round's role through makeMessage. A party that plays both roles keeps its
 * message with sendMessageToMyself, and gatherContributions puts it first. Keys reach the context
 * through setKeys, setCollectivePublicKey and insertEvalMultKey, and rotation keys reach
 * PALISADE's static automorphism-key map, so the rounds must run in order on one object.
 */
#include "hebase/palisade/PalisadeDckksInitProtocol.h"

#include <stdexcept>

#include "hebase/impl/ProtocolMessage.h"
#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/palisade/PalisadeDckksProtocolMessage.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

namespace {

const std::string PREFIX = "PalisadeDckksInitProtocol::executeRound";

} // namespace

PalisadeDckksInitProtocol::PalisadeDckksInitProtocol(HeContext& he)
  : AbstractInitProtocol(he), pal(dynamic_cast<PalisadeCkksContext&>(he))
{
  // Must equal the number of cases executeRound handles.
  totalNumberOfRounds = 6;
}

PalisadeDckksInitProtocol::~PalisadeDckksInitProtocol() = default;

bool PalisadeDckksInitProtocol::executeRound(int round,
                                             std::vector<ProtocolMessage>& out,
                                             const std::vector<ProtocolMessage>& in)
{
  switch (round) {
  case 1:
    return executeRoundOne(out, in);
  case 2:
    return executeRoundTwo(out, in);
  case 3:
    return executeRoundThree(out, in);
  case 4:
    return executeRoundFour(out, in);
  case 5:
    return executeRoundFive(out, in);
  case 6:
    return executeRoundSix(out, in);
  default:
    throw std::runtime_error("PalisadeDckksInitProtocol::executeRound - Invalid round number.");
  }
}

PalisadeDckksProtocolMessage& PalisadeDckksInitProtocol::body(ProtocolMessage& m)
{
  // Throws std::bad_cast when the message was built for another backend.
  return dynamic_cast<PalisadeDckksProtocolMessage&>(m.getImpl());
}

const PalisadeDckksProtocolMessage& PalisadeDckksInitProtocol::body(const ProtocolMessage& m)
{
  return dynamic_cast<const PalisadeDckksProtocolMessage&>(m.getImpl());
}

ProtocolMessage PalisadeDckksInitProtocol::makeMessage(MultiPartyRole role) const
{
  // Stamps the message with the next round, so the receiver handles it in the round after the
  // current one.
  return ProtocolMessage(getHeContext(), protocolType, role, getCurrentRound() + 1);
}

int PalisadeDckksInitProtocol::numExpectedContributions() const
{
  const int n = getMultiPartyConfig().numKeyOwners();
  // A key owner kept its own contribution, so it waits for one message fewer. E.g. with 4 key
  // owners, an aggregator that owns a key expects 3 messages; one that does not expects 4.
  return isRole(MP_KEY_OWNER) ? n - 1 : n;
}

bool PalisadeDckksInitProtocol::gatherContributions(const std::vector<ProtocolMessage>& in,
                                                    std::vector<const ProtocolMessage*>& all) const
{
  if (!validateNumMessages(numExpectedContributions(), in))
    return false;
  validateMessagesFromAllKeyOwners(in);
  const bool owner = isRole(MP_KEY_OWNER);
  // The kept message, or else the first input, opens the list so that its values start the sums of
  // rounds three and five; the loop then starts past whichever was placed first.
  all.assign(1, owner ? &receiveMessageFromMyself() : &in[0]);
  for (size_t k = owner ? 0 : 1; k < in.size(); ++k)
    all.push_back(&in[k]);
  return true;
}

// Rotation keys are made, checked and sent only when the configuration lists rotations.
bool PalisadeDckksInitProtocol::hasRotations() const { return !pal.getConfig().rotations.empty(); }

bool PalisadeDckksInitProtocol::executeRoundOne(std::vector<ProtocolMessage>& out,
                                                const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer(PREFIX + "One");
  out.clear();
  // No party receives anything in round one.
  if (!validateNumMessages(0, in))
    return false;
  if (!isRole(MP_INITIATOR))
    return true;
  ProtocolMessage message = makeMessage(MP_KEY_OWNER);
  PalisadeDckksProtocolMessage& m = body(message);
  const palisade::CryptoContext& cc = pal.getCryptoContext();
  palisade::LPKeyPair pair = cc->KeyGen();
  // The initiator's key-switch share, from its secret key to itself; the other owners extend it in
  // round two.
  palisade::LPEvalKey mult = cc->KeySwitchGen(pair.secretKey, pair.secretKey);
  std::shared_ptr<PalisadeDckksProtocolMessage::RotationKeys> rot;
  if (hasRotations()) {
    cc->EvalAtIndexKeyGen(pair.secretKey, pal.getConfig().rotations);
    // EvalAtIndexKeyGen stores the keys in PALISADE's static map; the map for this key's tag is
    // copied out so the message can carry it.
    rot = std::make_shared<PalisadeDckksProtocolMessage::RotationKeys>(
      palisade::CryptoContextImpl::GetEvalAutomorphismKeyMap(pair.secretKey->GetKeyTag()));
  }
  // Generated in full: only now does the context take the pair.
  pal.setKeys(pair);
  m.setPublicKeyShare(pair.publicKey);
  m.setEvalMultKeyShare(mult);
  m.setEvalRotationKeysShare(rot);
  // The initiator keeps its message for round two and also sends it to every key owner.
  sendMessageToMyself(message);
  out.push_back(std::move(message));
  return true;
}

bool PalisadeDckksInitProtocol::executeRoundTwo(std::vector<ProtocolMessage>& out,
                                                const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer(PREFIX + "Two");
  out.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  ProtocolMessage message = makeMessage(MP_AGGREGATOR);
  PalisadeDckksProtocolMessage& m = body(message);
  const palisade::CryptoContext& cc = pal.getCryptoContext();
  palisade::LPPublicKey pk;
  palisade::LPEvalKey mult;
  std::shared_ptr<PalisadeDckksProtocolMessage::RotationKeys> rot;
  if (isRole(MP_INITIATOR)) {
    // The initiator installed its pair in round one, so it forwards its public key and kept shares
    // instead of generating new ones.
    const PalisadeDckksProtocolMessage& r = body(receiveMessageFromMyself());
    pk = pal.getKeys().publicKey;
    mult = r.getEvalMultKeyShare();
    if (hasRotations()) {
      if (!r.getEvalRotationKeysShare())
        throw std::runtime_error("Unexpected error - rotation keys share is null.");
      rot = r.getEvalRotationKeysShare();
    }
  } else {
    if (!validateNumMessages(1, in))
      return false;
    const PalisadeDckksProtocolMessage& i = body(in[0]);
    // Every field is checked before anything is generated.
    if (!i.getPublicKeyShare())
      invalidMessage(in[0], PREFIX + "Two - Public key share is null.");
    if (!i.getEvalMultKeyShare())
      invalidMessage(in[0], PREFIX + "Two - Multiplication key share is null.");
    if (hasRotations() && !i.getEvalRotationKeysShare())
      invalidMessage(in[0], PREFIX + "Two - Rotations keys share is null.");
    // Each non-initiating owner derives its pair from the initiator's public key, then extends the
    // initiator's key-switch and rotation shares with its own secret key.
    palisade::LPKeyPair pair = cc->MultipartyKeyGen(i.getPublicKeyShare(), false, true);
    mult = cc->MultiKeySwitchGen(pair.secretKey, pair.secretKey, i.getEvalMultKeyShare());
    if (hasRotations()) {
      // The configured rotations are copied into a local vector for MultiEvalAtIndexKeyGen.
      std::vector<int32_t> rotations = pal.getConfig().rotations;
      rot = cc->MultiEvalAtIndexKeyGen(
        pair.secretKey, i.getEvalRotationKeysShare(), rotations, pair.publicKey->GetKeyTag());
    }
    // Stored only after every generation step succeeded, so a throw leaves the context's keys as
    // they were.
    pal.setKeys(pair);
    pk = pair.publicKey;
  }
  m.setPublicKeyShare(pk);
  m.setEvalMultKeyShare(mult);
  m.setEvalRotationKeysShare(rot);
  // An aggregator that owns a key keeps its contribution for round three rather than sending it.
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  else
    out.push_back(std::move(message));
  return true;
}

bool PalisadeDckksInitProtocol::executeRoundThree(std::vector<ProtocolMessage>& out,
                                                  const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer(PREFIX + "Three");
  out.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  std::vector<const ProtocolMessage*> all;
  if (!gatherContributions(in, all))
    return false;
  const bool owner = isRole(MP_KEY_OWNER);
  const ProtocolMessage& firstMessage = *all[0];
  // All fields of all contributions are checked before any sum, so a bad contribution aborts
  // before the context changes.
  for (const ProtocolMessage* x : all) {
    const PalisadeDckksProtocolMessage& b = body(*x);
    if (!b.getPublicKeyShare())
      invalidMessage(*x, PREFIX + "Three - Public key share is null.");
    if (!b.getEvalMultKeyShare())
      invalidMessage(*x, PREFIX + "Three - Multiplication key share is null.");
    if (hasRotations() && !b.getEvalRotationKeysShare())
      invalidMessage(*x, PREFIX + "Three - Rotation keys share is null.");
  }
  const palisade::CryptoContext& cc = pal.getCryptoContext();
  const PalisadeDckksProtocolMessage& f = body(firstMessage);
  palisade::LPPublicKey pk = f.getPublicKeyShare();
  palisade::LPEvalKey mult = f.getEvalMultKeyShare();
  auto rot = f.getEvalRotationKeysShare();
  // Sums the shares one by one, tagging each sum with the running public key's tag; with three
  // contributions the loop runs twice, adding the second and the third.
  for (size_t k = 1; k < all.size(); ++k) {
    const PalisadeDckksProtocolMessage& x = body(*all[k]);
    pk = cc->MultiAddPubKeys(pk, x.getPublicKeyShare(), pk->GetKeyTag());
    mult = cc->MultiAddEvalKeys(mult, x.getEvalMultKeyShare(), pk->GetKeyTag());
    if (hasRotations())
      rot = cc->MultiAddEvalAutomorphismKeys(rot, x.getEvalRotationKeysShare(), pk->GetKeyTag());
  }
  // The aggregator installs the joint public and rotation keys now; the other key owners install
  // them in round four.
  pal.setCollectivePublicKey(pk);
  if (hasRotations())
    palisade::CryptoContextImpl::InsertEvalAutomorphismKey(*rot);
  ProtocolMessage message = makeMessage(MP_KEY_OWNER);
  PalisadeDckksProtocolMessage& m = body(message);
  m.setPublicKeyShare(pk);
  m.setEvalMultKeyShare(mult);
  // The key-switch key sent here is not yet the relinearization key: each owner still multiplies
  // it by its share in round four.
  if (hasRotations())
    m.setEvalRotationKeysShare(rot);
  // An aggregator that owns a key keeps a copy for round four and still sends the message to the
  // other owners.
  if (owner)
    sendMessageToMyself(message);
  out.push_back(std::move(message));
  return true;
}

bool PalisadeDckksInitProtocol::executeRoundFour(std::vector<ProtocolMessage>& out,
                                                 const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer(PREFIX + "Four");
  out.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  const bool aggregator = isRole(MP_AGGREGATOR);
  if (!aggregator && !validateNumMessages(1, in))
    return false;
  // The aggregator reads its kept round-three message; it built that message itself, so it skips
  // the public and rotation key checks.
  const ProtocolMessage& input = aggregator ? receiveMessageFromMyself() : in[0];
  const PalisadeDckksProtocolMessage& i = body(input);
  if (!aggregator) {
    if (!i.getPublicKeyShare())
      invalidMessage(input, PREFIX + "Four - Public key share is null.");
    if (hasRotations() && !i.getEvalRotationKeysShare())
      invalidMessage(input, PREFIX + "Four - Rotation keys share is null.");
  }
  if (!i.getEvalMultKeyShare())
    invalidMessage(input, PREFIX + "Four - Multiplication key share is null.");
  ProtocolMessage message = makeMessage(MP_AGGREGATOR);
  // Multiplies the joint key-switch key by this owner's secret share, tagged with its own public
  // key's tag.
  body(message).setEvalMultKeyShare(pal.multiMultEvalKey(
    i.getEvalMultKeyShare(), pal.getKeys().secretKey, pal.getKeys().publicKey->GetKeyTag()));
  if (!aggregator) {
    // Other owners install the joint public and rotation keys only after their product was
    // computed, so a failure there leaves the context unchanged.
    pal.setCollectivePublicKey(i.getPublicKeyShare());
    if (hasRotations())
      palisade::CryptoContextImpl::InsertEvalAutomorphismKey(*i.getEvalRotationKeysShare());
  }
  // The aggregator keeps its product for round five and also adds it to the output.
  if (aggregator)
    sendMessageToMyself(message);
  out.push_back(std::move(message));
  return true;
}

bool PalisadeDckksInitProtocol::executeRoundFive(std::vector<ProtocolMessage>& out,
                                                 const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer(PREFIX + "Five");
  out.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  std::vector<const ProtocolMessage*> all;
  if (!gatherContributions(in, all))
    return false;
  const ProtocolMessage& firstMessage = *all[0];
  for (const ProtocolMessage* x : all)
    if (!body(*x).getEvalMultKeyShare())
      invalidMessage(*x, PREFIX + "Five - Multiplication key share is null.");
  // The sums take the tag of the joint public key installed in round three or four, so that round
  // must already have run on this context.
  const std::string tag = pal.getCollectivePublicKey()->GetKeyTag();
  palisade::LPEvalKey acc = body(firstMessage).getEvalMultKeyShare();
  for (size_t k = 1; k < all.size(); ++k)
    acc = pal.multiAddEvalMultKeys(acc, body(*all[k]).getEvalMultKeyShare(), tag);
  // The aggregator installs the joint relinearization key before sending it to the key owners.
  pal.insertEvalMultKey({acc});
  ProtocolMessage message = makeMessage(MP_KEY_OWNER);
  body(message).setEvalMultKeyShare(acc);
  out.push_back(std::move(message));
  return true;
}

bool PalisadeDckksInitProtocol::executeRoundSix(std::vector<ProtocolMessage>& out,
                                                const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer(PREFIX + "Six");
  out.clear();
  // The aggregator installed the key in round five, so only the other key owners act here.
  if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))
    return true;
  if (!validateNumMessages(1, in))
    return false;
  const PalisadeDckksProtocolMessage& i = body(in[0]);
  if (!i.getEvalMultKeyShare())
    invalidMessage(in[0], PREFIX + "Six - Multiplication key share is null.");
  pal.insertEvalMultKey({i.getEvalMultKeyShare()});
  return true;
}

} // namespace tilecrypt
