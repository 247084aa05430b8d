// numpy conversions, DoubleTensor and the generic packing configuration.

#include "PyTilecrypt.h"

#include <climits>
#include <stdexcept>

#include "math/DoubleTensor.h"
#include "math/GenericPackingConfig.h"

namespace tilecrypt::pybindings {

namespace {

/// The array's shape as a DoubleTensor shape; refuses what int cannot hold.
std::vector<int> tensorShapeOf(const NumpyIn<double>& a)
{
  // Builds the shape one dimension at a time, in numpy's order. An array of shape (3, 4) gives {3,
  // 4}, and a 0-d array gives an empty vector.
  std::vector<int> shape;
  shape.reserve(a.ndim());
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    py::ssize_t d = a.shape(i);
    // Only the upper bound needs a check, since numpy extents are never negative. pybind11 turns
    // this std::invalid_argument into a Python ValueError.
    if (d > INT_MAX)
      throw std::invalid_argument(
        "Array dimension " + std::to_string(i) + " has size " +
        std::to_string(d) + ", more than a DoubleTensor dimension can hold");
    shape.push_back(static_cast<int>(d));
  }
  // Each extent fitting in int does not bound their product. A (65536, 65536) array passes the
  // loop, yet its 4294967296 elements exceed INT_MAX, so it is refused here.
  if (a.size() > INT_MAX)
    throw std::invalid_argument("Array has " + std::to_string(a.size()) +
                                " elements, more than a DoubleTensor can hold");
  return shape;
}

} // namespace

// Copies the shape and the values into a newly allocated numpy array, so later changes to either
// side are not seen by the other.
py::array_t<double> doubleTensorToNumpy(const DoubleTensor& t)
{
  std::vector<int> shape = t.getShape();
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  // Passes the same false flag that the numpy-to-tensor conversions below give to init.
  std::vector<double> data = t.getFlattened(false);
  // Allocates C-contiguous storage with uninitialised contents; the checked copy below overwrites
  // every element.
  py::array_t<double> res(dims);
  // std::copy writes data.size() values into a buffer sized from the shape, so a mismatch raises
  // RuntimeError here instead of writing past the array.
  if (static_cast<size_t>(res.size()) != data.size())
    throw std::runtime_error("Tensor holds " + std::to_string(data.size()) +
                             " values but its shape has room for " +
                             std::to_string(res.size()));
  std::copy(data.begin(), data.end(), res.mutable_data());
  return res;
}

DoubleTensor numpyToDoubleTensor(const NumpyIn<double>& a)
{
  // tensorShapeOf throws before the tensor is constructed, so an oversized array allocates
  // nothing.
  DoubleTensor t(tensorShapeOf(a));
  t.init(numpyToVector<double>(a), false);
  return t;
}

// Same steps as numpyToDoubleTensor, but the tensor lives in a shared_ptr.
std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const NumpyIn<double>& a)
{
  auto t = std::make_shared<DoubleTensor>(tensorShapeOf(a));
  t->init(numpyToVector<double>(a), false);
  return t;
}

py::array_t<double> vectorToNumpy(const std::vector<double>& v)
{
  return vectorToNumpyOf<double>(v);
}

void bindDoubleTensor(py::module_& m)
{
  // Uses pybind11's default holder. The factory constructor returns the tensor by value, and
  // pybind11 moves it into the new Python object.
  py::class_<DoubleTensor>(
    m,
    "DoubleTensor",
    R"doc(
    A thin wrapper over a Boost uBLAS tensor of doubles. Elements are stored
    in first-order convention (the first dimension runs fastest); numpy arrays
    given to or returned by it are always in row-major order.
    )doc")
    .def(py::init([](const NumpyIn<double>& a) { return numpyToDoubleTensor(a); }),
         "Constructs a tensor from a numpy array of doubles.")
    .def("to_numpy",
         &doubleTensorToNumpy,
         "Returns a new numpy array with a copy of the tensor's values.")
    .def("add_scalar",
         [](DoubleTensor& t, double val) { t.addScalar(val); },
         py::arg("val"),
         R"doc(
         Adds a value to every element.

         :param val: The value to add.
         )doc")
    .def("assert_equals",
         &DoubleTensor::assertEquals,
         py::arg("other"),
         py::arg("title"),
         py::arg("eps") = 1e-5,
         py::arg("relative") = false,
         R"doc(
         Checks that the two tensors are equal element by element and returns
         the mean squared error of the differences.

         :param other: The tensor to compare with.
         :param title: Printed when the check fails.
         :param eps: The largest difference allowed in each element (default 1e-5).
         :param relative: Compare by relative difference (default False).
         )doc");
}

void bindGenericPackingConfig(py::module_& m)
{
  py::enum_<GenericPackingOption>(
    m, "GenericPackingOption", "The option by which to pack data generically")
    .value("LOW_SPACE", LOW_SPACE)
    .value("SEPARATE_ELEMENTS", SEPARATE_ELEMENTS)
    .value("BATCH_PACKING", BATCH_PACKING);

  // Held by shared_ptr and built with make_shared. def_readwrite exposes both fields directly, so
  // nothing here checks that batch_dim is set for the options whose docstring requires it.
  py::class_<GenericPackingConfig, std::shared_ptr<GenericPackingConfig>>(
    m, "GenericPackingConfig", "Configuration by which to pack data generically.")
    .def(py::init([]() { return std::make_shared<GenericPackingConfig>(); }))
    .def_readwrite("option",
                   &GenericPackingConfig::option,
                   "The option by which to pack data generically.")
    .def_readwrite("batch_dim",
                   &GenericPackingConfig::batchDim,
                   "The batch dimension. Must be provided when the option is "
                   "SEPARATE_ELEMENTS or BATCH_PACKING.");
}

} // namespace tilecrypt::pybindings
