/*
 * The factory interface's virtual destructor, defined out of line.
 */
#include "hebase/impl/MultiPartyUtils.h"

namespace tilecrypt {

MultiPartyUtils::~MultiPartyUtils() = default;

} // namespace tilecrypt
