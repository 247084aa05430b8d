// The classic models: k-means, the completely random forest, ARIMA, XGBoost
// and the anti-money-laundering model.
//
// The encrypted models derive from HeModel and their plain twins from
// PlainModel: they add constructors (and KMeansPlain its centroids); every
// other member comes from the bases. The random forest stands apart: both
// of its classes are Saveable, and the plain forest predicts in the clear.
//
// Every object built on a context keeps the Python object of that context
// alive. An encrypted model built without a context gets its own when it is
// encoded from files or buffers.

#include "PyTilecrypt.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "ai/PlainModel.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/crf/Crf.h"
#include "ai/crf/CrfPlain.h"
#include "ai/crf/PredictorDescription.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace tilecrypt::pybindings {

namespace {

// Docstrings shared by several constructors. EMPTY_CTOR_DOC goes to every empty constructor made
// by heModelClass and to the XGBoost one. CONTEXT_CTOR_DOC is passed as contextDoc for KMeans and
// Aml and used directly for XGBoost.
const char* const EMPTY_CTOR_DOC = "A constructor, constructs an empty object.";
const char* const CONTEXT_CTOR_DOC = R"doc(
    A constructor from HeContext, constructs an empty object.

    :param he: The heContext.
    )doc";

/// The number of categories of the completely random forest.
constexpr int CRF_NUM_CATEGORIES = 2;

/// The values the tree nodes' comparisons use.
constexpr double TREE_MAX_ABS_VALUE = 10.0;
// These are passed with TREE_MAX_ABS_VALUE, in that order after the context, to the
// DTreeDefaultEvaluator built by the XGBoost context constructor. Every encrypted XGBoost made
// from Python with a context gets them, and the caller cannot override them.
constexpr int TREE_G_REP = 4;
constexpr int TREE_F_REP = 1;

/// An encrypted model class with its two constructors: without a context,
/// and from a context (whose Python object the model keeps alive).
template <typename M>
py::class_<M, HeModel, std::shared_ptr<M>> heModelClass(py::module_& m,
                                                        const char* name,
                                                        const char* doc,
                                                        const char* contextDoc)
{
  // The holder is std::shared_ptr, so both factories return shared_ptr and Python shares ownership
  // with any C++ code that holds the same model. Naming HeModel as the base lets a Python KMeans,
  // Arima or Aml be passed wherever an HeModel is expected.
  py::class_<M, HeModel, std::shared_ptr<M>> cls(m, name, doc);
  // pybind11 tries the overloads in registration order and picks one by the arguments given. No
  // arguments selects the empty model. One HeContext selects the second, which builds the model
  // over that context.
  cls
    .def(py::init([]() { return std::make_shared<M>(); }),
         EMPTY_CTOR_DOC)
    .def(py::init([](const HeContext& he) { return std::make_shared<M>(he); }),
         py::arg("he"),
         KeepOwnContextAlive(),
         contextDoc);
  // Returned so that callers could chain more .def calls. bindKMeans, bindArima and bindAml all
  // discard it.
  return cls;
}

// Registers a plaintext model with PlainModel as its base, a shared_ptr holder and only an empty
// constructor. Unlike heModelClass it returns nothing, so a plain model with extra members, such
// as KMeansPlain, is bound by hand instead.
template <typename P>
void plainModelClass(py::module_& m, const char* name, const char* doc)
{
  py::class_<P, PlainModel, std::shared_ptr<P>>(m, name, doc)
    .def(py::init([]() { return std::make_shared<P>(); }));
}

/// One predictor record per set: the categorical ones first, then the
/// ordinal ones, each group in list order.
std::vector<PredictorDescription> predictorDescriptions(
  const std::vector<std::set<int>>& categorical,
  const std::vector<std::set<int>>& ordinal)
{
  // Reserving the combined size means neither loop reallocates while appending. Two empty lists
  // give an empty vector.
  std::vector<PredictorDescription> res;
  res.reserve(categorical.size() + ordinal.size());
  // The first constructor argument is 0 for each categorical set and 1 for each ordinal set. For
  // example, categorical [{0,1}] and ordinal [{2},{3,4}] give (0,{0,1}), (1,{2}), (1,{3,4}).
  for (const std::set<int>& cols : categorical)
    res.emplace_back(0, cols);
  for (const std::set<int>& cols : ordinal)
    res.emplace_back(1, cols);
  return res;
}

/// A prediction member of CrfPlain: the samples in, a new array out.
template <void (CrfPlain::*Method)(DoubleTensor&, const DoubleTensor&) const>
py::array_t<double> crfPredict(const CrfPlain& forest, const NumpyIn<double>& input)
{
  // The numpy input is converted once, the chosen member fills a fresh tensor, and that tensor is
  // converted back. One wrapper therefore serves predictCountAllTrees, predict and predictProba,
  // whose signatures all match the template parameter.
  const DoubleTensor samples = numpyToDoubleTensor(input);
  DoubleTensor out;
  (forest.*Method)(out, samples);
  return doubleTensorToNumpy(out);
}

/// The nan probabilities of "data_ratio" come from the forest's first tree:
/// a forest without trees has none to give.
void requireTrees(const CrfPlain& forest, const char* what)
{
  // std::runtime_error reaches Python as RuntimeError, matching the :raises: lines of the
  // docstrings. The check runs before the forest is touched, so a refused call leaves its weights
  // and nan mode unchanged.
  if (forest.getTrees().empty())
    throw std::runtime_error(std::string(what) +
                             " needs the trees of a decrypted or loaded forest; "
                             "this CrfPlain holds none");
}

} // namespace

void bindKMeans(py::module_& m)
{
  // The encrypted model gets both of its constructors from the helper. Its plain twin is bound by
  // hand below because it adds set_centroids.
  heModelClass<KMeans>(m,
                       "KMeans",
                       "An encrypted KMeans model that supports calculating "
                       "distances from all\nmeans.",
                       CONTEXT_CTOR_DOC);

  py::class_<KMeansPlain, PlainModel, std::shared_ptr<KMeansPlain>>(
    m, "KMeansPlain", "A plaintext representation of a KMeans model.")
    .def(py::init([]() { return std::make_shared<KMeansPlain>(); }))
    .def(
      "set_centroids",
      [](KMeansPlain& p, const NumpyIn<double>& c) {
        // The numpy matrix is converted to a DoubleTensor and handed over as is. Its shape is not
        // checked here, so the rows are read as centroids exactly as given.
        p.setCentroids(numpyToDoubleTensor(c));
      },
      py::arg("c"),
      R"doc(
      Set the Centroids. The input argument is a matrix of shape
      [num_centers,num_features], where the i'th row is the i'th centroid.

      :param c: The centroid matrix.
      :type c: numpy array of doubles
      )doc");
}

void bindCrfPlain(py::module_& m)
{
  // Bound with Saveable as its base rather than PlainModel. Python therefore reaches only the
  // members listed here and those of Saveable.
  py::class_<CrfPlain, Saveable, std::shared_ptr<CrfPlain>>(
    m,
    "CrfPlain",
    "Plaintext implementation of Completely Random Forest model.")
    .def(py::init([]() { return std::make_shared<CrfPlain>(); }),
         "A constructor. Creates an empty object.")
    .def(
      "set_category_weights",
      [](CrfPlain& forest, const std::pair<double, double>& weights) {
        // Checked before setCategoryWeights, so when the forest has no trees the exception leaves
        // the old weights in place.
        requireTrees(forest, "set_category_weights");
        forest.setCategoryWeights(weights);
      },
      py::arg("category_weights"),
      R"doc(
      Sets the category weights. In "data_ratio" nan handling the
      probabilities of samples whose leaves saw no training samples follow
      the new weights.

      :param category_weights: categoryWeights[i] is the weight that will
                               be given to a tree predicting that the given samples
                               has the category i.
      :raises RuntimeError: If this CrfPlain holds no trees (decrypt or load
                            a forest first).
      )doc")
    .def("set_prediction_method",
         &CrfPlain::setPredictionMethod,
         py::arg("pm") = "sum",
         R"doc(
         Sets the prediction method. With "sum", the counters of the leaves
         reached in each tree are summed without normalising. With "voting",
         the counters of each tree are normalised before summing.

         :param pm: "sum" or "voting". Defaults to "sum".
         :type pm: string
         :raises ValueError: If "pm" is not "sum" or "voting".
         )doc")
    .def(
      "set_nan_handling_method",
      [](CrfPlain& forest,
         const std::string& nanHandling,
         const std::pair<double, double>& nanProba) {
        // Only "data_ratio" needs trees. "nan", "value" and any other string go straight to
        // setNanHandlingMethod, even on a forest without trees.
        if (nanHandling == "data_ratio")
          requireTrees(forest, "set_nan_handling_method(\"data_ratio\")");
        // nanProba is passed for every mode, not only "value". When the caller omits it, it is
        // (0.0, 0.0).
        forest.setNanHandlingMethod(nanHandling, nanProba);
      },
      py::arg("nan_handling"),
      py::arg("nan_proba") = std::make_pair(0.0, 0.0),
      R"doc(
      Specifies how the cases where both the positive and the negative counts
      are 0 are handled. With "nan", NaN probabilities are returned. With
      "data_ratio", the probability of a category c is the weighted ratio of
      training samples of category c (weights as set by
      set_category_weights()). With "value", the values given in nan_proba
      are returned. The default mode of a CrfPlain is "data_ratio".

      :param nan_handling: "nan", "data_ratio" or "value".
      :type nan_handling:    string
      :param nan_proba: The probabilities returned under "value". Defaults
                        to (0, 0).
      :type nan_proba:       Tuple[float, float]
      :raises ValueError: If nan_handling is not "nan", "data_ratio" or "value".
      :raises RuntimeError: For "data_ratio" when this CrfPlain holds no trees.
      )doc")
    .def("predict_count_all_trees",
         &crfPredict<&CrfPlain::predictCountAllTrees>,
         py::arg("input"),
         R"doc(
         For each sample s, tree t and the leaf l_{t,s} that s reaches in t,
         returns the number of training samples of each category that
         reached that leaf during training.

         :param input: The samples; input.at(s,f) is feature f of sample s.
         :return: output.at(t,s,i) is that count for category i.
         :rtype: tensor of type double
         )doc")
    .def("predict",
         &crfPredict<&CrfPlain::predict>,
         py::arg("input"),
         R"doc(
         Predicts the categories of the given samples.

         :param input: The samples; input.at(s,f) is feature f of sample s.
         :return: Element i is the predicted category of sample i.
         :rtype: tensor of type double
         )doc")
    .def("predict_proba",
         &crfPredict<&CrfPlain::predictProba>,
         py::arg("input"),
         R"doc(
         Predicts the probability of each sample to belong to each of the
         categories 0 and 1.

         :param input: The samples; input.at(s,f) is feature f of sample s.
         :return: output.at(s,i) is the probability that sample s has
                  category i.
         :rtype: tensor of type double
         )doc")
    .def("get_num_input_cols",
         &CrfPlain::getNumInputCols,
         R"doc(
         Returns the number of columns that the input samples should have.

         :rtype: int
         )doc");
}

void bindCrf(py::module_& m)
{
  // Exposed as a module attribute with the same value, 2, that the file uses. predict_proba's
  // docstring likewise names only categories 0 and 1.
  m.attr("CRF_NUM_CATEGORIES") = CRF_NUM_CATEGORIES;

  // Crf has no context-free constructor. Its constructor uses pybind11's keep_alive<1, 2>, which
  // keeps the Python HeContext (argument 2) alive for as long as the new Crf (argument 1) lives.
  py::class_<Crf, Saveable, std::shared_ptr<Crf>>(
    m,
    "Crf",
    R"doc(
    a FHE implementation of Completely Random Forest. Based on
    "Encrypted statistical machine learning: new privacy preserving methods"
    )doc")
    .def(py::init([](const HeContext& he) { return std::make_shared<Crf>(he); }),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         A constructor. Creates an empty object. A Crf made this way cannot be
         trained before the forest's hyper-parameters are set, for example by
         loading a Crf from a stream or by calling set_hyper_params().

         :param he: An HeContext.
         :raises RuntimeError: If random devices are not available to produce
                               random numbers on the system.
         )doc")
    .def(
      "set_hyper_params",
      [](Crf& crf,
         int numTrees,
         int depth,
         const std::vector<std::set<int>>& categorical,
         const std::vector<std::set<int>>& ordinal,
         int32_t seed) {
        // Sign extension: -1 becomes the all-ones value that keeps the seed.
        crf.setHyperParams(numTrees,
                           depth,
                           predictorDescriptions(categorical, ordinal),
                           static_cast<unsigned long>(static_cast<int64_t>(seed)));
      },
      py::arg("num_trees"),
      py::arg("depth"),
      py::arg("categorical_predictors"),
      py::arg("ordinal_predictors"),
      py::arg("seed") = -1,
      R"doc(
      Sets the hyper-parameters of the forest.

      :param num_trees: The number of trees.
      :type num_trees: int
      :param depth: The depth of each tree.
      :type depth: int
      :param categorical_predictors: Each set gives the column indexes that
          together represent one "categorical" predictor of the training
          samples tensor.
      :type categorical_predictors: list<set<int>>
      :param ordinal_predictors: Each set gives the column indexes that
          together represent one "ordinal" predictor of the training samples
          tensor.
      :type ordinal_predictors: list<set<int>>
      )doc")
    .def("fit",
         &Crf::fit,
         py::arg("x_train"),
         py::arg("y_train"),
         R"doc(
         Fits the model with the given encrypted training data.

         :param x_train: The encrypted train samples.
         :param y_train: The encrypted train labels.
         )doc")
    .def(
      "encode_encrypt_input",
      [](const Crf& crf, const NumpyIn<double>& xTrain, const NumpyIn<double>& yTrain) {
        // Both arrays are converted before any tile tensor is made, so a numpy conversion error
        // happens before any encryption work.
        const DoubleTensor x = numpyToDoubleTensor(xTrain);
        const DoubleTensor y = numpyToDoubleTensor(yTrain);
        // Each output tensor is built over the forest's own context and is empty until
        // encodeEncryptInput fills both in one call.
        auto samples = std::make_shared<CTileTensor>(crf.getHeContext());
        auto labels = std::make_shared<CTileTensor>(crf.getHeContext());
        crf.encodeEncryptInput(*samples, *labels, x, y);
        // Casting the shared_ptrs yields Python objects that share ownership with C++.
        // keepOwnContextAlive then ties each tensor to its context's Python object, the same way
        // the model constructors do.
        py::object first = py::cast(samples);
        py::object second = py::cast(labels);
        keepOwnContextAlive(first);
        keepOwnContextAlive(second);
        // The tuple order (samples, labels) matches the argument order of fit, so the result can
        // be unpacked straight into it.
        return py::make_tuple(first, second);
      },
      py::arg("x_train"),
      py::arg("y_train"),
      R"doc(
      Encodes and encrypts the given plain training data and returns it.

      :param x_train: The samples; xTrain.at(s,f) is feature f of sample s.
      :param y_train: The labels; yTrain.at(s) is the label of sample s.
      :return: The encrypted samples and the encrypted labels.
      :rtype:    Tuple of 2 CTileTensor objects
      )doc")
    .def(
      "decrypt_decode",
      [](const Crf& crf) { return std::make_shared<CrfPlain>(crf.decryptDecode()); },
      R"doc(
      Decrypts and post-processes the completely random forest. Assumes the
      Crf is already fit.

      :raises RuntimeError: if this Crf object is not fit yet.
      :rtype: CrfPlain
      )doc")
    .def("are_hyper_params_set",
         &Crf::areHyperParamsSet,
         R"doc(
         Returns true if the hyper-parameters of this Crf are already set,
         false otherwise.

         :rtype: bool
         )doc");
}

void bindArima(py::module_& m)
{
  // ArimaPlain gets only an empty constructor.
  plainModelClass<ArimaPlain>(m, "ArimaPlain", "A class representing a plaintext Arima model");
  // Because it goes through heModelClass, Arima also has the empty constructor; only its context
  // docstring is custom.
  heModelClass<Arima>(m,
                      "Arima",
                      "An FHE implementation of an Arima(1,1,1) time series "
                      "prediction\nmodel",
                      R"doc(
                      A constructor.

                      :param he: An HeContext.
                      :type he: HeContext
                      )doc");
}

void bindXGBoost(py::module_& m)
{
  // The "Beta version" note is just part of the docstring; the binding is the same as for the
  // other plain models.
  plainModelClass<XGBoostPlain>(
    m, "XGBoostPlain", "A class representing a plaintext model of XGBoost.\nBeta version.");
  // Bound by hand instead of through heModelClass because the context constructor must also build
  // a node evaluator.
  py::class_<XGBoost, HeModel, std::shared_ptr<XGBoost>>(
    m, "XGBoost", "A class representing an encrypted model of XGBoost.\nBeta version.")
    .def(py::init([]() { return std::make_shared<XGBoost>(); }),
         EMPTY_CTOR_DOC)
    .def(py::init([](const HeContext& he) {
           // The evaluator is built over the same he as the model and receives the three file
           // constants. A Python caller cannot choose the evaluator or its settings.
           return std::make_shared<XGBoost>(
             he,
             std::make_shared<DTreeDefaultEvaluator>(
               he, TREE_MAX_ABS_VALUE, TREE_G_REP, TREE_F_REP));
         }),
         py::arg("he"),
         KeepOwnContextAlive(),
         CONTEXT_CTOR_DOC);
}

void bindAml(py::module_& m)
{
  // Aml uses the shared helper and docstring, so it has the same two constructors as KMeans.
  heModelClass<Aml>(m,
                    "Aml",
                    "An encrypted anti money laundering model that supports "
                    "training.",
                    CONTEXT_CTOR_DOC);
  plainModelClass<AmlPlain>(m, "AmlPlain", "A plaintext representation of a Aml model.");
}

} // namespace tilecrypt::pybindings
