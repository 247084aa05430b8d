/*
 * Forwards every public call of the handle to the backend protocol it holds. getProtocol is the
 * single check, throwing std::runtime_error when none is held, so a handle works only after a
 * derived constructor has set protocol. Round state, validation and outputs all live in the
 * backend object.
 */
#include "hebase/impl/Protocol.h"

#include <stdexcept>

namespace tilecrypt {

Protocol::Protocol() = default;

Protocol::~Protocol() = default;

// Every forwarding method goes through here, so a handle without a backend fails with one clear
// message instead of dereferencing null.
AbstractProtocol& Protocol::getProtocol() const
{
  if (protocol == nullptr)
    throw std::runtime_error("Protocol - no backend protocol");
  return *protocol;
}

void Protocol::debugPrint(const std::string& title,
                          Verbosity verbosity,
                          std::ostream& out) const
{
  getProtocol().debugPrint(title, verbosity, out);
}

// Virtual so that a derived handle such as DecryptProtocol can override it; here it resets the
// backend to round 1.
void Protocol::resetProtocol()
{
  getProtocol().resetProtocol();
}

void Protocol::setVerbosity(Verbosity v)
{
  getProtocol().setVerbosity(v);
}

bool Protocol::needsAnotherRound() const
{
  return getProtocol().needsAnotherRound();
}

int Protocol::getCurrentRound() const
{
  return getProtocol().getCurrentRound();
}

int Protocol::getTotalNumberOfRounds() const
{
  return getProtocol().getTotalNumberOfRounds();
}

std::set<MultiPartyRole> Protocol::getRoles() const
{
  return getProtocol().getRoles();
}

bool Protocol::isRole(MultiPartyRole role) const
{
  return getProtocol().isRole(role);
}

const HeContext& Protocol::getHeContext() const
{
  return getProtocol().getHeContext();
}

bool Protocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages)
{
  // The backend checks the inputs and advances its round counter, so the caller just repeats this
  // while needsAnotherRound().
  return getProtocol().executeNextRound(outputMessages, inputMessages);
}

ProtocolType Protocol::getProtocolType() const
{
  return getProtocol().getProtocolType();
}

bool Protocol::isInputMessageValidForCurrentRound(
  const ProtocolMessage& message) const
{
  return getProtocol().isInputMessageValidForCurrentRound(message);
}

} // namespace tilecrypt
