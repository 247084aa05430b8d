#ifndef SRC_MATH_TENSORPROJECTOR_H
#define SRC_MATH_TENSORPROJECTOR_H

#include <vector>

namespace tilecrypt {

/// Maps a flat position (dimension 0 fastest) of a result index space to the
/// flat positions of two operands whose sizes are each equal to the result's
/// or 1 (broadcast).
class TensorProjector
{
public:
  TensorProjector(const std::vector<int>& dims,
                  const std::vector<int>& dims1,
                  const std::vector<int>& dims2);

  void project(int flatIndex, int& index1, int& index2) const;

private:
  std::vector<int> dims;
  std::vector<int> dims1;
  std::vector<int> steps1;
  std::vector<int> dims2;
  std::vector<int> steps2;
};

} // namespace tilecrypt

#endif
