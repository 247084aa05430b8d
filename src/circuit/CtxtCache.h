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

  /// Largest number of raw-value entries accepted when loading.
  static constexpr size_t MAX_LOADED_ENTRIES = 0x7FFFFFFF;

  explicit CtxtCache(const HeContext& he);
  CtxtCache(const CtxtCache&) = delete;
  CtxtCache& operator=(const CtxtCache&) = delete;
  ~CtxtCache() override;

  // Saveable.
  int getContextId() const override;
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
};

} // namespace circuit
} // namespace tilecrypt

#endif
