#ifndef SRC_HEBASE_BUFFER_H
#define SRC_HEBASE_BUFFER_H

#include <iostream>
#include <memory>
#include <string>

namespace tilecrypt {

class Storage;

/// One open named stream of a Storage. Returned by value from the storage's
/// open operations; it cannot be copied. The storage is told exactly once,
/// through Storage::onBufferClose, when the buffer closes.
class Buffer
{
public:
  enum Mode
  {
    CLOSED = 0,
    OPEN_IN = 1,
    OPEN_OUT = 2
  };

  /// An output buffer.
  Buffer(Storage& storage,
         const std::string& name,
         std::shared_ptr<std::ostream> out);

  /// An input buffer.
  Buffer(Storage& storage,
         const std::string& name,
         std::shared_ptr<std::istream> in);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer& operator=(Buffer&&) = delete;

  /// Takes over an open buffer; the source is left closed, so the storage is
  /// still told of the close only once.
  Buffer(Buffer&& src) noexcept;

  /// Closes the buffer if still open. Errors of the close cannot be thrown
  /// from here; they are reported on standard error. Call close() explicitly
  /// to have them thrown.
  ~Buffer();

  std::istream& in();
  std::ostream& out();

  /// Tells the storage the buffer is complete; a second call does nothing.
  void close();

  const std::string& getName() const { return name; }
  Mode getMode() const { return mode; }
  const std::shared_ptr<std::istream>& getInStream() const { return inStream; }
  const std::shared_ptr<std::ostream>& getOutStream() const
  {
    return outStream;
  }

private:
  Storage& storage;
  std::string name;
  std::shared_ptr<std::ostream> outStream;
  std::shared_ptr<std::istream> inStream;
  Mode mode;
};

} // namespace tilecrypt

#endif
