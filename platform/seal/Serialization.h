#ifndef TILECRYPT_PLATFORM_SEAL_SERIALIZATION_H
#define TILECRYPT_PLATFORM_SEAL_SERIALIZATION_H

// Serialization of the SEAL-compatible objects: each object is one engine
// object frame (magic, version, type, compression mode, size, body).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "engine/Serialization.h"
#include "platform/seal/Common.h"

namespace tilecrypt::seal {

class Serialization {
 public:
  Serialization() = delete;
  static constexpr compr_mode_type compr_mode_default = compr_mode_type::zstd;
};

namespace detail {

// Frame type tags of objects that are not engine objects.
constexpr uint16_t kEncryptionParametersTag = 0x5301;

// The engine's compression for a mode; zlib is refused (std::invalid_argument).
engine::Compression toEngineCompression(compr_mode_type mode);

// Writes bytes and returns their count; stream failures throw std::runtime_error.
std::streamoff writeBytes(std::ostream& out, const std::vector<uint8_t>& bytes);

// Reads one frame of the given type (body at most maxBody bytes) and returns
// it re-framed without compression, ready for an engine fromBytes.
std::vector<uint8_t> readFrame(std::istream& in, uint16_t typeTag, size_t maxBody);
inline std::vector<uint8_t> readFrame(std::istream& in, engine::ObjectType type, size_t maxBody) {
  return readFrame(in, static_cast<uint16_t>(type), maxBody);
}

}  // namespace detail

}  // namespace tilecrypt::seal

#endif
