/*
 * Implements Plaintext's pool check, zero test and stream serialization. Load reads one frame,
 * bounded by all levels' primes times degree times 8 bytes plus 64. It decodes into a temporary
 * and moves it in only on success, so a bad frame leaves this plaintext unchanged.
 */
#include "platform/seal/Plaintext.h"

#include <algorithm>
#include <istream>
#include <stdexcept>

namespace tilecrypt::seal {

Plaintext::Plaintext(MemoryPoolHandle pool) : pool_(pool) {
  // A default-constructed, uninitialised handle is refused.
  if (!pool_) throw std::invalid_argument("pool is uninitialized");
}

bool Plaintext::is_zero() const {
  const uint64_t* d = data();
  // With no coefficients the range is empty, and all_of returns true.
  return std::all_of(d, d + coeff_count(), [](uint64_t v) { return v == 0; });
}

std::streamoff Plaintext::save(std::ostream& out, compr_mode_type mode) const {
  return detail::writeBytes(out, pt_.toBytes(detail::toEngineCompression(mode)));
}

std::streamoff Plaintext::load(const SEALContext& context, std::istream& in) {
  const engine::CkksContext& ec = context.engine_context();
  const std::streampos start = in.tellg();
  std::vector<uint8_t> frame =
      detail::readFrame(in, engine::ObjectType::Plaintext, ec.levelCount() * ec.polyDegree() * 8 + 64);
  engine::Plaintext loaded;
  try {
    loaded = engine::Plaintext::fromBytes(ec, frame.data(), frame.size());
  } catch (const std::exception&) {
    throw std::logic_error("Plaintext data is invalid");
  }
  pt_ = std::move(loaded);
  const std::streampos end = in.tellg();
  // Returns 0 when tellg fails at either end.
  return (start == std::streampos(-1) || end == std::streampos(-1)) ? 0 : static_cast<std::streamoff>(end - start);
}

}  // namespace tilecrypt::seal
