/*
 * Adapts the backend's decryption protocol to the user-facing handle. The constructor obtains it
 * from the context's multi-party utilities. Every other method forwards to it through
 * getDecryptProtocol, which casts the stored protocol.
 */
#include "hebase/impl/DecryptProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractDecryptProtocol.h"
#include "hebase/impl/MultiPartyUtils.h"

namespace tilecrypt {

DecryptProtocol::DecryptProtocol(const HeContext& he)
{
  protocol = he.getMultiPartyUtils()->createAbstractDecryptProtocol();
}

DecryptProtocol::~DecryptProtocol() = default;

AbstractDecryptProtocol& DecryptProtocol::getDecryptProtocol() const
{
  // getProtocol throws first when no protocol is held. The reference dynamic_cast then throws
  // std::bad_cast when the held protocol is not a decryption protocol.
  return dynamic_cast<AbstractDecryptProtocol&>(getProtocol());
}

void DecryptProtocol::resetProtocol()
{
  // Virtual dispatch reaches the backend's own resetProtocol override.
  getProtocol().resetProtocol();
}

void DecryptProtocol::setPlaintextAggregatorId(int id)
{
  getDecryptProtocol().setPlaintextAggregatorId(id);
}

int DecryptProtocol::getPlaintextAggregatorId() const
{
  return getDecryptProtocol().getPlaintextAggregatorId();
}

void DecryptProtocol::setInput(const CTile& c)
{
  getDecryptProtocol().setInput(c);
}

void DecryptProtocol::setInput(const CTileTensor& tensor)
{
  getDecryptProtocol().setInput(tensor);
}

void DecryptProtocol::setInput(const EncryptedData& data)
{
  getDecryptProtocol().setInput(data);
}

std::vector<std::shared_ptr<const DoubleTensor>>
DecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  return getDecryptProtocol().getOutputVectorDoubleTensorCPtr();
}

DoubleTensor DecryptProtocol::getOutputDoubleTensor() const
{
  return getDecryptProtocol().getOutputDoubleTensor();
}

std::vector<double> DecryptProtocol::getOutputVectorDouble() const
{
  return getDecryptProtocol().getOutputVectorDouble();
}

} // namespace tilecrypt
