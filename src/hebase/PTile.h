/*
 * Declares the plaintext tile: a value type that owns one backend plaintext through a shared
 * pointer and implements the Tile and Saveable interfaces by forwarding to it. Ciphertext
 * arithmetic takes PTile operands through the addTo and multiplyTo family, which dispatch to
 * CTile.
 */
#ifndef SRC_HEBASE_PTILE_H
#define SRC_HEBASE_PTILE_H

#include <iostream>
#include <memory>
#include <string>

#include "hebase/AbstractPlaintext.h"
#include "hebase/Tile.h"

namespace tilecrypt {

class HeContext;

/// The user-facing plaintext: a value class around one backend plaintext.
class PTile : public Tile
{
public:
  /// An empty plaintext of the context.
  explicit PTile(const HeContext& he);
  PTile(const PTile& src);
  // Leaves src with no backend plaintext; after that, only assigning to it or destroying it is
  // meaningful.
  PTile(PTile&& src) noexcept;
  PTile& operator=(const PTile& src);
  PTile& operator=(PTile&& src) noexcept;
  ~PTile() override;

  // Tile.
  PTile* clone() const override;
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

  // Saveable.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override;

  // The context is taken from the backend plaintext, not stored separately.
  const HeContext& getHeContext() const;

  bool isAllZeroes() const;
  void multiplyPlain(const PTile& other);

  /// Encodes this plaintext's values into dst again at chainIndex.
  void reencode(PTile& dst, int chainIndex) const;

  /// The backend plaintext.
  const AbstractPlaintext& getImpl() const { return *impl; }
  // Mutable access reaches this tile's own backend plaintext, since copies never share it.
  AbstractPlaintext& getImpl() { return *impl; }

private:
  // Not shared between tiles: copy construction and copy assignment clone it.
  std::shared_ptr<AbstractPlaintext> impl;
};

} // namespace tilecrypt

#endif
