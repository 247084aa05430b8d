#include "hebase/Storage.h"

#include <stdexcept>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

Storage::~Storage() = default;

void Storage::save(Saveable& obj, const std::string& name)
{
  // Refused before the buffer is opened: a storage may keep an opened buffer
  // even when nothing is written to it, and a buffer is written only once.
  if (obj.isInputStorageAttached() || obj.isOutputStorageAttached())
    throw std::runtime_error("Cannot save an object that is attached to a "
                             "Storage object. Flush to storage instead.");
  Buffer buf = openForWrite(name);
  obj.save(buf.out());
  // Closing explicitly lets a failure to complete the buffer reach the caller.
  buf.close();
}

std::shared_ptr<Saveable> Storage::load(const HeContext& he,
                                        const std::string& name)
{
  Buffer buf = openForRead(name);
  std::shared_ptr<Saveable> res = Saveable::load(he, buf.in());
  buf.close();
  return res;
}

} // namespace tilecrypt
