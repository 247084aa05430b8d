/*
 * Implements cleartext tensor arithmetic over flat storage in which the first dimension varies
 * fastest. The element-wise operations and the matrix product both get the output shape from
 * calcMatBroadcastingOutputShape and build a step table per operand with broadcastSteps. They then
 * walk the output once in storage order while advance keeps each operand's storage position in
 * step, so no index is recomputed from scratch. Reductions, squeeze and unsqueeze change shape in
 * place through DoubleTensor's reduceDim and reshape. expand reuses broadcastingMul against a
 * tensor of ones, and gather builds a new tensor that then replaces its input.
 */
#include "math/DoubleTensorOperators.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// Named functions with the exact pointer signature that broadcastingElementWiseBinaryOp expects;
// the public add, sub and mul pass them.
double addOp(const double& a, const double& b) { return a + b; }
double subOp(const double& a, const double& b) { return a - b; }
double mulOp(const double& a, const double& b) { return a * b; }
// Reducer handed to reduceDim: a plain left-to-right sum, where an empty list gives 0.
double sumReducer(const std::vector<double>& vals)
{
  double sum = 0;
  for (double v : vals)
    sum += v;
  return sum;
}

// Storage strides (first dimension fastest) of a shape.
std::vector<long> storageStrides(const std::vector<int>& shape)
{
  // Each stride is the product of all earlier sizes, e.g. shape {2,3,4} gives strides {1,2,6}.
  std::vector<long> strides(shape.size());
  long s = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    strides[i] = s;
    s *= shape[i];
  }
  return strides;
}

// For every dimension of an output of order outOrder, how far the storage
// position of an operand of the given shape moves when the output index of
// that dimension grows by one: 0 for dimensions the operand lacks or has with
// size 1 (broadcast).
std::vector<long> broadcastSteps(const std::vector<int>& shape, size_t outOrder)
{
  std::vector<long> steps(outOrder, 0);
  std::vector<long> strides = storageStrides(shape);
  // Shapes align at the last dimension, so operand dimension i maps to output dimension shift + i;
  // e.g. shape {3} against order 2 gives steps {0,1}. Callers pass the larger operand order, so
  // shift is never negative.
  size_t shift = outOrder - shape.size();
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != 1)
      steps[shift + i] = strides[i];
  return steps;
}

// Moves an output index one position forward in storage order and updates the
// two operand positions along with it.
void advance(std::vector<int>& index,
             const std::vector<int>& shape,
             const std::vector<long>& steps1,
             const std::vector<long>& steps2,
             long& pos1,
             long& pos2)
{
  // Odometer over the output index, first dimension first, matching the storage order in which
  // callers write output. Each increment adds that dimension's step; on wrap-around the full run
  // of shape[d] steps is taken back and the next dimension is carried. After the last element
  // every dimension wraps and both positions return to 0.
  for (size_t d = 0; d < index.size(); ++d) {
    ++index[d];
    pos1 += steps1[d];
    pos2 += steps2[d];
    if (index[d] < shape[d])
      return;
    pos1 -= steps1[d] * shape[d];
    pos2 -= steps2[d] * shape[d];
    index[d] = 0;
  }
}

// Marked noreturn so the shape loop need not assign res[i] on the failing branch.
[[noreturn]] void failBroadcast(const std::vector<int>& shape1,
                                const std::vector<int>& shape2)
{
  throw std::runtime_error("Cannot add/multiply tensors of shapes " +
                           PrintUtils::toString(shape1, false, false) +
                           " and " +
                           PrintUtils::toString(shape2, false, false));
}

// Whether a double holds a value that converts to int exactly.
bool holdsInt(double v)
{
  // The bounds lie one beyond INT_MIN and INT_MAX, so any finite value with no fraction inside
  // them converts, while NaN, infinities and fractions fail. This keeps the static_cast<int> in
  // gather defined.
  return std::isfinite(v) && v > double(INT_MIN) - 1.0 &&
         v < double(INT_MAX) + 1.0 && v == std::trunc(v);
}

} // namespace

void DoubleTensorOperators::broadcastingAdd(const DoubleTensor& a,
                                            const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingElementWiseBinaryOp(a, b, addOp, res);
}

void DoubleTensorOperators::broadcastingSub(const DoubleTensor& a,
                                            const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingElementWiseBinaryOp(a, b, subOp, res);
}

void DoubleTensorOperators::broadcastingMul(const DoubleTensor& a,
                                            const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingElementWiseBinaryOp(a, b, mulOp, res);
}

void DoubleTensorOperators::broadcastingElementWiseBinaryOp(
    const DoubleTensor& a,
    const DoubleTensor& b,
    double (*op)(const double&, const double&),
    DoubleTensor& res)
{
  // Asserts that at least one operand has order 2 or more, and throws on incompatible sizes before
  // any output is allocated.
  std::vector<int> outShape =
      calcMatBroadcastingOutputShape(a.getShape(), b.getShape(), false);
  // Computed aside, so that res may be one of the operands.
  DoubleTensor out(outShape);
  // Steps are 0 on broadcast axes, so a size-1 or missing axis rereads the same operand element.
  // E.g. a {2,3} with b {3}: b pads to {1,3}, stepsB is {0,1}, and for output index (i,j) posA is
  // i + 2j and posB is j.
  std::vector<long> stepsA = broadcastSteps(a.getShape(), outShape.size());
  std::vector<long> stepsB = broadcastSteps(b.getShape(), outShape.size());
  std::vector<int> index(outShape.size(), 0);
  long posA = 0;
  long posB = 0;
  const double* valsA = a.data();
  const double* valsB = b.data();
  double* valsOut = out.data();
  int total = out.size();
  for (int pos = 0; pos < total; ++pos) {
    valsOut[pos] = op(valsA[posA], valsB[posB]);
    advance(index, outShape, stepsA, stepsB, posA, posB);
  }
  res = std::move(out);
}

void DoubleTensorOperators::broadcastingMatMul(const DoubleTensor& mat1,
                                               const DoubleTensor& mat2,
                                               DoubleTensor& res)
{
  std::vector<int> outShape =
      calcMatBroadcastingOutputShape(mat1.getShape(), mat2.getShape(), true);
  // dim1 is mat1's contracted axis (its last) and dim2 is mat2's (its second-to-last).
  // calcMatBroadcastingOutputShape has already required both orders to be at least 2 and these
  // sizes to match.
  int dim1 = mat1.order() - 1;
  int dim2 = mat2.order() - 2;
  int commonSize = mat2.getDimSize(dim2);
  always_assert((dim1 >= 0 ? mat1.getDimSize(dim1) : 1) == commonSize);

  DoubleTensor out(outShape);
  size_t n = outShape.size();
  // The summation axes do not follow the output index: the last output
  // dimension comes from mat2 and the second-to-last from mat1.
  std::vector<long> steps1 = broadcastSteps(mat1.getShape(), n);
  std::vector<long> steps2 = broadcastSteps(mat2.getShape(), n);
  // mat1's last axis aligns with output axis n-1 and mat2's second-to-last with n-2. Both are
  // contracted, so their steps are zeroed and they are walked by kStep1 and kStep2 instead.
  steps1[n - 1] = 0;
  steps2[n - 2] = 0;
  // Storage stride of the contracted axis in each operand; e.g. mat1 {3,4} has kStep1 3 on its
  // axis 1.
  long kStep1 = storageStrides(mat1.getShape())[dim1];
  long kStep2 = storageStrides(mat2.getShape())[dim2];

  std::vector<int> index(n, 0);
  long pos1 = 0;
  long pos2 = 0;
  const double* vals1 = mat1.data();
  const double* vals2 = mat2.data();
  double* valsOut = out.data();
  int total = out.size();
  // Each output element is a dot product of commonSize terms starting at pos1 and pos2; e.g. mat1
  // {2,3,4} times mat2 {4,5} gives output {2,3,5} with 4 terms per element.
  for (int pos = 0; pos < total; ++pos) {
    double sum = 0;
    for (int k = 0; k < commonSize; ++k)
      sum += vals1[pos1 + k * kStep1] * vals2[pos2 + k * kStep2];
    valsOut[pos] = sum;
    advance(index, outShape, steps1, steps2, pos1, pos2);
  }
  res = std::move(out);
}

std::vector<int> DoubleTensorOperators::calcMatBroadcastingOutputShape(
    const std::vector<int>& shape1,
    const std::vector<int>& shape2,
    bool isMatMul)
{
  // At least one shape must have order 2 or more; for a matrix product both must.
  int order = static_cast<int>(std::max(shape1.size(), shape2.size()));
  always_assert(order > 1);
  if (isMatMul) {
    always_assert(shape1.size() > 1);
    always_assert(shape2.size() > 1);
  }
  // Padding in front with 1 aligns both shapes at their last dimension; e.g. {4,5} against order 3
  // becomes {1,4,5}.
  std::vector<int> padded1(order - shape1.size(), 1);
  padded1.insert(padded1.end(), shape1.begin(), shape1.end());
  std::vector<int> padded2(order - shape2.size(), 1);
  padded2.insert(padded2.end(), shape2.begin(), shape2.end());

  // For a product the contracted sizes must match; e.g. {2,3,4} with {4,5} passes since 4 equals
  // 4.
  if (isMatMul && padded1[order - 1] != padded2[order - 2])
    throw std::runtime_error("Cannot multiply two matrices of shapes " +
                             PrintUtils::toString(padded1, false, false) +
                             " and " +
                             PrintUtils::toString(padded2, false, false));

  std::vector<int> res(order);
  // For a product the last two sizes are mat1's rows and mat2's columns, taken without
  // broadcasting. Every other axis must be equal, or 1 in one operand, in which case the other
  // size wins. So {2,3,4} times {4,5} gives {2,3,5}, and element-wise {3,1,5} with {4,5} gives
  // {3,4,5}.
  for (int i = 0; i < order; ++i) {
    if (isMatMul && i == order - 2) {
      res[i] = padded1[i];
    } else if (isMatMul && i == order - 1) {
      res[i] = padded2[i];
    } else if (padded1[i] == padded2[i]) {
      res[i] = padded1[i];
    } else if (padded1[i] != 1 && padded2[i] != 1) {
      failBroadcast(padded1, padded2);
    } else {
      res[i] = std::max(padded1[i], padded2[i]);
    }
  }
  return res;
}

std::vector<int> DoubleTensorOperators::modifyBroadcastingIndexes(
    const std::vector<int>& indexes,
    const std::vector<int>& outShape,
    const DoubleTensor& dt,
    std::optional<int> dim)
{
  std::vector<int> shape = dt.getShape();
  std::vector<int> res = indexes;
  // Drops the leading entries that index output axes dt lacks; e.g. output index (i,j,k) against
  // dt of order 2 keeps (j,k). Broadcast axes and the optional dim are then pinned to 0, and at()
  // throws std::out_of_range for a dim outside dt's order.
  long drop = static_cast<long>(outShape.size()) - static_cast<long>(shape.size());
  if (drop > 0)
    res.erase(res.begin(),
              res.begin() + std::min<long>(drop, static_cast<long>(res.size())));
  always_assert(res.size() == shape.size());
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 1)
      res[i] = 0;
  if (dim.has_value())
    res.at(*dim) = 0;
  return res;
}

void DoubleTensorOperators::reduceSum(DoubleTensor& dt, int dim, bool keepDims)
{
  // Requires 0 <= dim < order.
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  std::vector<int> shape = dt.getShape();
  // Checked before summing, so that a refused call leaves dt unchanged.
  if (!keepDims)
    always_assert(shape.size() >= 2);
  // The assertion below requires reduceDim to leave axis dim at size 1. Without keepDims that axis
  // is then erased from the shape and dt is reshaped, so {2,3,4} summed over axis 1 becomes {2,4}.
  dt.reduceDim(dim, sumReducer);
  if (keepDims)
    return;
  shape = dt.getShape();
  always_assert(shape.size() >= 2);
  always_assert(shape.at(dim) == 1);
  shape.erase(shape.begin() + dim);
  dt.reshape(shape, false, true);
}

void DoubleTensorOperators::reduceMean(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  // The size is read before summing, since the sum shrinks the axis to 1 or removes it; e.g. 4
  // entries summing to 10 give 2.5.
  int n = dt.getDimSize(dim);
  reduceSum(dt, dim, keepDims);
  dt.multiplyScalar(1.0 / n);
}

void DoubleTensorOperators::reduceSumToShape(DoubleTensor& dt,
                                             const std::vector<int>& shape)
{
  // Worked on a copy, so that a refused call leaves dt unchanged.
  DoubleTensor tmp(dt);
  // Leading axes are summed away one at a time, then each axis the target has as 1 is summed with
  // keepDims; e.g. {2,3,4} to {3,1} goes to {3,4} and then to {3,1}. The final assertion rejects
  // targets this cannot reach.
  while (tmp.order() > static_cast<int>(shape.size()))
    reduceSum(tmp, 0, false);
  int order = tmp.order();
  for (int p = 0; p < order; ++p)
    if (shape.at(p) == 1)
      reduceSum(tmp, p, true);
  always_assert(tmp.getShape() == shape);
  dt = std::move(tmp);
}

void DoubleTensorOperators::squeeze(DoubleTensor& dt,
                                    const std::vector<int>& axes)
{
  std::vector<int> shape = dt.getShape();
  // Axes are validated and normalised first, so a bad axis throws before dt is touched.
  std::vector<int> normAxes = modifySqueezeAxes(axes, shape);
  dt.reshape(getSqueezeOutputShape(normAxes, shape), false, true);
}

std::vector<int> DoubleTensorOperators::modifySqueezeAxes(
    const std::vector<int>& axes,
    const std::vector<int>& shape)
{
  int order = static_cast<int>(shape.size());
  std::vector<int> res;
  // With no axes listed, every size-1 axis is removed; e.g. {1,3,1} becomes {3}.
  if (axes.empty()) {
    for (int i = 0; i < order; ++i)
      if (shape[i] == 1)
        res.push_back(i);
    return res;
  }
  for (int axis : axes) {
    // Accepts axes in [-order, order-1], and a listed axis whose size is not 1 throws
    // std::runtime_error. Duplicates are kept here, and getSqueezeOutputShape removes such an axis
    // once.
    if (axis < -order || axis > order - 1)
      throw std::runtime_error("Illegal axis " + std::to_string(axis) +
                               " for squeeze with input " +
                               PrintUtils::toString(shape, true, false));
    int norm = DoubleTensor::computeDim(axis, order);
    if (shape.at(norm) != 1)
      throw std::runtime_error("Illegal axis " + std::to_string(norm) +
                               " for squeeze with input " +
                               PrintUtils::toString(shape, true, false) +
                               ", dimension size is not 1");
    res.push_back(norm);
  }
  return res;
}

std::vector<int> DoubleTensorOperators::getSqueezeOutputShape(
    const std::vector<int>& axes,
    const std::vector<int>& shape)
{
  // Keeps each position that is not listed, in order; the find test counts a repeated axis once.
  std::vector<int> res;
  for (int i = 0; i < static_cast<int>(shape.size()); ++i)
    if (std::find(axes.begin(), axes.end(), i) == axes.end())
      res.push_back(shape[i]);
  return res;
}

void DoubleTensorOperators::unsqueeze(DoubleTensor& dt,
                                      const std::vector<int>& axes)
{
  std::vector<int> shape = dt.getShape();
  std::vector<int> normAxes = modifyUnsqueezeAxes(axes, shape);
  dt.reshape(getUnsqueezeOutputShape(normAxes, shape), false, true);
}

std::vector<int> DoubleTensorOperators::modifyUnsqueezeAxes(
    const std::vector<int>& axes,
    const std::vector<int>& shape)
{
  if (axes.empty())
    throw std::runtime_error("Empty axes were provided to Unsqueeze");
  // Axes refer to the output, whose order is the input order plus one per listed axis; e.g. {3,4}
  // with two axes gives order 4.
  int order = static_cast<int>(shape.size() + axes.size());
  std::vector<int> res;
  for (int axis : axes) {
    if (axis < -order || axis > order - 1)
      throw std::runtime_error("Illegal axis " + std::to_string(axis) +
                               " for unsqueeze with input of order " +
                               std::to_string(order));
    res.push_back(DoubleTensor::computeDim(axis, order));
  }
  // Sorting ascending lets getUnsqueezeOutputShape insert at each final position in turn: {3,4}
  // with axes {3,0} inserts at 0 to give {1,3,4}, then at 3 to give {1,3,4,1}.
  std::sort(res.begin(), res.end());
  return res;
}

std::vector<int> DoubleTensorOperators::getUnsqueezeOutputShape(
    const std::vector<int>& axes,
    const std::vector<int>& shape)
{
  std::vector<int> res = shape;
  for (int axis : axes) {
    // A position beyond the end of the shape built so far (possible only
    // with repeated axes) has no meaning.
    if (axis < 0 || axis > static_cast<int>(res.size()))
      throw std::runtime_error(
          "Illegal axis " + std::to_string(axis) +
          " for unsqueeze with input of order " +
          std::to_string(shape.size() + axes.size()));
    res.insert(res.begin() + axis, 1);
  }
  return res;
}

void DoubleTensorOperators::expand(DoubleTensor& dt,
                                   const std::vector<int>& shape)
{
  // Multiplying by ones leaves the values unchanged and gives dt the broadcast of its own shape
  // and the target shape, so axes where dt is larger than the target keep dt's size.
  DoubleTensor ones;
  ones.init(shape, 1.0);
  DoubleTensor tmp;
  broadcastingMul(dt, ones, tmp);
  dt = std::move(tmp);
}

void DoubleTensorOperators::gather(DoubleTensor& data,
                                   const DoubleTensor& indices,
                                   int axis)
{
  int order = data.order();
  // axis may be negative down to -order and is normalised before use.
  always_assert(order > 0);
  always_assert(axis < order);
  always_assert(axis >= -order);
  axis = DoubleTensor::computeDim(axis, order);
  int axisDimSize = data.getDimSize(axis);

  const double* indexVals = indices.data();
  int numIndices = indices.size();
  // All indices are checked before anything is built, so a bad index aborts with data unchanged.
  // Each must hold an int in [-size, size) of the gathered axis.
  for (int i = 0; i < numIndices; ++i) {
    double index = indexVals[i];
    if (!holdsInt(index))
      always_assert_fail("index == int(index)", __FILE__, __LINE__, __func__);
    always_assert(index >= -axisDimSize);
    always_assert(index < axisDimSize);
  }

  std::vector<int> dataShape = data.getShape();
  std::vector<int> indicesShape = indices.getShape();
  int indicesOrder = indices.order();
  // The result shape is data's axes before axis, then the whole indices shape, then data's axes
  // after it; e.g. data {5,6,7}, axis 1 and indices {2,3} give {5,2,3,7}.
  std::vector<int> resShape(dataShape.begin(), dataShape.begin() + axis);
  resShape.insert(resShape.end(), indicesShape.begin(), indicesShape.end());
  resShape.insert(
      resShape.end(), dataShape.begin() + axis + 1, dataShape.end());
  always_assert(static_cast<int>(resShape.size()) == (indices.order() + order - 1));

  DoubleTensor res(resShape);
  std::vector<long> dataStrides = storageStrides(dataShape);
  std::vector<long> indicesStrides = storageStrides(indicesShape);
  std::vector<int> index(resShape.size(), 0);
  const double* dataVals = data.data();
  double* resVals = res.data();
  int total = res.size();
  // The result index is walked first dimension fastest. Result axes axis..axis+indicesOrder-1
  // address the indices tensor, and the rest map back to data's axes around the gathered one.
  for (int pos = 0; pos < total; ++pos) {
    long indicesPos = 0;
    for (int j = 0; j < indicesOrder; ++j)
      indicesPos += index[axis + j] * indicesStrides[j];
    int selected = static_cast<int>(indexVals[indicesPos]);
    // Negative entries count from the end: -1 on an axis of size 6 selects 5.
    if (selected < 0)
      selected += axisDimSize;
    long dataPos = selected * dataStrides[axis];
    for (int d = 0; d < axis; ++d)
      dataPos += index[d] * dataStrides[d];
    for (int d = axis + 1; d < order; ++d)
      dataPos += index[d + indicesOrder - 1] * dataStrides[d];
    resVals[pos] = dataVals[dataPos];
    // Same odometer as advance, without operand positions.
    for (size_t d = 0; d < index.size(); ++d) {
      if (++index[d] < resShape[d])
        break;
      index[d] = 0;
    }
  }
  // data is replaced only after the loop, since every read comes from it.
  data = std::move(res);
}

} // namespace tilecrypt
