#ifndef SRC_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H
#define SRC_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H

#include <memory>

#include "hebase/impl/MultiPartyUtils.h"

namespace tilecrypt {

class HeContext;

/// The mockup context's factory of multi-party protocols and messages. Made
/// from a writable context it creates every kind of protocol and messages;
/// made from a read-only context it creates decryption protocols and
/// messages, and refuses initialisation protocols, which change the context.
class MockupMultiPartyUtils : public MultiPartyUtils
{
public:
  explicit MockupMultiPartyUtils(HeContext& he);
  explicit MockupMultiPartyUtils(const HeContext& he);
  ~MockupMultiPartyUtils() override;

  /// A new MockupInitProtocol; needs a writable context.
  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol()
    const override;
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage()
    const override;

private:
  const HeContext& he;
  HeContext* writableHe = nullptr;
};

} // namespace tilecrypt

#endif
