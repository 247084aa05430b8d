/*
 * Keeps the mockup message's in-memory shares next to the common message data.
 */
#include "hebase/mockup/MockupProtocolMessage.h"

namespace tilecrypt {

MockupProtocolMessage::MockupProtocolMessage(const HeContext& he)
  : AbstractProtocolMessage(he)
{}

// The shares are copied along with the base part; doClone relies on this constructor.
MockupProtocolMessage::MockupProtocolMessage(const MockupProtocolMessage& src)
  : AbstractProtocolMessage(src), shares(src.shares)
{}

MockupProtocolMessage::~MockupProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> MockupProtocolMessage::doClone() const
{
  return std::make_shared<MockupProtocolMessage>(*this);
}

void MockupProtocolMessage::setCiphertextsShares(
  const std::vector<CTile>& newShares)
{
  shares = newShares;
}

} // namespace tilecrypt
