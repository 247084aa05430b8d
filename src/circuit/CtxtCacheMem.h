#ifndef SRC_CIRCUIT_CTXTCACHEMEM_H
#define SRC_CIRCUIT_CTXTCACHEMEM_H

#include <map>
#include <mutex>

#include "circuit/CtxtCache.h"

namespace tilecrypt {
namespace circuit {

/// The ciphertext cache that keeps every value in process memory: the cache
/// a compiled model owns. Raw values become ciphertexts by encrypt; the runner
/// reads them back by node id. Reads share the cache's own tile (readers must
/// not change it). A miss asks the cache hub, one bringing thread per id.
///
/// The memory counter always equals the estimated size of the tiles held by
/// id and by label. A refused store leaves the caller's tile untouched.
class CtxtCacheMem : public CtxtCache
{
public:
  explicit CtxtCacheMem(const HeContext& he);
  ~CtxtCacheMem() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  void unsafeDebugPrint(const std::string& title,
                        Verbosity verbosity,
                        std::ostream& out) const;
  void saveImpl(std::ostream& out) const override;
  /// On failure the cache keeps its previous content.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "CtxtCacheMem"; }

  std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id) override;
  /// Encrypts every raw value; the tiles held by id before are dropped. A
  /// failure leaves the cache unchanged.
  void encrypt() override;
  bool hasIdReady(const uint64_t& id) const override;
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  CacheInfo getById(std::shared_ptr<Tile>& out,
                    const uint64_t& id) const override;
  void merge(CtxtCache& other) override;
  void setByIdCopy(const uint64_t& id, const Tile& tile) override;
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override;
  void setByIdMove(const uint64_t& id, Tile&& tile) override;
  void setPtxtById(const uint64_t& id, PTile&& tile) override;
  void removeById(const uint64_t& id) override;
  bool hasByLabel(const std::string& label) const override;
  bool isReadyByLabel(const std::string& label) const override;
  void setByLabelShare(const std::string& label,
                       std::shared_ptr<CTile> tile) override;
  void translateLabelsToIds(
    const std::map<std::string, uint64_t>& labels) override;
  std::vector<uint64_t> getCtxtIdsInMemory() const override;
  CacheType getCacheType() const override { return CACHE_RAM; }

private:
  /// Inserts under the id with the cache mutex held; false when present.
  bool insertByIdUnsafe(const uint64_t& id, std::shared_ptr<Tile> tile);
  static std::string duplicateIdMessage(const uint64_t& id,
                                        const char* kind,
                                        const char* gap);

  /// One mutex per id a reader is bringing from the hub.
  std::map<uint64_t, std::mutex> mutexById;
};

} // namespace circuit
} // namespace tilecrypt

#endif
