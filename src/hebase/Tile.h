#ifndef SRC_HEBASE_TILE_H
#define SRC_HEBASE_TILE_H

#include <cstdint>
#include <memory>
#include <utility>

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class CTile;

/// One unit of encrypted or encoded data: a ciphertext (CTile), a plaintext
/// (PTile) or a cleartext message (MTile), with as many slots as the context
/// offers.
class Tile : public Saveable
{
public:
  ~Tile() override;

  /// A deep copy on the heap, owned by the caller.
  virtual Tile* clone() const = 0;
  virtual std::shared_ptr<Tile> cloneSharedPtr() const = 0;
  virtual int64_t getEstimatedMemoryUsageBytes() const = 0;
  virtual void reduceChainIndex() = 0;
  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  virtual void toDevice(DeviceType type, int deviceId) = 0;
  virtual std::pair<DeviceType, int> getCurrentDevice() const = 0;
  virtual int slotCount() const = 0;

  /// Second half of the double dispatch of CTile::addTile and its siblings:
  /// each applies the CTile operation that fits this tile's kind to target.
  virtual void addTo(CTile& target) const = 0;
  virtual void addToRaw(CTile& target) const = 0;
  virtual void subFrom(CTile& target) const = 0;
  virtual void subFromRaw(CTile& target) const = 0;
  virtual void multiplyToRaw(CTile& target) const = 0;
  virtual void multiplyTo(CTile& target) const = 0;

  virtual void rotate(int n) = 0;

  /// The remainder of truncating division for n > 0: the sign of a is kept
  /// and |result| < n.
  static int mod(int a, int n);
};

} // namespace tilecrypt

#endif
