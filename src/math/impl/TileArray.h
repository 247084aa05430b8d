#ifndef SRC_MATH_IMPL_TILEARRAY_H
#define SRC_MATH_IMPL_TILEARRAY_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tilecrypt {

/// The tiles of a tile tensor: a column-major multi-index array (the first
/// dimension varies fastest). Its flat order, extents and strides are those
/// of a Boost uBLAS tensor with the first-order layout; unlike that tensor it
/// needs no default-constructible element type, since tiles always belong to
/// a context.
template <typename T>
class TileArray
{
public:
  TileArray() = default;

  /// An array of the given extents whose every element is a copy of proto.
  TileArray(const std::vector<int>& extents, const T& proto)
  {
    reset(extents, proto);
  }

  /// Number of elements of the given extents (1 for none), refusing sizes
  /// that are negative or do not fit an int.
  static int countOf(const std::vector<int>& extents)
  {
    int64_t n = 1;
    for (int e : extents) {
      if (e < 0)
        throw std::invalid_argument("Negative tile array extent " +
                                    std::to_string(e));
      n *= e;
      if (n > INT32_MAX)
        throw std::length_error("Too many tiles in a tile array");
    }
    return static_cast<int>(n);
  }

  /// Replaces the content by copies of proto laid out by extents.
  void reset(const std::vector<int>& newExtents, const T& proto)
  {
    const int n = newExtents.empty() ? 0 : countOf(newExtents);
    std::vector<T> newData;
    newData.reserve(n);
    for (int i = 0; i < n; ++i)
      newData.push_back(proto);
    data = std::move(newData);
    extents = newExtents;
  }

  /// Takes the given elements in flat order; their number must match.
  void assign(const std::vector<int>& newExtents, std::vector<T>&& elements)
  {
    const int n = newExtents.empty() ? 0 : countOf(newExtents);
    if (static_cast<int>(elements.size()) != n)
      throw std::invalid_argument("Tile array: " +
                                  std::to_string(elements.size()) +
                                  " elements given for " + std::to_string(n) +
                                  " positions");
    data = std::move(elements);
    extents = newExtents;
  }

  /// Reshapes to other extents: elements keep their flat position; positions
  /// that did not exist become copies of proto, positions past the new size
  /// are dropped.
  void resize(const std::vector<int>& newExtents, const T& proto)
  {
    const int n = newExtents.empty() ? 0 : countOf(newExtents);
    if (static_cast<int>(data.size()) > n)
      data.erase(data.begin() + n, data.end());
    else
      while (static_cast<int>(data.size()) < n)
        data.push_back(proto);
    extents = newExtents;
  }

  /// New extents with the same number of elements; the elements stay in
  /// place.
  void setExtents(const std::vector<int>& newExtents)
  {
    const int n = newExtents.empty() ? 0 : countOf(newExtents);
    if (n != size())
      throw std::logic_error("Tile array: the new extents hold " +
                             std::to_string(n) + " tiles instead of " +
                             std::to_string(size()));
    extents = newExtents;
  }

  void clear()
  {
    data.clear();
    extents.clear();
  }

  int size() const { return static_cast<int>(data.size()); }
  bool empty() const { return data.empty(); }
  const std::vector<int>& getExtents() const { return extents; }

  /// The strides Boost uBLAS gives these extents in first-order layout: all
  /// 1 for a scalar or vector shape, otherwise stride k is the product of the
  /// extents before k.
  std::vector<size_t> getStrides() const
  {
    std::vector<size_t> res(extents.size(), 1);
    if (extents.empty())
      return res;
    if (isScalar() || isVector())
      return res;
    for (size_t k = 1; k < extents.size(); ++k)
      res[k] = res[k - 1] * static_cast<size_t>(extents[k - 1]);
    return res;
  }

  T& operator[](int i) { return data[i]; }
  const T& operator[](int i) const { return data[i]; }
  T& at(int i) { return data.at(i); }
  const T& at(int i) const { return data.at(i); }

  void swap(TileArray& other) noexcept
  {
    data.swap(other.data);
    extents.swap(other.extents);
  }

private:
  std::vector<int> extents;
  std::vector<T> data;

  bool isScalar() const
  {
    for (int e : extents)
      if (e != 1)
        return false;
    return true;
  }

  bool isVector() const
  {
    if (extents.size() == 1)
      return extents[0] > 1;
    const bool anyGreater = extents[0] > 1 || extents[1] > 1;
    const bool anyOne = extents[0] == 1 || extents[1] == 1;
    if (!anyGreater || !anyOne)
      return false;
    for (size_t k = 2; k < extents.size(); ++k)
      if (extents[k] != 1)
        return false;
    return true;
  }
};

} // namespace tilecrypt

#endif
