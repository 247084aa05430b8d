/*
 * A Saveable handle over a backend message made by the context's multi-party utilities, so callers
 * never name a backend class. Copying deep-clones the backend message through doClone. Moving
 * transfers it and leaves the source empty, after which getImpl throws. Saving and loading
 * delegate to the backend's save and load, and a loader registered under the class name lets
 * Saveable rebuild a message from a stream.
 */
#include "hebase/impl/ProtocolMessage.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/MultiPartyUtils.h"

namespace tilecrypt {

namespace {

// The same name is registered with the loader and returned by getClassNameImpl; the two must match
// for a saved message to be loaded back.
constexpr const char* PROTOCOL_MESSAGE_CLASS_NAME = "ProtocolMessage";

// Registered during static initialisation. The loader builds an empty message over the given
// context and reads the body that follows the already-read header.
bool protocolMessageLoaderRegistered = Saveable::internalRegisterSaveable(
  PROTOCOL_MESSAGE_CLASS_NAME,
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    std::shared_ptr<ProtocolMessage> res = std::make_shared<ProtocolMessage>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

ProtocolMessage::ProtocolMessage(const HeContext& he)
  : impl(he.getMultiPartyUtils()->createAbstractProtocolMessage())
{
  // A factory returning null would leave an unusable message, so construction fails instead.
  if (impl == nullptr)
    throw std::runtime_error(
      "ProtocolMessage - the context's multi-party utilities made no message");
}

ProtocolMessage::ProtocolMessage(const HeContext& he,
                                 ProtocolType type,
                                 MultiPartyRole destinationRole,
                                 int round)
  : ProtocolMessage(he)
{
  // Checked after the delegating constructor has run. The source id is this party's participant id
  // from the context's multi-party configuration.
  if (!he.isMultiParty())
    throw std::runtime_error("This HE context is not multi-party");
  impl->setProtocolType(type);
  impl->setDestinationRole(destinationRole);
  impl->setToBeReceivedOnRound(round);
  impl->setSourceParticipantId(
    he.getHeConfigRequirement().multiPartyConfig->participantId);
}

// The backend message is deep-cloned; copying a moved-from message throws from getImpl.
ProtocolMessage::ProtocolMessage(const ProtocolMessage& src)
  : Saveable(src), impl(src.getImpl().doClone())
{}

ProtocolMessage::ProtocolMessage(ProtocolMessage&& src) noexcept
  : Saveable(src), impl(std::move(src.impl))
{}

ProtocolMessage& ProtocolMessage::operator=(const ProtocolMessage& src)
{
  // The self-assignment guard avoids cloning a message onto itself; the new clone replaces and
  // releases the old backend message.
  if (this != &src)
    impl = src.getImpl().doClone();
  return *this;
}

ProtocolMessage& ProtocolMessage::operator=(ProtocolMessage&& src) noexcept
{
  // Afterwards src holds no backend message, and any getter on it throws.
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

ProtocolMessage::~ProtocolMessage() = default;

AbstractProtocolMessage& ProtocolMessage::getImpl()
{
  if (impl == nullptr)
    throw std::runtime_error(
      "ProtocolMessage - this message was moved from and holds no content");
  return *impl;
}

const AbstractProtocolMessage& ProtocolMessage::getImpl() const
{
  if (impl == nullptr)
    throw std::runtime_error(
      "ProtocolMessage - this message was moved from and holds no content");
  return *impl;
}

ProtocolType ProtocolMessage::getProtocolType() const
{
  return getImpl().getProtocolType();
}

int ProtocolMessage::getSourceParticipantId() const
{
  return getImpl().getSourceParticipantId();
}

MultiPartyRole ProtocolMessage::getDestinationRole() const
{
  return getImpl().getDestinationRole();
}

int ProtocolMessage::getToBeReceivedOnRound() const
{
  return getImpl().getToBeReceivedOnRound();
}

std::string ProtocolMessage::getMetadataAsString(bool singleLine) const
{
  return getImpl().getMetadataAsString(singleLine);
}

const HeContext& ProtocolMessage::getHeContext() const
{
  return getImpl().getHeContext();
}

int ProtocolMessage::getContextId() const
{
  // Reads the id of the context the message was made over, not the context id stored in the
  // backend message.
  return getHeContext().getContextId();
}

void ProtocolMessage::saveImpl(std::ostream& out) const
{
  getImpl().save(out);
}

void ProtocolMessage::loadImpl(std::istream& in)
{
  // The backend's load changes this message only when the whole message was read.
  getImpl().load(in);
}

std::string ProtocolMessage::getClassNameImpl() const
{
  return PROTOCOL_MESSAGE_CLASS_NAME;
}

void ProtocolMessage::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

} // namespace tilecrypt
