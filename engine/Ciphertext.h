#ifndef TILECRYPT_ENGINE_CIPHERTEXT_H
#define TILECRYPT_ENGINE_CIPHERTEXT_H

// A CKKS ciphertext: 2 (or, after a multiplication, 3) polynomials in NTT
// form at a level, with its scale. Decryption is c0 + c1*s (+ c2*s^2).
//
// A ciphertext made with the secret key may remember the seed its c1 was
// expanded from; serialization then stores the seed instead of c1. Any
// write access to the polynomials (mutablePoly) forgets the seed.

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/CkksContext.h"
#include "engine/Random.h"
#include "engine/RnsPoly.h"
#include "engine/Serialization.h"

namespace tilecrypt::engine {

class Ciphertext {
 public:
  static constexpr size_t kMaxSize = 3;

  Ciphertext() = default;
  // `size` zero polynomials at a level.
  Ciphertext(const CkksContext& ctx, size_t level, double scale, size_t size = 2);

  size_t size() const { return polys_.size(); }
  size_t level() const { return level_; }
  double scale() const { return scale_; }
  void setScale(double scale) { scale_ = scale; }
  const ParmsId& parmsId() const { return parmsId_; }
  bool empty() const { return polys_.empty(); }
  // True when every polynomial but c0 is zero (the ciphertext hides nothing).
  bool isTransparent() const;

  const RnsPoly& poly(size_t i) const { return polys_.at(i); }
  // Write access; forgets the seed of c1.
  RnsPoly& mutablePoly(size_t i) {
    seed_.reset();
    return polys_.at(i);
  }

  void reset(const CkksContext& ctx, size_t level, double scale, size_t size = 2);
  // As reset, but the polynomials keep their storage and their values are
  // unspecified: for a caller that writes every value next.
  void resetForOverwrite(const CkksContext& ctx, size_t level, double scale, size_t size = 2);
  // Drops rows down to a lower level (the message is unchanged).
  void dropToLevel(const CkksContext& ctx, size_t level);
  // Moves the ciphertext to `level` after its rows were reduced to level + 1
  // by the caller (std::invalid_argument otherwise).
  void retagLevel(const CkksContext& ctx, size_t level);
  // Keeps the first `size` polynomials (2 or 3); the first one dropped goes
  // to *spare when given (its storage can be reused).
  void resizePolys(size_t size, RnsPoly* spare = nullptr);
  // Adds a last polynomial (NTT form, rows of the level; std::invalid_argument
  // otherwise or when the ciphertext is full).
  void appendPoly(RnsPoly&& p);

  const std::optional<Seed>& c1Seed() const { return seed_; }
  void setC1Seed(const Seed& seed) { seed_ = seed; }

  // Throws std::invalid_argument unless the ciphertext belongs to ctx.
  void checkValid(const CkksContext& ctx) const;

  void save(ByteWriter& w) const;
  static Ciphertext load(const CkksContext& ctx, ByteReader& r);
  std::vector<uint8_t> toBytes(Compression mode = Compression::None) const;
  static Ciphertext fromBytes(const CkksContext& ctx, const void* data, size_t size);

 private:
  size_t level_ = 0;
  double scale_ = 1.0;
  ParmsId parmsId_{};
  std::vector<RnsPoly> polys_;
  std::optional<Seed> seed_;
};

}  // namespace tilecrypt::engine

#endif
