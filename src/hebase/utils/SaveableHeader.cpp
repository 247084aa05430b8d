/*
 * Builds, writes and reads the fixed header at the start of saved objects: a magic number, the
 * library version packed into 32 bits, a length-limited class name and a context id. A header
 * built for saving always carries the running library's version. Loading reads the magic number
 * and version and verifies them before the variable-length class name is read. The report methods
 * print details to standard error and then throw runtime_error; callers compare the class name and
 * context id and pass in the values they expected.
 */
#include "hebase/utils/SaveableHeader.h"

#include <sstream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

SaveableHeader::SaveableHeader(const std::string& className, int contextId)
  : magicNumber(MAGIC_NUMBER),
    version(packVersion(currentVersion)),
    className(className),
    contextId(contextId)
{
}

SaveableHeader::SaveableHeader(std::istream& in)
{
  load(in);
}

uint32_t SaveableHeader::packVersion(const TilecryptVersion& v)
{
  return (static_cast<uint32_t>(v.major) << 24) |
         (static_cast<uint32_t>(v.minor) << 16) |
         (static_cast<uint32_t>(v.patch) << 8) | static_cast<uint32_t>(v.build);
}

void SaveableHeader::save(std::ostream& out) const
{
  // A longer name would be written but could never be read back.
  if (static_cast<int64_t>(className.size()) + 1 > maxClassNameLength)
    throw std::runtime_error("Class name too long to save: " + className);
  // The field order here must match load(), which reads the same four fields in the same order.
  BinIoUtils::writeUint32(out, magicNumber);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
}

void SaveableHeader::load(std::istream& in)
{
  magicNumber = BinIoUtils::readUint32(in);
  version = BinIoUtils::readUint32(in);
  // Verifying here means a stream that is not a saved object, or one from another version, is
  // reported by its first eight bytes before any of its bytes are read as a class name.
  verifyMagicNumberAndVersion();
  className = BinIoUtils::readString(in, maxClassNameLength);
  contextId = BinIoUtils::readInt32(in);
}

void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magicNumber != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

bool SaveableHeader::isVersionSupported() const
{
  // Only an exact match is accepted, so files from any other version, older or newer, are
  // rejected.
  return getTilecryptVersion() == currentVersion;
}

TilecryptVersion SaveableHeader::getTilecryptVersion() const
{
  return TilecryptVersion(version);
}

void SaveableHeader::reportMagicNumberError() const
{
  std::cerr << "Input file is corrupt, or not an Tilecrypt file." << std::endl;
  // std::dec is restored after each hex value so that later output to standard error is printed in
  // decimal again.
  std::cerr << "First 4 bytes are " << std::hex << magicNumber << std::dec
            << "." << std::endl;
  std::cerr << "Tilecrypt files start with " << std::hex << MAGIC_NUMBER
            << std::dec << "." << std::endl;
  throw std::runtime_error("Input file is corrupt, or not an Tilecrypt file.");
}

void SaveableHeader::reportVersionError() const
{
  std::cerr << "Failed loading object from file: unsupported version."
            << std::endl;
  std::cerr << "Input file version: " << getTilecryptVersion() << "."
            << std::endl;
  std::cerr << "Current version: " << currentVersion << "." << std::endl;
  throw std::runtime_error(
    "Failed loading object from file: unsupported version.");
}

void SaveableHeader::reportClassNameError(const std::string& expected) const
{
  std::cerr << "Loading failed due to a mismatching class name field. "
               "Expecting: "
            << expected << ". Received: " << className << ".";
  throw std::runtime_error(
    "loading failed due to a mismatching class name field");
}

void SaveableHeader::reportContextIdError(int contextIdInMemory) const
{
  std::cerr << "Loading failed due to mismatching contexts." << std::endl;
  std::cerr << "The input file belongs to context with id " << contextId << ","
            << std::endl;
  std::cerr << "while the context in memory has id " << contextIdInMemory << "."
            << std::endl;
  throw std::runtime_error("loading failed due to mismatching contexts.");
}

} // namespace tilecrypt
