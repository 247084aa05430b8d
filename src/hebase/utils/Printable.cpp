/*
 * Routes toString and stream output through the subclass's debugPrint, always with an empty title.
 */
#include "hebase/utils/Printable.h"

#include <sstream>

namespace tilecrypt {

Printable::~Printable() {}

std::string Printable::toString(Verbosity verbosity) const
{
  std::stringstream ss;
  debugPrint("", verbosity, ss);
  return ss.str();
}

std::ostream& operator<<(std::ostream& out, const Printable& p)
{
  p.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

} // namespace tilecrypt
