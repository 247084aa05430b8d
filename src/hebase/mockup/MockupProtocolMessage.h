#ifndef SRC_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H
#define SRC_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H

#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/impl/AbstractProtocolMessage.h"

namespace tilecrypt {

/// The protocol message of the mockup context. In the mockup decryption
/// protocol it carries a key owner's decryption share: a copy of the
/// flattened encrypted input. The shares live in memory only; the saved form
/// of the message is the common one, without them.
class MockupProtocolMessage : public AbstractProtocolMessage
{
public:
  explicit MockupProtocolMessage(const HeContext& he);
  MockupProtocolMessage(const MockupProtocolMessage& src);
  ~MockupProtocolMessage() override;

  std::shared_ptr<AbstractProtocolMessage> doClone() const override;

  /// Replaces the shares by copies of the given tiles.
  void setCiphertextsShares(const std::vector<CTile>& shares);
  const std::vector<CTile>& getCiphertextsShares() const { return shares; }

private:
  std::vector<CTile> shares;
};

} // namespace tilecrypt

#endif
