#ifndef SRC_HEBASE_PUBLICFUNCTIONS_H
#define SRC_HEBASE_PUBLICFUNCTIONS_H

#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class JsonWrapper;

/// Which rotation keys a context has.
enum RotationSetType
{
  /// No rotation keys.
  NO_ROTATIONS = 0,
  /// The backend's default rotation set.
  DEFAULT_ROTATIONS = 1,
  /// Exactly the offsets listed in PublicFunctions::rotationSteps.
  CUSTOM_ROTATIONS = 2
};

/// Whether a context has a conjugation key.
enum ConjugationSupport
{
  CONJUGATION_SUPPORT_FALSE = 0,
  /// Whatever the library does by default.
  CONJUGATION_SUPPORT_DEFAULT = 1,
  CONJUGATION_SUPPORT_TRUE = 2
};

/// The operations the public keys of a context must support: encryption,
/// relinearization, rotations, conjugation, and the shape of hierarchical
/// rotation keys.
class PublicFunctions : public SaveableBasic
{
public:
  /// Largest number of entries accepted when a vector field is loaded.
  static constexpr int MAX_VECTOR_SIZE = 100000;

  bool encrypt = true;
  bool relinearize = true;
  RotationSetType rotate = DEFAULT_ROTATIONS;
  ConjugationSupport conjugate = CONJUGATION_SUPPORT_DEFAULT;
  /// The rotation offsets; used only with CUSTOM_ROTATIONS.
  std::vector<int> rotationSteps;
  /// Rotation keys are generated from two levels of keys.
  bool useHierarchicalRotationKeys = false;
  /// Ratio used by hierarchical key generation; must lie in (0, 1].
  float hierarchicalRatio = 0.5;
  std::vector<int> level0RotationKeys{1};
  std::vector<int> level1RotationKeys;

  PublicFunctions();
  ~PublicFunctions() override;

  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form. When the stored hierarchical flag is false the
  /// two level vectors keep their contents. On failure nothing changes.
  std::streamoff load(std::istream& in) override;

  /// Writes the keys prefix + "encrypt", "relinearize", "rotate",
  /// "conjugate", "num_rotation_steps" and "rotation_steps.<i>".
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the keys written by toJson. The hierarchical fields keep their
  /// values.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Throws std::invalid_argument when rotation steps are given without
  /// CUSTOM_ROTATIONS, or when the hierarchical ratio is outside (0, 1].
  void validate() const;

  /// Whether every key this set asks for is also in other.
  bool subsetOf(const PublicFunctions& other) const;

  /// Same rotation set type and the same rotation steps, compared as sets.
  bool sameRotationSteps(const PublicFunctions& other) const;

  /// Encryption and relinearization, some conjugation, default rotations.
  bool allFunctionsAndDefaultRotations() const;

  /// Encryption and relinearization, default conjugation, default rotations.
  bool isDefault() const;

  /// No encryption, relinearization, rotation or conjugation; no steps. The
  /// hierarchical fields are untouched.
  void clear();
};

/// Same encrypt, relinearize, rotate and conjugate, and rotation steps of the
/// same length that are equal as sets. The hierarchical fields are not
/// compared.
bool operator==(const PublicFunctions& a, const PublicFunctions& b);
bool operator!=(const PublicFunctions& a, const PublicFunctions& b);

} // namespace tilecrypt

#endif
