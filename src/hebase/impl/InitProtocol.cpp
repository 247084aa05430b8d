/*
 * Obtains the backend initialisation protocol from the context's multi-party utilities and stores
 * it in the handle.
 */
#include "hebase/impl/InitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractInitProtocol.h"
#include "hebase/impl/MultiPartyUtils.h"

namespace tilecrypt {

InitProtocol::InitProtocol(HeContext& he)
{
  protocol = he.getMultiPartyUtils()->createAbstractInitProtocol();
}

InitProtocol::~InitProtocol() = default;

} // namespace tilecrypt
