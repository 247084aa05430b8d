/*
 * Wraps one open named stream of a Storage and makes sure the storage's onBufferClose hook runs at
 * most once. The mode moves to CLOSED after a close, on the source of a move, and even when the
 * hook throws. The stream accessors check the mode through always_assert, so an input buffer does
 * not hand out an output stream.
 */
#include "hebase/Buffer.h"

#include <exception>

#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

Buffer::Buffer(Storage& storage,
               const std::string& name,
               std::shared_ptr<std::ostream> out)
  : storage(storage), name(name), outStream(std::move(out)), mode(OPEN_OUT)
{
}

Buffer::Buffer(Storage& storage,
               const std::string& name,
               std::shared_ptr<std::istream> in)
  : storage(storage), name(name), inStream(std::move(in)), mode(OPEN_IN)
{
}

Buffer::Buffer(Buffer&& src) noexcept
  : storage(src.storage),
    name(std::move(src.name)),
    outStream(std::move(src.outStream)),
    inStream(std::move(src.inStream)),
    mode(src.mode)
{
  // Leaving the source CLOSED stops its destructor from calling onBufferClose a second time for
  // the same stream.
  src.mode = CLOSED;
}

Buffer::~Buffer()
{
  try {
    close();
  } catch (const std::exception& e) {
    std::cerr << "Failed closing buffer " << name << ": " << e.what()
              << std::endl;
  } catch (...) {
    std::cerr << "Failed closing buffer " << name << std::endl;
  }
}

std::istream& Buffer::in()
{
  always_assert(mode == OPEN_IN);
  return *inStream;
}

std::ostream& Buffer::out()
{
  always_assert(mode == OPEN_OUT);
  return *outStream;
}

void Buffer::close()
{
  if (mode == CLOSED)
    return;
  // The buffer counts as closed even when the storage fails to complete it,
  // so that the storage is told only once.
  try {
    storage.onBufferClose(*this);
  } catch (...) {
    mode = CLOSED;
    throw;
  }
  mode = CLOSED;
}

} // namespace tilecrypt
