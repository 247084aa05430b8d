/*
 * Copies, prints and serialises the backend part of a protocol message. save writes four int32
 * metadata fields. Then, for each of the three payloads in a fixed order, it writes a presence
 * flag followed by that payload's own saved form, and it ends with the context id. load reads the
 * same layout in the same order, checking it through the helpers in the anonymous namespace, which
 * throw std::runtime_error on a short stream, an out-of-range enumeration or a bad flag. load
 * assigns to the members only after every read has succeeded, so a failed load leaves the message
 * unchanged.
 */
#include "hebase/impl/AbstractProtocolMessage.h"

#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/AbstractProtocol.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"

namespace tilecrypt {

namespace {

// Every load failure goes through here, so all of them carry the same prefix naming load.
[[noreturn]] void throwMalformed(const std::string& reason)
{
  throw std::runtime_error("AbstractProtocolMessage::load - malformed message: " +
                           reason);
}

// Any failed read leaves the stream testing false, so checking after each read turns a truncated
// message into an exception instead of a half-read value.
void checkNotTruncated(const std::istream& in)
{
  if (!in)
    throwMalformed("the stream ended early.");
}

// Both bounds are inclusive. For example, for the protocol type the range is [PROTOCOL_INIT,
// PROTOCOL_DECRYPT] = [0, 1], so a stored 2 throws with "the protocol type 2 is not in the range
// [0, 1]."
int32_t readInt32InRange(std::istream& in,
                         int32_t minValue,
                         int32_t maxValue,
                         const std::string& field)
{
  int32_t v = BinIoUtils::readInt32(in);
  checkNotTruncated(in);
  if (v < minValue || v > maxValue)
    throwMalformed("the " + field + " " + std::to_string(v) +
                   " is not in the range [" + std::to_string(minValue) +
                   ", " + std::to_string(maxValue) + "].");
  return v;
}

// No range check, for fields such as the source id, the round and the context id, where any int32
// is accepted at this level.
int32_t readInt32Field(std::istream& in)
{
  int32_t v = BinIoUtils::readInt32(in);
  checkNotTruncated(in);
  return v;
}

// Reads one byte and accepts only 0 or 1; any other byte, such as 2, throws, so corrupt data is
// never taken as "payload present".
bool readFlag(std::istream& in)
{
  char c = 0;
  in.read(&c, 1);
  checkNotTruncated(in);
  if (c != 0 && c != 1)
    throwMalformed("a payload flag holds " + std::to_string(int(c)) +
                   " instead of 0 or 1.");
  return c == 1;
}

} // namespace

// The context is held by reference and must outlive the message; the payloads start null.
AbstractProtocolMessage::AbstractProtocolMessage(const HeContext& he) : he(he)
{}

AbstractProtocolMessage::AbstractProtocolMessage(
  const AbstractProtocolMessage& src)
  : Printable(),
    he(src.he),
    protocolType(src.protocolType),
    sourceParticipantId(src.sourceParticipantId),
    destinationRole(src.destinationRole),
    toBeReceivedOnRound(src.toBeReceivedOnRound),
    contextId(src.contextId)
{
  // Each present payload is copied into a new object, so the copy does not share payload objects
  // with src; absent payloads stay null.
  if (src.encryptedData != nullptr)
    encryptedData = std::make_shared<const EncryptedData>(*src.encryptedData);
  if (src.cTileTensor != nullptr)
    cTileTensor = std::make_shared<const CTileTensor>(*src.cTileTensor);
  if (src.cTile != nullptr)
    cTile = std::make_shared<const CTile>(*src.cTile);
}

AbstractProtocolMessage::~AbstractProtocolMessage() = default;

// The setters store the given pointer as it is, so the message shares the object with the caller.
void AbstractProtocolMessage::setEncryptedData(
  std::shared_ptr<const EncryptedData> data)
{
  encryptedData = std::move(data);
}

void AbstractProtocolMessage::setCTileTensor(
  std::shared_ptr<const CTileTensor> tensor)
{
  cTileTensor = std::move(tensor);
}

void AbstractProtocolMessage::setCTile(std::shared_ptr<const CTile> tile)
{
  cTile = std::move(tile);
}

std::shared_ptr<const EncryptedData> AbstractProtocolMessage::getEncryptedData()
  const
{
  return encryptedData;
}

std::shared_ptr<const CTileTensor> AbstractProtocolMessage::getCTileTensor()
  const
{
  return cTileTensor;
}

std::shared_ptr<const CTile> AbstractProtocolMessage::getCTile() const
{
  return cTile;
}

std::string AbstractProtocolMessage::getMetadataAsString(bool singleLine) const
{
  std::ostringstream res;
  // Both forms show the same four fields. The single-line form ends with "_" so that a caller can
  // append a suffix directly.
  if (singleLine) {
    res << "source_id_" << sourceParticipantId << "_dest_role_"
        << AbstractProtocol::protocolRoleToString(destinationRole)
        << "_protocol_type_"
        << AbstractProtocol::protocolTypeToString(protocolType)
        << "_for_round_" << toBeReceivedOnRound << "_";
  } else {
    res << "\nMessage metadata:\nSource ID: " << sourceParticipantId
        << "\nDestination role: "
        << AbstractProtocol::protocolRoleToString(destinationRole)
        << "\nProtocol type: "
        << AbstractProtocol::protocolTypeToString(protocolType)
        << "\nTo be received on round #: " << toBeReceivedOnRound;
  }
  return res.str();
}

void AbstractProtocolMessage::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  // At VERBOSITY_NONE not even the title is printed.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ProtocolMessage", title);
  out << getMetadataAsString(false) << std::endl;
}

std::streamoff AbstractProtocolMessage::save(std::ostream& out) const
{
  // The returned size is the difference between the stream positions after and before writing.
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, protocolType);
  BinIoUtils::writeInt32(out, sourceParticipantId);
  BinIoUtils::writeInt32(out, destinationRole);
  BinIoUtils::writeInt32(out, toBeReceivedOnRound);

  // The flag before each payload tells load whether to read it; this order must match load
  // exactly.
  BinIoUtils::writeBool(out, encryptedData != nullptr);
  if (encryptedData != nullptr)
    encryptedData->save(out);
  BinIoUtils::writeBool(out, cTileTensor != nullptr);
  if (cTileTensor != nullptr)
    cTileTensor->save(out);
  BinIoUtils::writeBool(out, cTile != nullptr);
  if (cTile != nullptr)
    cTile->save(out);

  // The context id comes after the payloads, and load reads it last as well.
  BinIoUtils::writeInt32(out, contextId);
  return out.tellp() - start;
}

std::streamoff AbstractProtocolMessage::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // Read everything first so that a malformed message leaves this one as it
  // was.
  int32_t type =
    readInt32InRange(in, PROTOCOL_INIT, PROTOCOL_DECRYPT, "protocol type");
  int32_t source = readInt32Field(in);
  // A destination role outside MP_KEY_OWNER..MP_PLAINTEXT_AGGREGATOR is refused before it is cast
  // to MultiPartyRole.
  int32_t role = readInt32InRange(
    in, MP_KEY_OWNER, MP_PLAINTEXT_AGGREGATOR, "destination role");
  // The round is not range-checked here; checking it against a protocol's current round happens
  // when the message is used.
  int32_t round = readInt32Field(in);

  // Payloads are built over this message's context into locals, and truncation is checked after
  // each one's load.
  std::shared_ptr<EncryptedData> data;
  if (readFlag(in)) {
    data = std::make_shared<EncryptedData>(he);
    data->load(in);
    checkNotTruncated(in);
  }
  std::shared_ptr<CTileTensor> tensor;
  if (readFlag(in)) {
    tensor = std::make_shared<CTileTensor>(he);
    tensor->load(in);
    checkNotTruncated(in);
  }
  std::shared_ptr<CTile> tile;
  if (readFlag(in)) {
    tile = std::make_shared<CTile>(he);
    tile->load(in);
    checkNotTruncated(in);
  }
  int32_t ctxId = readInt32Field(in);

  // Only now, after every read has passed, are the members overwritten; an exception above leaves
  // the old content intact.
  protocolType = static_cast<ProtocolType>(type);
  sourceParticipantId = source;
  destinationRole = static_cast<MultiPartyRole>(role);
  toBeReceivedOnRound = round;
  encryptedData = std::move(data);
  cTileTensor = std::move(tensor);
  cTile = std::move(tile);
  contextId = ctxId;
  // The number of bytes consumed, measured from the start position.
  return in.tellg() - start;
}

} // namespace tilecrypt
