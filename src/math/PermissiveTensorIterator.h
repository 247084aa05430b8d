#ifndef SRC_MATH_PERMISSIVETENSORITERATOR_H
#define SRC_MATH_PERMISSIVETENSORITERATOR_H

#include "math/TensorIterator.h"

namespace tilecrypt {

/// A TensorIterator that accepts out-of-range indices: it records them and
/// becomes invalid instead of moving, until every dimension is back in range.
class PermissiveTensorIterator : public TensorIterator
{
public:
  PermissiveTensorIterator(const std::vector<int>& dims, bool storageOrder);

  void set(int dim, int index) override;
  void debugPrint(std::ostream& out) const override;
  bool isValid() const override { return numOutOfRange == 0; }

private:
  std::vector<bool> inRange;
  int numOutOfRange = 0;
};

} // namespace tilecrypt

#endif
