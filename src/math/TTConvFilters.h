#ifndef SRC_MATH_TTCONVFILTERS_H
#define SRC_MATH_TTCONVFILTERS_H

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/TTConvConfig.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

class DoubleTensor;
class HeContext;
class PTile;
class Tile;
class TileTensor;
class TTInterleavedTileMask;

/// The weights of one interleaved convolution in tile form: the filters and
/// the biases, each encoded (or encoded and encrypted) by the shapes that
/// its own finalized copy of the TTConvConfig derives.
///
/// Hands single filter tiles to the convolution, masked for one output tile
/// when the convolution needs masks, either from the stored filters or
/// encoded on the fly from lazily kept values with a small cache. Built
/// without weights it serves a pooling: it then only produces masks.
///
/// getMaskedFilterTile and multiplyFilterWithMask may be called by many
/// threads at once; the cache is guarded by its own mutex. initCache,
/// clearCache, wakeup, sleep and loading need exclusive access.
class TTConvFilters : public Saveable
{
public:
  /// Number of unmasked filter tiles kept by the on-the-fly cache.
  static constexpr int DEFAULT_CACHE_CAPACITY = 1000;

  /// Copies and finalizes config, then encodes the filters [window rows,
  /// window cols, channels, filters] and the biases (one dimension); either
  /// pointer may be null, as the configuration requires.
  TTConvFilters(const TTConvConfig& config,
                const DoubleTensor* plainFilters,
                const DoubleTensor* plainBiases);
  /// An empty object to be loaded.
  explicit TTConvFilters(const HeContext& he);
  TTConvFilters(const TTConvFilters&) = delete;
  TTConvFilters& operator=(const TTConvFilters&) = delete;
  ~TTConvFilters() override;

  const TTConvConfig& getConfig() const { return config; }
  std::shared_ptr<const TileTensor> getFilters() const { return filters; }
  std::shared_ptr<const TileTensor> getBiases() const { return biases; }

  /// Whether the convolution multiplies its input tiles (by masks or
  /// filters).
  bool requiresMultiplication(const TTShape& inputShape) const;

  /// The walk over the filter tiles that meet the input tile at the
  /// iterator's position.
  TensorIterator getFiltersExternalIterator(
    const TensorIterator& inputTileIterator) const;

  /// A filter tile for one output tile and filter offset, masked when
  /// applyMask is set. isZero tells that the contribution vanishes (null is
  /// returned); the caller deletes the returned tile when mustDelete is set.
  const Tile* getMaskedFilterTile(bool& isZero,
                            bool& mustDelete,
                            int chainIndex,
                            int filterTileIndex,
                            const TTInterleavedTileMask& mask,
                            int offset0,
                            int offset1,
                            bool applyMask,
                            int outputTileIndex) const;

  /// Multiplies the filter tile by the 0/1 mask, one chain index down.
  void multiplyFilterWithMask(Tile& tile, const std::vector<int>& mask) const;

  void initCache() const;
  void clearCache() const;

  void wakeup();
  void sleep();

  /// Whether every entry is 0 (true for an empty vector).
  static bool allZeroes(const std::vector<int>& mask);

  std::shared_ptr<TileTensor> encodeConditionalEncrypt(
    bool encrypt,
    const TTShape& shape,
    const DoubleTensor& values,
    int chainIndex,
    const std::string& lazyLoadFile) const;
  std::shared_ptr<TileTensor> encodeMappedConditionalEncrypt(
    bool encrypt,
    const TTShape& shape,
    const DoubleTensor& values,
    const std::vector<std::vector<int>>& mapping,
    int chainIndex,
    const std::string& lazyLoadFile) const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  int getContextId() const override;
  std::string getClassNameImpl() const override { return "TTConvFilters"; }
  void saveImpl(std::ostream& out) const override;
  /// Reads the configuration and the tile tensors; on failure the object is
  /// unchanged. The all-ones mask is rebuilt when filters are present.
  void loadImpl(std::istream& in) override;

private:
  const HeContext* heContext;
  TTConvConfig config;
  int cacheCapacity = DEFAULT_CACHE_CAPACITY;
  mutable std::mutex cacheMutex;
  mutable std::vector<PTile*> tileCache;
  std::shared_ptr<TileTensor> filters;
  std::shared_ptr<TileTensor> biases;
  std::vector<int> allOnesMask;

  /// A plaintext of the mask at the chain index.
  PTile* encodeMask(const std::vector<int>& mask, int chainIndex) const;
  void clearCacheImpl() const;
};

} // namespace tilecrypt

#endif
