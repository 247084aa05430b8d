#include "hebase/Storage.h"

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

Storage::~Storage() = default;

void Storage::save(Saveable& obj, const std::string& name)
{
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
