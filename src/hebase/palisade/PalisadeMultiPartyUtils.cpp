/*
 * Creates the key-generation protocol, the decryption protocol and protocol messages bound to one
 * PALISADE CKKS context. Key generation writes keys into the context, so it needs the non-const
 * constructor; decryption and messages only read the context.
 */
#include "hebase/palisade/PalisadeMultiPartyUtils.h"

#include <stdexcept>

#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/palisade/PalisadeDckksDecryptProtocol.h"
#include "hebase/palisade/PalisadeDckksInitProtocol.h"
#include "hebase/palisade/PalisadeDckksProtocolMessage.h"

namespace tilecrypt {

// Only this constructor records a writable pointer; the const one leaves it null.
PalisadeMultiPartyUtils::PalisadeMultiPartyUtils(PalisadeCkksContext& he) : he(he), writableHe(&he) {}

PalisadeMultiPartyUtils::PalisadeMultiPartyUtils(const PalisadeCkksContext& he) : he(he) {}

PalisadeMultiPartyUtils::~PalisadeMultiPartyUtils() = default;

std::shared_ptr<AbstractInitProtocol> PalisadeMultiPartyUtils::createAbstractInitProtocol()
{
  // A factory built from a const context cannot create the key-generation protocol, which stores
  // keys in the context.
  if (writableHe == nullptr)
    throw std::runtime_error(
      "PalisadeMultiPartyUtils::createAbstractInitProtocol - a key-generation "
      "protocol needs a writable context.");
  return std::make_shared<PalisadeDckksInitProtocol>(*writableHe);
}

std::shared_ptr<AbstractDecryptProtocol> PalisadeMultiPartyUtils::createAbstractDecryptProtocol() const
{
  return std::make_shared<PalisadeDckksDecryptProtocol>(he);
}

std::shared_ptr<AbstractProtocolMessage> PalisadeMultiPartyUtils::createAbstractProtocolMessage() const
{
  return std::make_shared<PalisadeDckksProtocolMessage>(he);
}

} // namespace tilecrypt
