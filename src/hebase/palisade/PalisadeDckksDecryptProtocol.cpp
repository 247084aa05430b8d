/*
 * Runs the three-round joint decryption of distributed CKKS ciphertexts over a PALISADE context.
 * Round one comes from the base class. In round two each key owner turns the input tiles into
 * PALISADE partial decryptions with its secret share. In round three the plaintext aggregator
 * fuses, per ciphertext, the lead share with every other owner's share into a plaintext tile. The
 * aggregator's own share passes through sendMessageToMyself between rounds two and three, so the
 * rounds must run in order on one protocol object.
 */
#include "hebase/palisade/PalisadeDckksDecryptProtocol.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/palisade/PalisadeCkksCiphertext.h"
#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/palisade/PalisadeCkksPlaintext.h"
#include "hebase/palisade/PalisadeDckksProtocolMessage.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

PalisadeDckksDecryptProtocol::PalisadeDckksDecryptProtocol(const HeContext& he)
  : AbstractDecryptProtocol(he), pal(dynamic_cast<const PalisadeCkksContext&>(he))
{
  // Must equal the number of cases executeRound handles.
  totalNumberOfRounds = 3;
}

PalisadeDckksDecryptProtocol::~PalisadeDckksDecryptProtocol() = default;

bool PalisadeDckksDecryptProtocol::executeRound(int round,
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
  default:
    throw std::runtime_error("PalisadeDckksDecryptProtocol::executeRound - Invalid round number.");
  }
}

std::vector<palisade::Ciphertext>
PalisadeDckksDecryptProtocol::extractPalisadeCiphertextsFromCTileVector(std::vector<CTile>& tiles) const
{
  std::vector<palisade::Ciphertext> cts;
  cts.reserve(tiles.size());
  for (CTile& t : tiles)
    cts.push_back(dynamic_cast<const PalisadeCkksCiphertext&>(t.getImpl()).getCiphertext());
  return cts;
}

bool PalisadeDckksDecryptProtocol::executeRoundTwo(std::vector<ProtocolMessage>& out,
                                                   const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer("PalisadeDckksDecryptProtocol::executeRoundTwo");
  out.clear();
  // Parties that hold no secret share take no part in this round and leave with an empty output.
  if (!isRole(MP_KEY_OWNER))
    return true;
  // A key owner that is also the ciphertext holder already has the input; any other key owner
  // expects exactly the one message sent to it in round one.
  if (!isRole(MP_CIPHERTEXT_HOLDER)) {
    if (!validateNumMessages(1, in))
      return false;
    loadInputFromMessages(in);
  }
  if (!pal.hasSecretKey())
    throw std::runtime_error("this key owner has no secret key share");
  std::vector<CTile> tiles;
  transformInputToCTileVector(tiles);
  const std::vector<palisade::Ciphertext> cts = extractPalisadeCiphertextsFromCTileVector(tiles);
  ProtocolMessage message(getHeContext(), protocolType, MP_PLAINTEXT_AGGREGATOR, getCurrentRound() + 1);
  auto& m = dynamic_cast<PalisadeDckksProtocolMessage&>(message.getImpl());
  const palisade::CryptoContext& cc = pal.getCryptoContext();
  const bool aggregator = isRole(MP_PLAINTEXT_AGGREGATOR);
  // Exactly one owner makes the lead share: the aggregator when it owns a key, else the initiator.
  // E.g. with owners A and B and a non-owner aggregator C, where A initiates, A calls
  // MultipartyDecryptLead and B calls MultipartyDecryptMain.
  const bool lead = aggregator || (isRole(MP_INITIATOR) && !isPlaintextAggregatorAKeyOwner());
  if (lead)
    m.setCiphertextsShares(cc->MultipartyDecryptLead(pal.getKeys().secretKey, cts));
  else
    m.setCiphertextsShares(cc->MultipartyDecryptMain(pal.getKeys().secretKey, cts));
  // The aggregator keeps its own share for round three instead of sending it.
  if (aggregator)
    sendMessageToMyself(message);
  else
    out.push_back(std::move(message));
  return true;
}

bool PalisadeDckksDecryptProtocol::executeRoundThree(std::vector<ProtocolMessage>& out,
                                                     const std::vector<ProtocolMessage>& in)
{
  TilecryptTimer timer("PalisadeDckksDecryptProtocol::executeRoundThree");
  out.clear();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  // Every other key owner sends one message; the aggregator's own share comes from itself.
  if (!validateNumMessages(getMultiPartyConfig().numKeyOwners() - 1, in))
    return false;
  validateMessagesFromAllKeyOwners(in);
  const std::vector<palisade::Ciphertext> lead =
    dynamic_cast<const PalisadeDckksProtocolMessage&>(receiveMessageFromMyself().getImpl())
      .getCiphertextsShares();
  const palisade::CryptoContext& cc = pal.getCryptoContext();
  std::vector<PTile> plaintexts(lead.size(), PTile(getHeContext()));
  // E.g. with 3 key owners and 2 ciphertexts, for j=0 and j=1 parts holds the lead share, then the
  // two other owners' j-th shares, 3 entries each; at() throws when a message carries fewer shares
  // than the lead.
  for (size_t j = 0; j < lead.size(); ++j) {
    std::vector<palisade::Ciphertext> parts{lead[j]};
    for (const ProtocolMessage& x : in)
      parts.push_back(
        dynamic_cast<const PalisadeDckksProtocolMessage&>(x.getImpl()).getCiphertextsShares().at(j));
    palisade::Plaintext fused;
    palisade::DecryptResult r = cc->MultipartyDecryptFusion(parts, &fused);
    // A fusion that reports failure or yields no plaintext aborts the whole decryption before any
    // output is produced.
    if (!r.isValid || !fused)
      throw std::runtime_error("PALISADE joint decryption failed");
    dynamic_cast<PalisadeCkksPlaintext&>(plaintexts[j].getImpl()).setPlaintext(fused);
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace tilecrypt
