#ifndef SRC_MATH_MTILE_H
#define SRC_MATH_MTILE_H

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "hebase/Tile.h"
#include "hebase/impl/AbstractMessage.h"

namespace tilecrypt {

class HeContext;

/// A message tile: cleartext slot values held in a backend message before
/// they are encoded into a plaintext tile. It supports none of the
/// arithmetic, chain-index, scale, cloning or persistence operations of the
/// other tiles; those throw std::runtime_error "not implemented".
class MTile : public Tile
{
public:
  /// A tile holding a new message of the context.
  explicit MTile(const HeContext& he);

  MTile(const MTile&) = delete;
  MTile& operator=(const MTile&) = delete;

  ~MTile() override;

  /// Sets the slot values of the message.
  void set(std::vector<std::complex<double>> values);

  /// The message that holds the values (for the encoder).
  const AbstractMessage& getMessage() const { return *message; }

  // Saveable.
  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override;

  // Tile.
  Tile* clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  int slotCount() const override;
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;
  void rotate(int n) override;

private:
  std::shared_ptr<AbstractMessage> message;
};

} // namespace tilecrypt

#endif
