// The hyper-parameters of plain models: FitHyperParams, shared by training
// algorithms, and PlainModelHyperParams, every hyper-parameter of a plain
// model with one FitHyperParams inside it.

#include "PyTilecrypt.h"

#include <pybind11/stl.h>

#include <sstream>

#include "ai/PlainModelHyperParams.h"

namespace tilecrypt::pybindings {

namespace {

using HP = PlainModelHyperParams;

/// A read/write property whose reading is a view of the field inside its
/// owner (the owner stays alive while the view lives) and whose writing
/// copies the value of an object of the field's class.
template <typename T>
void defViewProperty(py::class_<HP, std::shared_ptr<HP>>& cls,
                     const char* name,
                     T HP::*field,
                     const char* doc)
{
  // The getter takes self as a py::object rather than HP&, so the Python owner itself can be
  // handed to makeView. The setter takes HP& and copy-assigns, so after hp.fit_hyper_params = x,
  // later changes to x do not reach hp.
  cls.def_property(
    name,
    [field](py::object self) {
      // The owner pointer comes from the Python object and is captured by the address lambda
      // together with the member pointer.
      HP* owner = &self.cast<HP&>();
      // Each call of the lambda recomputes the field's address from owner and the member pointer
      // and returns it as void*.
      return makeView(self, owner->*field,
                      [owner, field]() -> void* { return &(owner->*field); });
    },
    [field](HP& hp, const T& value) { hp.*field = value; },
    doc);
}

} // namespace

// bindHyperParamsAndPlainModel registers FitHyperParams and PlainModelHyperParams, then calls
// bindPlainModel at the end.
void bindHyperParamsAndPlainModel(py::module_& m)
{
  // No constructor is bound for FitHyperParams, so Python reaches one through
  // PlainModelHyperParams.fit_hyper_params. Its four fields are plain read/write members.
  py::class_<FitHyperParams, std::shared_ptr<FitHyperParams>>(
    m, "FitHyperParams", "Hyper parameters common to most fitting algorithms")
    .def_readwrite("fit_batch_size",
                   &FitHyperParams::fitBatchSize,
                   "Size of the batches to be used when training using\n"
                   "stochastic gradient descent.")
    .def_readwrite("learning_rate", &FitHyperParams::learningRate,
                   "Learning rate for training.")
    .def_readwrite("number_of_iterations", &FitHyperParams::numberOfIterations,
                   "Number of iterations in training.")
    .def_readwrite("number_of_epochs", &FitHyperParams::numberOfEpochs,
                   "Number of epochs in training.");

  // The class object is kept in cls because defViewProperty needs it. For that reason the chain of
  // defs is broken at each view property and then resumed.
  py::class_<HP, std::shared_ptr<HP>> cls(
    m, "PlainModelHyperParams",
    "A struct for the hyperparameters of the plain AI model.");
  // The factory returns a std::shared_ptr, which matches the holder type declared for the class.
  cls.def(py::init([]() { return std::make_shared<HP>(); }),
          "A constructor, construct an empty object.")
    .def("load",
         py::overload_cast<const std::string&>(&HP::load),
         py::arg("file"),
         "Load the object from JSON file.\n\n:param file: The name of the JSON file.")
    .def(
      "load_from_buffer",
      [](HP& hp, const py::bytes& buffer) {
        // The Python bytes are copied into a std::string and wrapped in a binary input stream.
        std::istringstream in(bytesToString(buffer),
                              std::ios::in | std::ios::binary);
        // The stream overload of load reads the JSON from memory. overload_cast above picks the
        // file-name overload for the load method, because HP::load is overloaded.
        hp.load(in);
      },
      py::arg("buffer"),
      "Load the object from JSON buffer.\n\n:param buffer: The buffer to load from.")
    .def_readwrite("verbose", &HP::verbose, "Verbosity flag.")
    .def_readwrite("trainable", &HP::trainable,
                   "Whether the PlainModel object should allow to call fit().");
  // fit_hyper_params returns a view, so hp.fit_hyper_params.learning_rate = 0.1 changes hp itself
  // and not a copy.
  defViewProperty(cls, "fit_hyper_params", &HP::fitHyperParams,
                  "Hyper parameters common to most fitting algorithm");
  // From here to the next view property, the fields are plain def_readwrite members read and
  // written directly.
  cls
    .def_readwrite("init_random_weights", &HP::initRandomWeights,
                   "Initialize the PlainModel with random weights.")
    .def_readwrite("min_rand_value", &HP::minRandValue,
                   "Relevant when init_random_weights is set to True.\n"
                   "A lower limit for the random values.")
    .def_readwrite("max_rand_value", &HP::maxRandValue,
                   "Relevant when init_random_weights is set to True.\n"
                   "An upper limit for the random values.")
    .def_readwrite("sparse_rate", &HP::sparseRate,
                   R"doc(
    Relevant when init_random_weights is set to True.
    The rate of zeroed values. Must be in the range of [0,1].
    0 sets no value to zero; 0.3 sets about 30% of the values to zero and
    gives the other 70% values in the range [min,max).
    )doc")
    .def_readwrite("number_of_features", &HP::numberOfFeatures,
                   "Number of features in an input sample.\n"
                   "Value of -1 indicates it will be determined by the model file.")
    .def_readwrite("model_subclass", &HP::modelSubclass,
                   "A named parameter allowing to name a particular model type,\n"
                   "e.g., a particular class of NN architecture.");
  // logisticRegressionActivation is exposed through the same view helper, so its own attributes
  // can be set in place through hp.
  defViewProperty(cls, "logistic_regression_activation",
                  &HP::logisticRegressionActivation,
                  "Activation used in logistic regression.");
  // use_linear_regression_estimator is bound without a docstring.
  cls.def_readwrite("number_of_classes", &HP::numberOfClasses, "Number of classes.")
    .def_readwrite("use_linear_regression_estimator",
                   &HP::useLinearRegressionEstimator);
  // linearRegressionDistributionX is also exposed as a view of the field inside hp.
  defViewProperty(cls, "linear_regression_distribution_x",
                  &HP::linearRegressionDistributionX,
                  "The distribution type of X values in linear regression training");
  // phi and feature_ranges are properties whose getters return a converted copy, because
  // pybind11/stl.h turns the vectors into Python lists. hp.phi.append(1.0) therefore leaves hp
  // unchanged, and the whole list has to be assigned instead. The Python names grep and frep map
  // to gRep and fRep.
  cls
    .def_readwrite("linear_regression_min_x", &HP::linearRegressionMinX,
                   "The minimum of the values of X in linear regression training "
                   "with uniform or unknown distribution.")
    .def_readwrite("linear_regression_max_x", &HP::linearRegressionMaxX,
                   "The maximum of the values of X in linear regression training "
                   "with uniform or unknown distribution.")
    .def_readwrite("linear_regression_mean_x", &HP::linearRegressionMeanX,
                   "The mean of the values of X in linear regression training "
                   "with normal distribution.")
    .def_readwrite("linear_regression_std_x", &HP::linearRegressionStdX,
                   "The standard deviation of the values of X in linear "
                   "regression training with normal distribution.")
    .def_readwrite("inverse_approximation_precision",
                   &HP::inverseApproximationPrecision,
                   "The approximation precision of the linear regression "
                   "inverse operation.")
    .def_readwrite("negate_sigmoid_input", &HP::negateSigmoidInput,
                   "Whether to negate the input to the Sigmoid activation function.")
    .def_readwrite("p", &HP::p,
                   "Arima model parameter: number of past values effecting "
                   "current value")
    .def_readwrite("d", &HP::d, "Arima model parameter: number of differentiations")
    .def_readwrite("q", &HP::q,
                   "Arima model parameter: number of past errors effecting "
                   "current value")
    .def_readwrite("num_values_used_for_prediction",
                   &HP::numValuesUsedForPrediction,
                   R"doc(
    The number of previous values of the time series used in prediction. A
    greater value raises the prediction precision (compared to a plain ARIMA
    model) at the cost of a higher multiplication depth.
    )doc")
    .def_readwrite("num_samples", &HP::numSamples,
                   "Number of values to use for fitting and training.")
    .def_readwrite("mu", &HP::mu, "The mu coefficient of the Arima model.")
    .def_readwrite("theta1", &HP::theta1, "The theta1 coefficient of the Arima model.")
    .def_readwrite("varw", &HP::varw, "The error variance of the Arima model.")
    .def_property(
      "phi",
      [](const HP& hp) { return hp.phi; },
      [](HP& hp, const std::vector<double>& v) { hp.phi = v; },
      "The phi coefficients of the Arima model.")
    .def_readwrite("num_centers", &HP::numCenters, "The number of centers for KMeans.")
    .def_readwrite("features_scale_target", &HP::featuresScaleTarget,
                   R"doc(
    Controls the scale of the features and thresholds of XGBoost and DTree,
    which are scaled into the range
    [0, featuresScaleTarget]. Defaults to 500.
    )doc")
    .def_readwrite("features_bin_size", &HP::featuresBinSize,
                   R"doc(
    Controls the approximation of feature values and thresholds of XGBoost
    and DTree: a feature value is approximated by the closest multiple of
    features_bin_size, a threshold by the mid-point between the two closest
    multiples.
    )doc")
    .def_property(
      "feature_ranges",
      [](const HP& hp) { return hp.featureRanges; },
      [](HP& hp, const std::vector<std::pair<double, double>>& v) {
        // Each Python pair becomes a std::pair<double, double> and the whole vector is replaced.
        // For example, hp.feature_ranges = [(0, 10), (-1, 1)] stores two ranges, with feature 0 in
        // [0, 10] and feature 1 in [-1, 1].
        hp.featureRanges = v;
      },
      "A list of pairs giving the minimum and maximum\n"
      "supported values for each feature for XGBoost and DTree")
    .def_readwrite("grep", &HP::gRep,
                   "Controls the accuracy of the comparison approximation in "
                   "XGBoost and DTree prediction; a higher grep gives more "
                   "accuracy at the cost of deeper and slower computation.")
    .def_readwrite("frep", &HP::fRep,
                   "Controls the accuracy of the comparison approximation in "
                   "XGBoost and DTree prediction; a higher frep gives more "
                   "accuracy at the cost of deeper and slower computation.")
    .def_readwrite("number_of_cached_nodes", &HP::numberOfCachedNodes,
                   "The number of nodes that are shared among trees and whose "
                   "results are cached as an optimisation.")
    .def_readwrite("store_thresholds", &HP::storeThresholds,
                   R"doc(
    If true, XGBoost and DTree keep all thresholds of the model on the user
    side, in plaintext: prediction gets faster and more accurate, at the
    cost of keeping additional, possibly sensitive data on the user side and
    of some additional pre-processing by the user. That data stays on the
    user side and is never exposed to the server.
    )doc")
    .def_readwrite("round_before_storing_thresholds",
                   &HP::roundBeforeStoringThresholds,
                   R"doc(
    When store_thresholds is true, whether the thresholds are scaled and
    rounded before they are stored. Turned on, close thresholds count as
    one, which reduces run time at a possible cost in accuracy.
    )doc")
    .def_readwrite("model_specified_fixed_batch_size",
                   &HP::modelSpecifiedFixedBatchSize,
                   R"doc(
    Whether the batch size is fixed to the one that the plain NN model
    sets (default false). When fixed, every later predict with the
    plain model and with the HE model created from it must supply exactly
    that many elements per batch. When off, the batch size is dynamic and
    the HE model can be optimised for any batch size, but the NN must not
    change, manipulate or involve the batch dimension in its operations.
    )doc")
    .def_readwrite("num_accounts", &HP::numAccounts,
                   "The combined number of accounts at all banks in the Aml model.")
    .def_readwrite("aml_delta", &HP::amlDelta,
                   "The weight of the risk of the other banks in the evaluation of the\n"
                   "risks of the next iteration in the Aml model")
    .def_readwrite("aml_iterations", &HP::amlIterations,
                   "The number of iterations in the AML model.")
    .def_readwrite("plain_poly_activation_coeffs_in_encrypted_nn",
                   &HP::plainPolyActivationCoeffsInEncryptedNn,
                   "Whether the coefficients of a polynomial activation function "
                   "of an encrypted NN stay in plaintext instead of being "
                   "encrypted; this often improves performance and does not "
                   "concern a non-encrypted NN.")
    .def_readwrite("plain_batch_norm_in_encrypted_nn",
                   &HP::plainBatchNormInEncryptedNn,
                   "Whether the batch-normalisation constants of an encrypted NN "
                   "stay in plaintext instead of being encrypted; this often "
                   "improves performance and does not concern a non-encrypted NN.");

  // bindPlainModel runs only after both hyper-parameter classes are registered on m.
  bindPlainModel(m);
}

} // namespace tilecrypt::pybindings
