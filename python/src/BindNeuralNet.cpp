// Neural networks: the process-wide verbosity of their messages, the
// configuration a plain network holds (NeuralNetConfig), the encrypted
// network NeuralNet and the plain network NeuralNetPlain.

#include "PyTilecrypt.h"

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/HeContext.h"

namespace tilecrypt::pybindings {

namespace {

// Exposes to Python a module-level verbosity setter, the NeuralNetConfig accessors, the encrypted
// NeuralNet and the plain NeuralNetPlain. NeuralNetConfig has no Python constructor. Python
// reaches it only through NeuralNetPlain.get_neural_net_config, which returns a pointer into the
// network's own configuration, so its setters change that network. The SEE_ constants are reused
// as getter docstrings that point to the matching setter. NeuralNet and NeuralNetPlain name
// HeModel and PlainModel as bases, so those classes must be registered before bindNeuralNet runs.
const char* const SEE_CLEAR_DOC = "See \"set_clear_for_physical_padding\".";
const char* const SEE_MARGIN_DOC = "See \"set_overflow_margin\".";
const char* const SEE_NORMALIZE_DOC = "See \"set_normalize_poly_activation\".";
const char* const SEE_EVAL_TYPE_DOC = "See \"set_poly_activation_eval_type\".";

// No constructor is bound, so Python code cannot create a NeuralNetConfig itself. It only obtains
// the one held by a NeuralNetPlain.
void bindNeuralNetConfig(py::module_& m)
{
  using C = NeuralNetConfig;
  // Each setter and its getter wrap the C++ accessors directly, and each getter's docstring is a
  // pointer to its setter.
  py::class_<C, std::shared_ptr<C>>(
    m, "NeuralNetConfig", "Class to hold configuration details related to NN.")
    .def("get_channels_last",
         &C::getChannelsLast,
         R"doc(
         Returns whether the network and its input follow the channels-last
         convention (similar to Keras) or the channels-first convention
         (similar to Pytorch).
         Channels-last: [rows][cols][channels]
         Channels-first: [channels][rows][cols]
         )doc")
    .def("set_clear_for_physical_padding",
         &C::setClearForPhysicalPadding,
         py::arg("clear_for_physical_padding"),
         R"doc(
         Sets whether a sliding 2D layer of the network should clear its input
         from unknown values in the case where this is needed only to fit the
         physical padding mode.

         :param clear_for_physical_padding: The value to set.
         )doc")
    .def("get_clear_for_physical_padding",
         &C::getClearForPhysicalPadding,
         SEE_CLEAR_DOC)
    .def("set_overflow_margin",
         &C::setOverflowMargin,
         py::arg("overflow_margin"),
         R"doc(
         Sets the overflow mechanism margin: the ratio between the highest
         value produced during an inference over the representative dataset
         and the actual overflow threshold. Should be in the range (0,1].
         The value is stored as given.
         Values closer to zero give a stricter tuning, which may add more
         noise; they suit production samples that may differ much from the
         representative dataset. Values closer to one give a tuning that
         handles the representative dataset with minimal noise but little
         margin; they suit a representative dataset that represents future
         samples well.

         :param overflow_margin: The margin, in (0,1].
         )doc")
    .def("get_overflow_margin", &C::getOverflowMargin, SEE_MARGIN_DOC)
    .def("set_normalize_poly_activation",
         &C::setNormalizePolyActivation,
         py::arg("normalize_poly_activation"),
         R"doc(
         Sets whether the coefficients of a polynomial activation are
         normalised so that the leading coefficient equals one. This often
         reduces the multiplication depth of the layer, but leaves the sign
         of the leading coefficient visible. When no value is set, the
         network decides by the polynomial's degree (normalisation for degree
         4 or lower only). In encrypted-coefficients mode normalisation is
         not supported and a set value is ignored.

         :param normalize_poly_activation: Whether to normalise.
         )doc")
    .def("get_normalize_poly_activation",
         &C::getNormalizePolyActivation,
         SEE_NORMALIZE_DOC)
    .def("set_poly_activation_eval_type",
         &C::setPolyActivationEvalType,
         py::arg("poly_activation_eval_type"),
         R"doc(
         Sets the desired polynomial evaluation type of the network's
         polynomial activation layers. When no value is set, the network
         decides by the polynomial's degree (degree 5 or more is evaluated
         with the NUMERICAL_STABILITY evaluation type).

         :param poly_activation_eval_type: An EvalType.
         )doc")
    .def("get_poly_activation_eval_type",
         &C::getPolyActivationEvalType,
         SEE_EVAL_TYPE_DOC)
    .def("get_extra_low_memory",
         &C::getExtraLowMemory,
         R"doc(
         Returns the value of the extra-low-memory flag: when it is set, the
         computation is adapted to a machine with low memory.
         )doc")
    .def("set_extra_low_memory",
         &C::setExtraLowMemory,
         py::arg("val"),
         R"doc(
         Sets the extra-low-memory flag: when it is set, the computation is
         adapted to a machine with low memory.

         :param val: The value to set.
         )doc");
}

} // namespace

void bindNeuralNet(py::module_& m)
{
  m.def(
    "set_neural_net_verbosity_level",
    [](Verbosity verbosity) {
      // The enum is stored as an int in a static member of NeuralNetConfig. The level is therefore
      // shared by all networks in the process, not set per object.
      NeuralNetConfig::verbosity = static_cast<int>(verbosity);
    },
    py::arg("verbosity"),
    R"doc(
    Sets the verbosity level of messages printed when executing operations on
    NeuralNet objects. The default verbosity level is 0,
    meaning that all messages are suppressed.

    :param verbosity: If 0, all messages are suppressed; otherwise some
        messages are printed, showing details such as the chain index of
        weight tensors and the amount of consumed memory.
    :type verbosity: Verbosity
    )doc");

  // This runs before NeuralNetPlain is registered, so the return type of get_neural_net_config is
  // already known to pybind.
  bindNeuralNetConfig(m);

  // HeModel is named as the base, so NeuralNet inherits the encode, fit and predict bindings
  // attached in bindHeModel.
  py::class_<NeuralNet, HeModel, std::shared_ptr<NeuralNet>>(
    m, "NeuralNet",
    R"doc(
    An encrypted neural network that supports inference, consists of various
    encrypted layers
    )doc")
    .def(py::init<>(), "A constructor, constructs an empty object.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         KeepOwnContextAlive(),
         R"doc(
         A constructor from HeContext, constructs an empty object.

         :param he: The heContext.
         )doc");

  // PlainModel is named as the base, so NeuralNetPlain inherits create, init, predict and the
  // other PlainModel bindings.
  py::class_<NeuralNetPlain, PlainModel, std::shared_ptr<NeuralNetPlain>>(
    m, "NeuralNetPlain",
    R"doc(
    A plaintext neural network that supports inference, consists of various
    plaintext layers.
    )doc")
    .def(py::init([]() { return std::make_shared<NeuralNetPlain>(); }),
         "A constructor, construct an empty object.")
    .def(
      "get_neural_net_config",
      // The configuration lives inside the network: the returned object
      // shares the network's ownership, so it stays valid after the
      // network's last Python name is gone.
      [](const std::shared_ptr<NeuralNetPlain>& net) {
        // This uses the aliasing constructor: the returned pointer holds the address of the config
        // that getNeuralNetConfig refers to, with no copy made. Setter calls from Python therefore
        // change the network's own settings. Taking net as a shared_ptr lets pybind pass the
        // existing holder, so ownership is shared rather than restarted.
        return std::shared_ptr<NeuralNetConfig>(net,
                                                &net->getNeuralNetConfig());
      },
      R"doc(
      Returns non-const reference of the NN context used by the NN.
      )doc");
}

} // namespace tilecrypt::pybindings
