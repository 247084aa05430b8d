#ifndef SRC_CIRCUIT_CTXTCACHE_H
#define SRC_CIRCUIT_CTXTCACHE_H

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "circuit/Types.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class HeContext;
class Tile;
class CTile;
class PTile;
class CTileTensor;

namespace circuit {

class CacheHub;

/// Abstract store of circuit values: tiles under a node id or a label, and
/// raw values (not yet encoded or encrypted) under a node id. The defaults of
/// the operations a derived cache does not offer fail with a clear message.
/// One cache mutex guards the maps and the memory counter.
class CtxtCache : public Saveable
{
public:
  enum CacheType : int
  {
    CACHE_RAM = 0,
    CACHE_DISK = 1,
    CACHE_GPU_MEMORY = 2
  };

  /// Where a value was found.
  struct CacheInfo
  {
    CacheType type = CACHE_RAM;
    int deviceId = 0;
    /// "RAM", "Disk" or "GPU<id>-Memory".
    std::string toString() const;
  };

  /// Largest number of entries (raw values, tiles, labels) accepted when
  /// loading.
  static constexpr size_t MAX_LOADED_ENTRIES = 10000000;
  static constexpr int64_t MAX_LABEL_LENGTH = 10240;

  explicit CtxtCache(const HeContext& he);
  CtxtCache(const CtxtCache&) = delete;
  CtxtCache& operator=(const CtxtCache&) = delete;
  ~CtxtCache() override;

  // Saveable.
  int getContextId() const override;
  /// Refuses, before writing anything, a cache that still holds raw values
  /// (the cleartext of what is to be encrypted) unless saving them was
  /// allowed.
  std::streamoff save(std::ostream& out) const override;
  using Saveable::load;
  /// Allows saving raw values (off by default); such a cache belongs in an
  /// owner-only file (saveToOwnerOnlyFile).
  void setAllowSavingRawValues(bool allow) { allowSavingRawValues = allow; }
  std::streamoff saveToOwnerOnlyFile(const std::string& fileName) const;
  void saveImpl(std::ostream& out) const override;
  /// Reads the raw values; on failure the cache keeps its previous ones.
  void loadImpl(std::istream& in) override;

  virtual std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id);
  virtual void encrypt();
  virtual bool hasIdReady(const uint64_t& id) const = 0;
  virtual CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id);
  virtual CacheInfo getById(std::shared_ptr<Tile>& out,
                            const uint64_t& id) const;
  virtual void merge(CtxtCache& other);
  virtual void setByIdCopy(const uint64_t& id, const Tile& tile);
  virtual void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) = 0;
  virtual void setByIdMove(const uint64_t& id, Tile&& tile);
  virtual void setPtxtById(const uint64_t& id, PTile&& tile);
  virtual void removeById(const uint64_t& id);
  virtual bool hasByLabel(const std::string& label) const;
  virtual bool isReadyByLabel(const std::string& label) const;
  virtual void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Stores tile k (from 1, in the external iterator's order) under
  /// label + "-tensor-" + k.
  virtual void setByLabelCopy(const std::string& label,
                              const CTileTensor& tensor);
  virtual void setByLabelMove(const std::string& label, CTile& tile);
  virtual void setByLabelShare(const std::string& label,
                               std::shared_ptr<CTile> tile);
  virtual void translateLabelsToIds(
    const std::map<std::string, uint64_t>& labels) = 0;
  virtual int64_t getMemoryUsed() const;
  virtual std::vector<uint64_t> getCtxtIdsInMemory() const = 0;
  virtual CacheType getCacheType() const = 0;

  CacheInfo getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id);
  CacheInfo getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id);
  /// Keeps raw values under the id unless the id holds some already.
  void setById(const uint64_t& id,
               const std::vector<std::complex<double>>& values,
               int chainIndex);
  void setCacheHub(CacheHub* hub) { cacheHub = hub; }
  CacheHub* getCacheHub() const;
  /// For derived caches, with the cache mutex held.
  void updateMemoryUsedUnsafe(std::shared_ptr<Tile> tile, bool add);

  const HeContext& getHeContext() const { return he; }
  /// Number of raw-value entries waiting to be encrypted.
  size_t getNumRawValues() const;

protected:
  /// Reads the base body without changing the cache.
  static std::map<uint64_t, LeveledRawValues> readRawValues(std::istream& in);
  /// Assigns loaded raw values into the cache (an entry of the same id is
  /// replaced). Caller holds the cache mutex or owns the cache alone.
  void assignRawValuesUnsafe(std::map<uint64_t, LeveledRawValues>&& loaded);

  /// The debug text of a cache: counts of ids, labels and raw values, then
  /// (above VERBOSITY_NONE) the ids and labels, then (from
  /// VERBOSITY_DETAILED) the raw values. Caller holds the cache mutex.
  template <typename IdMap, typename LabelMap>
  void printContentsUnsafe(std::ostream& out,
                           Verbosity verbosity,
                           const IdMap& ids,
                           const LabelMap& labels) const
  {
    out << this << "->cacheById has " << ids.size() << " ctiles" << std::endl;
    out << this << "->cacheByLabel has " << labels.size() << " ctiles"
        << std::endl;
    out << this << "->plaintextCacheById has " << plaintextCacheById.size()
        << " raw values" << std::endl;
    if (verbosity > VERBOSITY_NONE) {
      out << "Ids I know:" << std::endl;
      for (const auto& entry : ids)
        out << "\t" << entry.first << std::endl;
      out << "Labels I know:" << std::endl;
      for (const auto& entry : labels)
        out << "\t" << entry.first << std::endl;
    }
    if (verbosity >= VERBOSITY_DETAILED) {
      for (const auto& [id, vals] : plaintextCacheById) {
        out << "SET " << id;
        vals.print(out);
        out << std::endl;
      }
    }
  }

  /// Encrypts every raw value in parallel (one OpenMP region); returns the
  /// ciphertexts in ascending id order. Changes nothing; a failure is
  /// rethrown after the region. Caller holds the cache mutex or owns the
  /// raw values alone.
  std::vector<std::pair<uint64_t, std::shared_ptr<CTile>>>
  encryptRawValuesUnsafe() const;

  /// getById, checked to hold a tile of type T.
  template <typename T>
  CacheInfo getTileById(std::shared_ptr<T>& out,
                        const uint64_t& id,
                        const char* error);

  const HeContext& he;
  mutable std::mutex cacheMutex;
  std::map<uint64_t, LeveledRawValues> plaintextCacheById;
  std::map<uint64_t, std::shared_ptr<Tile>> cacheById;
  std::map<std::string, std::shared_ptr<Tile>> cacheByLabel;
  int64_t memoryUsed = 0;
  CacheHub* cacheHub = nullptr;
  bool allowSavingRawValues = false;
};

} // namespace circuit
} // namespace tilecrypt

#endif
