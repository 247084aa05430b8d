#ifndef SRC_MATH_TENSORITERATOR_H
#define SRC_MATH_TENSORITERATOR_H

#include <ostream>
#include <vector>

#include "math/TensorIteratorTarget.h"

namespace tilecrypt {

/// Walks a multi-dimensional index space, keeping the flat position of the
/// current indices in a layout where dimension 0 (storageOrder true) or the
/// last dimension (false) runs fastest. Dimensions can be clamped to a fixed
/// index. Every index change is forwarded to an optional target.
class TensorIterator : public TensorIteratorTarget
{
public:
  TensorIterator(const std::vector<int>& dims, bool storageOrder);
  ~TensorIterator() override = default;

  /// Sets the dimension's index; notifies the target. Refused on a clamped
  /// dimension. The index is not range-checked.
  void set(int dim, int index) override;

  virtual void debugPrint(std::ostream& out) const;

  /// Always true for a plain iterator.
  virtual bool isValid() const { return true; }

  /// Stores the target (not owned) and brings it in step with the iterator.
  void setTarget(TensorIteratorTarget& target);

  /// Advances to the next position in scan order; false after the last one
  /// (the iterator is then back at its start).
  bool next();

  /// Advances dimension dim alone; false (a carry) when it wrapped to 0.
  bool nextDim(int dim);

  /// Advances as if the dimensions faster than dim did not exist.
  bool nextFromDim(int dim);

  /// Moves to a flat position. Refused after clamp until reset.
  void setPos(int pos);

  /// Holds dimension dim fixed at index.
  void clamp(int dim, int index);

  /// Back to the start position, with no clamped dimensions.
  void reset();

  int getPos() const { return pos; }
  int getNumDims() const { return static_cast<int>(dims.size()); }
  const std::vector<int>& getDims() const { return dims; }
  const std::vector<int>& getIndices() const { return indices; }
  int getTotalSize() const { return totalSize; }

protected:
  std::vector<int> dims;
  bool storageOrder;
  int pos = 0;
  std::vector<int> indices;
  std::vector<int> dimSteps;
  std::vector<int> dimMaxOffsets;
  std::vector<int> scanDims;
  std::vector<bool> clamped;
  int totalSize = 1;
  TensorIteratorTarget* target = nullptr;

  void calcDimSteps();
  void calcScanDims();
  bool isClamped(int dim) const { return !clamped.empty() && clamped.at(dim); }

  void updateTarget(int dim)
  {
    if (target != nullptr)
      target->set(dim, indices[dim]);
  }

  bool nextDimImpl(int dim)
  {
    if (indices[dim] + 1 < dims[dim]) {
      ++indices[dim];
      pos += dimSteps[dim];
      updateTarget(dim);
      return true;
    }
    indices[dim] = 0;
    pos -= dimMaxOffsets[dim];
    updateTarget(dim);
    return false;
  }
};

std::ostream& operator<<(std::ostream& out, const TensorIterator& it);

} // namespace tilecrypt

#endif
