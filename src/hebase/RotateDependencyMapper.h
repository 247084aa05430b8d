#ifndef SRC_HEBASE_ROTATEDEPENDENCYMAPPER_H
#define SRC_HEBASE_ROTATEDEPENDENCYMAPPER_H

#include <memory>
#include <vector>

namespace tilecrypt {

/// Splits a rotation into a shortest sequence of the available rotation
/// offsets (those the context has keys for). The tables are built once by
/// init() and only read afterwards, so several threads may compose rotations
/// at once.
class RotateDependencyMapper
{
public:
  /// Mark of a residue that the available offsets cannot reach.
  static constexpr int UNREACHABLE = 2147483647;

  RotateDependencyMapper();

  /// Builds the tables for numSlots slots and the given available offsets.
  /// Throws std::invalid_argument when numSlots is below 1.
  void init(int numSlots, const std::vector<int>& rotations);

  /// Appends to steps the available offsets that make up rotation (from the
  /// last step of the path back to the first) and returns true, or returns
  /// false and leaves steps unchanged when that is impossible.
  bool composeRotate(int rotation, std::vector<int>& steps) const;

  bool canComposeRotate(int rotation) const;

  /// The number of available offsets rotation needs; throws when it cannot
  /// be composed.
  int getNumComposedRotations(int rotation) const;

  bool isInitialized() const { return initialized; }

  /// A built mapper for numSlots slots and the given offsets, shared: the
  /// last few asked for are kept, so repeated simulations of one ring do
  /// not rebuild their tables. Safe from many threads at once.
  static std::shared_ptr<const RotateDependencyMapper> getShared(
    int numSlots,
    const std::vector<int>& rotations);

  /// The power-of-two offsets used to compose the given rotations, in
  /// ascending order.
  static std::vector<int> getUsedPowersOfTwoRotations(
    int numSlots,
    const std::vector<int>& rotations);

private:
  int numSlots = 0;
  std::vector<int> lastStep;
  std::vector<int> numSteps;
  std::vector<int> availableRotations;
  bool initialized = false;

  void validateInit() const;
};

} // namespace tilecrypt

#endif
