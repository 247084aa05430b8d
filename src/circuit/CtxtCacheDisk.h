#ifndef SRC_CIRCUIT_CTXTCACHEDISK_H
#define SRC_CIRCUIT_CTXTCACHEDISK_H

#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "circuit/CtxtCache.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {
namespace circuit {

/// The ciphertext cache that keeps each tile in a file of its own in one
/// directory. A stored tile is written by a background writer thread; a tile
/// asked for is read back by the asking thread (or copied from a write still
/// in progress). At most NUM_SLOTS disk accesses run at once.
///
/// Files are named "tile" and a running number, created exclusively and
/// owner-only (names already taken in the directory are skipped), and opened
/// without following symbolic links. The cache never deletes a finished file
/// or its directory. A writer that fails frees its slot, makes no map entry
/// and removes its file; the failure is reported by the next store, read,
/// encrypt, waitAllWritesFinish or save on the cache.
class CtxtCacheDisk : public CtxtCache
{
public:
  static constexpr int NUM_SLOTS = 1024;
  static constexpr int64_t MAX_FILE_NAME_LENGTH = 10240;

  /// One disk access in progress; an empty identifier marks a free slot.
  class ThreadInfo : public Printable
  {
  public:
    ~ThreadInfo() override;
    /// "Identifier= <id>, filename= <name>, writeToCacheById= <0|1>".
    void debugPrint(const std::string& title,
                    Verbosity verbosity,
                    std::ostream& out) const override;

    std::thread thread;
    std::string identifier;
    std::string filename;
    std::shared_ptr<Tile> tile;
    bool writeToCacheById = false;
    bool isWrite = false;
    /// The file created for a write, handed to its writer.
    int fd = -1;
  };

  /// Creates dir (one level) when missing.
  CtxtCacheDisk(const HeContext& he, const std::string& dir);
  /// No directory: files are refused until setDirectory (for loading).
  explicit CtxtCacheDisk(const HeContext& he);
  /// Waits for every disk access to finish.
  ~CtxtCacheDisk() override;

  /// Sets the directory of the tile files (a loaded cache has none); creates
  /// it when missing.
  void setDirectory(const std::string& dir);
  std::string getDirectory() const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  void unsafeDebugPrint(const std::string& title,
                        Verbosity verbosity,
                        std::ostream& out) const;
  /// Waits for the disk accesses, then writes the file names.
  void saveImpl(std::ostream& out) const override;
  /// Accepts only file names "tile" followed by decimal digits. On failure
  /// the cache keeps its previous content.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "CtxtCacheDisk"; }

  void encrypt() override;
  bool hasIdReady(const uint64_t& id) const override;
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  using CtxtCache::getById;
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override;
  void removeById(const uint64_t& id) override {}
  bool hasByLabel(const std::string& label) const override;
  void setByLabelCopy(const std::string& label, const CTile& tile) override;
  using CtxtCache::setByLabelCopy;
  void translateLabelsToIds(
    const std::map<std::string, uint64_t>& labels) override;
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
  CacheType getCacheType() const override { return CACHE_DISK; }

  /// First slot working on identifier with the given flag (the first free
  /// slot for an empty identifier), or -1. Caller holds the cache mutex.
  int findCachingThread(const std::string& identifier,
                        bool writeToCacheById) const;
  /// Starts a writer. Caller holds the cache mutex.
  void performWriteToDisk(const std::string& identifier,
                          std::shared_ptr<Tile> tile,
                          bool writeToCacheById);
  bool isReadingId(const uint64_t& id) const;
  /// Returns once every slot is free; then reports a failed write.
  void waitAllWritesFinish() const;
  /// Body of a writer thread.
  static void writeTileToDisk(CtxtCacheDisk* that,
                              const std::string& identifier,
                              int slot);

  /// Whether a file name is one this cache could have made.
  static bool isTileFileName(const std::string& name);

private:
  /// Polls until every slot is free.
  void waitAllSlotsFree() const;
  /// Throws the oldest unreported writer failure. Caller holds the mutex.
  void reportWriteErrorsUnsafe() const;
  /// Refuses file access without a directory.
  void requireDirectoryUnsafe() const;
  std::string pathOf(const std::string& fileName) const;
  /// Creates the next free tile file exclusively; returns its descriptor.
  int createTileFileUnsafe(std::string& fileName);
  void writeTile(int slot);

  std::string dir;
  uint64_t fileCounter = 0;
  /// The file of each id and label whose write has finished.
  std::map<uint64_t, std::string> fileById;
  std::map<std::string, std::string> fileByLabel;
  std::array<ThreadInfo, NUM_SLOTS> cachingThreads;
  mutable std::vector<std::string> writeErrors;
};

} // namespace circuit
} // namespace tilecrypt

#endif
