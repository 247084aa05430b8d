/*
 * Disk-backed cache that writes each tile to its own file named tile<counter> in a directory.
 * Writes run on background threads, and reads run on the calling thread. Both claim one of
 * NUM_SLOTS ThreadInfo slots, and a slot with an empty identifier is free. A writer records the
 * finished file in fileById or fileByLabel and then frees its slot. Failures on writer threads are
 * queued in writeErrors, and the next locked public call throws the oldest one. Serialization
 * stores the raw values, both file maps and the file counter, never the tile contents.
 */
#include "circuit/CtxtCacheDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ext/stdio_filebuf.h>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace circuit {

namespace {

// Registers a factory under the class name "CtxtCacheDisk", so a generic Saveable load can build
// this cache and then read its body. The directory is not part of the saved body, so it must be
// set on the loaded cache before tiles are read.
const bool registered = Saveable::internalRegisterSaveable(
  "CtxtCacheDisk",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<CtxtCacheDisk>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

// 64 KiB of buffering for each tile file stream.
constexpr size_t STREAM_BUFFER_SIZE = 1 << 16;

/// Frees a read slot on every way out of a read.
class ReadSlot
{
public:
  // The slot is claimed by the caller under the mutex; this object only frees it.
  ReadSlot(std::mutex& mutex, CtxtCacheDisk::ThreadInfo& slot)
      : mutex(mutex), slot(slot)
  {}
  ~ReadSlot()
  {
    std::lock_guard<std::mutex> lock(mutex);
    slot.identifier.clear();
  }
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;

private:
  std::mutex& mutex;
  CtxtCacheDisk::ThreadInfo& slot;
};

} // namespace

CtxtCacheDisk::ThreadInfo::~ThreadInfo() = default;

void CtxtCacheDisk::ThreadInfo::debugPrint(const std::string&,
                                           Verbosity,
                                           std::ostream& out) const
{
  out << "Identifier= " << identifier << ", filename= " << filename
      << ", writeToCacheById= " << (writeToCacheById ? 1 : 0);
}

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he, const std::string& dir)
    : CtxtCache(he)
{
  setDirectory(dir);
}

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he) : CtxtCache(he) {}

// Waits for every slot to be free, so no writer thread still uses this object after destruction.
CtxtCacheDisk::~CtxtCacheDisk() { waitAllSlotsFree(); }

void CtxtCacheDisk::setDirectory(const std::string& newDir)
{
  if (newDir.empty())
    throw std::invalid_argument("CtxtCacheDisk - the directory name is empty");
  FileUtils::createDir(newDir);
  std::lock_guard<std::mutex> lock(cacheMutex);
  dir = newDir;
}

std::string CtxtCacheDisk::getDirectory() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return dir;
}

void CtxtCacheDisk::requireDirectoryUnsafe() const
{
  if (dir.empty())
    throw std::runtime_error("CtxtCacheDisk - no directory is set for the "
                             "tile files (setDirectory)");
}

std::string CtxtCacheDisk::pathOf(const std::string& fileName) const
{
  return dir + "/" + fileName;
}

bool CtxtCacheDisk::isTileFileName(const std::string& name)
{
  // Accepts "tile" followed by 1 to 20 decimal digits, enough for any uint64 counter. "tile42"
  // passes, while "tile", "tile4a" and names with path separators fail.
  if (name.size() <= 4 || name.size() > 24 || name.compare(0, 4, "tile") != 0)
    return false;
  for (size_t i = 4; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9')
      return false;
  return true;
}

void CtxtCacheDisk::reportWriteErrorsUnsafe() const
{
  if (writeErrors.empty())
    return;
  // Errors are reported oldest first, one per call. The error is removed before the throw, so the
  // next call reports the next error.
  const std::string message = writeErrors.front();
  writeErrors.erase(writeErrors.begin());
  throw std::runtime_error(message);
}

// ---------------------------------------------------------------------------
// Slots and writers

int CtxtCacheDisk::findCachingThread(const std::string& identifier,
                                     bool writeToCacheById) const
{
  for (int i = 0; i < NUM_SLOTS; ++i) {
    const ThreadInfo& t = cachingThreads[i];
    // An empty identifier matches any free slot, whatever its writeToCacheById flag. A non-empty
    // identifier matches only a slot of the same kind, id or label, and that slot may be writing
    // or reading.
    if (t.identifier == identifier &&
        (identifier.empty() || t.writeToCacheById == writeToCacheById))
      return i;
  }
  return -1;
}

int CtxtCacheDisk::createTileFileUnsafe(std::string& fileName)
{
  requireDirectoryUnsafe();
  while (true) {
    // O_EXCL makes creation fail if the name exists, and the loop then moves to the next counter:
    // with counter 7 and an existing tile7, the file becomes tile8. O_NOFOLLOW refuses a symbolic
    // link at the path.
    fileName = "tile" + std::to_string(fileCounter++);
    const std::string path = pathOf(fileName);
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0)
      return fd;
    // Any error other than an existing file ends the search.
    if (errno != EEXIST)
      throw std::runtime_error("Failed to open file " + path);
  }
}

void CtxtCacheDisk::performWriteToDisk(const std::string& identifier,
                                       std::shared_ptr<Tile> tile,
                                       bool writeToCacheById)
{
  // A write or read already in flight for the same identifier makes this call a no-op. Callers
  // hold cacheMutex for this whole method.
  if (findCachingThread(identifier, writeToCacheById) >= 0)
    return;
  const int slot = findCachingThread("", false);
  if (slot < 0)
    throw std::runtime_error("Cannot start another disk access.");
  std::string fileName;
  const int fd = createTileFileUnsafe(fileName);
  ThreadInfo& t = cachingThreads[slot];
  t.identifier = identifier;
  t.filename = fileName;
  t.tile = tile;
  t.isWrite = true;
  t.writeToCacheById = writeToCacheById;
  t.fd = fd;
  try {
    // The new thread's first step locks cacheMutex, which the caller still holds here. t.thread is
    // therefore assigned before the thread can check or detach it.
    t.thread = std::thread(&CtxtCacheDisk::writeTileToDisk, this, identifier,
                           slot);
  } catch (...) {
    ::close(fd);
    ::unlink(pathOf(fileName).c_str());
    // If the thread cannot start, the slot, descriptor and empty file are rolled back, so the
    // failure leaves no trace but the exception.
    t.identifier.clear();
    t.filename.clear();
    t.tile.reset();
    t.fd = -1;
    throw;
  }
}

void CtxtCacheDisk::writeTileToDisk(CtxtCacheDisk* that,
                                    const std::string& identifier,
                                    int slot)
{
  // Nothing may leave a detached thread: every failure is kept for the
  // next caller.
  std::string error;
  {
    std::lock_guard<std::mutex> lock(that->cacheMutex);
    const ThreadInfo& t = that->cachingThreads[slot];
    // The slot must still belong to this identifier as a write with a tile. Otherwise the error is
    // queued and the slot is left as it is.
    if (t.identifier != identifier || !t.isWrite || t.tile == nullptr) {
      // Not this writer's slot: leave it alone.
      that->writeErrors.push_back("Trying to cache tile " + identifier +
                                  " that is not in memory. Thread info: " +
                                  t.toString(VERBOSITY_REGULAR));
      return;
    }
  }
  try {
    that->writeTile(slot);
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure";
  }
  std::lock_guard<std::mutex> lock(that->cacheMutex);
  ThreadInfo& t = that->cachingThreads[slot];
  that->writeErrors.push_back("CtxtCacheDisk - writing tile " + identifier +
                              " failed: " + error);
  // writeTile sets fd to -1 once the stream buffer owns the descriptor, so this close runs only if
  // the failure came before that handover.
  if (t.fd >= 0) {
    ::close(t.fd);
    t.fd = -1;
  }
  if (!t.filename.empty())
    ::unlink(that->pathOf(t.filename).c_str());
  // The thread detaches itself and clears the slot, so the slot becomes free after a failed write
  // too.
  if (t.thread.joinable())
    t.thread.detach();
  t.identifier.clear();
  t.filename.clear();
  t.tile.reset();
}

void CtxtCacheDisk::writeTile(int slot)
{
  std::string fileName;
  std::shared_ptr<Tile> tile;
  int fd;
  std::string identifier;
  bool byId;
  {
    // The slot's fields are copied under the lock so that serialization can run without holding
    // cacheMutex.
    std::lock_guard<std::mutex> lock(cacheMutex);
    ThreadInfo& t = cachingThreads[slot];
    fileName = t.filename;
    tile = t.tile;
    fd = t.fd;
    identifier = t.identifier;
    byId = t.writeToCacheById;
  }
  std::streamoff written;
  {
    // The buffer owns the descriptor and closes it.
    __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::out | std::ios::binary,
                                       STREAM_BUFFER_SIZE);
    {
      std::lock_guard<std::mutex> lock(cacheMutex);
      // The buffer now owns the descriptor. Clearing the slot's copy stops the error path from
      // closing it a second time.
      cachingThreads[slot].fd = -1;
    }
    std::ostream out(&buf);
    // With these exception bits, a failed write throws to writeTileToDisk, which queues the error
    // and removes the file.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    written = tile->save(out);
    out.flush();
    // close() returns null when the final flush or the close of the descriptor fails.
    if (buf.close() == nullptr)
      throw std::runtime_error("Failed to write file " + pathOf(fileName));
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  // Id writes carry the decimal id string made by setByIdShare, so it parses back to the id.
  const uint64_t id = byId ? std::stoull(identifier) : 0;
  // The counter grows by the bytes written to the file.
  memoryUsed += written;
  if (byId)
    fileById.emplace(id, fileName);
  else
    fileByLabel.emplace(identifier, fileName);
  ThreadInfo& t = cachingThreads[slot];
  // Detaching here lets the slot be reused without a join, and clearing the identifier is what
  // marks the slot free.
  t.thread.detach();
  t.identifier.clear();
  t.filename.clear();
  t.tile.reset();
}

void CtxtCacheDisk::waitAllSlotsFree() const
{
  for (int i = 0; i < NUM_SLOTS; ++i) {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (cachingThreads[i].identifier.empty())
          break;
      }
      // The thread polls every 10 ms without holding the mutex, so writers can take it to finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void CtxtCacheDisk::waitAllWritesFinish() const
{
  waitAllSlotsFree();
  std::lock_guard<std::mutex> lock(cacheMutex);
  reportWriteErrorsUnsafe();
}

// ---------------------------------------------------------------------------
// Stores and reads

void CtxtCacheDisk::setByIdShare(const uint64_t& id, std::shared_ptr<Tile> c)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // A queued error from an earlier write throws here, before this tile is considered.
  reportWriteErrorsUnsafe();
  // An id that already has a file is not written again.
  if (fileById.count(id) > 0)
    return;
  performWriteToDisk(std::to_string(id), c, true);
}

void CtxtCacheDisk::setByLabelCopy(const std::string& label, const CTile& c)
{
  // The copy is made before the lock is taken, so copying the ciphertext does not hold cacheMutex.
  auto copy = std::make_shared<CTile>(c);
  std::lock_guard<std::mutex> lock(cacheMutex);
  reportWriteErrorsUnsafe();
  if (fileByLabel.count(label) > 0)
    return;
  performWriteToDisk(label, copy, false);
}

bool CtxtCacheDisk::hasIdReady(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // An id counts as ready while its file is still being written or read, not only once it is
  // recorded in fileById.
  return fileById.count(id) > 0 ||
         findCachingThread(std::to_string(id), true) >= 0;
}

bool CtxtCacheDisk::isReadingId(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  const int slot = findCachingThread(std::to_string(id), true);
  return slot >= 0 && !cachingThreads[slot].isWrite;
}

bool CtxtCacheDisk::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return fileByLabel.count(label) > 0;
}

CtxtCache::CacheInfo CtxtCacheDisk::getById(std::shared_ptr<Tile>& out,
                                            const uint64_t& id)
{
  const CacheInfo info{CACHE_DISK, 0};
  const std::string identifier = std::to_string(id);
  std::string path;
  int slot;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    reportWriteErrorsUnsafe();
    const int busy = findCachingThread(identifier, true);
    // A read in progress for the same id is refused, because each read holds a slot keyed by that
    // id.
    if (busy >= 0 && !cachingThreads[busy].isWrite)
      throw std::runtime_error("CtxtCacheDisk::getById - getById was already "
                               "been called for the given ID. ID: " +
                               identifier);
    if (busy >= 0 && cachingThreads[busy].tile != nullptr) {
      // While a write is in flight, a clone of the in-memory tile is returned and the file is not
      // touched. If clone gives null, the file path below is tried instead.
      std::shared_ptr<Tile> copy(cachingThreads[busy].tile->clone());
      if (copy != nullptr) {
        out = copy;
        return info;
      }
    }
    auto it = fileById.find(id);
    if (it == fileById.end())
      throw std::runtime_error("CtxtCacheDisk::getById - no tile file for ID " +
                               identifier);
    requireDirectoryUnsafe();
    path = pathOf(it->second);
    slot = findCachingThread("", false);
    if (slot < 0)
      throw std::runtime_error("Cannot start another disk access.");
    ThreadInfo& t = cachingThreads[slot];
    t.identifier = identifier;
    t.writeToCacheById = true;
    t.isWrite = false;
  }
  // From here on, every return or throw frees the read slot.
  ReadSlot freeSlot(cacheMutex, cachingThreads[slot]);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + path);
  __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in | std::ios::binary,
                                     STREAM_BUFFER_SIZE);
  std::istream in(&buf);
  in.exceptions(std::ios::failbit | std::ios::badbit);
  std::shared_ptr<Tile> tile;
  try {
    // Every tile file is expected to hold a Saveable of class Tile.
    tile = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
  } catch (const std::ios_base::failure&) {
    throw std::runtime_error("CtxtCacheDisk::getById - the file of ID " +
                             identifier + " is truncated or unreadable");
  }
  out = tile;
  return info;
}

void CtxtCacheDisk::translateLabelsToIds(
  const std::map<std::string, uint64_t>& labels)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  reportWriteErrorsUnsafe();
  // Each label found in the map moves its file to that id; an id that already has a file keeps it.
  // Labels absent from the map are dropped by the clear below.
  for (const auto& [label, file] : fileByLabel) {
    auto it = labels.find(label);
    if (it != labels.end())
      fileById.emplace(it->second, file);
  }
  fileByLabel.clear();
}

void CtxtCacheDisk::encrypt()
{
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    reportWriteErrorsUnsafe();
  }
  // Each new ciphertext is stored through setByIdShare, which takes cacheMutex itself, so the lock
  // is not held around this loop.
  for (const auto& [id, tile] : encryptRawValuesUnsafe())
    setByIdShare(id, tile);
  std::lock_guard<std::mutex> lock(cacheMutex);
  plaintextCacheById.clear();
}

// ---------------------------------------------------------------------------
// Saving and printing

void CtxtCacheDisk::saveImpl(std::ostream& out) const
{
  // Pending writes are waited for, and any queued error throws before a single byte is written.
  waitAllWritesFinish();
  CtxtCache::saveImpl(out);
  std::lock_guard<std::mutex> lock(cacheMutex);
  // After the base body come the id count and its id/file pairs, then the label count and its
  // label/file pairs, then the file counter.
  BinIoUtils::writeSizeT(out, fileById.size());
  for (const auto& [id, file] : fileById) {
    BinIoUtils::writeUint64(out, id);
    BinIoUtils::writeString(out, file);
  }
  BinIoUtils::writeSizeT(out, fileByLabel.size());
  for (const auto& [label, file] : fileByLabel) {
    BinIoUtils::writeString(out, label);
    BinIoUtils::writeString(out, file);
  }
  BinIoUtils::writeUint64(out, fileCounter);
}

void CtxtCacheDisk::loadImpl(std::istream& in)
{
  std::map<uint64_t, LeveledRawValues> raw = readRawValues(in);
  auto readFileName = [&in] {
    std::string name = BinIoUtils::readString(in, MAX_FILE_NAME_LENGTH);
    // Only tile file names are accepted, so every loaded entry names a file directly inside the
    // cache directory.
    if (!isTileFileName(name))
      throw std::runtime_error("CtxtCacheDisk - refusing the file name \"" +
                               name + "\": not a tile file name");
    return name;
  };
  std::map<uint64_t, std::string> byId;
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    byId[id] = readFileName();
  }
  std::map<std::string, std::string> byLabel;
  const size_t m = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (size_t i = 0; i < m; ++i) {
    const std::string label = BinIoUtils::readString(in, MAX_LABEL_LENGTH);
    byLabel[label] = readFileName();
  }
  const uint64_t counter = BinIoUtils::readUint64(in);
  // Every field is parsed before the lock is taken, so a failure leaves the cache unchanged.
  // Loaded entries replace entries with the same key; other existing entries stay.
  std::lock_guard<std::mutex> lock(cacheMutex);
  assignRawValuesUnsafe(std::move(raw));
  for (auto& [id, file] : byId)
    fileById[id] = file;
  for (auto& [label, file] : byLabel)
    fileByLabel[label] = file;
  // The counter is restored so that new files continue its numbering; existing names are still
  // skipped by the O_EXCL retry.
  fileCounter = counter;
}

void CtxtCacheDisk::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  unsafeDebugPrint(title, verbosity, out);
}

void CtxtCacheDisk::unsafeDebugPrint(const std::string& title,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  // File maps stand in for the tile maps, so the counts printed are counts of tile files.
  printContentsUnsafe(out, verbosity, fileById, fileByLabel);
}

} // namespace circuit
} // namespace tilecrypt
