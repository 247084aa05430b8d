#ifndef SRC_HEBASE_IMPL_INITPROTOCOL_H
#define SRC_HEBASE_IMPL_INITPROTOCOL_H

#include "hebase/impl/Protocol.h"

namespace tilecrypt {

class HeContext;

/// The multi-party initialisation protocol of the context's backend: the key
/// owners set up the joint keys and agree on a new context id, which the
/// protocol installs in he. The caller moves the messages between the
/// parties over authenticated channels.
class InitProtocol : public Protocol
{
public:
  explicit InitProtocol(HeContext& he);
  ~InitProtocol() override;
};

} // namespace tilecrypt

#endif
