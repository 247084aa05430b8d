#ifndef SRC_HEBASE_PALISADE_PALISADEMULTIPARTYUTILS_H
#define SRC_HEBASE_PALISADE_PALISADEMULTIPARTYUTILS_H

#include <memory>

#include "hebase/impl/MultiPartyUtils.h"

namespace tilecrypt {

class PalisadeCkksContext;

/// The PALISADE CKKS context's factory of distributed-CKKS protocols and
/// messages. Made from a writable context it creates the key-generation
/// protocol; made from a read-only one, the decryption protocol and messages
/// (a read-only one refuses the key-generation protocol).
class PalisadeMultiPartyUtils : public MultiPartyUtils
{
public:
  explicit PalisadeMultiPartyUtils(PalisadeCkksContext& he);
  explicit PalisadeMultiPartyUtils(const PalisadeCkksContext& he);
  ~PalisadeMultiPartyUtils() override;

  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const override;
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const override;

private:
  const PalisadeCkksContext& he;
  PalisadeCkksContext* writableHe = nullptr;
};

} // namespace tilecrypt

#endif
