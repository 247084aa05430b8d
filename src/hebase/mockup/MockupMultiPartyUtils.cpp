/*
 * Creates the mockup protocols and protocol messages for a context, keeping a writable pointer
 * only when built from a non-const context.
 */
#include "hebase/mockup/MockupMultiPartyUtils.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/mockup/MockupDecryptProtocol.h"
#include "hebase/mockup/MockupInitProtocol.h"
#include "hebase/mockup/MockupProtocolMessage.h"

namespace tilecrypt {

MockupMultiPartyUtils::MockupMultiPartyUtils(HeContext& he)
  : he(he), writableHe(&he)
{}

MockupMultiPartyUtils::MockupMultiPartyUtils(const HeContext& he) : he(he) {}

MockupMultiPartyUtils::~MockupMultiPartyUtils() = default;

std::shared_ptr<AbstractInitProtocol>
MockupMultiPartyUtils::createAbstractInitProtocol()
{
  // writableHe stays null after the const constructor, which makes this the only factory method
  // that can fail.
  if (writableHe == nullptr)
    throw std::runtime_error(
      "MockupMultiPartyUtils::createAbstractInitProtocol - an initialisation "
      "protocol needs a writable context.");
  return std::make_shared<MockupInitProtocol>(*writableHe);
}

std::shared_ptr<AbstractDecryptProtocol>
MockupMultiPartyUtils::createAbstractDecryptProtocol() const
{
  // Decryption protocols and messages need only the const reference, so they work with either
  // constructor.
  return std::make_shared<MockupDecryptProtocol>(he);
}

std::shared_ptr<AbstractProtocolMessage>
MockupMultiPartyUtils::createAbstractProtocolMessage() const
{
  return std::make_shared<MockupProtocolMessage>(he);
}

} // namespace tilecrypt
