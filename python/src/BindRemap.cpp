// TTRemapOps: layout-changing operations on encrypted tile tensors.

#include "PyTilecrypt.h"

#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"

namespace tilecrypt::pybindings {

// Registers TTRemapOps on the module with only a static method and no constructor binding, so
// Python code calls it on the class itself, as
// TTRemapOps.get_reorder_dims_and_modify_tile_layout(...). KeepOwnContextAlive() is passed as one
// more policy argument alongside the py::arg list. A plain permutation works as well as the
// documented example: on a two-dimensional input, dim_order [1, 0] gives a result whose first
// original size is that of input dimension 1, and whose second is that of input dimension 0.
void bindTTRemapOps(py::module_& m)
{
  // The std::shared_ptr holder matches the holder type used by the other shared classes in this
  // module. The keyword defaults let a Python caller pass only ctt, dim_order and new_tile_layout;
  // factor then stays 1 and always_use_permutator stays False.
  py::class_<TTRemapOps, std::shared_ptr<TTRemapOps>>(
    m,
    "TTRemapOps",
    " \n    Advanced tile tensor operations performed using the TTPermutator. All\n"
    "    operations may consume one chain index, and may clear unknown values as a\n"
    "    side effect.\n  ")
    .def_static("get_reorder_dims_and_modify_tile_layout",
                &TTRemapOps::getReorderDimsAndModifyTileLayout,
                py::arg("ctt"),
                py::arg("dim_order"),
                py::arg("new_tile_layout"),
                py::arg("factor") = 1,
                py::arg("always_use_permutator") = false,
                KeepOwnContextAlive(),
                R"doc(
                Returns the given tile tensor with the original sizes of its
                dimensions reordered and its tile layout changed. From
                new_tile_layout the result takes the tile sizes, the
                interleaved flags and, where the layout specifies them, the
                interleaved external sizes (else the minimal external size for
                the original and tile size).

                dim_order has one entry per dimension of new_tile_layout: the
                index of an input dimension, or -1 for a dimension with no
                content (original size 1). Input dimensions that do not appear
                in dim_order must have original size 1. Duplicated values of
                any dimension may be removed or created, and unknown values
                cleared or introduced. Tile tensors with a diagonalized shape
                or with complex-packed dimensions are not supported, and every
                dimension of new_tile_layout must be incomplete.

                For example, with dim_order [3, -1, 1] the result has three
                dimensions, whose original sizes are those of input dimension
                3, 1, and input dimension 1; input dimensions 0 and 2 must then
                have original size 1.

                :param ctt: The tile tensor; it is not changed.
                :type ctt: CTileTensor
                :param dim_order: The input dimension of each output dimension.
                :type dim_order: list of int
                :param new_tile_layout: An incomplete shape giving the new tile layout.
                :type new_tile_layout: TTShape
                :param factor: Multiplies the output; may be applied implicitly
                               without consuming a chain index. Defaults to 1.
                :type factor: float
                :param always_use_permutator: Use the permutator even where it
                                              could be avoided. Defaults to False.
                :type always_use_permutator: bool
                :rtype: CTileTensor
                )doc");
}

} // namespace tilecrypt::pybindings
