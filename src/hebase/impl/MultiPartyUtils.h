#ifndef SRC_HEBASE_IMPL_MULTIPARTYUTILS_H
#define SRC_HEBASE_IMPL_MULTIPARTYUTILS_H

#include <memory>

namespace tilecrypt {

class AbstractInitProtocol;
class AbstractDecryptProtocol;
class AbstractProtocolMessage;

/// The factory of a backend's multi-party protocols and messages, returned
/// by HeContext::getMultiPartyUtils(), so that user code never names a
/// backend class.
class MultiPartyUtils
{
public:
  virtual ~MultiPartyUtils();

  /// A new initialisation protocol; it changes the context (its id).
  virtual std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() = 0;

  virtual std::shared_ptr<AbstractDecryptProtocol>
  createAbstractDecryptProtocol() const = 0;

  /// A new, empty message of the backend's message class.
  virtual std::shared_ptr<AbstractProtocolMessage>
  createAbstractProtocolMessage() const = 0;
};

} // namespace tilecrypt

#endif
