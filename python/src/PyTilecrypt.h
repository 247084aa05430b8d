// Shared declarations of the binding sources of the extension module
// _pytilecrypt_cppwrappers: the registration functions, the conversions
// between numpy arrays and the library's vectors and tensors, the byte-buffer
// helpers and the helpers that keep a context alive while objects made from
// it are in use.
//
// Every binding source includes this header first, so that all of them see
// the same type casters (and, once there are any, the same opaque vector
// declarations) in the same order.

#ifndef PYTHON_SRC_PYTILECRYPT_H
#define PYTHON_SRC_PYTILECRYPT_H

#include <pybind11/pybind11.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tilecrypt {
class DoubleTensor;
class HeContext;
class SaveableBasic;
} // namespace tilecrypt

// Bound vector types (PYBIND11_MAKE_OPAQUE) are declared here, before any
// source converts them.

namespace tilecrypt::pybindings {

namespace py = pybind11;

/// numpy parameters: any array-like, made a C-contiguous array of the element
/// type (a copy only when needed).
template <typename T>
using NumpyIn = py::array_t<T, py::array::c_style | py::array::forcecast>;

// ---------------------------------------------------------------------------
// numpy conversions (every crossing copies the data)

/// A new float64 array of the tensor's shape, in row-major order.
py::array_t<double> doubleTensorToNumpy(const DoubleTensor& t);

/// A tensor of the array's shape, filled in row-major order. Dimensions and
/// element counts beyond the range of int are refused (ValueError).
DoubleTensor numpyToDoubleTensor(const NumpyIn<double>& a);
std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const NumpyIn<double>& a);

/// A new one-dimensional float64 array.
py::array_t<double> vectorToNumpy(const std::vector<double>& v);

/// A new one-dimensional array of the vector's element type.
template <typename T>
py::array_t<T> vectorToNumpyOf(const std::vector<T>& v)
{
  py::array_t<T> res(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), res.mutable_data());
  return res;
}

/// All elements of the array in row-major order.
template <typename T>
std::vector<T> numpyToVector(const NumpyIn<T>& a)
{
  return std::vector<T>(a.data(), a.data() + a.size());
}

// ---------------------------------------------------------------------------
// Byte buffers

/// The bytes of a Python bytes object, copied.
std::string bytesToString(const py::bytes& buf);

/// The object's saved form as a new bytes object.
py::bytes saveToPyBytes(const SaveableBasic& obj);

/// Loads obj in place from a bytes object; trailing bytes are ignored.
void loadFromPyBytes(SaveableBasic& obj, const py::bytes& buf);

// ---------------------------------------------------------------------------
// Lifetimes
//
// Library objects made from a context (tiles, encoders, ...) refer to it
// without owning it. The Python object of such an object keeps the Python
// object of its context alive, so that the context is never destroyed under
// it.

/// Makes nurse keep alive the live Python object that wraps he, if any.
void keepContextAlive(py::handle nurse, const HeContext& he);

/// When obj wraps a tile, makes it keep its own context alive.
void keepTileContextAlive(py::handle obj);

/// Call attribute: the object that the call returns (or, for a constructor,
/// the object it constructs) keeps the Python object of its own context
/// alive.
struct KeepOwnContextAlive
{};

// ---------------------------------------------------------------------------
// Registration functions, in the order of the module's initialisation.

void bindPrintable(py::module_& m);
void bindPrintOptions(py::module_& m);
void bindSaveableBasic(py::module_& m);
void bindSaveable(py::module_& m);
void bindBootstrapConfig(py::module_& m);
void bindPublicFunctions(py::module_& m);
void bindDeviceType(py::module_& m);
void bindHeTraits(py::module_& m);
void bindHeConfigRequirement(py::module_& m);
void bindHeContext(py::module_& m);
void bindHeContextLoaders(py::module_& m);
void bindDoubleTensor(py::module_& m);
void bindTile(py::module_& m);
void bindPTile(py::module_& m);
void bindCTile(py::module_& m);
void bindEncoder(py::module_& m);
void bindStorage(py::module_& m);
void bindMultiPartyConfig(py::module_& m);
void bindGenericPackingConfig(py::module_& m);
void bindSealCkksContext(py::module_& m);
void bindTrackingContext(py::module_& m);
void bindMockupContext(py::module_& m);
void bindDebugContext(py::module_& m);

} // namespace tilecrypt::pybindings

namespace pybind11::detail {

template <>
struct process_attribute<tilecrypt::pybindings::KeepOwnContextAlive>
  : public process_attribute_default<tilecrypt::pybindings::KeepOwnContextAlive>
{
  static void postcall(function_call& call, handle ret)
  {
    tilecrypt::pybindings::keepTileContextAlive(call.init_self ? call.init_self
                                                               : ret);
  }
};

} // namespace pybind11::detail

#endif
