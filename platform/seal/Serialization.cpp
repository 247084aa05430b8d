/*
 * Helpers for the serialization layer: they map compression modes to the engine, write buffers
 * with a stream check, and read one framed object, then re-encode it so engine deserializers
 * receive a frame.
 */
#include "platform/seal/Serialization.h"

#include <ostream>
#include <stdexcept>

#include "engine/Random.h"

namespace tilecrypt::seal::detail {

engine::Compression toEngineCompression(compr_mode_type mode) {
  switch (mode) {
    case compr_mode_type::none:
      return engine::Compression::None;
    case compr_mode_type::zstd:
      return engine::Compression::Zstd;
    default:
      throw std::invalid_argument("unsupported compression mode");
  }
}

std::streamoff writeBytes(std::ostream& out, const std::vector<uint8_t>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("I/O error: failed to write a serialized object");
  return static_cast<std::streamoff>(bytes.size());
}

std::vector<uint8_t> readFrame(std::istream& in, uint16_t typeTag, size_t maxBody) {
  std::vector<uint8_t> body = engine::loadObject(in, typeTag, maxBody);
  // The returned frame is encoded with no compression, so the caller's fromBytes parses an
  // uncompressed frame whatever mode the stream held.
  std::vector<uint8_t> frame = engine::encodeObject(typeTag, body, engine::Compression::None);
  // The body may be key material.
  engine::secureZero(body.data(), body.size());
  return frame;
}

}  // namespace tilecrypt::seal::detail
