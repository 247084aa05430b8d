// CTileTensor: the encrypted tile tensor.

#include "PyTilecrypt.h"

#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"

namespace tilecrypt::pybindings {

namespace {

using CT = CTileTensor;
using Cls = py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>;

// Installed as the class docstring through __doc__ below. This file adds members to a class
// registered elsewhere, so it cannot pass a docstring to that class's registration.
const char* const CLASS_DOC = R"doc(
    An encrypted tile tensor.
    A tile tensor is an data structure for storing tensors
    (multiply dimensional arrays, e.g., vectors, matrices, or higher dimensional
    arrays)
    in a set of fixed size tiles, in this case ciphertexts.
  )doc";

// Kept as a named constant so the long text of usage patterns stays out of the binding chain. It
// is the docstring of multiply_and_sum; the plaintext and copy-returning variants refer back to it
// by name.
const char* const MULTIPLY_AND_SUM_DOC = R"doc(
    Multiplies this tensor element-wise by other, then sums over dimension
    sum_dim. Usage patterns:
    two vectors of the same length, summed over dim 0, give their inner
    product; a matrix [a/t1,b/t2] with a vector [a/t1,*/t2], summed over
    dim 0, gives the matrix-vector product (with a vector [*/t1,b/t2] the sum
    is over dim 1); matrix-matrix multiplication uses [a/t1,b/t2,*/t3] with
    [a/t1,*/t2,c/t3] summed over dim 0, or [a/t1,b/t2,*/t3] with
    [*/t1,b/t2,c/t3] summed over dim 1.

    :param other: The other operand.
    :param sum_dim: The dimension to sum over.
    :type sum_dim: int
  )doc";

// Shared by rotate_along_dim and pseudo_rotate_along_dim. Each one concatenates its own first
// paragraph with this text into a std::string and passes that string's c_str() as the docstring.
const char* const ROTATION_RULES = R"doc(
    A real rotation requires dim to be the first non-trivial dimension, with
    no unused slots. In every case a dimension whose external size is not 1
    must be interleaved; with external size 1 the rotation works the same
    whether or not the dimension is interleaved. A dimension that breaks
    these rules raises ValueError.
  )doc";

/// Adds an in-place member over an operation with one tensor operand.
template <typename Other>
void defBinary(Cls& cls, const char* name, void (CT::*op)(const Other&), const char* doc)
{
  // Because the parameter is a member pointer of exact type void (CT::*)(const Other&), it selects
  // one overload of an overloaded member name. Other is given explicitly at every call, so nothing
  // has to be deduced. Each member added this way takes one argument named other, works in place
  // and returns None to Python.
  cls.def(name, op, py::arg("other"), doc);
}

} // namespace

// Constructors that take an HeContext use keep_alive<1, 2>, which keeps the Python context object
// alive for as long as the new tensor. This stops the context from being collected while a tensor
// built on it is still in use.
void bindCTileTensor(py::module_& m)
{
  // Reading m.attr raises if the module has no CTileTensor attribute, so the class must already be
  // registered in this module before this function runs, with TileTensor as its base and a
  // shared_ptr holder as in Cls. The wrapper then adds members to that existing type.
  Cls cls(m.attr("CTileTensor"));
  // Assigning __doc__ on the type replaces whatever docstring was given when the class was
  // registered.
  cls.attr("__doc__") = CLASS_DOC;

  // Construction and copies.
  cls
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         Constructs an empty tile tensor over the context: no shape, no
         tiles, not packed.

         :param he: The context.
         )doc")
    .def(py::init<const HeContext&, const TTShape&>(),
         py::arg("HeContext"),
         py::arg("s"),
         py::keep_alive<1, 2>(),
         R"doc(
         Constructs a tile tensor of the required shape over the context; its
         tiles are empty ciphertexts and it is not packed yet.

         :param he: The context.
         :param s: The shape.
         )doc")
    .def(py::init([](const CTileTensor& src) { return std::make_shared<CTileTensor>(src); }),
         py::arg("src"),
         KeepOwnContextAlive(),
         "Copy constructor.\n\n:param src: The tensor to copy.")
    .def("__copy__", [](const CT& t) { return CT(t); }, KeepOwnContextAlive())
    .def(
      "__deepcopy__", [](const CT& t, const py::dict&) { return CT(t); }, KeepOwnContextAlive());

  // Element-wise operations.
  defBinary<CT>(cls,
                "add",
                &CT::add,
                "Adds another encrypted tile tensor element-wise, tile by tile.\n\n"
                ":param other: A CTileTensor.");
  // Each raw form is bound like its ordinary counterpart under the name with a _raw suffix; only
  // the C++ member called differs.
  defBinary<CT>(cls, "add_raw", &CT::addRaw, "As add, with the tiles' raw addition.");
  defBinary<CT>(cls,
                "sub",
                &CT::sub,
                "Subtracts another encrypted tile tensor element-wise.\n\n"
                ":param other: A CTileTensor.");
  defBinary<CT>(cls, "sub_raw", &CT::subRaw, "As sub, with the tiles' raw subtraction.");
  defBinary<CT>(cls,
                "multiply",
                &CT::multiply,
                "Multiplies by another encrypted tile tensor element-wise.\n\n"
                ":param other: A CTileTensor.");
  defBinary<CT>(cls,
                "multiply_raw",
                &CT::multiplyRaw,
                "As multiply, with the tiles' raw multiplication (no "
                "relinearization or rescaling).");
  // From here on the operand is a PTileTensor, so Other is PTileTensor and op must take a const
  // PTileTensor&; passing a member that takes a CTileTensor would not compile.
  defBinary<PTileTensor>(cls,
                         "add_plain",
                         &CT::addPlain,
                         "Adds a plaintext tile tensor element-wise.\n\n"
                         ":param other: A PTileTensor.");
  defBinary<PTileTensor>(cls, "add_plain_raw", &CT::addPlainRaw, "As add_plain, with the raw addition.");
  defBinary<PTileTensor>(cls,
                         "sub_plain",
                         &CT::subPlain,
                         "Subtracts a plaintext tile tensor element-wise.\n\n"
                         ":param other: A PTileTensor.");
  defBinary<PTileTensor>(
    cls, "sub_plain_raw", &CT::subPlainRaw, "As sub_plain, with the raw subtraction.");
  // multiply_plain and multiply_plain_raw follow the same pattern as the ciphertext multiply pair
  // above.
  defBinary<PTileTensor>(cls,
                         "multiply_plain",
                         &CT::multiplyPlain,
                         "Multiplies by a plaintext tile tensor element-wise.\n\n"
                         ":param other: A PTileTensor.");
  defBinary<PTileTensor>(cls,
                         "multiply_plain_raw",
                         &CT::multiplyPlainRaw,
                         "As multiply_plain, with the raw multiplication.");

  // Overload order matters: pybind11 tries the int form first, and its int conversion rejects
  // Python floats. So multiply_scalar(3) runs the integer form, which leaves unknowns as they are,
  // while multiply_scalar(3.0) runs the float form, which zeroes unused slots. With
  // keep_unknowns_clear left False, add_scalar(1.0) on three used elements in four-slot tiles also
  // changes the fourth slot, which then becomes unknown.
  cls
    .def("multiply_scalar",
         py::overload_cast<int>(&CT::multiplyScalar),
         py::arg("scalar"),
         R"doc(
         Multiplies all used elements by an integer; may consume one chain
         index; does not clear unknowns (the float form does).

         :param scalar: The factor.
         :type scalar: int
         )doc")
    .def("multiply_scalar",
         py::overload_cast<double>(&CT::multiplyScalar),
         py::arg("scalar"),
         R"doc(
         Multiplies all used elements by the scalar; consumes one chain index;
         as a side effect zeroes the unused elements, which removes unknown
         unused elements.

         :param scalar: The factor.
         :type scalar: float
         )doc")
    .def("multiply_scalar_raw",
         &CT::multiplyScalarRaw,
         py::arg("scalar"),
         "Element-wise raw multiplication by the scalar; does not clear "
         "unknowns.\n\n:param scalar: The factor.\n:type scalar: float")
    .def("add_scalar",
         &CT::addScalar,
         py::arg("scalar"),
         py::arg("keep_unknowns_clear") = false,
         R"doc(
         Adds the scalar to all elements. With keep_unknowns_clear only the
         used slots change, so clear unused slots stay clear; otherwise the
         scalar is added to every slot and all unused slots become unknown.

         :param scalar: The value.
         :type scalar: float
         :param keep_unknowns_clear: Defaults to False.
         :type keep_unknowns_clear: bool
         )doc")
    .def("square", &CT::square, "Element-wise square.")
    .def("square_raw", &CT::squareRaw, "Element-wise square with the tiles' raw square.")
    .def("negate", &CT::negate, "Element-wise negation.")
    .def("multiply_and_sum",
         &CT::multiplyAndSum,
         py::arg("other"),
         py::arg("sum_dim"),
         MULTIPLY_AND_SUM_DOC)
    .def("multiply_plain_and_sum",
         &CT::multiplyPlainAndSum,
         py::arg("other"),
         py::arg("sum_dim"),
         "As multiply_and_sum, with a plaintext tile tensor.\n\n"
         ":param other: A PTileTensor.\n:param sum_dim: The dimension to sum over.")
    .def("relinearize", &CT::relinearize, "Relinearizes every tile.")
    .def("rescale", &CT::rescale, "Rescales every tile.")
    .def("relinearize_and_rescale",
         &CT::relinearizeAndRescale,
         "Relinearizes and then rescales every tile.");

  // Operations along one dimension.
  cls
    .def("rotate_along_dim",
         &CT::rotateAlongDim,
         py::arg("dim"),
         py::arg("rot"),
         (std::string("Rotates along dim: the element at index (i + rot) mod "
                      "original size moves to index i; elements that leave one "
                      "end come back at the other.\n") +
          ROTATION_RULES)
           .c_str())
    .def("pseudo_rotate_along_dim",
         &CT::pseudoRotateAlongDim,
         py::arg("dim"),
         py::arg("offset"),
         py::arg("real_rotate") = false,
         (std::string("Pseudo rotation by offset along dim: values that leave "
                      "one end need not come back at the other. With "
                      "real_rotate a real rotation is required.\n") +
          ROTATION_RULES)
           .c_str())
    .def("get_pseudo_rotate_along_dim",
         &CT::getPseudoRotateAlongDim,
         py::arg("dim"),
         py::arg("offset"),
         py::arg("real_rotate") = false,
         KeepOwnContextAlive(),
         "Returns a copy pseudo-rotated as pseudo_rotate_along_dim does.")
    .def("sum_over_dim", &CT::sumOverDim, py::arg("dim"), "Sums over the dimension.")
    .def("multiply_over_dim",
         &CT::multiplyOverDim,
         py::arg("dim"),
         "Multiplies over the dimension.")
    .def("sum_tiles_over_dim",
         &CT::sumTilesOverDim,
         py::arg("dim"),
         "Sums the tiles along the dimension.")
    .def("sum_in_tiles_over_dim",
         &CT::sumInTilesOverDim,
         py::arg("dim"),
         "Sums inside the tiles along the dimension.")
    .def("duplicate_over_dim",
         &CT::duplicateOverDim,
         py::arg("dim"),
         "Makes the dimension duplicated.")
    .def("clear_unknowns",
         &CT::clearUnknowns,
         "Clears all unknowns from the tensor (zeroes unknown unused slots, "
         "consuming one chain index when there are any).")
    .def("flatten",
         &CT::flatten,
         py::arg("start_dim"),
         py::arg("end_dim"),
         R"doc(
         Flattens the consecutive fully duplicated dimensions
         [start_dim, end_dim) into one fully duplicated dimension. Its tile
         size is the product of their tile sizes, and it is interleaved
         exactly when all of them are.

         :param start_dim: The first dimension.
         :param end_dim: One past the last dimension.
         )doc");

  // Chain indexes.
  cls
    .def("reduce_chain_index", &CT::reduceChainIndex, "Reduces the chain index of every tile.")
    .def("set_chain_index",
         py::overload_cast<const CT&>(&CT::setChainIndex),
         py::arg("other"),
         "Sets every tile to the chain index of other.")
    .def("set_chain_index",
         py::overload_cast<int>(&CT::setChainIndex),
         py::arg("chain_index"),
         "Sets every tile to the required chain index.")
    .def("adjust_chain_index",
         &CT::adjustChainIndex,
         py::arg("chain_index"),
         "Sets every tile to the required chain index.")
    .def("get_chain_index",
         &CT::getChainIndex,
         "Returns the chain index of the tiles, which all share one chain index.");

  // Copies with one operation applied, and operations that only exist in
  // that form.
  cls
    .def("get_sub",
         &CT::getSub,
         py::arg("other"),
         KeepOwnContextAlive(),
         "Returns the element-wise difference of this and other.")
    .def("get_sub_raw",
         &CT::getSubRaw,
         py::arg("other"),
         KeepOwnContextAlive(),
         "As get_sub, with the raw tile subtraction.")
    .def("get_add_plain",
         &CT::getAddPlain,
         py::arg("plain"),
         KeepOwnContextAlive(),
         "Returns the element-wise sum of this and the plaintext tile tensor.")
    .def("get_add_plain_raw",
         &CT::getAddPlainRaw,
         py::arg("plain"),
         KeepOwnContextAlive(),
         "As get_add_plain, with the raw tile addition.")
    .def("get_sub_plain",
         &CT::getSubPlain,
         py::arg("plain"),
         KeepOwnContextAlive(),
         "Returns the element-wise difference of this and the plaintext tile tensor.")
    .def("get_sub_plain_raw",
         &CT::getSubPlainRaw,
         py::arg("plain"),
         KeepOwnContextAlive(),
         "As get_sub_plain, with the raw tile subtraction.")
    .def("get_multiply_plain",
         &CT::getMultiplyPlain,
         py::arg("plain"),
         KeepOwnContextAlive(),
         "Returns the element-wise product with the plaintext tile tensor.")
    .def("get_multiply_plain_raw",
         &CT::getMultiplyPlainRaw,
         py::arg("plain"),
         KeepOwnContextAlive(),
         "As get_multiply_plain, with the raw tile multiplication.")
    .def("get_add_scalar",
         &CT::getAddScalar,
         py::arg("val"),
         KeepOwnContextAlive(),
         "Returns a copy with val added to every element.")
    .def("get_multiply_scalar",
         &CT::getMultiplyScalar,
         py::arg("val"),
         KeepOwnContextAlive(),
         "Returns a copy with every element multiplied by val.")
    .def("get_square", &CT::getSquare, KeepOwnContextAlive(), "Returns the element-wise square.")
    .def("get_square_raw",
         &CT::getSquareRaw,
         KeepOwnContextAlive(),
         "As get_square, with the raw tile squaring.")
    .def("get_matrix_multiplication",
         &CT::getMatrixMultiplication,
         py::arg("other"),
         py::arg("sum_dim"),
         KeepOwnContextAlive(),
         R"doc(
         Matrix-vector multiplication with other. Without diagonalization the
         result is the multiply-and-sum of other and this tensor over
         sum_dim. With diagonalization other is a diagonalized matrix such as
         [(d)16/t1,6/t2,1/t3] and this tensor a vector such as
         [16/t1*t2,1/t3], giving [*/t1,6/t2,1/t3]; then other is diagonalized
         and this tensor is not, this tile size 0 equals other's tile sizes 0
         and 1 multiplied, this original size 0 equals other's original size
         0, this tensor's dimensions 1 onward equal other's dimensions 2
         onward, and sum_dim is 0.

         :param other: A CTileTensor or PTileTensor.
         :param sum_dim: The dimension to sum over.
         )doc")
    .def("get_multiply_and_sum",
         [](const CT& t, const CT& other, int sumDim) {
           // Uses a lambda instead of a member pointer so that the call goes through a TileTensor
           // reference. Name lookup then finds the getMultiplyAndSum declared in TileTensor, which
           // a same-named member of CTileTensor would otherwise hide; if the base member is
           // virtual, the call still dispatches to the override.
           const TileTensor& self = t;
           // other must be a CTileTensor here; a plaintext operand goes through
           // get_multiply_plain_and_sum instead. sum_dim is passed through unchanged, and the
           // result is returned to Python with KeepOwnContextAlive, like the other get_ forms.
           return self.getMultiplyAndSum(other, sumDim);
         },
         py::arg("other"),
         py::arg("sum_dim"),
         KeepOwnContextAlive(),
         "Returns a copy on which multiply_and_sum was applied.")
    .def("get_multiply_plain_and_sum",
         &CT::getMultiplyPlainAndSum,
         py::arg("other"),
         py::arg("sum_dim"),
         KeepOwnContextAlive(),
         "Returns a copy on which multiply_plain_and_sum was applied.")
    .def("get_relinearize",
         &CT::getRelinearize,
         KeepOwnContextAlive(),
         "Returns a copy in which every tile was relinearized.")
    .def("get_rescale",
         &CT::getRescale,
         KeepOwnContextAlive(),
         "Returns a copy in which every tile was rescaled.")
    .def("get_sum_over_dim",
         &CT::getSumOverDim,
         py::arg("dim"),
         KeepOwnContextAlive(),
         "Returns a copy summed over the dimension.")
    .def("get_sum_tiles_over_dim",
         &CT::getSumTilesOverDim,
         py::arg("dim"),
         KeepOwnContextAlive(),
         "Returns a copy with the tiles along the dimension summed.")
    .def("get_sum_in_tiles_over_dim",
         &CT::getSumInTilesOverDim,
         py::arg("dim"),
         KeepOwnContextAlive(),
         "Returns a copy summed inside the tiles along the dimension.")
    .def("get_duplicate_over_dim",
         &CT::getDuplicateOverDim,
         py::arg("dim"),
         KeepOwnContextAlive(),
         "Returns a copy in which the dimension was duplicated.")
    .def("get_clear_unknowns",
         &CT::getClearUnknowns,
         KeepOwnContextAlive(),
         "Returns a copy with all unknown slots cleared.")
    .def("add_dim",
         &CT::addDim,
         py::arg("place") = -1,
         "Adds a dimension of original size 1 and tile size 1 at position "
         "place; by default the new dimension comes last.")
    .def("get_reduce_chain_index",
         &CT::getReduceChainIndex,
         KeepOwnContextAlive(),
         "Returns a copy in which the chain index of every tile was reduced.")
    .def("get_set_chain_index",
         py::overload_cast<const CT&>(&CT::getSetChainIndex, py::const_),
         py::arg("other"),
         KeepOwnContextAlive(),
         "Returns a copy brought to the chain index of other.")
    .def("get_set_chain_index",
         py::overload_cast<int>(&CT::getSetChainIndex, py::const_),
         py::arg("chain_index"),
         KeepOwnContextAlive(),
         "Returns a copy brought to the given chain index.")
    .def("get_convolution",
         &CT::getConvolution,
         py::arg("filters"),
         py::arg("biases"),
         py::arg("stride_rows"),
         py::arg("stride_cols"),
         KeepOwnContextAlive(),
         R"doc(
         Returns the convolution of this tensor (the image) with filters,
         adding biases unless they are None, with the given strides.

         :param filters: A CTileTensor.
         :param biases: A CTileTensor or None.
         :param stride_rows: The row stride.
         :param stride_cols: The column stride.
         )doc")
    .def("get_slice",
         &CT::getSlice,
         py::arg("dim"),
         py::arg("start_index"),
         py::arg("slice_depth"),
         KeepOwnContextAlive(),
         R"doc(
         Returns the slice of depth slice_depth that starts at start_index
         along dim. The result has as many dimensions as this tensor; a
         negative dim counts from the last dimension. Along a dimension of
         tile size 1 every valid start and depth is supported; along a
         non-interleaved dimension of tile size above 1, start_index must be
         a multiple of the tile size; along an interleaved one of tile size
         above 1, only start_index 0 is supported.

         :param dim: The dimension.
         :param start_index: The first element.
         :param slice_depth: The number of elements.
         )doc")
    .def("get_flatten",
         &CT::getFlatten,
         py::arg("start_dim"),
         py::arg("end_dim"),
         KeepOwnContextAlive(),
         "Returns a copy on which flatten was applied.")
    .def("re_encrypt",
         &CT::reEncrypt,
         "Decrypts the tensor and encrypts it again, bringing it to the top "
         "chain index.");
}

} // namespace tilecrypt::pybindings
