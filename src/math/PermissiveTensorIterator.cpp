/*
 * Wraps TensorIterator.set so that an index outside its dimension is recorded rather than applied,
 * and the iterator reports valid only while no dimension is out of range.
 */
#include "math/PermissiveTensorIterator.h"

#include <stdexcept>
#include <string>

namespace tilecrypt {

PermissiveTensorIterator::PermissiveTensorIterator(const std::vector<int>& dims,
                                                   bool storageOrder)
    : TensorIterator(dims, storageOrder), inRange(dims.size(), true)
{}

void PermissiveTensorIterator::set(int dim, int index)
{
  if (isClamped(dim) && index != indices.at(dim))
    throw std::runtime_error("Trying to change clamped dim " +
                             std::to_string(dim));
  // An in-range index clears the dimension's mark; an out-of-range one marks it once and leaves
  // the stored index unchanged.
  if (index >= 0 && index < dims.at(dim)) {
    if (!inRange[dim]) {
      inRange[dim] = true;
      --numOutOfRange;
    }
    TensorIterator::set(dim, index);
  } else if (inRange[dim]) {
    inRange[dim] = false;
    ++numOutOfRange;
  }
}

void PermissiveTensorIterator::debugPrint(std::ostream& out) const
{
  out << "[Permissive]";
  TensorIterator::debugPrint(out);
  if (!isValid())
    out << "\tINVALID" << std::endl;
}

} // namespace tilecrypt
