/*
 * Shape helpers: conversion to Boost extents, printing, comparison with wildcard entries, and an
 * overflow-checked element count.
 */
#include "math/TensorUtils.h"

#include <limits>
#include <stdexcept>

namespace tilecrypt {

boost::numeric::ublas::shape TensorUtils::getExtents(const std::vector<int>& shape)
{
  // Returns default-constructed extents rather than extents built from an empty vector.
  if (shape.empty())
    return boost::numeric::ublas::shape();
  std::vector<std::size_t> ext(shape.size());
  for (size_t i = 0; i < shape.size(); ++i)
    ext[i] = static_cast<std::size_t>(static_cast<int64_t>(shape[i]));
  return boost::numeric::ublas::shape(std::move(ext));
}

boost::numeric::ublas::shape TensorUtils::toExtents(const std::vector<int>& shape)
{
  return getExtents(shape);
}

std::string TensorUtils::shapeToString(const std::vector<int>& shape, int anyValue)
{
  std::string res = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      res += ",";
    // For example {5,-1} with anyValue -1 prints "[5,any]".
    if (shape[i] == anyValue)
      res += "any";
    else
      res += std::to_string(shape[i]);
  }
  res += "]";
  return res;
}

void TensorUtils::assertShapeEquals(const std::vector<int>& expected,
                                    const std::vector<int>& actual,
                                    int anyValue)
{
  // A size mismatch fails at once, and otherwise each position must match exactly unless expected
  // holds the wildcard there.
  bool ok = expected.size() == actual.size();
  for (size_t i = 0; ok && i < expected.size(); ++i)
    if (expected[i] != anyValue && expected[i] != actual[i])
      ok = false;
  if (!ok)
    throw std::runtime_error("Expecting shape " +
                             shapeToString(expected, anyValue) + " but found " +
                             shapeToString(actual, -1));
}

int64_t TensorUtils::getCheckedNumElements(const std::vector<int>& shape)
{
  int64_t n = 1;
  for (int s : shape) {
    // The negative check runs for every entry, even after a 0 entry has made the count 0.
    if (s < 0)
      throw std::length_error("Tensor shape " + shapeToString(shape, -1) +
                              " has a negative dimension size");
    n *= s;
    // Each factor is below 2^31 and n is kept below 2^31, so n never
    // overflows 64 bits.
    if (n > std::numeric_limits<int>::max())
      throw std::length_error("Tensor shape " + shapeToString(shape, -1) +
                              " has more than " +
                              std::to_string(std::numeric_limits<int>::max()) +
                              " elements");
  }
  return n;
}

} // namespace tilecrypt
