// Logistic regression, its plain twin, and the linear-regression estimator
// that fits a multiple linear regression on encrypted inputs.

#include "PyTilecrypt.h"

#include "ai/PlainModelHyperParams.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/LinearRegressionEstimator.h"

namespace tilecrypt::pybindings {

// Exposes the linear-regression estimator and the logistic-regression types to Python. The
// estimator is used in this order: encode_encrypt turns numpy arrays into DoubleTensors and then
// into a list of encrypted CTileTensors, fit_multiple_linear_regression fits on those tensors, and
// decrypt_decode_phi returns the coefficients. set_inverse_approximation_precision adjusts the
// estimator between these steps. The encrypted LogisticRegression and the plain
// LogisticRegressionPlain get constructors and accessors here, and they inherit training and
// prediction from the HeModel and PlainModel bases. Two enums are also registered for activation
// and input-distribution choices.
void bindLinearRegressionEstimator(py::module_& m)
{
  using E = LinearRegressionEstimator;
  // The keep_alive<1, 2> on the constructor keeps the Python HeContext (argument 2) alive for as
  // long as the estimator (argument 1) lives. The estimator is built from a const reference to
  // that context, so the context must outlive it.
  py::class_<E, SaveableBasic, std::shared_ptr<E>>(
    m, "LinearRegressionEstimator", "A class for fitting a Linear-Regression Model.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         A constructor. Constructs an empty object.

         :param he: An HeContext.
         )doc")
    .def(
      "fit_multiple_linear_regression",
      [](E& e, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
        // Python hands over tensors held as non-const shared pointers, but the C++ method takes
        // pointers to const. The range constructor converts each pointer and shares ownership of
        // the same tensor, so nothing is re-encrypted.
        e.fitMultipleLinearRegression(
          std::vector<std::shared_ptr<const CTileTensor>>(inputs.begin(), inputs.end()));
      },
      py::arg("inputs"),
      R"doc(
      Fits this linear-regression model on the given inputs, for a regression
      with more than one variable.

      :param inputs: The encrypted fitting inputs (xTrain and yTrain), which
          encode_encrypt() of this class can produce.
      )doc")
    .def(
      "encode_encrypt",
      [](const E& e, const std::vector<NumpyIn<double>>& inputs) {
        // Arrays are converted in the order given, so the xTrain-then-yTrain order in the
        // docstring reaches encodeEncrypt unchanged. An empty list gives an empty plain vector.
        std::vector<std::shared_ptr<const DoubleTensor>> plain;
        plain.reserve(inputs.size());
        for (const auto& a : inputs)
          plain.push_back(numpyToDoubleTensorPtr(a));
        // encodeEncrypt fills this output parameter. The returned Python list has one element per
        // tensor it produces, in the same order.
        std::vector<std::shared_ptr<const CTileTensor>> out;
        e.encodeEncrypt(out, plain);
        py::list res;
        for (const auto& t : out) {
          // The Python class is registered for non-const CTileTensor, so the const is cast away
          // before wrapping. The wrapper shares ownership of the same tensor. keepOwnContextAlive
          // then runs on each wrapper before it is appended.
          py::object obj = py::cast(std::const_pointer_cast<CTileTensor>(t));
          keepOwnContextAlive(obj);
          res.append(obj);
        }
        return res;
      },
      py::arg("inputs"),
      R"doc(
      Encodes and encrypts the given inputs to be sent to
      fitMultipleLinearRegression() function.

      :param inputs: should contain two elements, xTrain and yTrain in this
          order.
      )doc")
    .def("set_inverse_approximation_precision",
         &E::setInverseApproximationPrecision,
         py::arg("precision"),
         R"doc(
         Controls the precision of the inverse approximation used by the
         estimator; a higher value increases accuracy at the cost of run time.

         :param precision: The desired precision
         )doc")
    .def("decrypt_decode_phi",
         &E::decryptDecodePhi,
         R"doc(
         Decrypts and decodes the model coefficients computed by
         fitMultipleLinearRegression() and returns them.
         )doc");
}

void bindLogisticRegression(py::module_& m)
{
  // Each C++ enumerator is exposed under its own name. Python code selects activations through
  // these names.
  py::enum_<LRActivationType>(m, "LRActivation",
                              "Types of logistic regression activation functions.")
    .value("SIGMOID_POLY_3", LRActivationType::SIGMOID_POLY_3)
    .value("SIGMOID_POLY_7", LRActivationType::SIGMOID_POLY_7)
    .value("SIGMOID_POLY_9", LRActivationType::SIGMOID_POLY_9)
    .value("SIGN", LRActivationType::SIGN)
    .value("NONE", LRActivationType::NONE)
    .value("DEFAULT", LRActivationType::DEFAULT);
  // These enumerators are written without a type qualifier, unlike the LRActivationType values
  // above.
  py::enum_<LRDistribution>(m, "LRDistribution",
                            "Types of linear regression input distributions.")
    .value("LR_NORMAL_DISTRIBUTION", LR_NORMAL_DISTRIBUTION)
    .value("LR_UNIFORM_DISTRIBUTION", LR_UNIFORM_DISTRIBUTION)
    .value("LR_UNKNOWN_DISTRIBUTION", LR_UNKNOWN_DISTRIBUTION);

  // HeModel is named as the base so Python sees the inherited HeModel methods. The HeModel class
  // must already be registered, which bindModelBases does, before this line runs.
  py::class_<LogisticRegression, HeModel, std::shared_ptr<LogisticRegression>>(
    m, "LogisticRegression",
    "An encrypted logistic regression model that supports training and inference.")
    .def(py::init<>(), "A constructor, constructs an empty object.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         KeepOwnContextAlive(),
         R"doc(
         A constructor from HeContext, constructs an empty object.

         :param he: The heContext.
         )doc")
    .def("get_activation",
         &LogisticRegression::getActivation,
         "Gets the activation to be used in the LogisticRegression\nprediction.")
    .def("get_negate_sigmoid",
         &LogisticRegression::getNegateSigmoid,
         "Whether the input of the activation will be negated before applying "
         "the activation")
    .def("get_num_features",
         &LogisticRegression::getNumFeatures,
         "Gets the number of columns in the data.");

  // The factory returns a shared_ptr to match the declared holder type. PlainModel must already be
  // registered as the base class.
  py::class_<LogisticRegressionPlain, PlainModel,
             std::shared_ptr<LogisticRegressionPlain>>(
    m, "LogisticRegressionPlain",
    "A plaintext representation of a LogisticRegression model.")
    .def(py::init([]() { return std::make_shared<LogisticRegressionPlain>(); }))
    .def("get_activation",
         &LogisticRegressionPlain::getActivation,
         "Gets the activation to be used in the LogisticRegressionPlain\nprediction.")
    .def(
      "get_weights",
      [](const LogisticRegressionPlain& p) { return doubleTensorToNumpy(p.getWeights()); },
      "Returns the model weights.")
    .def(
      "get_bias",
      [](const LogisticRegressionPlain& p) { return doubleTensorToNumpy(p.getBias()); },
      "Returns the model bias.");
}

} // namespace tilecrypt::pybindings
