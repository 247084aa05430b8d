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
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/impl/ProtocolMessage.h"
#include "math/TTDim.h"

namespace tilecrypt {
class CTileTensor;
class DoubleTensor;
class Field;
class HeContext;
class SaveableBasic;
class TileTensor;
} // namespace tilecrypt

// Bound vector types, declared before any source converts them.
PYBIND11_MAKE_OPAQUE(std::vector<tilecrypt::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<tilecrypt::ProtocolMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<tilecrypt::CTileTensor>)
PYBIND11_MAKE_OPAQUE(std::vector<tilecrypt::Field>)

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

/// When obj wraps an object made from a context (a tile, a tile tensor,
/// encrypted data, a protocol or a protocol message, a field, an encrypted
/// model or a model encoder), makes it keep
/// its own context alive.
void keepOwnContextAlive(py::handle obj);

/// Call attribute: the object that the call returns (or, for a constructor,
/// the object it constructs) keeps the Python object of its own context
/// alive.
struct KeepOwnContextAlive
{};

// ---------------------------------------------------------------------------
// Element views
//
// Some members hand out an element that lives inside another object: a
// dimension of a shape, a tile of a tile tensor, an item of a bound vector.
// The Python object of such an element (a view) refers to the element in
// place, so changes made through it change the owner. The owner may move or
// release its elements later (a vector grows, a tile tensor rebuilds its
// tiles), so a view does not keep a fixed address: it remembers its owner
// (which it keeps alive) and how to find its element there, and every time
// the view reaches a library call the element is looked up again. A view
// whose element no longer exists raises an error instead of reaching
// released memory.
//
// Views are not entered in the binding layer's table of live instances, so
// a later object at the address of a former element is never mistaken for
// a view.

/// Finds the element of a view (the address of its most derived object);
/// throws when it no longer exists.
using ViewResolver = std::function<void*()>;

/// Wraps element (found again by resolve) as a view that keeps owner alive.
/// element is an object of a bound class; a polymorphic one takes its most
/// derived bound class in Python, and resolve returns the address of its
/// most derived object.
template <typename T>
py::object makeView(py::handle owner, T& element, ViewResolver resolve);

/// Points a view at its element's current address; other objects are left
/// as they are.
void refreshView(py::handle obj);

/// Implementation of makeView: obj is a new Python object that refers to
/// the element without owning it.
py::object registerView(py::object obj, py::handle owner, ViewResolver resolve);

template <typename T>
py::object makeView(py::handle owner, T& element, ViewResolver resolve)
{
  py::object obj = py::cast(&element, py::return_value_policy::reference);
  return registerView(std::move(obj), owner, std::move(resolve));
}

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
void bindProtocol(py::module_& m);
void bindProtocolMessage(py::module_& m);
void bindTTDim(py::module_& m);
void bindTTShape(py::module_& m);
void bindTTRemapOps(py::module_& m);
void bindTileTensor(py::module_& m);
void bindCTileTensor(py::module_& m);
void bindPTileTensor(py::module_& m);
void bindGenericPackingConfig(py::module_& m);
void bindTTEncoder(py::module_& m);
void bindEncryptedData(py::module_& m);
void bindNativeFunctionEvaluator(py::module_& m);
void bindFunctionEvaluator(py::module_& m);
void bindTTFunctionEvaluator(py::module_& m);
void bindNumberConfig(py::module_& m);
void bindAesKey(py::module_& m);
void bindAesFunctions(py::module_& m);
void bindPadding2d(py::module_& m);
void bindSealCkksContext(py::module_& m);
void bindTrackingContext(py::module_& m);
void bindMockupContext(py::module_& m);
void bindDebugContext(py::module_& m);

/// The docstring of a context's init from a requirement, naming its class.
std::string initDoc(const std::string& className);

// The other backends' contexts.
void bindHelibConfig(py::module_& m);
void bindHelibBgvContext(py::module_& m);
void bindHelibCkksContext(py::module_& m);
void bindHeaanContext(py::module_& m);

// The model and analytics block, and its registration steps.
void bindAiClasses(py::module_& m);
void bindHeProfile(py::module_& m);
void bindHeRunRequirements(py::module_& m);
void bindModelIoEncoder(py::module_& m);
void bindPlainTensorMetadata(py::module_& m);
void bindModelBases(py::module_& m);
void bindHyperParamsAndPlainModel(py::module_& m);
void bindPlainModel(py::module_& m);
void bindHeModel(py::module_& m);
void bindLinearRegressionEstimator(py::module_& m);
void bindLogisticRegression(py::module_& m);
void bindNeuralNet(py::module_& m);
void bindHeModelLoaders(py::module_& m);
// The classic models.
void bindKMeans(py::module_& m);
void bindCrfPlain(py::module_& m);
void bindCrf(py::module_& m);
void bindArima(py::module_& m);
void bindXGBoost(py::module_& m);
void bindAml(py::module_& m);
void bindRtsPsiManager(py::module_& m);
void bindAggregatorPsiManager(py::module_& m);
void bindRecordLinkage(py::module_& m);
void bindField(py::module_& m);
void bindTable(py::module_& m);
void bindAnalysisDataPlain(py::module_& m);
void bindAnalysisData(py::module_& m);
void bindAnalysisMetadata(py::module_& m);
void bindHeatmap(py::module_& m);
void bindHeatmapOutput(py::module_& m);
void bindHistogram(py::module_& m);
void bindHistogramOutput(py::module_& m);

} // namespace tilecrypt::pybindings

namespace pybind11::detail {

/// The caster of a class whose objects may be views (see makeView): it
/// points a view at its element before loading it.
template <typename T>
class view_aware_caster : public type_caster_base<T>
{
public:
  bool load(handle src, bool convert)
  {
    tilecrypt::pybindings::refreshView(src);
    return type_caster_base<T>::load(src, convert);
  }
};

// Every class through which a view can be loaded: the element classes and
// their bases.
template <>
class type_caster<tilecrypt::Printable>
  : public view_aware_caster<tilecrypt::Printable>
{};
template <>
class type_caster<tilecrypt::SaveableBasic>
  : public view_aware_caster<tilecrypt::SaveableBasic>
{};
template <>
class type_caster<tilecrypt::Saveable>
  : public view_aware_caster<tilecrypt::Saveable>
{};
template <>
class type_caster<tilecrypt::Tile> : public view_aware_caster<tilecrypt::Tile>
{};
template <>
class type_caster<tilecrypt::CTile> : public view_aware_caster<tilecrypt::CTile>
{};
template <>
class type_caster<tilecrypt::PTile> : public view_aware_caster<tilecrypt::PTile>
{};
template <>
class type_caster<tilecrypt::TTDim> : public view_aware_caster<tilecrypt::TTDim>
{};
template <>
class type_caster<tilecrypt::ProtocolMessage>
  : public view_aware_caster<tilecrypt::ProtocolMessage>
{};
template <>
class type_caster<tilecrypt::TileTensor>
  : public view_aware_caster<tilecrypt::TileTensor>
{};
template <>
class type_caster<tilecrypt::CTileTensor>
  : public view_aware_caster<tilecrypt::CTileTensor>
{};
template <>
class type_caster<tilecrypt::Field> : public view_aware_caster<tilecrypt::Field>
{};

template <>
struct process_attribute<tilecrypt::pybindings::KeepOwnContextAlive>
  : public process_attribute_default<tilecrypt::pybindings::KeepOwnContextAlive>
{
  static void postcall(function_call& call, handle ret)
  {
    tilecrypt::pybindings::keepOwnContextAlive(call.init_self ? call.init_self
                                                               : ret);
  }
};

} // namespace pybind11::detail

#endif
