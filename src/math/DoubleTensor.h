#ifndef SRC_MATH_DOUBLETENSOR_H
#define SRC_MATH_DOUBLETENSOR_H

#include <initializer_list>
#include <ios>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "math/TensorImpl.h"

namespace tilecrypt {

class Padding2d;

/// Dense tensor of doubles of any order. Values are stored first dimension
/// fastest: the element at indices (i0, i1, ...) of a tensor of shape
/// (d0, d1, ...) has flat index i0 + d0 * (i1 + d1 * (i2 + ...)). Where an
/// operation takes a storageOrder flag, false selects row-major order (last
/// dimension fastest) instead.
class DoubleTensor
{
public:
  /// Reducer of the values along one dimension, in increasing index order.
  using Reducer = double (*)(const std::vector<double>&);

  /// Shape [0]: order 1 with no elements.
  DoubleTensor();

  /// A tensor of the given shape, every element 0. An empty shape gives an
  /// order-0 tensor.
  explicit DoubleTensor(const std::vector<int>& shape);
  DoubleTensor(std::initializer_list<int> shape);

  DoubleTensor(const DoubleTensor& src) = default;
  DoubleTensor(DoubleTensor&& src) noexcept = default;
  DoubleTensor& operator=(const DoubleTensor& src) = default;
  DoubleTensor& operator=(DoubleTensor&& src) noexcept = default;

  // ---- Storage access ------------------------------------------------------

  int getOrder() const { return impl.getOrder(); }
  /// Alias of getOrder().
  int order() const { return impl.getOrder(); }
  int size() const { return impl.size(); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  std::vector<int> getShape() const { return impl.getShape(); }

  /// Element by flat storage index, or by one index per dimension.
  template <typename... Is>
  const double& at(int i, Is... is) const
  {
    return impl.at(i, is...);
  }
  template <typename... Is>
  double& at(int i, Is... is)
  {
    return impl.at(i, is...);
  }

  /// Sets every element to v.
  void setVal(double v) { impl.setVal(v); }

  /// The values in storage order, contiguous.
  double* data() { return impl.data(); }
  const double* data() const { return impl.data(); }

  const TensorImpl<double>& getImpl() const { return impl; }

  // ---- Construction and filling --------------------------------------------

  /// Fills an order-2 tensor row by row: element (i, j) = matrix[i][j].
  void init(const std::vector<std::vector<double>>& matrix);

  /// Fills every element from exactly size() values, read in storage order
  /// (true) or row-major order (false).
  void init(const std::vector<double>& vals, bool storageOrder);

  /// reshape(shape, true, true), then init(vals, storageOrder).
  void init(const std::vector<int>& shape,
            const std::vector<double>& vals,
            bool storageOrder);

  /// reshape(shape, true, true), then every element = value.
  void init(const std::vector<int>& shape, double value);

  /// Deterministic pseudo-random fill: each element is 0 with probability
  /// sparseRate, else uniform in [min, max). Equal arguments on equal shapes
  /// give equal tensors.
  void initRandom(double min, double max, double sparseRate);

  /// initRandom(-0.5, 0.5, 0).
  void initRandom();

  // ---- Shape changes --------------------------------------------------------

  /// storageOrder true: values keep their flat storage positions; false:
  /// values keep their row-major positions.
  void reshape(const std::vector<int>& newShape,
               bool allowSizeChange,
               bool storageOrder);
  void reshape(std::initializer_list<int> newShape,
               bool allowSizeChange,
               bool storageOrder);

  /// Reshape preserving the row-major sequence of values.
  void reshapeLastOrder(const std::vector<int>& newShape, bool allowSizeChange);

  /// Reshape to order 2: [product of dims before axis, product of the rest].
  void flatten(int axis, bool storageOrder);

  /// Appends or removes trailing dimensions of size 1.
  void changeOrder(int numDims);

  /// Permutes dimensions: new dimension d is old dimension order[d].
  void reorderDims(const std::vector<int>& order);

  /// Swaps two dimensions.
  void transpose(int dim1, int dim2);

  /// Inserts a dimension at position dim; existing values sit at index 0 of
  /// it, the other indices are zeros.
  void addDim(int dim, int size);

  /// Removes a dimension of size 1.
  void removeDim(int dim);

  /// Truncates or zero-pads one dimension at its end.
  void resizeDim(int dim, int newSize);

  /// Copies index 0 of a dimension to all its other indices.
  void duplicateOverDim(int dim);

  /// The values as a flat list in storage order (true) or row-major (false).
  std::vector<double> getFlattened(bool storageOrder) const;

  /// axis + order for a negative axis, else axis.
  static int computeDim(int axis, int order);

  /// Truncates every element toward zero to a 32-bit integer value.
  void castToInt();

  /// Every element becomes 1 when it differs from 0, else 0.
  void castToBool();

  // ---- Persistence -----------------------------------------------------------

  /// Writes the shape and then the values in storage order. Returns the
  /// number of bytes written.
  std::streamoff save(std::ostream& out) const;

  /// Reads what save wrote. Returns the number of bytes read. On failure the
  /// tensor is left unchanged.
  std::streamoff load(std::istream& in);

  // ---- Arithmetic and reductions ------------------------------------------

  void elementAdd(const DoubleTensor& other);
  void elementSub(const DoubleTensor& other);
  void elementMultiply(const DoubleTensor& other);
  void elementInverse();

  /// Adds a column vector [n, 1] to every slice of an order-3 tensor [n, 1, m].
  void addVector(const DoubleTensor& vector);

  void addScalar(double v);
  void subtractScalar(double v);
  void multiplyScalar(double v);

  /// x becomes coefs[0] + coefs[1] x + coefs[2] x^2 + ...
  void elementPolyEval(const std::vector<double>& coefs);

  /// x becomes -1, 0 or 1.
  void sign();

  /// Flat storage index of the largest element (last one on ties); -1 when
  /// none qualifies.
  int argmax() const;

  double maxAbs() const;

  double sumOfElements() const;

  /// Replaces dimension dim by one value computed by the reducer.
  void reduceDim(int dim, Reducer reducer);

  void sumOverDim(int dim);
  void argMinOverDim(int dim);

  /// x = scales[f] * (x - means[f]) / sqrt(vars[f] + epsilon) + biases[f],
  /// f the index along dim.
  void batchNorm(int dim,
                 const std::vector<double>& means,
                 const std::vector<double>& vars,
                 const std::vector<double>& scales,
                 const std::vector<double>& biases,
                 double epsilon);

  /// Multiplies every element by vals[its index along dim].
  void multiplyScalarsDimWise(int dim, const std::vector<double>& vals);

  /// Moves every element one place forward within its group of equal indices
  /// on dimensions 0..dim-1.
  void rotateAlongDim(int dim);

  // ---- Comparisons -----------------------------------------------------------

  void calculateError(const DoubleTensor& other,
                      double& mse,
                      double& maxAbsError,
                      int& maxAbsErrorIndex,
                      double& maxRelError,
                      int& maxRelErrorIndex) const;

  /// Mean squared error; printed when title is not empty; throws when above
  /// maxAllowed (a negative maxAllowed disables the bound).
  double testMse(const DoubleTensor& other,
                 const std::string& title,
                 double maxAllowed) const;

  /// Mean squared error; throws "Assert Equals Failed" when an element
  /// differs by more than eps (absolute or relative).
  double assertEquals(const DoubleTensor& other,
                      const std::string& title,
                      double eps,
                      bool relative) const;

  /// Throws std::invalid_argument when the shapes differ (ignoring ignoreDim,
  /// -1 for none).
  void assertSameShape(const DoubleTensor& other,
                       const std::string& title,
                       int ignoreDim) const;

  /// Throws std::runtime_error unless the shape matches; 0 matches any size.
  void assertShapeEquals(const std::vector<int>& shape) const;

  static std::vector<int> getNonTrivialDims(const std::vector<int>& shape);
  std::vector<int> getNonTrivialDims() const;

  // ---- Slices, joins and matrix products -------------------------------------

  DoubleTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  DoubleTensor getMultiDimSlice(const std::vector<int>& starts,
                                const std::vector<int>& ends,
                                const std::vector<int>& axes) const;

  std::vector<std::shared_ptr<DoubleTensor>> getSlices(int dim,
                                                       int sliceDepth) const;

  void removeSlice(int dim, int startIndex, int sliceDepth);

  static std::shared_ptr<DoubleTensor> joinSlices(
      const std::vector<std::shared_ptr<const DoubleTensor>>& slices,
      int dim);

  void putSlice(int dim, int startIndex, const DoubleTensor& slice);

  void fillSlice(int dim, int index, double value);

  void getMatrixMultiply(const DoubleTensor& other, DoubleTensor& out) const;

  void getMatrixMultiplyBatch(const DoubleTensor& other,
                              DoubleTensor& out) const;

  void matrixMultiply(const DoubleTensor& other);

  void matrixMultiplyLeft(const DoubleTensor& other);

  // ---- Convolution and pooling -------------------------------------------------

  /// 2-D convolution (cross-correlation) of this image [rows, cols, channels,
  /// batch] with filters [rows, cols, channels, filters].
  void calcConvolution(DoubleTensor& out,
                       const DoubleTensor& filters,
                       const std::optional<DoubleTensor>& bias,
                       int strideRows,
                       int strideCols,
                       const Padding2d& padding,
                       bool sumOverChannels) const;

  /// The same convolution of this image in the batch-first layouts
  /// [batch, channels, rows, cols] or, channelsLast, [batch, rows, cols,
  /// channels] (batch contiguous), giving the output in the same layout
  /// without reordering either; each output is summed in the order above.
  /// Its inner loops run over the batch, so it suits batches of several.
  void calcConvolutionBatchFirst(DoubleTensor& out,
                                 const DoubleTensor& filters,
                                 const std::optional<DoubleTensor>& bias,
                                 int strideRows,
                                 int strideCols,
                                 const Padding2d& padding,
                                 bool sumOverChannels,
                                 bool channelsLast) const;

  double calcConvolutionForPixel(const DoubleTensor& filters,
                                 int rowOrigin,
                                 int colOrigin,
                                 int batchIndex,
                                 int filterIndex,
                                 int colPadding,
                                 int rowPadding,
                                 bool sumOverChannels) const;

  void calcPooling(DoubleTensor& out,
                   bool average,
                   int filterRows,
                   int filterCols,
                   int strideRows,
                   int strideCols,
                   const Padding2d& padding) const;

  double calcPoolingForPixel(bool average,
                             int filterRows,
                             int filterCols,
                             int rowStart,
                             int colStart,
                             int channel,
                             int batchIndex) const;

  /// Sum pooling in the batch-first layouts of calcConvolutionBatchFirst.
  void calcSumPoolingBatchFirst(DoubleTensor& out,
                                int filterRows,
                                int filterCols,
                                int strideRows,
                                int strideCols,
                                const Padding2d& padding,
                                bool channelsLast) const;

  void calcSumPooling(DoubleTensor& out,
                      int filterRows,
                      int filterCols,
                      int strideRows,
                      int strideCols,
                      const Padding2d& padding) const;

  void calcAveragePooling(DoubleTensor& out,
                          int filterRows,
                          int filterCols,
                          int strideRows,
                          int strideCols,
                          const Padding2d& padding) const;

  // ---- Printing ---------------------------------------------------------------

  /// "[", the sizes separated by ",", "]".
  std::string getShapeAsString() const;

  /// An order-2 tensor as rows of right-aligned cells.
  void printDoubleTable(std::ostream& out, bool withHeader) const;

  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  /// A table when at most two dimensions are larger than 1, else debugPrint.
  void nicePrint(std::ostream& out, bool withHeader) const;

  static std::vector<int> getDimsFor2dArrayPrint(const std::vector<int>& shape);

private:
  TensorImpl<double> impl;

};

/// debugPrint with an empty title and verbosity 1.
std::ostream& operator<<(std::ostream& out, const DoubleTensor& tensor);

} // namespace tilecrypt

#endif
