// Three key owners run distributed CKKS over PALISADE: a joint key
// generation, computation on data encrypted under the joint public key, and a
// joint decryption, without any party holding the whole secret key. The same
// computation on a single-party context gives the reference values.
//
// Every message travels as bytes here, inside one process. In a real
// deployment the bytes travel between machines: the caller must carry them
// over authenticated, integrity-protected channels, and deliver partial
// decryptions to the plaintext aggregator only.

#include <cmath>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/impl/DecryptProtocol.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/palisade/PalisadeCkksContext.h"

using namespace tilecrypt;

namespace {

const std::vector<int> KEY_OWNERS = {1, 2, 3};
const int INITIATOR = 1;
const int AGGREGATOR = 3;

// 4096 slots, depth 2, 40 fractional and 10 integer bits, 128-bit security.
HeConfigRequirement requirement()
{
  HeConfigRequirement req(4096, 2, 40, 10, 128);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1};
  return req;
}

// Delivers every output message, as bytes, to the other parties that hold
// its destination role.
std::map<int, std::vector<ProtocolMessage>> deliver(
  const std::map<int, std::vector<ProtocolMessage>>& outputs,
  std::map<int, std::unique_ptr<PalisadeCkksContext>>& parties,
  std::map<int, std::unique_ptr<Protocol>>& protocols)
{
  std::map<int, std::vector<ProtocolMessage>> inbox;
  for (const auto& [source, messages] : outputs)
    for (const ProtocolMessage& m : messages) {
      std::stringstream bytes;
      m.save(bytes);
      const std::string wire = bytes.str();
      for (auto& [id, p] : protocols)
        if (id != source && p->isRole(m.getDestinationRole())) {
          std::istringstream in(wire);
          inbox[id].push_back(
            *Saveable::loadAndVerifyClass<ProtocolMessage>(*parties.at(id), in, "ProtocolMessage"));
        }
    }
  return inbox;
}

void run(std::map<int, std::unique_ptr<PalisadeCkksContext>>& parties,
         std::map<int, std::unique_ptr<Protocol>>& protocols)
{
  std::map<int, std::vector<ProtocolMessage>> inbox;
  while (protocols.begin()->second->needsAnotherRound()) {
    const int round = protocols.begin()->second->getCurrentRound();
    std::map<int, std::vector<ProtocolMessage>> outputs;
    for (auto& [id, p] : protocols)
      p->executeNextRound(outputs[id], inbox[id]);
    size_t sent = 0;
    for (const auto& [id, out] : outputs)
      sent += out.size();
    std::cout << "  round " << round << ": " << sent << " message(s) sent" << std::endl;
    inbox = deliver(outputs, parties, protocols);
  }
}

// x * y rotated left by one.
std::shared_ptr<CTile> compute(const HeContext& he, const CTile& x, const CTile& y)
{
  auto r = std::make_shared<CTile>(x);
  r->multiply(y);
  r->rotate(1);
  return r;
}

} // namespace

int main()
{
  // Every party initialises its own context with the same requirement and
  // its own place in the run.
  std::map<int, std::unique_ptr<PalisadeCkksContext>> parties;
  for (int id : KEY_OWNERS) {
    HeConfigRequirement req = requirement();
    MultiPartyConfig mp;
    mp.participantId = id;
    mp.keyOwnersIds = KEY_OWNERS;
    mp.initiatorId = INITIATOR;
    mp.aggregatorId = AGGREGATOR;
    req.multiPartyConfig = mp;
    parties[id] = std::make_unique<PalisadeCkksContext>();
    parties[id]->init(req);
  }

  std::cout << "Joint key generation" << std::endl;
  std::map<int, std::unique_ptr<Protocol>> protocols;
  for (auto& [id, he] : parties)
    protocols[id] = std::make_unique<InitProtocol>(*he);
  run(parties, protocols);

  // Party 1 encrypts under the joint key; party 2 computes.
  const int n = parties.at(1)->slotCount();
  std::vector<double> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = std::sin(0.01 * i);
    b[i] = std::cos(0.02 * i);
  }
  CTile x(*parties.at(1)), y(*parties.at(1));
  Encoder(*parties.at(1)).encodeEncrypt(x, a);
  Encoder(*parties.at(1)).encodeEncrypt(y, b);
  std::shared_ptr<CTile> result = compute(*parties.at(2), x, y);

  std::cout << "Joint decryption at party " << AGGREGATOR << std::endl;
  protocols.clear();
  for (auto& [id, he] : parties) {
    auto p = std::make_unique<DecryptProtocol>(*he);
    p->setPlaintextAggregatorId(AGGREGATOR);
    protocols[id] = std::move(p);
  }
  dynamic_cast<DecryptProtocol&>(*protocols.at(2)).setInput(*result);
  run(parties, protocols);
  std::vector<double> joint =
    dynamic_cast<DecryptProtocol&>(*protocols.at(AGGREGATOR)).getOutputVectorDouble();

  // The same computation with one party holding the whole key.
  HeConfigRequirement single = requirement();
  PalisadeCkksContext alone;
  alone.init(single);
  CTile sx(alone), sy(alone);
  Encoder(alone).encodeEncrypt(sx, a);
  Encoder(alone).encodeEncrypt(sy, b);
  std::vector<double> reference = Encoder(alone).decryptDecodeDouble(*compute(alone, sx, sy));

  double diff = 0;
  for (int i = 0; i < n; ++i)
    diff = std::max(diff, std::fabs(joint[i] - reference[i]));
  std::cout << std::fixed << std::setprecision(6) << "first slots, joint:";
  for (int i = 0; i < 4; ++i)
    std::cout << " " << joint[i];
  std::cout << "\nfirst slots, single party:";
  for (int i = 0; i < 4; ++i)
    std::cout << " " << reference[i];
  std::cout << "\nlargest difference: " << std::scientific << diff << std::endl;
  return diff <= 1e-3 ? 0 : 1;
}
