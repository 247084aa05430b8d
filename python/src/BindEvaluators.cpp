// CTileVector, NativeFunctionEvaluator, FunctionEvaluator (with EvalType and
// SigmoidType), TTFunctionEvaluator, NumberConfig and Padding2d.

#include "PyTilecrypt.h"

#include "BoundVector.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/NativeFunctionEvaluator.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/NumberConfig.h"
#include "math/Padding2d.h"
#include "math/TTFunctionEvaluator.h"

namespace tilecrypt::pybindings {

// bindNativeFunctionEvaluator registers the CTileVector container type, then
// NativeFunctionEvaluator, whose total_product is documented as taking a CTileVector.
void bindNativeFunctionEvaluator(py::module_& m)
{
  // CTileVector is registered through the bindVectorOfViews helper from BoundVector.h.
  bindVectorOfViews<CTile>(m, "CTileVector", "A vector (list) of CTile objects.");

  // Unlike the other evaluators in this file, this constructor takes a non-const HeContext&.
  // keep_alive<1, 2> keeps the context alive for as long as the evaluator lives.
  py::class_<NativeFunctionEvaluator>(
    m,
    "NativeFunctionEvaluator",
    "\n    Class for holding functions supplied directly by underlying schemes.\n  ")
    .def(py::init<HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         A constructor from HeContext that constructs an empty object.

         :param he: The context.
         )doc")
    .def("power_in_place",
         &NativeFunctionEvaluator::powerInPlace,
         py::arg("c"),
         py::arg("p"),
         R"doc(
         Raises every slot of c to the power p, in place.

         :param c: The ciphertext.
         :type c: CTile
         :param p: The power.
         :type p: int
         )doc")
    .def(
      "total_product",
      [](const NativeFunctionEvaluator& fe, const std::vector<CTile>& v, const HeContext& he) {
        // The binding rejects an empty vector before calling totalProduct. pybind11 turns
        // std::invalid_argument into a Python ValueError.
        if (v.empty())
          throw std::invalid_argument("Empty multiplicands vector");
        // The result is built on the he argument passed by the caller, not on a context taken from
        // the tiles.
        CTile res(he);
        // totalProduct writes the product of every tile of v into res, and res is then returned by
        // value.
        fe.totalProduct(res, v);
        return res;
      },
      py::arg("v"),
      py::arg("he"),
      KeepOwnContextAlive(),
      R"doc(
      Returns the element-wise product of the tiles of v, computed in a
      depth-efficient manner.

      :param v: The multiplicands.
      :type v: CTileVector
      :param he: The context.
      :return: The multiplication result.
      :rtype: CTile
      )doc");
}

// bindFunctionEvaluator registers EvalType, SigmoidType and FunctionEvaluator. It must run before
// bindTTFunctionEvaluator, because the MIN_DEPTH default there is converted to a Python object
// when its .def runs, and that conversion needs EvalType already registered.
void bindFunctionEvaluator(py::module_& m)
{
  // No export_values call is made, so Python reaches the members only as attributes, for example
  // EvalType.MIN_DEPTH.
  py::enum_<EvalType>(m, "EvalType", "A type to specify a polynomial evaluation algorithm.")
    .value("PATERSONSTOCKMAYER",
           PATERSONSTOCKMAYER,
           "Polynomial evaluation by the Paterson-Stockmeyer algorithm; the "
           "other methods ran faster in internal benchmarks.")
    .value("EFFICIENT_POWERS",
           EFFICIENT_POWERS,
           "Reuses computed powers; fewer multiplications than MIN_DEPTH, but "
           "may consume one chain index more.")
    .value("MIN_DEPTH",
           MIN_DEPTH,
           "Minimises the multiplication depth; may need more multiplications "
           "than EFFICIENT_POWERS. The default, recommended in most cases.")
    .value("NUMERICAL_STABILITY",
           NUMERICAL_STABILITY,
           "Improves numerical stability at the cost of slower computation; "
           "may consume one chain index more than MIN_DEPTH. Recommended for "
           "high-degree polynomials or very small coefficients.");

  // The sigmoid_in_place method of TTFunctionEvaluator takes these values as its type argument.
  py::enum_<SigmoidType>(
    m, "SigmoidType", "A type to specify a polynomial degree for sigmoid approximation.")
    .value("SIGMOID_DEGREE_3_POLYNOMIAL",
           SIGMOID_DEGREE_3_POLYNOMIAL,
           "Degree 3 polynomial approximation of sigmoid for the range [-7, 7].")
    .value("SIGMOID_DEGREE_7_POLYNOMIAL",
           SIGMOID_DEGREE_7_POLYNOMIAL,
           "Degree 7 polynomial approximation of sigmoid for the range [-7.7, 7.7].")
    .value("SIGMOID_DEGREE_9_POLYNOMIAL",
           SIGMOID_DEGREE_9_POLYNOMIAL,
           "Degree 9 polynomial approximation of sigmoid for the range [-7.8, 7.8].");

  // No holder type is given, so pybind11 uses its default std::unique_ptr holder, which matches
  // the make_unique factory below.
  py::class_<FunctionEvaluator>(
    m,
    "FunctionEvaluator",
    "A class to evaluate available functions on CTile objects, such as an "
    "approximate inverse.")
    .def(py::init([](const HeContext& he) {
           // Verbosity is fixed at VERBOSITY_NONE, and Python has no way to change it.
           return std::make_unique<FunctionEvaluator>(he, VERBOSITY_NONE);
         }),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "A constructor from HeContext.\n\n:param he: The context.")
    .def(
      "inverse_positive",
      [](const FunctionEvaluator& fe, const CTile& src, double lower, double upper, int bits) {
        // src is copied first because inversePositive works in place, which keeps the caller's
        // tile unchanged. bit_resolution defaults to 5 in the binding.
        CTile res(src);
        // lower and upper are forwarded as given, and the binding does not check their order or
        // sign.
        fe.inversePositive(res, lower, upper, bits);
        // The modified copy is returned, and the original src is left untouched.
        return res;
      },
      py::arg("src"),
      py::arg("lower_bound"),
      py::arg("upper_bound"),
      py::arg("bit_resolution") = 5,
      KeepOwnContextAlive(),
      R"doc(
      Returns an approximation of 1/x of every slot of src, for values
      between the bounds; src is unchanged. A tighter range gives a more
      accurate result; a higher bit_resolution a more accurate result at the
      cost of more multiplication depth.

      :param src: The ciphertext.
      :param lower_bound: A lower bound on the values.
      :param upper_bound: An upper bound on the values.
      :param bit_resolution: Defaults to 5.
      )doc")
    .def("compareInPlace",
         &FunctionEvaluator::compareInPlace,
         py::arg("a"),
         py::arg("b"),
         py::arg("g_rep"),
         py::arg("f_rep"),
         py::arg("max_possible_abs_of_diff"),
         R"doc(
         Overwrites a with the comparison of a and b: about 1 where a > b,
         about 0 where a < b and 0.5 where they are equal, computed as the sign
         of a - b.

         :param a: The first ciphertext.
         :param b: A CTile or PTile.
         :param g_rep: The number of g steps.
         :param f_rep: The number of f steps.
         :param max_possible_abs_of_diff: A bound on |a - b|.
         )doc")
    .def("compare",
         &FunctionEvaluator::compare,
         py::arg("a"),
         py::arg("b"),
         py::arg("g_rep"),
         py::arg("f_rep"),
         py::arg("max_possible_abs_of_diff"),
         KeepOwnContextAlive(),
         "As compareInPlace, but returns the result and leaves a unchanged.")
    .def("sign",
         &FunctionEvaluator::sign,
         py::arg("a"),
         py::arg("g_rep"),
         py::arg("f_rep"),
         py::arg("max_abs_val") = 1,
         py::arg("binary_res") = false,
         KeepOwnContextAlive(),
         R"doc(
         Returns the approximate sign of every slot, as a composition of two
         degree-7 polynomials g and f applied g_rep and f_rep times; a must
         lie within [-max_abs_val, max_abs_val]. With binary_res the result is
         near 0 for negative and near 1 for positive values, else near -1 and
         near 1.

         :param a: The ciphertext.
         :param g_rep: The number of g steps.
         :param f_rep: The number of f steps.
         :param max_abs_val: Defaults to 1.
         :param binary_res: Defaults to False.
         )doc")
    .def(
      "one_hot",
      [](const FunctionEvaluator& fe, const CTile& src, const NumpyIn<double>& values) {
        // oneHot fills the empty vector res, and possible_values is first converted from numpy to
        // std::vector<double>.
        std::vector<CTile> res;
        fe.oneHot(res, src, numpyToVector<double>(values));
        // The std::vector<CTile> is returned by value. KeepItemContextsAlive<CTile> is attached as
        // the call policy for this result.
        return res;
      },
      py::arg("src"),
      py::arg("possible_values"),
      boundvector::KeepItemContextsAlive<CTile>(),
      R"doc(
      Returns one indicator tile per value, in the order of possible_values:
      tile i holds 1 in slot j when src[j] equals possible_values[i], else 0.

      :param src: The ciphertext.
      :param possible_values: The values.
      :rtype: CTileVector
      )doc");
}

// bindTTFunctionEvaluator registers TTFunctionEvaluator, whose methods work on whole CTileTensor
// objects. Its poly_eval_in_place default uses EvalType, so bindFunctionEvaluator must have run
// first.
void bindTTFunctionEvaluator(py::module_& m)
{
  // poly_eval_in_place has two overloads. pybind11 tries them in the order they are registered and
  // calls the first one whose arguments convert: numpy coefficients with an EvalType, or a
  // sequence of CTile with a normalized flag.
  py::class_<TTFunctionEvaluator>(
    m,
    "TTFunctionEvaluator",
    "This class is used to evaluate different available functions on "
    "CTileTensor objects, such as polynomial evaluation and sigmoid.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "A constructor from HeContext.\n\n:param he: The context.")
    .def(
      "inverse_positive",
      [](const TTFunctionEvaluator& fe,
         const CTileTensor& src,
         double lower,
         double upper,
         int bits) {
        // The tensor is copied so the in-place inversePositive leaves src unchanged, which matches
        // the single-tile version above.
        CTileTensor res(src);
        // The bounds and bit_resolution (default 5) are forwarded unchanged.
        fe.inversePositive(res, lower, upper, bits);
        // The processed copy is returned to Python.
        return res;
      },
      py::arg("src"),
      py::arg("lower_bound"),
      py::arg("upper_bound"),
      py::arg("bit_resolution") = 5,
      KeepOwnContextAlive(),
      R"doc(
      Returns an approximation of 1/x of every element of src, which stays
      unchanged. The tighter the bounds on the values, the more accurate the
      result; a higher bit_resolution gives more accuracy for more
      multiplication depth.

      :param src: The tile tensor.
      :param lower_bound: A lower bound on the values.
      :param upper_bound: An upper bound on the values.
      :param bit_resolution: Defaults to 5.
      )doc")
    .def(
      "poly_eval_in_place",
      [](const TTFunctionEvaluator& fe,
         CTileTensor& src,
         const NumpyIn<double>& coefs,
         EvalType type) { fe.polyEvalInPlace(src, numpyToVector<double>(coefs), type); },
      py::arg("src"),
      py::arg("coefs"),
      py::arg("type") = MIN_DEPTH,
      R"doc(
      Evaluates the plain polynomial with these coefficients on src, in
      place, with the given evaluation algorithm.

      :param src: The tile tensor.
      :param coefs: The coefficients, the free one first.
      :param type: The algorithm. Defaults to MIN_DEPTH.
      )doc")
    .def(
      "poly_eval_in_place",
      [](const TTFunctionEvaluator& fe,
         CTileTensor& src,
         const std::vector<CTile>& coefs,
         bool normalized) {
        // Only this encrypted-coefficient overload checks for emptiness in the binding. An empty
        // list raises ValueError before polyEvalInPlace runs.
        if (coefs.empty())
          throw std::invalid_argument("The coefficients vector is empty");
        // normalized defaults to False and is passed through as given. src is modified in place,
        // and nothing is returned.
        fe.polyEvalInPlace(src, coefs, normalized);
      },
      py::arg("src"),
      py::arg("coefs"),
      py::arg("normalized") = false,
      R"doc(
      Evaluates the polynomial whose coefficients are the ciphertexts of coefs
      (the first one free) on src, in place. With normalized a further term
      of coefficient 1 and power len(coefs) is added.

      :param src: The tile tensor.
      :param coefs: The encrypted coefficients.
      :type coefs: CTileVector
      :param normalized: Defaults to False.
      )doc")
    .def("pow_in_place",
         &TTFunctionEvaluator::powInPlace,
         py::arg("src"),
         py::arg("degree"),
         "Raises every element to the power degree, in place.")
    .def("sigmoid_in_place",
         &TTFunctionEvaluator::sigmoidInPlace,
         py::arg("src"),
         py::arg("type"),
         "Replaces every element by a polynomial approximation of its sigmoid, "
         "whose degree (3, 7 or 9) the type chooses.")
    .def("sign_in_place",
         &TTFunctionEvaluator::signInPlace,
         py::arg("src"),
         py::arg("gRep"),
         py::arg("fRep"),
         py::arg("max_abs_val") = 1,
         py::arg("binary_res") = false,
         R"doc(
         Replaces every element by an approximation of its sign, by two
         degree-7 polynomials applied gRep and fRep times; the values must lie
         in [-max_abs_val, max_abs_val]. The result is near -1 and 1, or near
         0 and 1 with binary_res.

         :raises ValueError: when max_abs_val is not a positive number.
         )doc")
    .def("compare",
         &TTFunctionEvaluator::compare,
         py::arg("a"),
         py::arg("b"),
         py::arg("g_rep"),
         py::arg("f_rep"),
         py::arg("max_diff"),
         KeepOwnContextAlive(),
         R"doc(
         Element-wise comparison: near 1 where a > b, near 0 where a < b and
         0.5 where equal. max_diff bounds the absolute difference of the
         inputs.

         :param a: A CTileTensor.
         :param b: A CTileTensor or PTileTensor.
         :raises ValueError: when max_diff is not a positive number.
         )doc");
}

// bindNumberConfig registers the NumberSize and NumberSigned enums before NumberConfig, because
// the static factories take them as arguments.
void bindNumberConfig(py::module_& m)
{
  // These are the four sizes that integer, fixed_point and floating_point accept as size.
  py::enum_<NumberSize>(m, "NumberSize")
    .value("SIZE_1_BIT", SIZE_1_BIT)
    .value("SIZE_8_BIT", SIZE_8_BIT)
    .value("SIZE_16_BIT", SIZE_16_BIT)
    .value("SIZE_32_BIT", SIZE_32_BIT);
  // These are the signedness values that integer and fixed_point take as sign.
  py::enum_<NumberSigned>(m, "NumberSigned")
    .value("SIGNED", SIGNED)
    .value("UNSIGNED", UNSIGNED);

  // NumberConfig derives from SaveableBasic and is held by std::shared_ptr. Besides the default
  // constructor, instances come from the static factories bit, integer, fixed_point and
  // floating_point.
  py::class_<NumberConfig, SaveableBasic, std::shared_ptr<NumberConfig>>(
    m,
    "NumberConfig",
    "\n    A class to define the configuration of a number when represented in\n"
    "    memory.\n  ")
    .def(py::init<>())
    .def_static("bit", &NumberConfig::bit, "A configuration describing a 1-bit number.")
    .def_static("integer",
                &NumberConfig::integer,
                py::arg("size"),
                py::arg("sign"),
                "A configuration describing an integer of the given size and signedness.")
    .def_static("fixed_point",
                &NumberConfig::fixedPoint,
                py::arg("size"),
                py::arg("sign"),
                py::arg("fractional_part_bits"),
                "A configuration describing a fraction in fixed point, with the "
                "given number of bits for the fractional part.")
    .def_static("floating_point",
                &NumberConfig::floatingPoint,
                py::arg("size"),
                "A configuration describing a fraction in floating point.");
}

// bindPadding2d registers Padding2d with a std::shared_ptr holder and Printable as its base class.
void bindPadding2d(py::module_& m)
{
  // left, right, up and down are bound read/write, so Python can set them one at a time or all
  // four at once with set. all_zero and the two max getters read those same fields.
  py::class_<Padding2d, Printable, std::shared_ptr<Padding2d>>(
    m,
    "Padding2d",
    "\n    A structure that holds padding for a 2d array.\n"
    "    Used to specify convolution and mean pooling padding.\n  ")
    .def(py::init<>(),
         "\n    A constructor. Creates a Padding2d with support for default\n"
         "    functionalities.\n  ")
    .def(py::init<int, int, int, int>(),
         py::arg("left"),
         py::arg("right"),
         py::arg("up"),
         py::arg("down"),
         R"doc(
         Construct a new Padding 2d object

         :param left: Left padding
         :type left: int
         :param right: Right padding
         :type right: int
         :param up: Up padding
         :type up: int
         :param down: Down padding
         :type down: int
         )doc")
    .def_readwrite("left", &Padding2d::left, " Left padding ")
    .def_readwrite("right", &Padding2d::right, " Right padding ")
    .def_readwrite("up", &Padding2d::up, " Up padding ")
    .def_readwrite("down", &Padding2d::down, " Down padding ")
    .def("all_zero", &Padding2d::allZero, " Returns if all padding values are zero ")
    .def("set",
         &Padding2d::set,
         py::arg("left"),
         py::arg("right"),
         py::arg("up"),
         py::arg("down"),
         R"doc(
         Set padding values

         :param left: Left padding
         :type left: int
         :param right: Right padding
         :type right: int
         :param up: Up padding
         :type up: int
         :param down: Down padding
         :type down: int
         )doc")
    .def("get_max_left_right",
         &Padding2d::getMaxLeftRight,
         " Returns the maximum of left and right padding ")
    .def("get_max_up_down",
         &Padding2d::getMaxUpDown,
         " Returns the maximum of up and down padding ");
}

} // namespace tilecrypt::pybindings
