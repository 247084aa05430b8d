/*
 * Implements saving and loading of objects as a header (class name and context id), optional
 * metadata and a class-specific body, in that order on both sides. Static registries map class
 * names to loader functions, so the static load can read a header and build an object of the class
 * it names. An object may instead be attached to a Storage. Input storage reads the header and
 * metadata at attach time; output storage writes the header at attach time and the metadata at
 * each flush. While attached, stream save and load refuse to run, and attaching is allowed only on
 * an object never populated.
 */
#include "hebase/utils/Saveable.h"

#include <unistd.h>

#include <random>
#include <sstream>

#include <boost/filesystem.hpp>

#include "hebase/FileUtils.h"
#include "hebase/Storage.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

SaveableBasic::~SaveableBasic() = default;

void SaveableBasic::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  // Prints the same text whatever the title and verbosity.
  out << "Object (detailed printing not implemented yet)";
}

Saveable::~Saveable() = default;

void Saveable::saveMetadata(std::ostream& out) const
{
  // The base allowsStorage returns false, so these base metadata hooks pass the assertion only
  // when a subclass reports storage support.
  always_assert(allowsStorage());
}

void Saveable::loadMetadata(std::istream& in)
{
  always_assert(allowsStorage());
}

bool Saveable::allowsStorage() const
{
  return false;
}

void Saveable::saveHeader(std::ostream& out) const
{
  SaveableHeader(getClassNameImpl(), getContextId()).save(out);
}

void Saveable::verifyHeader(const SaveableHeader& header) const
{
  std::string myClassName = getClassNameImpl();
  if (header.getClassName() != myClassName)
    header.reportClassNameError(myClassName);
  // A context id mismatch is tolerated for objects whose header names PTile.
  if (header.getContextId() != getContextId() &&
      header.getClassName() != "PTile")
    header.reportContextIdError(getContextId());
}

void Saveable::markPopulated()
{
  populated = true;
}

std::streamoff Saveable::save(std::ostream& out) const
{
  if (storage != nullptr)
    throw std::runtime_error("Cannot save an object that is attached to a "
                             "Storage object. Flush to storage instead.");
  // Returns the number of bytes written, measured by the stream position before and after.
  std::streampos start = out.tellp();
  saveHeader(out);
  // Metadata is written only for classes that allow storage; loadAfterLoadingHeader reads it under
  // the same condition, so the two stay aligned.
  if (allowsStorage())
    saveMetadata(out);
  saveImpl(out);
  return out.tellp() - start;
}

std::streamoff Saveable::load(std::istream& in)
{
  if (storage != nullptr)
    throw std::runtime_error("Cannot load an object that is attached to a "
                             "Storage object. Loading will be done "
                             "automatically.");
  std::streampos start = in.tellg();
  // The header is read here and then handed on, so loadAfterLoadingHeader never reads one itself.
  SaveableHeader header(in);
  loadAfterLoadingHeader(in, header);
  return in.tellg() - start;
}

void Saveable::loadAfterLoadingHeader(std::istream& in,
                                      const SaveableHeader& header)
{
  if (storage != nullptr)
    throw std::runtime_error("Cannot load an object that is attached to a "
                             "Storage object. Loading will be done "
                             "automatically.");
  verifyHeader(header);
  if (allowsStorage())
    loadMetadata(in);
  loadImpl(in);
  // Marked populated only after the body has loaded, which bars any later storage attachment.
  populated = true;
}

namespace {

std::string makeTempFileName(const std::string& fileName)
{
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> dist;
  std::ostringstream name;
  // Two random 32-bit values in unpadded hex follow ".tmp"; e.g. 0x1a and 0x2b give
  // "out.bin.tmp1a2b".
  name << fileName << ".tmp" << std::hex << dist(rd) << dist(rd);
  return name.str();
}

} // namespace

std::streamoff Saveable::saveToFile(const std::string& fileName) const
{
  if (storage != nullptr)
    throw std::runtime_error("Cannot save an object that is attached to a "
                             "Storage object. Flush to storage instead.");

  // Write everything to a temporary file next to the target, then move it
  // into place, so that a failed save never leaves a truncated file behind.
  // An existing file is replaced where it really lives (a symbolic link keeps
  // pointing to it) and keeps its access permissions.
  std::string target = fileName;
  boost::system::error_code ec;
  // canonical fails for a path that does not exist yet, and the new file is then created at
  // fileName as given.
  boost::filesystem::path resolved = boost::filesystem::canonical(fileName, ec);
  bool replacing = !ec;
  if (replacing) {
    target = resolved.string();
    // A file we may not write to is not replaced either.
    if (::access(target.c_str(), W_OK) != 0)
      throw std::runtime_error("Failed to open file " + fileName);
  }
  std::string tmpName = makeTempFileName(target);
  std::ofstream out;
  try {
    // Both failure kinds become one runtime_error naming the caller's fileName, not the temporary
    // name.
    out = openBinaryOfstream(tmpName);
  } catch (const std::ios_base::failure&) {
    throw std::runtime_error("Failed to open file " + fileName);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("Failed to open file " + fileName);
  }
  try {
    // Permissions are copied before writing, so the moved file keeps the old file's access.
    if (replacing)
      boost::filesystem::permissions(
        tmpName, boost::filesystem::status(target).permissions());
    std::streamoff res = save(out);
    // Closed before the rename so that all buffered bytes are in the temporary file when it takes
    // the target's place.
    out.close();
    boost::filesystem::rename(tmpName, target);
    return res;
  } catch (...) {
    try {
      if (out.is_open()) {
        // Stream exceptions are cleared so that this cleanup close cannot throw and hide the
        // original error, which is rethrown below after the temporary file is removed.
        out.exceptions(std::ios_base::goodbit);
        out.close();
      }
      boost::system::error_code ec;
      boost::filesystem::remove(tmpName, ec);
    } catch (...) {
    }
    throw;
  }
}

// Opens the file in binary mode and delegates to load, which also refuses attached objects.
std::streamoff Saveable::loadFromFile(const std::string& fileName)
{
  std::ifstream in = openBinaryIfstream(fileName);
  std::streamoff res = load(in);
  in.close();
  return res;
}

std::shared_ptr<Saveable> Saveable::load(const HeContext& he, std::istream& in)
{
  SaveableHeader header(in);
  const LoaderMap& map = getRegisteredSaveableMap();
  auto it = map.find(header.getClassName());
  // An unregistered class name throws before any more of the stream is read.
  if (it == map.end())
    throw std::runtime_error("File contains unrecognized Saveable object " +
                             header.getClassName());
  // The loader gets the already-read header and reads the rest of the object from in.
  return it->second(he, header, in);
}

std::shared_ptr<Saveable> Saveable::loadWithoutContext(std::istream& in)
{
  SaveableHeader header(in);
  const LoaderNoContextMap& map = getRegisteredSaveableNoContextMap();
  auto it = map.find(header.getClassName());
  if (it == map.end())
    throw std::runtime_error(
      "File contains unrecognized Saveable object (no context)" +
      header.getClassName());
  return it->second(header, in);
}

std::shared_ptr<Saveable> Saveable::loadFromFile(const HeContext& he,
                                                 const std::string& fileName)
{
  std::ifstream in = openBinaryIfstream(fileName);
  std::shared_ptr<Saveable> res = load(he, in);
  in.close();
  return res;
}

std::shared_ptr<Saveable> Saveable::loadFromFileWithoutContext(
  const std::string& fileName)
{
  std::ifstream in = openBinaryIfstream(fileName);
  std::shared_ptr<Saveable> res = loadWithoutContext(in);
  in.close();
  return res;
}

bool Saveable::internalRegisterSaveable(const std::string& className,
                                        LoaderFunction loader)
{
  LoaderMap& map = getRegisteredSaveableMap();
  // A second registration of the same name throws instead of replacing the first loader.
  if (map.count(className) > 0)
    throw std::runtime_error("Duplicate load function of object " + className);
  map[className] = std::move(loader);
  return true;
}

bool Saveable::internalRegisterSaveableNoContext(const std::string& className,
                                                 LoaderNoContextFunction loader)
{
  LoaderNoContextMap& map = getRegisteredSaveableNoContextMap();
  if (map.count(className) > 0)
    throw std::runtime_error("Duplicate load function of object " + className);
  map[className] = std::move(loader);
  return true;
}

Saveable::LoaderMap& Saveable::getRegisteredSaveableMap()
{
  // A function-local static is built on first use, so registrations made during static
  // initialisation in other files find the map ready whatever the initialisation order.
  static LoaderMap map;
  return map;
}

Saveable::LoaderNoContextMap& Saveable::getRegisteredSaveableNoContextMap()
{
  static LoaderNoContextMap map;
  return map;
}

std::ofstream Saveable::openBinaryOfstream(const std::string& fileName)
{
  // Opens in binary mode, with failbit and badbit handed to FileUtils.
  return FileUtils::openOfstream(fileName,
                                 std::ios_base::binary,
                                 std::ios_base::failbit | std::ios_base::badbit);
}

std::ifstream Saveable::openBinaryIfstream(const std::string& fileName)
{
  return FileUtils::openIfstream(fileName,
                                 std::ios_base::binary,
                                 std::ios_base::failbit | std::ios_base::badbit);
}

// Storage.

void Saveable::attachInputStorage(std::shared_ptr<Storage> st)
{
  // These checks run before anything changes, so a refused attach leaves the object as it was.
  if (!allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (storage != nullptr)
    throw std::runtime_error("This object is already attached to a storage");
  if (populated)
    throw std::runtime_error("This object is already fully or partially "
                             "populated, can only attach a storage to a "
                             "completely empty object");
  if (st == nullptr)
    throw std::invalid_argument("Cannot attach a null Storage");
  // A failed attachment leaves the object unattached.
  storage = st;
  // Storage is set before reading, and every failure below resets it and the input flag, so the
  // object is left unattached.
  try {
    {
      Buffer buf = storage->openForRead("header");
      SaveableHeader header(buf.in());
      buf.close();
      // The header is checked against this object's class and context before any metadata is read.
      verifyHeader(header);
    }
    storageIsInput = true;
    {
      Buffer buf = storage->openForRead("metadata");
      loadMetadata(buf.in());
      buf.close();
    }
  } catch (...) {
    storage.reset();
    storageIsInput = false;
    throw;
  }
}

void Saveable::attachOutputStorage(std::shared_ptr<Storage> st)
{
  if (!allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (storage != nullptr)
    throw std::runtime_error(
      "This object is already attached to a Storage object");
  if (populated)
    throw std::runtime_error("This object is already fully or partially "
                             "populated, can only attach a storage to a "
                             "completely empty object");
  if (st == nullptr)
    throw std::invalid_argument("Cannot attach a null Storage");
  // A failed attachment leaves the object unattached.
  storage = st;
  storageIsInput = false;
  try {
    // Only the header is written now; the metadata goes to storage when flushToStorage is called.
    Buffer buf = storage->openForWrite("header");
    saveHeader(buf.out());
    buf.close();
  } catch (...) {
    storage.reset();
    throw;
  }
}

void Saveable::flushToStorage()
{
  if (!isOutputStorageAttached())
    throw std::runtime_error("This object is not attached to a Storage "
                             "object, cannot flush. Save the object instead.");
  Buffer buf = storage->openForWrite("metadata");
  saveMetadata(buf.out());
  buf.close();
}

bool Saveable::isInputStorageAttached() const
{
  // storage and storageIsInput together give three states: unattached, attached for input and
  // attached for output.
  return storage != nullptr && storageIsInput;
}

bool Saveable::isOutputStorageAttached() const
{
  return storage != nullptr && !storageIsInput;
}

std::shared_ptr<Storage> Saveable::getInputStorage() const
{
  // Each getter asserts the direction it names, so asking for the output storage of an object
  // attached for input fails the assertion.
  always_assert(isInputStorageAttached());
  return storage;
}

std::shared_ptr<Storage> Saveable::getOutputStorage() const
{
  always_assert(isOutputStorageAttached());
  return storage;
}

} // namespace tilecrypt
