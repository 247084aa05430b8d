#ifndef SRC_HEBASE_HEAAN_HEAANPLAINTEXT_H
#define SRC_HEBASE_HEAAN_HEAANPLAINTEXT_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "hebase/AbstractPlaintext.h"
#include "platform/heaan/HEaaN.h"

namespace tilecrypt {

class HeaanContext;

/// Encoded values of a HeaanContext, held as one library plaintext; empty
/// until the encoder or load fills it. Its chain index is the library level;
/// it has no scale of its own (getScale reports the context's default
/// scale). Copies are independent of their source.
class HeaanPlaintext : public AbstractPlaintext
{
  friend class HeaanEncoder;

public:
  explicit HeaanPlaintext(const HeaanContext& he);
  HeaanPlaintext(const HeaanPlaintext& src);
  ~HeaanPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// The library plaintext's own bytes; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Replaces the plaintext only when the whole body loads.
  std::streamoff load(std::istream& in) override;
  /// The context offers no GPU: nothing moves.
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  /// Re-levels the plaintext.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  /// Always std::runtime_error.
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  bool isAllZeroes() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  /// Slot-wise product in place.
  void multiplyPlain(const AbstractPlaintext& other) override;
  /// Left rotation by steps modulo the slot count.
  void rotate(int steps) override;

  /// Throws "HeaanPlaintext::<op> - plaintext is empty." when empty.
  void verifyNotEmpty(const std::string& op) const;
  bool isEmpty() const { return ptxt == nullptr; }
  const heaan::Plaintext& getPlaintext() const;

private:
  const HeaanContext& heaanContext;
  std::shared_ptr<heaan::Plaintext> ptxt;
};

} // namespace tilecrypt

#endif
