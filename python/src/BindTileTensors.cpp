// LazyMode, TileTensor and PTileTensor.

#include "PyTilecrypt.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TileTensor.h"

namespace tilecrypt::pybindings {

namespace {

// Docstring fragment shared by TileTensor and PTileTensor. Its last line stops mid-sentence, and
// each class appends its own tail about the tiles.
const char* const TENSOR_DOC_LINES =
  "A tile tensor is an data structure for storing tensors\n"
  "    (multiply dimensional arrays, e.g., vectors, matrices, or higher dimensional\n"
  "    arrays)\n";

/// A view of tile flatIndex of the tensor wrapped by self: it follows the
/// tensor's tile array, which may be rebuilt by later operations.
py::object tileView(py::object self, int flatIndex)
{
  // The raw pointer is captured by the lookup lambda below, so the lambda reaches the same C++
  // object that self wraps.
  TileTensor* tt = &self.cast<TileTensor&>();
  // Resolves the tile once now, giving the view its starting target.
  Tile& tile = tt->getTileByFlatIndexImpl(flatIndex);
  // The lambda looks the tile up again by index on each call instead of keeping this reference, so
  // the view still finds the tile after the tensor's tile array is rebuilt. dynamic_cast<void*>
  // yields the address of the most-derived object, such as the whole CTile or PTile.
  return makeView(self, tile, [tt, flatIndex]() -> void* {
    return dynamic_cast<void*>(&tt->getTileByFlatIndexImpl(flatIndex));
  });
}

} // namespace

void bindTileTensor(py::module_& m)
{
  py::enum_<LazyMode>(m, "LazyMode", "Lazy mode.")
    .value("NONE", NONE)
    .value("LAZY_ENCODING", LAZY_ENCODING)
    .value("LAZY_LOADING", LAZY_LOADING);

  // Wraps the TileTensor type object already stored in the module, so that class, with Saveable as
  // its base, must be registered before this runs. This function only adds the docstring and the
  // methods.
  py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>> cls(m.attr("TileTensor"));
  // Built as a std::string because it joins three fragments, and it is assigned after the class
  // object exists.
  cls.attr("__doc__") = std::string("\n    An abstract tile tensor.\n    ") +
                        TENSOR_DOC_LINES +
                        "    in a set of fixed size tiles, either ciphertexts or "
                        "plaintexts.\n  ";

  // KeepOwnContextAlive appears on the methods that return a new tensor (get_multiply, get_add,
  // their raw forms and get_multiply_and_sum), not on the in-place ones. reference_internal on
  // get_shape keeps the tensor alive while the returned shape is referenced.
  cls
    .def("validate_packed",
         &TileTensor::validatePacked,
         "Checks that the tile tensor is packed (filled with content) and "
         "validates its shape; raises RuntimeError when it is not packed.")
    .def("get_shape",
         &TileTensor::getShape,
         py::return_value_policy::reference_internal,
         "Returns the tile tensor's own shape (not a copy).")
    .def(
      "get_tile_at",
      [](py::object self, const NumpyIn<int32_t>& indices) {
        // self stays a py::object, not just a C++ reference, so tileView can tie the view to the
        // Python wrapper.
        const TileTensor& tt = self.cast<const TileTensor&>();
        // The int32 indices are copied out of numpy and then widened to the vector<int> that
        // tileIndsToFlatInd takes, one index per dimension.
        std::vector<int32_t> v = numpyToVector<int32_t>(indices);
        int flat = tt.tileIndsToFlatInd(std::vector<int>(v.begin(), v.end()));
        // Both tile accessors end in tileView, so get_tile_at and get_tile_by_flat_index return
        // the same kind of live view.
        return tileView(self, flat);
      },
      R"doc(
      Returns the tile at the given tile indices, one per dimension. The tile
      is the one inside the tile tensor: changing it changes the tensor.

      :param indices: The tile indices.
      :rtype: Tile
      )doc")
    .def(
      "get_tile_by_flat_index",
      [](py::object self, int ind) { return tileView(self, ind); },
      py::arg("ind"),
      R"doc(
      Returns the tile at a flat position, tiles counted with the first
      dimension varying fastest. The tile is the one inside the tile tensor:
      changing it changes the tensor.

      :param ind: The flat index.
      :type ind: int
      :rtype: Tile
      )doc")
    .def("get_num_used_tiles",
         &TileTensor::getNumUsedTiles,
         "Returns the number of tiles the tensor uses.")
    .def("get_multiply",
         &TileTensor::getMultiply,
         py::arg("other"),
         KeepOwnContextAlive(),
         "Returns the element-wise product of this tensor and other.\n\n"
         ":param other: A CTileTensor.\n:rtype: CTileTensor")
    .def("get_multiply_raw",
         &TileTensor::getMultiplyRaw,
         py::arg("other"),
         KeepOwnContextAlive(),
         "As get_multiply, with the raw multiplication.\n\n"
         ":param other: A CTileTensor.\n:rtype: CTileTensor")
    .def("get_add",
         &TileTensor::getAdd,
         py::arg("other"),
         KeepOwnContextAlive(),
         "Returns the element-wise sum of this tensor and other.\n\n"
         ":param other: A CTileTensor.\n:rtype: CTileTensor")
    .def("get_add_raw",
         &TileTensor::getAddRaw,
         py::arg("other"),
         KeepOwnContextAlive(),
         "As get_add, with the raw addition.\n\n"
         ":param other: A CTileTensor.\n:rtype: CTileTensor")
    .def("add_to",
         &TileTensor::addTo,
         py::arg("other"),
         "Adds this tensor into other, in place.\n\n:param other: A CTileTensor.")
    .def("add_to_raw",
         &TileTensor::addToRaw,
         py::arg("other"),
         "As add_to, with the raw addition.\n\n:param other: A CTileTensor.")
    .def("sub_from",
         &TileTensor::subFrom,
         py::arg("other"),
         "Subtracts this tensor from other, in place.\n\n:param other: A CTileTensor.")
    .def("sub_from_raw",
         &TileTensor::subFromRaw,
         py::arg("other"),
         "As sub_from, with the raw subtraction.\n\n:param other: A CTileTensor.")
    .def("multiply_to",
         &TileTensor::multiplyTo,
         py::arg("other"),
         "Multiplies other by this tensor, in place.\n\n:param other: A CTileTensor.")
    .def("multiply_to_raw",
         &TileTensor::multiplyToRaw,
         py::arg("other"),
         "As multiply_to, with the raw multiplication.\n\n:param other: A CTileTensor.")
    .def("get_multiply_and_sum",
         &TileTensor::getMultiplyAndSum,
         py::arg("other"),
         py::arg("dim"),
         KeepOwnContextAlive(),
         R"doc(
         Returns the element-wise product of this tensor and other, summed
         over dimension dim.

         :param other: A CTileTensor.
         :param dim: The dimension to sum over.
         :type dim: int
         :rtype: CTileTensor
         )doc")
    .def("multiply_and_sum_to",
         &TileTensor::multiplyAndSumTo,
         py::arg("other"),
         py::arg("dim"),
         R"doc(
         Makes other the element-wise product of other and this tensor,
         summed over dimension dim.

         :param other: A CTileTensor.
         :param dim: The dimension to sum over.
         :type dim: int
         )doc")
    .def("to_device",
         &TileTensor::toDevice,
         py::arg("type"),
         py::arg("device_id") = 0,
         R"doc(
         Moves every tile of the tensor to a device.

         :param type: The device type.
         :type type: DeviceType
         :param device_id: From 0 to n-1 for n devices of the type. Defaults to 0.
         :type device_id: int
         )doc")
    .def("get_current_device",
         &TileTensor::getCurrentDevice,
         "Returns the device type and device id of the tensor.")
    .def(
      "assert_integrity",
      [](const TileTensor& tt, double epsilon) {
        // CTileTensor is tried first, then PTileTensor. The lambda's return type is deduced from
        // these returns, so both assertIntegrityMaxDiff calls must yield the same type.
        if (auto* c = dynamic_cast<const CTileTensor*>(&tt))
          return c->assertIntegrityMaxDiff(epsilon);
        if (auto* p = dynamic_cast<const PTileTensor*>(&tt))
          return p->assertIntegrityMaxDiff(epsilon);
        // Any other TileTensor subclass reaches Python as RuntimeError.
        throw std::runtime_error("Unknown kind of tile tensor");
      },
      py::arg("epsilon") = 1e-6,
      R"doc(
      Integrity check for internal use: checks every slot of every tile
      against the tensor's content within epsilon and returns the largest
      difference found.

      :param epsilon: The tolerance. Defaults to 1e-6.
      :raises RuntimeError: when the check fails.
      )doc")
    .def("get_estimated_memory_usage_bytes",
         &TileTensor::getEstimatedMemoryUsageBytes,
         "Returns an estimate of the memory the tiles use, in bytes, or -1 "
         "when no estimate is available.");
}

void bindPTileTensor(py::module_& m)
{
  // Like TileTensor, this wraps a type already present in the module, and TileTensor must already
  // be known to pybind11 as its base.
  py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>> cls(
    m.attr("PTileTensor"));
  cls.attr("__doc__") = std::string("\n    A plaintext tile tensor.\n    ") +
                        TENSOR_DOC_LINES +
                        "    in a set of fixed size tiles, in this case plaintexts.\n  ";

  // keep_alive<1, 2> keeps the HeContext alive as long as the tensor. The copy factory returns a
  // shared_ptr to match the holder. __copy__ and __deepcopy__ make the same C++ copy and ignore
  // the memo dict. In each set_chain_index and get_set_chain_index pair, a PTileTensor argument
  // selects the first overload and an int the second. py::const_ picks the const member functions
  // for the get_ variants.
  cls
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "Constructs an empty plaintext tile tensor over the context.\n\n"
         ":param he: The context.")
    .def(py::init([](const PTileTensor& src) { return std::make_shared<PTileTensor>(src); }),
         py::arg("src"),
         KeepOwnContextAlive(),
         "Copy constructor.")
    .def("__copy__", [](const PTileTensor& t) { return PTileTensor(t); }, KeepOwnContextAlive())
    .def(
      "__deepcopy__",
      [](const PTileTensor& t, const py::dict&) { return PTileTensor(t); },
      KeepOwnContextAlive())
    .def("reduce_chain_index",
         &PTileTensor::reduceChainIndex,
         "Calls reduce_chain_index for every PTile.")
    .def("set_chain_index",
         py::overload_cast<const PTileTensor&>(&PTileTensor::setChainIndex),
         py::arg("other"),
         "Calls set_chain_index for every PTile, with the chain index of other.")
    .def("set_chain_index",
         py::overload_cast<int>(&PTileTensor::setChainIndex),
         py::arg("chain_index"),
         "Calls set_chain_index for every PTile.")
    .def("get_chain_index",
         &PTileTensor::getChainIndex,
         "Returns the chain index; the tiles are maintained at an equal chain index.")
    .def("get_reduce_chain_index",
         &PTileTensor::getReduceChainIndex,
         KeepOwnContextAlive(),
         "Returns a copy on which reduce_chain_index was called for every PTile.")
    .def("get_set_chain_index",
         py::overload_cast<const PTileTensor&>(&PTileTensor::getSetChainIndex, py::const_),
         py::arg("other"),
         KeepOwnContextAlive(),
         "Returns a copy brought to the chain index of other.")
    .def("get_set_chain_index",
         py::overload_cast<int>(&PTileTensor::getSetChainIndex, py::const_),
         py::arg("chain_index"),
         KeepOwnContextAlive(),
         "Returns a copy brought to the given chain index.");
}

} // namespace tilecrypt::pybindings
