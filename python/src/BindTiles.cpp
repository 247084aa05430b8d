// Tile, PTile and CTile.

#include "PyTilecrypt.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"

namespace tilecrypt::pybindings {

namespace {

/// Adds the copy constructor __init__(src) to a tile class: a deep copy of
/// src that keeps src's context alive (but not src itself).
template <typename T>
void defCopyConstructor(py::class_<T, Tile, std::shared_ptr<T>>& cls,
                        const char* doc)
{
  // Registers __init__ by hand as a new-style constructor, the mechanism py::init factories also
  // rely on. pybind11 passes the lambda the uninitialised instance's value_and_holder first, and
  // the Python caller supplies only src.
  cls.def(
    "__init__",
    [](py::detail::value_and_holder& vh, const T& src) {
      // Deep copy through T's copy constructor, placed in a shared_ptr so it matches the class's
      // holder type.
      auto copy = std::make_shared<T>(src);
      // construct stores the holder in the instance. The last flag is true when a Python subclass
      // of the bound class is being built, the same value pybind11's own factory constructors
      // pass.
      py::detail::initimpl::construct<py::class_<T, Tile, std::shared_ptr<T>>>(
        vh, std::move(copy), Py_TYPE(vh.inst) != vh.type->type);
    },
    py::detail::is_new_style_constructor(),
    py::arg("src"),
    KeepOwnContextAlive(),
    doc);
}

} // namespace

// Tile is created here directly on the module, with Saveable as its base. It must be registered
// before bindPTile and bindCTile, because pybind11 refuses to create a class whose base type it
// does not yet know.
void bindTile(py::module_& m)
{
  // Every method here binds a Tile member function, so PTile and CTile objects reach them through
  // the base class, with each call dispatched on the C++ object.
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(
    m, "Tile", "A class representing a tile: a vector of numbers, either encrypted or\nencoded.")
    .def("set_scale",
         &Tile::setScale,
         py::arg("scale"),
         R"doc(
         Sets the scale attached to the plaintext or ciphertext as metadata,
         which may change how its content is interpreted.

         :param scale: The scale.
         :raises RuntimeError: where not supported.
         )doc")
    .def("get_scale", &Tile::getScale, "Returns the attached scale.")
    .def("reduce_chain_index",
         &Tile::reduceChainIndex,
         R"doc(
         Lowers the chain index by one.

         :raises RuntimeError: when it is already at its lowest value.
         )doc")
    .def("set_chain_index",
         &Tile::setChainIndex,
         py::arg("chain_index"),
         R"doc(
         Sets the chain index, which is meant to be at most the current one.

         :param chain_index: The chain index.
         :raises RuntimeError: for a value the backend refuses.
         )doc")
    .def("get_chain_index",
         &Tile::getChainIndex,
         "Returns the chain index, or a negative value where chain indexes "
         "are not supported.")
    .def("slot_count", &Tile::slotCount, "Returns the number of slots in this tile.");
}

void bindPTile(py::module_& m)
{
  // Same holder type as Tile, so pybind11 can pass a PTile wherever a Tile or a shared_ptr<Tile>
  // is expected.
  py::class_<PTile, Tile, std::shared_ptr<PTile>> cls(
    m,
    "PTile",
    "A class representing an encoded (unencrypted) plaintext.\n"
    "It's called a PTile because from a high-level point of view\n"
    "we'll usually use several of these combined for holding a more complicated\n"
    "object such as a matrix.");
  // keep_alive<1, 2> keeps the HeContext argument alive for as long as the new PTile.
  cls.def(py::init<const HeContext&>(),
          py::arg("he"),
          py::keep_alive<1, 2>(),
          "Constructs an empty plaintext of the context.");
  // Registered after the context constructor. pybind11 tries __init__ overloads in registration
  // order, so an HeContext argument picks the first and a PTile argument the copy.
  defCopyConstructor(cls, "Copy constructor: a deep copy of src.");
  // __copy__ and __deepcopy__ both return a C++ copy by value, which pybind11 moves into a new
  // Python PTile. The memo dict is ignored, and KeepOwnContextAlive is attached just as on the
  // copy constructor.
  cls
    .def("to_device",
         &PTile::toDevice,
         py::arg("type"),
         py::arg("device_id") = 0,
         R"doc(
         Moves this plaintext to another device.

         :param type: The device type.
         :param device_id: From 0 to n-1 for n devices of the type. Defaults to 0.
         )doc")
    .def("get_current_device",
         &PTile::getCurrentDevice,
         "Returns the device type and device id of this plaintext.")
    .def("is_all_zeroes",
         &PTile::isAllZeroes,
         "Returns whether this plaintext encodes all zeroes.")
    .def("__copy__", [](const PTile& p) { return PTile(p); }, KeepOwnContextAlive())
    .def(
      "__deepcopy__",
      [](const PTile& p, const py::dict&) { return PTile(p); },
      KeepOwnContextAlive());
}

void bindCTile(py::module_& m)
{
  // Shares the Tile base and holder type with PTile, so a CTile also converts to Tile wherever one
  // is expected.
  py::class_<CTile, Tile, std::shared_ptr<CTile>> cls(
    m,
    "CTile",
    R"doc(
    A class representing a ciphertext.
    It's called a tile because several of them are usually combined to hold a
    larger object such as a matrix. The effect of each operation on the chain
    index is documented by the underlying encryption scheme.
    )doc");
  // As for PTile, keep_alive<1, 2> ties the context's lifetime to the new CTile.
  cls.def(py::init<const HeContext&>(),
          py::arg("he"),
          py::keep_alive<1, 2>(),
          "A constructor from an HeContext that constructs an empty object.");
  // Same copy constructor as PTile. The HeContext overload above is tried first, so passing a
  // CTile reaches this one.
  defCopyConstructor(cls, "Copy constructor.");

  // Prefix shared by the docstrings of the operations that also have a raw variant. Each use joins
  // it into a temporary std::string whose c_str() stays valid until the end of the whole chained
  // statement, which includes the def call that reads it.
  const char* const extraSteps =
    "Depending on the scheme it may perform extra light-weight steps for a "
    "smooth sequence of operations; ";

  // Most operations come in pairs, a plain name and a _raw variant, with docstrings pointing from
  // one to the other. Only the methods that return a new tile (__copy__, __deepcopy__,
  // get_conjugate and get_multiply) carry KeepOwnContextAlive; the rest change this tile in place.
  cls.def("__copy__", [](const CTile& c) { return CTile(c); }, KeepOwnContextAlive())
    .def(
      "__deepcopy__",
      [](const CTile& c, const py::dict&) { return CTile(c); },
      KeepOwnContextAlive())
    .def("conjugate",
         &CTile::conjugate,
         (std::string("Conjugates every slot, in place. ") + extraSteps +
          "see conjugate_raw for the scheme's raw operation.")
           .c_str())
    .def("get_conjugate",
         &CTile::getConjugate,
         KeepOwnContextAlive(),
         "Returns a conjugated copy; this tile is unchanged.")
    .def("conjugate_raw", &CTile::conjugateRaw, "See conjugate.")
    .def("add",
         &CTile::add,
         py::arg("other"),
         (std::string("Adds other to this tile, in place. ") + extraSteps +
          "see add_raw for the scheme's raw operation.\n\n:param other: A CTile.")
           .c_str())
    .def("add_raw", &CTile::addRaw, py::arg("other"), "See add.\n\n:param other: A CTile.")
    .def("add_tile",
         &CTile::addTile,
         py::arg("other"),
         "Calls add or add_plain depending on the type of other.\n\n:param other: A CTile or PTile.")
    .def("add_tile_raw",
         &CTile::addTileRaw,
         py::arg("other"),
         "Calls add_raw or add_plain_raw depending on the type of other.\n\n"
         ":param other: A CTile or PTile.")
    .def("sub_tile",
         &CTile::subTile,
         py::arg("other"),
         "Calls sub or sub_plain depending on the type of other.\n\n:param other: A CTile or PTile.")
    .def("sub_tile_raw",
         &CTile::subTileRaw,
         py::arg("other"),
         "Calls sub_raw or sub_plain_raw depending on the type of other.\n\n"
         ":param other: A CTile or PTile.")
    .def("multiply_tile",
         &CTile::multiplyTile,
         py::arg("other"),
         "Calls multiply or multiply_plain depending on the type of other.\n\n"
         ":param other: A CTile or PTile.")
    .def("multiply_tile_raw",
         &CTile::multiplyTileRaw,
         py::arg("other"),
         "Calls multiply_raw or multiply_plain_raw depending on the type of "
         "other.\n\n:param other: A CTile or PTile.")
    .def("multiply",
         &CTile::multiply,
         py::arg("other"),
         (std::string("Multiplies this tile by other, in place. ") + extraSteps +
          "see multiply_raw for the scheme's raw operation.\n\n:param other: A CTile.")
           .c_str())
    .def("multiply_raw",
         &CTile::multiplyRaw,
         py::arg("other"),
         "See multiply.\n\n:param other: A CTile.")
    .def("get_multiply",
         &CTile::getMultiply,
         py::arg("other"),
         KeepOwnContextAlive(),
         "Returns the product of a copy of this tile and other; both are "
         "unchanged.\n\n:param other: A CTile.")
    .def("sub",
         &CTile::sub,
         py::arg("other"),
         (std::string("Subtracts other from this tile, in place. ") + extraSteps +
          "see sub_raw for the scheme's raw operation.\n\n:param other: A CTile.")
           .c_str())
    .def("sub_raw", &CTile::subRaw, py::arg("other"), "See sub.\n\n:param other: A CTile.")
    .def("add_plain",
         &CTile::addPlain,
         py::arg("other"),
         (std::string("Adds a plaintext, in place. ") + extraSteps +
          "see add_plain_raw for the scheme's raw operation.\n\n:param other: A PTile.")
           .c_str())
    .def("add_plain_raw",
         &CTile::addPlainRaw,
         py::arg("other"),
         "See add_plain.\n\n:param other: A PTile.")
    .def("sub_plain",
         &CTile::subPlain,
         py::arg("other"),
         (std::string("Subtracts a plaintext, in place. ") + extraSteps +
          "see sub_plain_raw for the scheme's raw operation.\n\n:param other: A PTile.")
           .c_str())
    .def("sub_plain_raw",
         &CTile::subPlainRaw,
         py::arg("other"),
         "See sub_plain.\n\n:param other: A PTile.")
    .def("multiply_plain",
         &CTile::multiplyPlain,
         py::arg("other"),
         (std::string("Multiplies by a plaintext, in place. ") + extraSteps +
          "see multiply_plain_raw for the scheme's raw operation.\n\n:param other: A PTile.")
           .c_str())
    .def("multiply_plain_raw",
         &CTile::multiplyPlainRaw,
         py::arg("other"),
         "See multiply_plain.\n\n:param other: A PTile.");

  // For add_scalar and inner_sum, pybind11 first tries each overload without implicit conversions,
  // then again with them. So Python 3 reaches the int add_scalar, 2.5 the double one and 1j the
  // complex one. A value that needs conversion goes to the first registered overload that accepts
  // it, which for add_scalar is the complex one. inner_sum with no arguments selects the first
  // overload, and two or three arguments the second. clear_last_n_slots and the other methods
  // without py::arg take their arguments positionally only.
  cls
    .def("square",
         &CTile::square,
         (std::string("Squares every slot, in place. ") + extraSteps +
          "see square_raw for the scheme's raw operation.")
           .c_str())
    .def("square_raw", &CTile::squareRaw, "See square.")
    .def("rotate",
         &CTile::rotate,
         py::arg("n"),
         R"doc(
         Rotates left by n, in place: slot i receives what slot i+n held,
         cyclically.

         :param n: The offset; negative values rotate right.
         :type n: int
         )doc")
    .def("multiply_by_changing_scale",
         &CTile::multiplyByChangingScale,
         py::arg("factor"),
         R"doc(
         Multiplies every slot by factor through the scale metadata alone.
         Not available for all schemes; may cause mismatching scales later.

         :param factor: The factor.
         :type factor: float
         :raises RuntimeError: when not supported.
         )doc")
    .def("add_scalar",
         py::overload_cast<const std::complex<double>&>(&CTile::addScalar),
         py::arg("scalar"),
         "Adds a value to every slot.\n\n:param scalar: The value.\n:type scalar: complex")
    .def("add_scalar",
         py::overload_cast<double>(&CTile::addScalar),
         py::arg("scalar"),
         "Adds a value to every slot.\n\n:param scalar: The value.\n:type scalar: float")
    .def("add_scalar",
         py::overload_cast<int>(&CTile::addScalar),
         py::arg("scalar"),
         "Adds a value to every slot.\n\n:param scalar: The value.\n:type scalar: int")
    // An int parameter is matched only by true integers, so that a float
    // (a numpy float32 included) is never truncated on its way in.
    .def("multiply_scalar",
         py::overload_cast<int>(&CTile::multiplyScalar),
         py::arg("scalar").noconvert(),
         "Multiplies every slot by a value.\n\n:param scalar: The value.\n:type scalar: int")
    .def("multiply_scalar",
         py::overload_cast<const std::complex<double>&>(&CTile::multiplyScalar),
         py::arg("scalar"),
         "Multiplies every slot by a value.\n\n:param scalar: The value.\n:type scalar: complex")
    .def("multiply_scalar",
         py::overload_cast<double>(&CTile::multiplyScalar),
         py::arg("scalar"),
         "Multiplies every slot by a value.\n\n:param scalar: The value.\n:type scalar: float")
    .def("multiply_scalar_raw",
         py::overload_cast<const std::complex<double>&>(&CTile::multiplyScalarRaw),
         py::arg("scalar"),
         "See multiply_scalar.\n\n:param scalar: The value.\n:type scalar: complex")
    .def("multiply_scalar_raw",
         py::overload_cast<double>(&CTile::multiplyScalarRaw),
         py::arg("scalar"),
         "See multiply_scalar.\n\n:param scalar: The value.\n:type scalar: float")
    .def("multiply_imaginary_unit",
         &CTile::multiplyImaginaryUnit,
         "Multiplies every slot by the imaginary unit, in place.")
    .def("nullify_imaginary_part",
         &CTile::nullifyImaginaryPart,
         "Sets the imaginary part of every slot to zero, in place.")
    .def("relinearize",
         &CTile::relinearize,
         "Reduces the ciphertext's size after a multiplication. The plain "
         "multiplication does this by itself when needed; ignored when not "
         "needed or not supported.")
    .def("rescale",
         &CTile::rescale,
         (std::string("Reduces the modulus bits and the attached scale. The "
                      "plain multiplication does this by itself; ignored when "
                      "not needed or not supported. ") +
          extraSteps + "see rescale_raw for the scheme's raw rescale.")
           .c_str())
    .def("rescale_raw", &CTile::rescaleRaw, "See rescale.")
    .def("negate", &CTile::negate, "Negates every slot, in place.")
    .def("inner_sum",
         py::overload_cast<>(&CTile::innerSum),
         "Leaves the sum of all slots in every slot.")
    .def("inner_sum",
         py::overload_cast<int, int, bool>(&CTile::innerSum),
         py::arg("rot1"),
         py::arg("rot2"),
         py::arg("reverse") = false,
         R"doc(
         Rotations and additions with the offsets rot1, 2*rot1, 4*rot1, ...
         below rot2. Complicated to use properly; meant for higher-level
         algorithms.

         :param rot1: The first offset.
         :type rot1: int
         :param rot2: The bound of the offsets.
         :type rot2: int
         :param reverse: Rotate the other way. Defaults to False.
         :type reverse: bool
         )doc")
    .def("sum_exp_by_squaring_left_to_right",
         &CTile::sumExpBySquaringLeftToRight,
         py::arg("n"),
         R"doc(
         Afterwards slot i holds the sum of slots i, i+1, ..., i+n-1,
         cyclically; summed in the manner of left-to-right repeated squaring.

         :param n: The number of slots summed.
         :type n: int
         )doc")
    .def("sum_exp_by_squaring_right_to_left",
         &CTile::sumExpBySquaringRightToLeft,
         py::arg("n"),
         R"doc(
         The same result as sum_exp_by_squaring_left_to_right, in the manner
         of right-to-left repeated squaring.

         :param n: The number of slots summed.
         :type n: int
         )doc")
    .def("clear_last_n_slots",
         &CTile::clearLastNSlots,
         R"doc(
         Sets the last n slots to zero.

         :param n: The number of slots.
         :type n: int
         :raises ValueError: when n is negative or greater than the number of slots.
         )doc")
    .def("bootstrap",
         &CTile::bootstrap,
         R"doc(
         Raises the chain index, allowing more multiplications; only on a
         context initialized as bootstrappable. Likely time-consuming; may add
         noise in some schemes such as CKKS.

         :raises RuntimeError: when the context is not bootstrappable.
         )doc")
    .def("to_device",
         &CTile::toDevice,
         py::arg("type"),
         py::arg("device_id") = 0,
         R"doc(
         Moves the tile to a device.

         :param type: The device type.
         :type type: DeviceType
         :param device_id: From 0 to n-1 for n devices of the type. Defaults to 0.
         :type device_id: int
         )doc")
    .def("get_current_device",
         &CTile::getCurrentDevice,
         "Returns the device type and device index where the tile lies.\n\n"
         ":rtype: DeviceType, int")
    .def("get_size",
         &CTile::getSize,
         "Returns the number of polynomials in the ciphertext.\n\n:rtype: int")
    .def("is_empty",
         &CTile::isEmpty,
         "Returns whether the tile holds no encryption of any value.")
    .def("get_estimated_memory_usage_bytes",
         &CTile::getEstimatedMemoryUsageBytes,
         "Returns the estimated memory use in bytes, or -1 when not supported.")
    .def("get_he_context",
         &CTile::getHeContext,
         "Returns the context used to initialize the tile.")
    .def("assert_correct_scale",
         &CTile::assertCorrectScale,
         py::arg("message") = "",
         py::arg("warn_epsilon") = 1e-20,
         py::arg("error_epsilon") = 1e-10,
         py::arg("fix") = true,
         py::arg("target_scale") = -1,
         R"doc(
         Verifies the tile's scale and optionally corrects it.

         :param message: Goes into the warning and the error text.
         :type message: str
         :param warn_epsilon: A larger relative difference prints a warning.
         :type warn_epsilon: float
         :param error_epsilon: A larger relative difference raises RuntimeError.
         :type error_epsilon: float
         :param fix: Set the scale to the target afterwards.
         :type fix: bool
         :param target_scale: -1 for the accurate scale of the tile's level.
         :type target_scale: float
         )doc");
}

} // namespace tilecrypt::pybindings
