#ifndef SRC_MATH_BOOTSTRAP_SEAL_BOOTSTRAPFILESTORE_H
#define SRC_MATH_BOOTSTRAP_SEAL_BOOTSTRAPFILESTORE_H

#include <cstdint>
#include <optional>
#include <string>

namespace tilecrypt {

/// The files in which bootstrapping keeps its computed transforms, under
/// getOutputDir() + "/bootstrap/" + the sanitised context signature. The
/// directories are created owner-only and no symbolic link is followed.
///
/// A file holds: the magic "TCBT", a uint32 version, the 32-byte BLAKE2b
/// digest of a description of everything its content depends on, a uint64
/// body length, the body, and a 32-byte BLAKE2b checksum of all that comes
/// before it. A file is written to a temporary name and renamed, so readers
/// see either the old or the new whole file. A file that fails any check is
/// treated as absent (and replaced by the next store).
class BootstrapFileStore
{
public:
  /// Files of the context with this signature.
  explicit BootstrapFileStore(const std::string& signature);

  const std::string& getDir() const { return dir; }
  std::string pathOf(const std::string& name) const;

  /// The body of the named file when it exists and passes every check for
  /// this description; nothing otherwise.
  std::optional<std::string> load(const std::string& name,
                                  const std::string& description) const;

  /// Writes the body under name for this description (atomically).
  void store(const std::string& name,
             const std::string& description,
             const std::string& body) const;

  /// Letters, digits, '.', '-' and '_' stay; every other byte becomes '_'.
  /// A long signature keeps its first 96 bytes and a hash of the whole.
  static std::string sanitise(const std::string& signature);

private:
  std::string dir;

  void createDirs() const;
};

} // namespace tilecrypt

#endif
