/*
 * Writes and reads fixed-width binary fields: unsigned ints as the raw four bytes of a uint32_t
 * and booleans as one byte.
 */
#include "hebase/palisade/PalisadeUtils.h"

#include <cstdint>

namespace tilecrypt {

void PalisadeUtils::writeUsint(std::ostream& out, unsigned int val)
{
  // Narrowing to uint32_t fixes the width at four bytes whatever the size of unsigned int.
  uint32_t v = val;
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

unsigned int PalisadeUtils::readUsint(std::istream& in)
{
  uint32_t v = 0;
  in.read(reinterpret_cast<char*>(&v), sizeof v);
  return v;
}

void PalisadeUtils::writeUsbool(std::ostream& out, bool val)
{
  char b = val ? 1 : 0;
  out.write(&b, 1);
}

bool PalisadeUtils::readUsbool(std::istream& in)
{
  char b = 0;
  in.read(&b, 1);
  return b == 1;
}

} // namespace tilecrypt
