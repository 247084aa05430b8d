#ifndef TILECRYPT_PLATFORM_HEAAN_FORMAT_H
#define TILECRYPT_PLATFORM_HEAAN_FORMAT_H

// Frame tags and stream helpers of the stand-in's own byte layouts. Every
// frame carries the engine's header (magic, version, tag, bounded size).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tilecrypt::heaan::format {

constexpr uint16_t kContextTag = 0x0501;
constexpr uint16_t kSecretKeyTag = 0x0502;
constexpr uint16_t kKeyPackTag = 0x0503;
constexpr uint16_t kPlaintextTag = 0x0504;
constexpr uint16_t kCiphertextTag = 0x0505;
constexpr uint16_t kKeyTag = 0x0506;
constexpr uint16_t kVersion = 1;

// Creates (or truncates) a file readable and writable by its owner only.
void writeOwnerOnlyFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace tilecrypt::heaan::format

#endif
