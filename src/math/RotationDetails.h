#ifndef SRC_MATH_ROTATIONDETAILS_H
#define SRC_MATH_ROTATIONDETAILS_H

#include <cstdint>

namespace tilecrypt {

/// One rotation of one source tile: the index of the tile and the amount by
/// which it is rotated left (0 to slotCount - 1).
struct RotationDetails
{
  int32_t tileIndex;
  int32_t rotation;

  RotationDetails(int tileIndex, int rotation)
      : tileIndex(tileIndex), rotation(rotation)
  {}

  /// Orders by tile index, then by rotation.
  bool operator<(const RotationDetails& other) const
  {
    if (tileIndex != other.tileIndex)
      return tileIndex < other.tileIndex;
    return rotation < other.rotation;
  }
};

} // namespace tilecrypt

#endif
