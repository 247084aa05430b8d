#ifndef SRC_HEBASE_FILESTORAGE_H
#define SRC_HEBASE_FILESTORAGE_H

#include <string>

#include "hebase/Storage.h"

namespace tilecrypt {

/// A Storage that keeps each buffer as one file, rootPath + "/" + name.
/// A buffer is written once: an existing buffer file is never overwritten.
class FileStorage : public Storage
{
public:
  /// With create true, rootPath is emptied (or created) as a clean directory;
  /// with create false, rootPath must exist.
  FileStorage(const std::string& rootPath, bool create);
  ~FileStorage() override;

  Buffer openForRead(const std::string& name) override;
  Buffer openForWrite(const std::string& name) override;
  void onBufferClose(Buffer& buffer) override;

  /// Refuses names holding a slash or a backslash.
  void validateBufferName(const std::string& name) const;

  const std::string& getRootPath() const { return rootPath; }

private:
  std::string rootPath;
};

} // namespace tilecrypt

#endif
