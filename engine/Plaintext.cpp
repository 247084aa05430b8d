/*
 * Holds a plaintext polynomial in NTT form, with level + 1 rows, a scale and the parameter id of
 * its level. reset sizes it for a level, dropToLevel truncates rows, and checkValid checks it
 * against a context. save and load write and read the id, level, scale and raw words in that
 * order, and toBytes and fromBytes wrap them in an encoded object. load rejects a stream whose id,
 * level, scale or coefficients do not match the context.
 */
#include "engine/Plaintext.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/PolyOps.h"

namespace tilecrypt::engine {

Plaintext::Plaintext(const CkksContext& ctx, size_t level, double scale) { reset(ctx, level, scale); }

void Plaintext::reset(const CkksContext& ctx, size_t level, double scale) {
  if (level > ctx.topLevel()) throw std::invalid_argument("level " + std::to_string(level) + " is not in the chain");
  level_ = level;
  scale_ = scale;
  parmsId_ = ctx.parmsId(level);
  // One row per prime of the level, each of polyDegree words.
  poly_.resize(ctx.polyDegree(), level + 1);
  poly_.setNtt(true);
}

void Plaintext::dropToLevel(const CkksContext& ctx, size_t level) {
  checkValid(ctx);
  if (level > level_) throw std::invalid_argument("cannot drop a plaintext to a higher level");
  // Keeps the first level + 1 rows; dropping from level 3 to 2 keeps rows 0 to 2.
  poly_.truncateRows(level + 1);
  level_ = level;
  parmsId_ = ctx.parmsId(level);
}

void Plaintext::checkValid(const CkksContext& ctx) const {
  if (empty() || level_ > ctx.topLevel() || ctx.parmsId(level_) != parmsId_ ||
      poly_.rows() != level_ + 1 || poly_.degree() != ctx.polyDegree() || !poly_.isNtt()) {
    throw std::invalid_argument("plaintext is empty or does not belong to these parameters");
  }
}

void Plaintext::save(ByteWriter& w) const {
  // load reads these fields back in exactly this order.
  for (uint64_t v : parmsId_) w.u64(v);
  w.u64(level_);
  w.f64(scale_);
  w.array(poly_.data(), poly_.wordCount());
}

Plaintext Plaintext::load(const CkksContext& ctx, ByteReader& r) {
  ParmsId id;
  for (auto& v : id) v = r.u64();
  uint64_t level = r.u64();
  double scale = r.f64();
  // Checked before a Plaintext is allocated for the level.
  if (level > ctx.topLevel() || ctx.parmsId(level) != id) {
    throw std::runtime_error("plaintext in stream does not belong to these parameters");
  }
  // !(scale > 0) also rejects NaN.
  if (!(scale > 0) || !std::isfinite(scale)) throw std::runtime_error("plaintext in stream has an invalid scale");
  Plaintext p(ctx, level, scale);
  r.array(p.poly_.data(), p.poly_.wordCount());
  // Rejects words not reduced modulo the level's primes.
  polyops::checkReduced(ctx, p.poly_, polyops::levelPrimes(level));
  return p;
}

std::vector<uint8_t> Plaintext::toBytes(Compression mode) const {
  ByteWriter w;
  w.reserve(poly_.wordCount() * 8 + 64);
  save(w);
  return encodeObject(ObjectType::Plaintext, w.data(), mode);
}

Plaintext Plaintext::fromBytes(const CkksContext& ctx, const void* data, size_t size) {
  // Caps the decoded body at the full chain's words plus 64 bytes for the header fields.
  const size_t maxBody = ctx.levelCount() * ctx.polyDegree() * 8 + 64;
  std::vector<uint8_t> body =
      decodeObject(data, size, static_cast<uint16_t>(ObjectType::Plaintext), maxBody);
  ByteReader r(body);
  Plaintext p = load(ctx, r);
  // Trailing bytes after the plaintext are rejected.
  r.expectEnd();
  return p;
}

}  // namespace tilecrypt::engine
