#ifndef SRC_MATH_SORTNETWORKSTAGE_H
#define SRC_MATH_SORTNETWORKSTAGE_H

#include <istream>
#include <memory>
#include <optional>
#include <vector>

#include "math/DoubleTensor.h"

namespace tilecrypt {

class SortNetwork;

/// One stage of a sorting network: every left position p of `entries`
/// (1-based) is compared with position p + dist. The stage also holds three
/// 0/1 masks over the positions (position p is slot p - 1): the left
/// positions, the right positions, and the positions no pair touches.
/// Copying a stage shares its masks.
class SortNetworkStage
{
public:
  /// Longest line accepted by loadFromTxt, in characters.
  static constexpr int MAX_LINE_LENGTH = 1 << 22;

  /// Largest position (p + dist) accepted by loadFromTxt.
  static constexpr int MAX_POSITIONS = 1 << 17;

  SortNetworkStage() = default;

  int getDist() const { return dist; }

  const std::vector<int>& getEntries() const { return entries; }

  /// Largest right position: the largest entry plus dist. The stage must
  /// have at least one entry.
  int computeLargestEntry() const;

  /// Builds the three masks with `size` slots. Throws std::out_of_range when
  /// a pair does not fit.
  void computeMasks(int size);

  /// A copy of the left mask; with a size other than the stored one, a mask
  /// of that size marking only the pairs that fit in it.
  DoubleTensor getLeftEntriesMask(std::optional<int> size = std::nullopt) const;

  /// The same for the right mask.
  DoubleTensor getRightEntriesMask(std::optional<int> size = std::nullopt) const;

  /// The same for the not-touched mask.
  DoubleTensor getNotTouchedMask(std::optional<int> size = std::nullopt) const;

  /// Reads one stage from one text line "dist,p1,p2,...". Returns false at
  /// the end of input, leaving the stage unchanged. Throws std::runtime_error
  /// on a malformed line, also leaving the stage unchanged.
  static bool loadFromTxt(SortNetworkStage& stage, std::istream& in);

private:
  friend class SortNetwork;

  enum class MaskKind
  {
    LEFT,
    RIGHT,
    NOT_TOUCHED
  };

  std::vector<int> entries;
  int dist = 0;
  std::shared_ptr<DoubleTensor> leftEntriesMask;
  std::shared_ptr<DoubleTensor> rightEntriesMask;
  std::shared_ptr<DoubleTensor> notTouchedMask;

  /// A fresh mask of `size` slots marking the pairs that fit in it.
  DoubleTensor buildMask(MaskKind kind, int size) const;
};

} // namespace tilecrypt

#endif
