#ifndef SRC_MATH_PADDING2D_H
#define SRC_MATH_PADDING2D_H

#include <ostream>
#include <string>
#include <utility>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// Zero padding around a two-dimensional image: left and right pad the
/// columns, up and down the rows.
class Padding2d : public SaveableBasic
{
public:
  int left = 0;
  int right = 0;
  int up = 0;
  int down = 0;

  Padding2d() = default;
  Padding2d(int left, int right, int up, int down);
  ~Padding2d() override;

  void set(int left, int right, int up, int down);

  bool allZero() const;

  /// dim 0: up (side 0) or down (other side); other dims: left or right.
  int getPadding(int dim, int side) const;

  int getMaxLeftRight() const;
  int getMaxUpDown() const;

  /// The padding that keeps the output size at input size / stride (rounded
  /// up) on both axes.
  static Padding2d same(int inputRows,
                        int inputCols,
                        int filterRows,
                        int filterCols,
                        int strideRows,
                        int strideCols);

  /// (padding before, padding after) of one axis; the odd unit goes after.
  static std::pair<int, int> sameForDim(int inputSize, int filterSize, int stride);

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// 16 bytes: right, left, up, down as int32.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

bool operator==(const Padding2d& a, const Padding2d& b);
bool operator!=(const Padding2d& a, const Padding2d& b);

} // namespace tilecrypt

#endif
