/*
 * Maps each buffer name to one file directly under rootPath and hands Storage a Buffer that wraps
 * a binary file stream. Names are checked for separators before any path is built. Reads need an
 * existing file and writes need a new one. onBufferClose closes the file stream that the matching
 * open call created.
 */
#include "hebase/FileStorage.h"

#include <fstream>
#include <stdexcept>
#include <typeinfo>

#include "hebase/FileUtils.h"

namespace tilecrypt {

FileStorage::FileStorage(const std::string& rootPath, bool create)
  : rootPath(rootPath)
{
  // With create set, an existing directory at rootPath is removed and recreated empty, under the
  // guards of FileUtils::createCleanDir.
  if (create) {
    FileUtils::createCleanDir(rootPath);
  } else if (!FileUtils::fileExists(rootPath)) {
    throw std::invalid_argument(
      "Cannot open FileStorage with path " + rootPath +
      ": path doesn't exist. Create it or turn on the 'create' flag.");
  }
}

FileStorage::~FileStorage() = default;

void FileStorage::validateBufferName(const std::string& name) const
{
  if (FileUtils::pathHasSeparators(name))
    throw std::invalid_argument(
      "Illegal buffer name: " + name +
      ": FileStorage currently doesn't support buffer names with path "
      "seperators, slashes or backslashes.");
}

Buffer FileStorage::openForRead(const std::string& name)
{
  validateBufferName(name);
  std::string path = rootPath + "/" + name;
  auto stream = std::make_shared<std::ifstream>(
    path, std::ios_base::in | std::ios_base::binary);
  if (!stream->is_open() || stream->fail())
    throw std::runtime_error("FileStorage at path " + path +
                             " failed to open file " + name + " for reading.");
  // Exceptions are switched on only after the open check, so an open failure gives the
  // runtime_error above, while later read or write failures throw from the stream itself.
  stream->exceptions(std::ios_base::failbit | std::ios_base::badbit);
  return Buffer(*this, name, std::shared_ptr<std::istream>(stream));
}

Buffer FileStorage::openForWrite(const std::string& name)
{
  validateBufferName(name);
  std::string path = rootPath + "/" + name;
  // Existing files are refused rather than truncated, so each buffer name can be written once per
  // storage directory.
  if (FileUtils::fileExists(path))
    throw std::invalid_argument("FileStorage at path " + path +
                                " trying to write to file " + name +
                                " but file already exists.");
  auto stream = std::make_shared<std::ofstream>(
    path, std::ios_base::out | std::ios_base::binary);
  if (!stream->is_open() || stream->fail())
    throw std::runtime_error("FileStorage at path " + path +
                             " failed to open file " + name + " for writing.");
  stream->exceptions(std::ios_base::failbit | std::ios_base::badbit);
  return Buffer(*this, name, std::shared_ptr<std::ostream>(stream));
}

void FileStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.getMode() == Buffer::OPEN_IN) {
    // The casts rely on the streams being the ifstream and ofstream made by openForRead and
    // openForWrite; a Buffer holding another stream type makes the reference dynamic_cast throw
    // std::bad_cast.
    std::ifstream& in = dynamic_cast<std::ifstream&>(*buffer.getInStream());
    in.close();
  } else {
    std::ofstream& out = dynamic_cast<std::ofstream&>(*buffer.getOutStream());
    out.close();
  }
}

} // namespace tilecrypt
