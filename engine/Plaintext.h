#ifndef TILECRYPT_ENGINE_PLAINTEXT_H
#define TILECRYPT_ENGINE_PLAINTEXT_H

// An encoded message: one polynomial in NTT form at a level, with its scale.

#include <cstddef>

#include "engine/CkksContext.h"
#include "engine/RnsPoly.h"
#include "engine/Serialization.h"

namespace tilecrypt::engine {

class Plaintext {
 public:
  Plaintext() = default;
  // A zero plaintext at a level.
  Plaintext(const CkksContext& ctx, size_t level, double scale);

  size_t level() const { return level_; }
  double scale() const { return scale_; }
  void setScale(double scale) { scale_ = scale; }
  const ParmsId& parmsId() const { return parmsId_; }
  bool empty() const { return poly_.rows() == 0; }

  RnsPoly& poly() { return poly_; }
  const RnsPoly& poly() const { return poly_; }

  // Resets to zero at a level.
  void reset(const CkksContext& ctx, size_t level, double scale);
  // Drops rows down to a lower level (the message is unchanged).
  void dropToLevel(const CkksContext& ctx, size_t level);

  // Throws std::invalid_argument unless the plaintext belongs to ctx.
  void checkValid(const CkksContext& ctx) const;

  void save(ByteWriter& w) const;
  static Plaintext load(const CkksContext& ctx, ByteReader& r);
  std::vector<uint8_t> toBytes(Compression mode = Compression::None) const;
  static Plaintext fromBytes(const CkksContext& ctx, const void* data, size_t size);

 private:
  size_t level_ = 0;
  double scale_ = 1.0;
  ParmsId parmsId_{};
  RnsPoly poly_;
};

}  // namespace tilecrypt::engine

#endif
