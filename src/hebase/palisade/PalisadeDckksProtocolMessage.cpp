/*
 * Serializes and parses the distributed CKKS protocol message. The common part goes through
 * AbstractProtocolMessage, followed by each optional PALISADE key behind a presence flag, the
 * rotation keys as counted Galois-element and key pairs, and a counted list of partial
 * decryptions. Each PALISADE object uses PALISADE's binary serialization. save checks every field
 * before writing, and load parses into local values and a fresh message before it assigns
 * anything, so a failing read leaves the message unchanged.
 */
#include "hebase/palisade/PalisadeDckksProtocolMessage.h"

#include <sstream>
#include <stdexcept>

#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

namespace {

const palisade::SerType BINARY = palisade::SerType::BINARY;

template <class T>
std::shared_ptr<T> readObject(std::istream& in, const char* what)
{
  std::shared_ptr<T> obj;
  palisade::Serial::Deserialize(obj, in, BINARY);
  if (!obj)
    throw std::runtime_error(std::string("Input stream is corrupt: a null ") + what);
  return obj;
}

} // namespace

PalisadeDckksProtocolMessage::PalisadeDckksProtocolMessage(const PalisadeCkksContext& he)
  : AbstractProtocolMessage(he), pal(he)
{}

// Copies the handles, so a copy shares its PALISADE objects with the source.
PalisadeDckksProtocolMessage::PalisadeDckksProtocolMessage(const PalisadeDckksProtocolMessage& src) = default;

PalisadeDckksProtocolMessage::~PalisadeDckksProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> PalisadeDckksProtocolMessage::doClone() const
{
  // Clones through the copy constructor, sharing the PALISADE objects.
  return std::make_shared<PalisadeDckksProtocolMessage>(*this);
}

std::streamoff PalisadeDckksProtocolMessage::save(std::ostream& out) const
{
  TilecryptTimer timer("PalisadeDckksProtocolMessage::save");
  // Every field is checked before anything is written.
  if (evalRotationKeysShare) {
    for (const auto& entry : *evalRotationKeysShare)
      always_assert(entry.second != nullptr);
  }
  for (const palisade::Ciphertext& ciphertextShare : ciphertextsShares)
    always_assert(ciphertextShare != nullptr);
  // The size returned is how far tellp moved from here, the common part included.
  const std::streamoff start = out.tellp();
  AbstractProtocolMessage::save(out);
  BinIoUtils::writeBool(out, publicKeyShare != nullptr);
  if (publicKeyShare)
    palisade::Serial::Serialize(publicKeyShare, out, BINARY);
  BinIoUtils::writeBool(out, evalMultKeyShare != nullptr);
  if (evalMultKeyShare)
    palisade::Serial::Serialize(evalMultKeyShare, out, BINARY);
  BinIoUtils::writeBool(out, evalRotationKeysShare != nullptr);
  if (evalRotationKeysShare) {
    BinIoUtils::writeInt32(out, static_cast<int32_t>(evalRotationKeysShare->size()));
    // std::map iterates in ascending Galois element, which fixes the order in the stream.
    for (const auto& [g, key] : *evalRotationKeysShare) {
      BinIoUtils::writeUint32(out, g);
      palisade::Serial::Serialize(key, out, BINARY);
    }
  }
  BinIoUtils::writeInt32(out, static_cast<int32_t>(ciphertextsShares.size()));
  for (const palisade::Ciphertext& c : ciphertextsShares)
    palisade::Serial::Serialize(c, out, BINARY);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff PalisadeDckksProtocolMessage::load(std::istream& in)
{
  TilecryptTimer timer("PalisadeDckksProtocolMessage::load");
  const std::streamoff start = in.tellg();
  // Everything is read into a fresh message first.
  PalisadeDckksProtocolMessage read(pal);
  read.AbstractProtocolMessage::load(in);
  palisade::LPPublicKey pk = publicKeyShare;
  palisade::LPEvalKey mult = evalMultKeyShare;
  std::shared_ptr<RotationKeys> rot = evalRotationKeysShare;
  if (BinIoUtils::readBool(in))
    pk = readObject<palisade::LPPublicKeyImpl>(in, "public key");
  if (BinIoUtils::readBool(in))
    mult = readObject<palisade::LPEvalKeyImpl>(in, "multiplication key");
  if (BinIoUtils::readBool(in)) {
    // The bound passed for the rotation-key count is the ring dimension, or 0 when the context is
    // not initialized.
    const int32_t maxKeys =
      pal.isInitialized() ? static_cast<int32_t>(pal.getCryptoContext()->GetRingDimension()) : 0;
    const int32_t count = BinIoUtils::readInt32Checked(in, 0, maxKeys);
    rot = std::make_shared<RotationKeys>();
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t g = BinIoUtils::readUint32(in);
      (*rot)[g] = readObject<palisade::LPEvalKeyImpl>(in, "rotation key");
    }
  }
  // The share count is bounded by MAX_SHARES, 65536, before any share is read.
  const int32_t shares = BinIoUtils::readInt32Checked(in, 0, MAX_SHARES);
  std::vector<palisade::Ciphertext> cts;
  for (int32_t i = 0; i < shares; ++i)
    cts.push_back(readObject<palisade::CiphertextImpl>(in, "partial decryption"));
  // The whole message was read: assign.
  setProtocolType(read.getProtocolType());
  setSourceParticipantId(read.getSourceParticipantId());
  setDestinationRole(read.getDestinationRole());
  setToBeReceivedOnRound(read.getToBeReceivedOnRound());
  setContextId(read.getContextId());
  setEncryptedData(read.getEncryptedData());
  setCTileTensor(read.getCTileTensor());
  setCTile(read.getCTile());
  publicKeyShare = std::move(pk);
  evalMultKeyShare = std::move(mult);
  evalRotationKeysShare = std::move(rot);
  ciphertextsShares = std::move(cts);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
