/*
 * Holds a CKKS ciphertext: 2 to kMaxSize NTT-form RNS polynomials, each with level+1 rows, plus
 * level, scale, parameter id and an optional seed. When the ciphertext is seeded, load rebuilds
 * polynomial 1 from that seed. Resets, level drops and retags keep parmsId in step with the level.
 * checkValid verifies all of these against a context before use. save/load write the fields in a
 * fixed order and send the seed instead of polynomial 1 when the ciphertext has exactly two
 * polynomials. Every method that changes polynomials or level clears the seed.
 */
#include "engine/Ciphertext.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/PolyOps.h"

namespace tilecrypt::engine {

Ciphertext::Ciphertext(const CkksContext& ctx, size_t level, double scale, size_t size) {
  reset(ctx, level, scale, size);
}

void Ciphertext::reset(const CkksContext& ctx, size_t level, double scale, size_t size) {
  resetForOverwrite(ctx, level, scale, size);
  // resetForOverwrite leaves the words unset, for callers that fill every one; reset zeroes them.
  for (auto& p : polys_) p.setZero();
}

void Ciphertext::resetForOverwrite(const CkksContext& ctx, size_t level, double scale, size_t size) {
  if (level > ctx.topLevel()) throw std::invalid_argument("level " + std::to_string(level) + " is not in the chain");
  if (size < 2 || size > kMaxSize) throw std::invalid_argument("a ciphertext has 2 or 3 polynomials");
  level_ = level;
  scale_ = scale;
  parmsId_ = ctx.parmsId(level);
  polys_.resize(size);
  for (auto& p : polys_) {
    p.resizeForOverwrite(ctx.polyDegree(), level + 1);
    p.setNtt(true);
  }
  // New contents are not derived from any seed.
  seed_.reset();
}

void Ciphertext::dropToLevel(const CkksContext& ctx, size_t level) {
  checkValid(ctx);
  if (level > level_) throw std::invalid_argument("cannot drop a ciphertext to a higher level");
  if (level == level_) return;
  // Keeps rows 0..level and drops the upper primes. Equal level is a no-op that keeps the seed.
  for (auto& p : polys_) p.truncateRows(level + 1);
  level_ = level;
  parmsId_ = ctx.parmsId(level);
  // Clearing the seed makes save write the truncated polynomial in full.
  seed_.reset();
}

// True when every polynomial after the first is all zero words, so decryption gives c0 alone.
bool Ciphertext::isTransparent() const {
  for (size_t i = 1; i < polys_.size(); ++i) {
    const uint64_t* d = polys_[i].data();
    for (size_t j = 0; j < polys_[i].wordCount(); ++j) {
      if (d[j]) return false;
    }
  }
  return true;
}

// Only relabels the level, for rows already changed elsewhere; each polynomial must already have
// level+1 rows.
void Ciphertext::retagLevel(const CkksContext& ctx, size_t level) {
  if (level > ctx.topLevel()) throw std::invalid_argument("level is not in the chain");
  for (const auto& p : polys_) {
    if (p.rows() != level + 1) throw std::invalid_argument("ciphertext rows do not match the level");
  }
  level_ = level;
  parmsId_ = ctx.parmsId(level);
  seed_.reset();
}

void Ciphertext::resizePolys(size_t size, RnsPoly* spare) {
  if (size < 2 || size > polys_.size()) throw std::invalid_argument("invalid ciphertext size");
  // Shrink only: spare receives polys_[size], the first dropped polynomial, so going from 3 to 2
  // hands over the third for reuse.
  if (spare && size < polys_.size()) *spare = std::move(polys_[size]);
  polys_.resize(size);
}

void Ciphertext::appendPoly(RnsPoly&& p) {
  // The appended polynomial must match rows, degree and NTT form, with room below kMaxSize.
  if (polys_.empty() || polys_.size() >= kMaxSize || p.rows() != level_ + 1 || p.degree() != polys_[0].degree() ||
      !p.isNtt()) {
    throw std::invalid_argument("polynomial does not fit the ciphertext");
  }
  polys_.push_back(std::move(p));
  seed_.reset();
}

void Ciphertext::checkValid(const CkksContext& ctx) const {
  bool ok = !polys_.empty() && polys_.size() >= 2 && polys_.size() <= kMaxSize &&
            level_ <= ctx.topLevel() && ctx.parmsId(level_) == parmsId_;
  for (size_t i = 0; ok && i < polys_.size(); ++i) {
    ok = polys_[i].rows() == level_ + 1 && polys_[i].degree() == ctx.polyDegree() && polys_[i].isNtt();
  }
  if (!ok) throw std::invalid_argument("ciphertext is empty or does not belong to these parameters");
}

void Ciphertext::save(ByteWriter& w) const {
  for (uint64_t v : parmsId_) w.u64(v);
  w.u64(level_);
  w.f64(scale_);
  w.u8(static_cast<uint8_t>(polys_.size()));
  // The seed is written only for size 2, in place of polynomial 1.
  const bool seeded = seed_.has_value() && polys_.size() == 2;
  w.boolean(seeded);
  for (size_t i = 0; i < polys_.size(); ++i) {
    if (i == 1 && seeded) {
      w.bytes(seed_->data(), seed_->size());
    } else {
      w.array(polys_[i].data(), polys_[i].wordCount());
    }
  }
}

Ciphertext Ciphertext::load(const CkksContext& ctx, ByteReader& r) {
  ParmsId id;
  for (auto& v : id) v = r.u64();
  uint64_t level = r.u64();
  double scale = r.f64();
  uint8_t size = r.u8();
  bool seeded = r.boolean();
  // The whole header is validated before allocation: parmsId must match the context at that level,
  // and the scale must be positive and finite (NaN fails !(scale > 0)).
  if (level > ctx.topLevel() || ctx.parmsId(level) != id) {
    throw std::runtime_error("ciphertext in stream does not belong to these parameters");
  }
  if (!(scale > 0) || !std::isfinite(scale)) throw std::runtime_error("ciphertext in stream has an invalid scale");
  // A seeded stream must have exactly two polynomials, mirroring save.
  if (size < 2 || size > kMaxSize || (seeded && size != 2)) {
    throw std::runtime_error("ciphertext in stream has an invalid size");
  }
  Ciphertext c(ctx, level, scale, size);
  const auto primes = polyops::levelPrimes(level);
  for (size_t i = 0; i < size; ++i) {
    if (i == 1 && seeded) {
      Seed seed;
      r.bytes(seed.data(), seed.size());
      Prng prng(seed);
      // Polynomial 1 is resampled uniformly from the seed over the level's primes. Keeping the
      // seed lets a re-save stay compact.
      polyops::sampleUniform(ctx, prng, c.polys_[1], primes);
      c.seed_ = seed;
    } else {
      r.array(c.polys_[i].data(), c.polys_[i].wordCount());
      polyops::checkReduced(ctx, c.polys_[i], primes);
    }
  }
  return c;
}

std::vector<uint8_t> Ciphertext::toBytes(Compression mode) const {
  ByteWriter w;
  // Reserves polys × rows × degree × 8 bytes plus 128 for the header.
  w.reserve(polys_.size() * (level_ + 1) * (polys_.empty() ? 0 : polys_[0].degree()) * 8 + 128);
  save(w);
  return encodeObject(ObjectType::Ciphertext, w.data(), mode);
}

Ciphertext Ciphertext::fromBytes(const CkksContext& ctx, const void* data, size_t size) {
  // Caps the decoded body at kMaxSize full-chain polynomials plus 128 header bytes; expectEnd
  // later rejects trailing bytes.
  const size_t maxBody = kMaxSize * ctx.levelCount() * ctx.polyDegree() * 8 + 128;
  std::vector<uint8_t> body =
      decodeObject(data, size, static_cast<uint16_t>(ObjectType::Ciphertext), maxBody);
  ByteReader r(body);
  Ciphertext c = load(ctx, r);
  r.expectEnd();
  return c;
}

}  // namespace tilecrypt::engine
