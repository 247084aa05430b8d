/*
 * Stores, compares and serializes the set of public-key operations a context needs. The binary
 * form and the JSON form differ: the binary form can carry the hierarchical rotation vectors,
 * while JSON carries only the four basic settings and the rotation steps. Integers read back are
 * range-checked into the two enums. The comparison helpers treat rotation steps as sets.
 */
#include "hebase/PublicFunctions.h"

#include <set>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

namespace tilecrypt {

namespace {

// Sets make comparisons ignore order and duplicates; for example, {2, 1, 2} and {1, 2} give the
// same set.
std::set<int> asSet(const std::vector<int>& v)
{
  return std::set<int>(v.begin(), v.end());
}

// Rejects integers outside the enum range, such as 3 or -1, rather than casting them into a value
// no enumerator names.
RotationSetType toRotationSetType(int val)
{
  if (val < NO_ROTATIONS || val > CUSTOM_ROTATIONS)
    throw std::runtime_error("Invalid rotation type: " + std::to_string(val));
  return static_cast<RotationSetType>(val);
}

ConjugationSupport toConjugationSupport(int val)
{
  if (val < CONJUGATION_SUPPORT_FALSE || val > CONJUGATION_SUPPORT_TRUE)
    throw std::runtime_error("Invalid conjugate type: " + std::to_string(val));
  return static_cast<ConjugationSupport>(val);
}

} // namespace

PublicFunctions::PublicFunctions() = default;

PublicFunctions::~PublicFunctions() = default;

std::streamoff PublicFunctions::save(std::ostream& out) const
{
  // The field order here is the format that load reads. The level vectors are written only when
  // the hierarchical flag is set, and hierarchicalRatio is never written.
  std::streamoff start = out.tellp();
  BinIoUtils::writeBool(out, encrypt);
  BinIoUtils::writeBool(out, relinearize);
  BinIoUtils::writeInt32(out, rotate);
  BinIoUtils::writeInt32(out, conjugate);
  BinIoUtils::writeInt32Vector(out, rotationSteps);
  BinIoUtils::writeBool(out, useHierarchicalRotationKeys);
  if (useHierarchicalRotationKeys) {
    BinIoUtils::writeInt32Vector(out, level0RotationKeys);
    BinIoUtils::writeInt32Vector(out, level1RotationKeys);
  }
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff PublicFunctions::load(std::istream& in)
{
  // Read aside, so that a failed load leaves the functions as they were.
  std::streamoff start = in.tellg();
  // Starting from a copy keeps the fields the stream does not carry, such as hierarchicalRatio, at
  // their current values.
  PublicFunctions res(*this);
  res.encrypt = BinIoUtils::readBool(in);
  res.relinearize = BinIoUtils::readBool(in);
  res.rotate = toRotationSetType(BinIoUtils::readInt32(in));
  res.conjugate = toConjugationSupport(BinIoUtils::readInt32(in));
  res.rotationSteps = BinIoUtils::readInt32Vector(in, MAX_VECTOR_SIZE);
  res.useHierarchicalRotationKeys = BinIoUtils::readBool(in);
  if (res.useHierarchicalRotationKeys) {
    res.level0RotationKeys = BinIoUtils::readInt32Vector(in, MAX_VECTOR_SIZE);
    res.level1RotationKeys = BinIoUtils::readInt32Vector(in, MAX_VECTOR_SIZE);
  }
  *this = std::move(res);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void PublicFunctions::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setBool(prefix + "encrypt", encrypt);
  jw.setBool(prefix + "relinearize", relinearize);
  jw.setInt(prefix + "rotate", rotate);
  jw.setInt(prefix + "conjugate", conjugate);
  jw.setInt(prefix + "num_rotation_steps", rotationSteps.size());
  for (size_t i = 0; i < rotationSteps.size(); ++i)
    jw.setInt(prefix + "rotation_steps." + std::to_string(i),
              rotationSteps[i]);
}

void PublicFunctions::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Fields are assigned one by one, so a throw partway through, such as a bad conjugate value,
  // leaves the earlier fields already changed.
  encrypt = jw.getBool(prefix + "encrypt");
  relinearize = jw.getBool(prefix + "relinearize");
  rotate = toRotationSetType(jw.getInt(prefix + "rotate"));
  conjugate = toConjugationSupport(jw.getInt(prefix + "conjugate"));
  int n = jw.getInt(prefix + "num_rotation_steps");
  if (n < 0)
    throw std::length_error("Invalid PublicFunctions: negative number of "
                            "rotation steps " +
                            std::to_string(n));
  // Each entry must be present under its own key, so the vector grows only
  // as far as the document actually holds entries.
  std::vector<int> steps;
  for (int i = 0; i < n; ++i)
    steps.push_back(jw.getInt(prefix + "rotation_steps." + std::to_string(i)));
  rotationSteps = std::move(steps);
}

void PublicFunctions::validate() const
{
  // Steps given with DEFAULT_ROTATIONS or NO_ROTATIONS are rejected, since only CUSTOM_ROTATIONS
  // uses them.
  if (rotate != CUSTOM_ROTATIONS && !rotationSteps.empty())
    throw std::invalid_argument(
      "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and "
      "\"rotationSteps\" vector is not empty.");
  // Written as a negated comparison so that NaN, for which every comparison is false, also fails;
  // 0 fails and 1 passes.
  if (!(hierarchicalRatio > 0) || hierarchicalRatio > 1)
    throw std::invalid_argument(
      "Invalid PublicFunctions: \"hierarchicalRatio\" must lie in (0, 1], "
      "while it is " +
      std::to_string(hierarchicalRatio));
}

bool PublicFunctions::subsetOf(const PublicFunctions& other) const
{
  if (encrypt && !other.encrypt)
    return false;
  if (relinearize && !other.relinearize)
    return false;
  // This set's rotation type must match exactly unless it asks for none, so DEFAULT_ROTATIONS is
  // not a subset of CUSTOM_ROTATIONS, nor the reverse.
  if (rotate != NO_ROTATIONS && rotate != other.rotate)
    return false;
  // DEFAULT and TRUE conjugation each count as covering the other; only a request checked against
  // FALSE fails.
  if (conjugate != CONJUGATION_SUPPORT_FALSE &&
      other.conjugate == CONJUGATION_SUPPORT_FALSE)
    return false;
  // Each requested step must appear among other's steps; duplicates on either side do not matter.
  std::set<int> otherSteps = asSet(other.rotationSteps);
  for (int step : rotationSteps)
    if (otherSteps.count(step) == 0)
      return false;
  return true;
}

bool PublicFunctions::sameRotationSteps(const PublicFunctions& other) const
{
  // Unlike operator==, list lengths are not compared, so {1, 1} and {1} match here.
  return rotate == other.rotate &&
         asSet(rotationSteps) == asSet(other.rotationSteps);
}

bool PublicFunctions::allFunctionsAndDefaultRotations() const
{
  return encrypt && relinearize && conjugate != CONJUGATION_SUPPORT_FALSE &&
         rotate == DEFAULT_ROTATIONS;
}

bool PublicFunctions::isDefault() const
{
  return encrypt && relinearize && conjugate == CONJUGATION_SUPPORT_DEFAULT &&
         rotate == DEFAULT_ROTATIONS;
}

void PublicFunctions::clear()
{
  encrypt = false;
  relinearize = false;
  rotate = NO_ROTATIONS;
  conjugate = CONJUGATION_SUPPORT_FALSE;
  rotationSteps.clear();
}

bool operator==(const PublicFunctions& a, const PublicFunctions& b)
{
  // The length check makes duplicates count: {1, 1, 2} and {1, 2} differ, while {1, 1, 2} and {1,
  // 2, 2} are equal.
  return a.encrypt == b.encrypt && a.relinearize == b.relinearize &&
         a.rotate == b.rotate && a.conjugate == b.conjugate &&
         a.rotationSteps.size() == b.rotationSteps.size() &&
         asSet(a.rotationSteps) == asSet(b.rotationSteps);
}

bool operator!=(const PublicFunctions& a, const PublicFunctions& b)
{
  return !(a == b);
}

} // namespace tilecrypt
