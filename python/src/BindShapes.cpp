// ActionType, TTDim and TTShape: the layout of tile tensors.

#include "PyTilecrypt.h"

#include <pybind11/operators.h>

#include <string>

#include "math/TTDim.h"
#include "math/TTShape.h"

namespace tilecrypt::pybindings {

namespace {

/// A member over a setter that returns the dimension itself: the call
/// returns the very Python object it was called on, so calls chain (also on
/// a dimension viewed inside a shape).
template <typename... Args>
auto chained(TTDim& (TTDim::*setter)(Args...))
{
  // Args are deduced from the setter's own signature, so the Python-side parameters are exactly
  // the setter's. The TTDim& that the setter returns is discarded; self is handed back instead.
  // For example, d.set_tile_size(8).set_num_duplicated(2) applies both setters to d.
  return [setter](py::object self, Args... args) -> py::object {
    (self.cast<TTDim&>().*setter)(args...);
    return self;
  };
}

// Copies element by element into int32_t, so the resulting numpy array always has dtype int32,
// whatever the width of int.
py::array_t<int32_t> toInt32Array(const std::vector<int>& v)
{
  return vectorToNumpyOf<int32_t>(std::vector<int32_t>(v.begin(), v.end()));
}

// The inverse of toInt32Array: reads an int32 numpy array into a vector of int. Those are the
// element types that TTShape's size setters and constructor take.
std::vector<int> toIntVector(const NumpyIn<int32_t>& a)
{
  std::vector<int32_t> v = numpyToVector<int32_t>(a);
  return std::vector<int>(v.begin(), v.end());
}

} // namespace

// Registers ActionType with export_values, so its values appear both as ActionType.X and directly
// on the module. The TTDim defaults below then read OTHER_ACTION_TYPE without qualification.
void bindTTDim(py::module_& m)
{
  // The action type selects the compatibility rule used by is_compatible and
  // apply_compatibility_adjustments on both TTDim and TTShape.
  py::enum_<ActionType>(m, "ActionType", "Action types for Tile Tensor dimensions.")
    .value("ADDITIVE_ACTION_TYPE", ADDITIVE_ACTION_TYPE)
    .value("MULTIPLICATIVE_ACTION_TYPE", MULTIPLICATIVE_ACTION_TYPE)
    .value("OTHER_ACTION_TYPE", OTHER_ACTION_TYPE)
    .export_values();

  // TTDim has SaveableBasic as its Python base and a shared_ptr holder. The class object is named
  // so the long chain of methods can follow as a separate statement.
  py::class_<TTDim, SaveableBasic, std::shared_ptr<TTDim>> cls(
    m,
    "TTDim",
    "Description of a single dimension in a tile tensor shape. See more in TTShape.");

  // The six-argument constructor is exposed with the last four arguments defaulted. TTDim(5, 8)
  // thus gives a dimension of original size 5 and tile size 8, with one duplicated value, no
  // unknown slots, and neither interleaved nor complex packed. Every setter wrapped by chained()
  // returns the same Python object, so setters on a dimension got from TTShape.get_dim keep acting
  // on that shape.
  cls
    .def(py::init<int, int, int, bool, bool, bool>(),
         py::arg("original_size"),
         py::arg("tile_size"),
         py::arg("num_duplicated") = 1,
         py::arg("are_unused_slots_unkown") = false,
         py::arg("is_interleaved") = false,
         py::arg("is_complex_packed") = false)
    .def("is_incomplete", &TTDim::isIncomplete)
    .def("is_compatible",
         &TTDim::isCompatible,
         py::arg("other"),
         py::arg("action_type") = OTHER_ACTION_TYPE,
         R"doc(
         Returns whether other may be combined with this dimension by a tile
         tensor operation of the given action type.

         :param other: The other dimension.
         :type other: TTDim
         :param action_type: The kind of operation.
         :type action_type: ActionType
         )doc")
    .def("apply_compatibility_adjustments",
         &TTDim::applyCompatibilityAdjustments,
         py::arg("other"),
         py::arg("actionType"),
         R"doc(
         Makes this dimension the dimension of the result of an operation of
         the given action type on this dimension and other.

         :param other: The other dimension.
         :type other: TTDim
         :param actionType: The kind of operation.
         :type actionType: ActionType
         )doc")
    .def("reduce_original_size",
         chained(&TTDim::reduceOriginalSize),
         py::arg("new_original_size"),
         py::arg("new_interleaved_external_size") = false)
    .def("set_original_size",
         chained(&TTDim::setOriginalSize),
         py::arg("size"),
         py::arg("keep_interleaved_external_size") = false)
    .def("set_tile_size", chained(&TTDim::setTileSize), py::arg("size"))
    .def("set_num_duplicated", chained(&TTDim::setNumDuplicated), py::arg("num"))
    .def("set_are_unused_slots_unknown",
         chained(&TTDim::setAreUnusedSlotsUnknown),
         py::arg("are_unknown"),
         R"doc(
         Sets whether the unused slots of this dimension hold unknown values.

         :param are_unknown: The flag.
         :type are_unknown: bool
         :raises ValueError: when set on a dimension without unused slots.
         )doc")
    .def("set_unused_slots_unknown",
         chained(&TTDim::setUnusedSlotsUnknown),
         "Marks the unused slots unknown when the dimension has any; otherwise "
         "changes nothing.")
    .def("set_interleaved",
         chained(&TTDim::setInterleaved),
         py::arg("is_interleaved"),
         py::arg("external_size_divisor") = 1,
         R"doc(
         Turns interleaving on or off. The external size becomes the minimal
         one, rounded up to a multiple of external_size_divisor when
         interleaving is on and the divisor is above 1.

         :param is_interleaved: The flag.
         :type is_interleaved: bool
         :param external_size_divisor: Defaults to 1.
         :type external_size_divisor: int
         )doc")
    .def("set_interleaved_external_size",
         chained(&TTDim::setInterleavedExternalSize),
         py::arg("new_size"),
         R"doc(
         Sets the external size of an interleaved dimension; it must be at
         least the minimal external size.

         :param new_size: The external size.
         :type new_size: int
         )doc")
    .def("set_is_complex_packed",
         chained(&TTDim::setIsComplexPacked),
         py::arg("val"),
         "Sets whether the dimension is complex packed.\n\n:param val: The flag.")
    .def("set_incomplete", &TTDim::setIncomplete)
    .def("duplicate",
         &TTDim::duplicate,
         py::arg("dup") = -1,
         R"doc(
         Makes a dimension of original size 1 (or an incomplete one)
         duplicated dup times; -1 duplicates it over the whole tile.

         :param dup: The number of duplicated values.
         :type dup: int
         :raises ValueError: when the original size is above 1 or the
                             dimension is already duplicated.
         )doc")
    .def("get_are_unused_slots_unknown", &TTDim::getAreUnusedSlotsUnknown)
    .def("is_fully_duplicated", &TTDim::isFullyDuplicated)
    .def("get_original_size",
         &TTDim::getOriginalSize,
         "Returns the original size (-1 for an incomplete dimension).")
    .def("get_original_size_slots",
         &TTDim::getOriginalSizeSlots,
         "Returns the minimal number of slots that store the original-size "
         "values.")
    .def("get_tile_size", &TTDim::getTileSize)
    .def("get_num_duplicated",
         &TTDim::getNumDuplicated,
         "Returns the number of duplicated values.")
    .def("get_num_duplicated_slots",
         &TTDim::getNumDuplicatedSlots,
         "Returns the number of slots holding duplicated values.")
    .def("get_is_complex_packed",
         &TTDim::getIsComplexPacked,
         "Returns whether the dimension is complex packed.")
    .def("get_external_size", &TTDim::getExternalSize)
    .def("get_num_used_slots", &TTDim::getNumUsedSlots)
    .def("get_num_unused_slots", &TTDim::getNumUnusedSlots)
    .def("is_degenerate_tile", &TTDim::isDegenerateTile)
    .def("is_interleaved", &TTDim::isInterleaved)
    .def("get_max_used_slots_in_tile",
         &TTDim::getMaxUsedSlotsInTile,
         "Returns a bound on the used slots along this dimension in one tile.")
    .def("is_equal_on_original_slots",
         &TTDim::isEqualOnOriginalSlots,
         py::arg("other"),
         py::arg("enforceInterleavedExternalSize") = true)
    .def(py::self == py::self);
}

// Exposes TTShape, including array-based conversions for sizes, live dimension views through
// get_dim, and copies of dimensions taken before they are inserted into a shape.
void bindTTShape(py::module_& m)
{
  // TTShape has SaveableBasic as its Python base and a shared_ptr holder, the same as TTDim.
  py::class_<TTShape, SaveableBasic, std::shared_ptr<TTShape>> cls(
    m,
    "TTShape",
    R"doc(
    Tile tensor shape. Contains meta data defining packing details of
    a tile tensor. Printable to a string in tile tensor shape notation.
    )doc");

  // There are three constructors: empty, from an int32 array of tile sizes, and a copy
  // constructor. __copy__ and __deepcopy__ both return a full value copy; the deepcopy memo dict
  // is unused, since a TTShape copy shares no Python objects.
  cls
    .def(py::init<>())
    .def(py::init([](const NumpyIn<int32_t>& tileSizes) {
           // The tile sizes are converted from numpy to a vector of int first. For example, [16,
           // 8] gives a shape whose two dimensions have tile sizes 16 and 8.
           return TTShape(toIntVector(tileSizes));
         }),
         py::arg("tshape"),
         "Initialize a ttshape with just tile dimension sizes defined.")
    .def(py::init<const TTShape&>(), py::arg("src"), "Copy constructor.")
    .def("__copy__", [](const TTShape& s) { return TTShape(s); })
    .def("__deepcopy__", [](const TTShape& s, const py::dict&) { return TTShape(s); })
    .def(
      "add_dim",
      [](TTShape& s, const TTDim& dim, int place) {
        // The dimension may be one of this shape's own.
        TTDim copy(dim);
        // A dimension got from get_dim is a view into this very shape's list. Passed straight to
        // addDim, that reference could be invalidated when addDim grows the list, so a copy is
        // passed instead.
        s.addDim(copy, place);
      },
      py::arg("dim"),
      py::arg("place") = -1)
    .def(
      "add_dim",
      [](TTShape& s,
         int originalSize,
         int tileSize,
         int numDuplicated,
         bool unknown,
         bool interleaved,
         bool complexPacked) {
        // This second overload builds the dimension from its fields and always passes place -1,
        // the same place the first overload uses by default. add_dim(4, 8) fails the TTDim
        // conversion of the first overload and lands here.
        s.addDim(
          TTDim(originalSize, tileSize, numDuplicated, unknown, interleaved, complexPacked),
          -1);
      },
      py::arg("original_size"),
      py::arg("tile_size"),
      py::arg("num_duplicated") = 1,
      py::arg("are_unused_slots_unkown") = false,
      py::arg("is_interleaved") = false,
      py::arg("is_complex_packed") = false)
    .def(
      "get_dim",
      [](py::object self, int dim) {
        // The raw pointer is captured by the accessor below. It is sound only while the view keeps
        // self alive, which is why self is passed to makeView.
        TTShape* shape = &self.cast<TTShape&>();
        // Validating before the first getDim makes a bad index fail right away, instead of
        // yielding a view.
        shape->validateDimExists(dim);
        // A view of the dimension: it follows the shape's dimension list,
        // which may be reallocated when dimensions are added.
        return makeView(self, shape->getDim(dim), [shape, dim]() -> void* {
          // Every access through the view checks the index again, so a view whose dimension no
          // longer exists fails instead of reading past the list.
          shape->validateDimExists(dim);
          // The address is looked up again on each access, so it stays right after the dimension
          // list has been reallocated.
          return &shape->getDim(dim);
        });
      },
      py::arg("dim"))
    .def("get_sub_shape",
         &TTShape::getSubShape,
         py::arg("first"),
         py::arg("last"),
         R"doc(
         Returns the shape of the dimensions first to last - 1.

         :param first: The first dimension.
         :type first: int
         :param last: One past the last dimension.
         :type last: int
         :raises ValueError: for an empty or out-of-range range.
         )doc")
    .def(
      "get_original_sizes",
      [](const TTShape& s, bool includeDuplications) {
        // include_duplications is passed through unchanged; the sizes come back as an int32 numpy
        // array, one entry per dimension.
        return toInt32Array(s.getOriginalSizes(includeDuplications));
      },
      py::arg("include_duplications") = false)
    .def("get_tile_sizes", [](const TTShape& s) { return toInt32Array(s.getTileSizes()); })
    .def("get_external_sizes",
         [](const TTShape& s) { return toInt32Array(s.getExternalSizes()); })
    .def("get_with_duplicated_dim",
         &TTShape::getWithDuplicatedDim,
         py::arg("dim"),
         R"doc(
         Returns a copy of this shape in which dimension dim is fully
         duplicated along its tile size.

         :param dim: The dimension.
         :type dim: int
         )doc")
    .def(
      "get_with_duplicated_dims",
      [](const TTShape& s, const NumpyIn<int32_t>& dims) {
        // The dimension indices arrive as an int32 numpy array and are converted to a vector of
        // int before the call. Each listed dimension is then duplicated in the returned copy.
        return s.getWithDuplicatedDims(toIntVector(dims));
      },
      py::arg("dims_to_duplicate"),
      R"doc(
      Returns a copy of this shape in which every listed dimension is fully
      duplicated along its tile size.

      :param dims_to_duplicate: The dimensions.
      )doc")
    .def("get_incomplete_tile_sizes_and_interleaved",
         &TTShape::getIncompleteTileSizesAndInterleaved)
    .def(
      "set_original_sizes",
      [](TTShape& s, const NumpyIn<int32_t>& sizes, bool keep) {
        // The new original sizes are converted from numpy the same way. keep is passed as the
        // second argument to setOriginalSizes.
        s.setOriginalSizes(toIntVector(sizes), keep);
      },
      py::arg("org_sizes"),
      py::arg("keep_interleaved_external_sizes") = false)
    .def("is_incomplete", &TTShape::isIncomplete)
    .def("are_all_dims_incomplete", &TTShape::areAllDimsIncomplete)
    .def("is_diagonalized",
         &TTShape::isDiagonalized,
         "Returns whether the shape is diagonalized in its first two dimensions.")
    .def("set_diagonalized",
         &TTShape::setDiagonalized,
         py::arg("val"),
         R"doc(
         Sets whether the shape is diagonalized. A diagonalized shape has at
         least two dimensions; dimensions 0 and 1 are neither duplicated,
         interleaved nor complex packed; and the original size of dimension 0
         is divisible by the product of the tile sizes of dimensions 0 and 1.

         :param val: The flag.
         :type val: bool
         )doc")
    .def("is_compatible",
         &TTShape::isCompatible,
         py::arg("other"),
         py::arg("actionType") = OTHER_ACTION_TYPE)
    .def("assert_compatible",
         &TTShape::assertCompatible,
         py::arg("other"),
         py::arg("action_type") = OTHER_ACTION_TYPE,
         py::arg("text") = "")
    .def("apply_compatibility_adjustments",
         &TTShape::applyCompatibilityAdjustments,
         py::arg("other"),
         py::arg("action_type"))
    .def("tile_layout_to_string", &TTShape::tileLayoutToString)
    .def("get_num_used_tiles", &TTShape::getNumUsedTiles)
    .def("get_num_slots_in_tile", &TTShape::getNumSlotsInTile)
    .def("get_num_dims", &TTShape::getNumDims)
    .def(
      "get_rotate_offset_of_dim",
      [](const TTShape& s, int i) {
        // -1 (before the first dimension) and every index from the last
        // dimension on are meaningful; lower ones name nothing.
        if (i < -1)
          s.reportError("Dimension " + std::to_string(i) + " does not exist for this shape",
                        -1);
        // The check above has only a lower bound; every index from -1 upward goes to
        // getRotateOffsetOfDim, which handles the upper end. For example, i = -2 is reported with
        // the message "Dimension -2 does not exist for this shape".
        return s.getRotateOffsetOfDim(i);
      },
      py::arg("i"))
    .def("contains_unknown_unused_slots", &TTShape::containsUnknownUnusedSlots)
    .def("clear_unknowns", &TTShape::clearUnknowns)
    .def("set_all_unused_slots_unknown",
         &TTShape::setAllUnusedSlotsUnknown,
         "Marks the unused slots unknown in every dimension that has unused slots.")
    .def(
      "insert_dim_at",
      [](TTShape& s, const TTDim& dim, int pos) {
        // The dimension is copied for the same reason as in add_dim: it may be a view into this
        // shape's own list.
        TTDim copy(dim);
        // pos runs from 0 to the number of dimensions, inclusive. With three dimensions, pos 3
        // appends, and pos 0 moves the old dimension 0 to position 1.
        s.insertDimAt(copy, pos);
      },
      py::arg("dim"),
      py::arg("pos"),
      R"doc(
      Inserts a copy of dim at position pos; the dimension that was at pos
      moves to pos + 1.

      :param dim: The dimension.
      :type dim: TTDim
      :param pos: From 0 to the number of dimensions.
      :type pos: int
      :raises ValueError: for a position outside that range.
      )doc")
    .def("is_first_non_degenerate_tile_dim",
         &TTShape::isFirstNonDegenerateTileDim,
         py::arg("dim"));
}

} // namespace tilecrypt::pybindings
