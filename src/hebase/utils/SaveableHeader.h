#ifndef SRC_HEBASE_UTILS_SAVEABLEHEADER_H
#define SRC_HEBASE_UTILS_SAVEABLEHEADER_H

#include <cstdint>
#include <iostream>
#include <string>

#include "hebase/utils/TilecryptVersion.h"

namespace tilecrypt {

/// The common header that starts every saved object: magic number, packed
/// library version, class name and context id.
class SaveableHeader
{
public:
  /// The magic number of saved objects: the bytes "TCRP" when stored.
  static constexpr uint32_t MAGIC_NUMBER = 0x54435250;

  /// A header for saving, with the magic number and the library's current
  /// version.
  SaveableHeader(const std::string& className, int contextId);

  /// Reads a header from the stream (see load()).
  explicit SaveableHeader(std::istream& in);

  /// Writes magic number, version, class name and context id, in this order.
  void save(std::ostream& out) const;

  /// Reads the four fields, checking the magic number and the version before
  /// the class name is read.
  void load(std::istream& in);

  /// Reports (and throws) if the magic number or the version is not ours.
  void verifyMagicNumberAndVersion() const;

  /// True when the stored version equals the library's current version.
  bool isVersionSupported() const;

  TilecryptVersion getTilecryptVersion() const;

  // Each of these writes an explanation to standard error and throws.
  [[noreturn]] void reportMagicNumberError() const;
  [[noreturn]] void reportVersionError() const;
  [[noreturn]] void reportClassNameError(const std::string& expected) const;
  [[noreturn]] void reportContextIdError(int contextIdInMemory) const;

  const std::string& getClassName() const { return className; }
  int getContextId() const { return contextId; }
  uint32_t getMagicNumber() const { return magicNumber; }
  uint32_t getVersion() const { return version; }

  /// Packs a version as (major << 24) | (minor << 16) | (patch << 8) | build.
  static uint32_t packVersion(const TilecryptVersion& v);

private:
  uint32_t magicNumber = 0;
  uint32_t version = 0;
  std::string className;
  int32_t contextId = -1;
  int maxClassNameLength = 100;
};

} // namespace tilecrypt

#endif
