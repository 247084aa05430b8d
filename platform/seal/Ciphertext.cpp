/*
 * Wraps an engine ciphertext together with a memory pool, and exposes its coefficient words, a
 * transparency test and byte serialization. Loading reads one framed object, parses it against the
 * context and replaces the held ciphertext only after parsing succeeds.
 */
#include "platform/seal/Ciphertext.h"

#include <algorithm>
#include <istream>
#include <stdexcept>

namespace tilecrypt::seal {

Ciphertext::Ciphertext(MemoryPoolHandle pool) : pool_(pool) {
  if (!pool_) throw std::invalid_argument("pool is uninitialized");
}

bool Ciphertext::is_transparent() const {
  // Empty or single-polynomial data counts as transparent; otherwise any nonzero word in
  // polynomial 1 or later makes it opaque.
  if (ct_.empty() || ct_.size() < 2) return true;
  for (size_t p = 1; p < ct_.size(); ++p) {
    const auto& poly = ct_.poly(p);
    if (!std::all_of(poly.data(), poly.data() + poly.wordCount(), [](uint64_t v) { return v == 0; })) {
      return false;
    }
  }
  return true;
}

uint64_t Ciphertext::data_at(size_t index) const {
  const size_t per = poly_modulus_degree() * coeff_modulus_size();
  // With N=4 and two primes, per is 8, so index 13 reads polynomial 1 at word 5. An empty
  // ciphertext gives per 0 and always throws.
  if (per == 0 || index >= data_size()) throw std::out_of_range("index must be within [0, size)");
  return ct_.poly(index / per).data()[index % per];
}

std::vector<uint64_t> Ciphertext::data_copy() const {
  std::vector<uint64_t> out;
  out.reserve(data_size());
  for (size_t p = 0; p < ct_.size(); ++p) {
    const auto& poly = ct_.poly(p);
    out.insert(out.end(), poly.data(), poly.data() + poly.wordCount());
  }
  return out;
}

std::streamoff Ciphertext::save(std::ostream& out, compr_mode_type mode) const {
  return detail::writeBytes(out, ct_.toBytes(detail::toEngineCompression(mode)));
}

std::streamoff Ciphertext::load(const SEALContext& context, std::istream& in) {
  if (!pool_) throw std::logic_error("pool is uninitialized");
  const engine::CkksContext& ec = context.engine_context();
  const std::streampos start = in.tellg();
  // The frame is capped at kMaxSize polynomials of levelCount by polyDegree 8-byte words, plus 128
  // bytes.
  std::vector<uint8_t> frame = detail::readFrame(in, engine::ObjectType::Ciphertext,
                                                 engine::Ciphertext::kMaxSize * ec.levelCount() * ec.polyDegree() * 8 + 128);
  engine::Ciphertext loaded;
  try {
    loaded = engine::Ciphertext::fromBytes(ec, frame.data(), frame.size());
  } catch (const std::exception&) {
    throw std::logic_error("ciphertext data is invalid");
  }
  // Assigned only after a successful parse, so a failed load leaves the old ciphertext in place.
  ct_ = std::move(loaded);
  const std::streampos end = in.tellg();
  // Streams that cannot report positions return 0 instead of a byte count.
  return (start == std::streampos(-1) || end == std::streampos(-1)) ? 0 : static_cast<std::streamoff>(end - start);
}

}  // namespace tilecrypt::seal
