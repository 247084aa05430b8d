// The model road: plain models, encrypted models, their input/output
// encoders and the metadata of plain inputs, and the loaders of saved
// models and encoders.
//
// An encrypted model, an encoder and the data they return refer to their
// context without owning it; each keeps the Python object of its context
// alive. An encoder or data made from a model that created its own context
// keep the model (the context's owner) alive as well.

#include "PyTilecrypt.h"

#include <sstream>

#include "ai/HeModel.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"

namespace tilecrypt::pybindings {

namespace {

using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;
using Arrays = std::vector<NumpyIn<double>>;
using Streams = std::vector<std::shared_ptr<std::istream>>;
using PlainCls = py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>;
using HeCls = py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>;

// Exposes to Python the model IO encoder, plain tensor metadata, the PlainModel and HeModel base
// classes, and the functions that load saved models and encoders. Small helpers convert between
// numpy arrays and DoubleTensor vectors, and between Python bytes and binary input streams.
// bindModelBases must run first: it creates the PlainModel and HeModel class objects, and
// bindPlainModel and bindHeModel fetch them from the module to attach methods. Methods that return
// context-bound objects carry keep_alive and KeepOwnContextAlive policies. The HeModel encode and
// encode_encrypt methods are registered in a loop as three overloads each.
Tensors toTensors(const Arrays& arrays)
{
  Tensors res;
  res.reserve(arrays.size());
  for (const NumpyIn<double>& a : arrays)
    res.push_back(numpyToDoubleTensorPtr(a));
  return res;
}

// Each tensor becomes its own numpy array, and the list keeps the order of the input vector.
py::list toArrays(const Tensors& tensors)
{
  py::list res;
  for (const auto& t : tensors)
    res.append(doubleTensorToNumpy(*t));
  return res;
}

// Each buffer becomes its own binary istringstream that holds its own copy of the string. The
// stream therefore does not depend on the Python bytes object and can seek back to the start,
// which is what BUFFERS_NOTE asks for. Binary mode prevents newline translation.
Streams toStreams(const std::vector<py::bytes>& buffers)
{
  Streams res;
  res.reserve(buffers.size());
  for (const py::bytes& b : buffers)
    res.push_back(std::make_shared<std::istringstream>(
      bytesToString(b), std::ios::in | std::ios::binary));
  return res;
}

/// The Python object that already wraps he, or an empty object.
py::object findWrapper(const HeContext& he)
{
  // This resolves the registered pybind type for the dynamic type of he. A null type means no
  // class is registered for it, so an empty object is returned.
  auto srcAndType = py::detail::type_caster_base<HeContext>::src_and_type(&he);
  if (srcAndType.second == nullptr)
    return py::object();
  // find_registered_python_instance returns a new reference to an existing wrapper of this exact
  // pointer and type, or a null handle when no wrapper exists. reinterpret_steal takes over that
  // reference without adding another.
  return py::reinterpret_steal<py::object>(
    py::detail::find_registered_python_instance(
      const_cast<void*>(srcAndType.first), srcAndType.second));
}

// This note is appended to the docstrings of the overloads that take byte buffers.
const char* const BUFFERS_NOTE = "All buffers must be rewindable.";

} // namespace

void bindModelIoEncoder(py::module_& m)
{
  // There are two constructors: one from a context, giving an empty encoder to fill with load(),
  // and one from a model. On the model constructor, keep_alive<1, 2> keeps the Python HeModel
  // alive for as long as the encoder lives.
  py::class_<ModelIoEncoder, Saveable, std::shared_ptr<ModelIoEncoder>>(
    m, "ModelIoEncoder",
    "A class to handle the IO of an HE model, mainly, encoding and encrypting the\n"
    "inputs to be used for predict and fit, and decrypting and decoding the\n"
    "outputs of predict.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         KeepOwnContextAlive(),
         R"doc(
         Construct an empty ModelIoEncoder object to be loaded using load().

         :param he: The heContext.
         )doc")
    .def(py::init<const HeModel&>(),
         py::arg("he_model"),
         py::keep_alive<1, 2>(),
         KeepOwnContextAlive(),
         R"doc(
         Construct a ModelIoEncoder object for the given model.

         :param he_model: The HeModel to construct the ModelIoEncoder for.
         )doc")
    .def(
      "encode_encrypt",
      [](const ModelIoEncoder& e, EncryptedData& res, const Arrays& inputs) {
        // The numpy inputs are converted in order, and encodeEncrypt writes into the EncryptedData
        // that the caller passed in.
        e.encodeEncrypt(res, toTensors(inputs));
      },
      py::arg("res"),
      py::arg("inputs"),
      R"doc(
      Encodes and encrypts the given HeModel inputs.

      :param res: An output parameter to store the encrypted inputs in.
      :param inputs: The plaintext inputs.
      )doc")
    .def("encode_encrypt_random_inputs",
         &ModelIoEncoder::encodeEncryptRandomInputs,
         py::arg("res"),
         py::arg("num_batches") = size_t{1},
         R"doc(
         Encodes and encrypts random inputs for fit or predict; useful for
         simulations in which the content of the tensors does not matter.

         :param res: An output parameter to store the encrypted inputs in.
         :param num_batches: The number of batches to encrypt (default 1).
         )doc")
    .def(
      "adjust_generic_packing_inputs",
      [](const ModelIoEncoder& e, EncryptedData& res,
         const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
        // The list of non-const tensor pointers is turned into HeModel::CTensors, which share
        // ownership of the same tensors. The returned bool reports whether a chain index was
        // consumed.
        return e.adjustGenericPackingInputs(
          res, HeModel::CTensors(inputs.begin(), inputs.end()));
      },
      py::arg("res"),
      py::arg("inputs"),
      R"doc(
      Adjusts generically-packed inputs to be used by the model.
      Returns whether a chain index was consumed during the adjustment process.

      :param res: An output parameter to store the adjusted inputs in.
      :param inputs: The given generically-packed inputs.
      )doc")
    .def(
      "decrypt_decode_outputs",
      [](const ModelIoEncoder& e, const EncryptedData& outputs) {
        // The outputs are decrypted into DoubleTensors and then converted to a list of numpy
        // arrays, one per model output.
        return toArrays(e.decryptDecodeOutputs(outputs));
      },
      py::arg("outputs"),
      R"doc(
      Decrypts and decodes the outputs of predict.

      :param outputs: The encrypted outputs of predict.
      )doc")
    .def(
      "decrypt_decode_outputs",
      [](const ModelIoEncoder& e, const EncryptedBatch& outputs) {
        // This has the same Python name as the overload above. pybind tries the overloads in
        // registration order and picks the first whose argument converts, so an EncryptedBatch
        // reaches this one and an EncryptedData reaches the earlier one.
        return toArrays(e.decryptDecodeOutputs(outputs));
      },
      py::arg("outputs"),
      R"doc(
      Decrypts and decodes the outputs of predict over a single batch.

      :param outputs: The encrypted outputs of predict over a single batch.
      )doc")
    .def(
      "decrypt_decode_output",
      [](const ModelIoEncoder& e, const EncryptedData& output) {
        // decryptDecodeOutput returns a pointer that is dereferenced for conversion, so a single
        // numpy array is returned rather than a list.
        return doubleTensorToNumpy(*e.decryptDecodeOutput(output));
      },
      py::arg("output"),
      R"doc(
      Decrypts and decodes the output of predict, assuming a single output.

      :param output: The single encrypted output of predict.
      )doc")
    .def("get_data_packing",
         &ModelIoEncoder::getDataPacking,
         py::arg("num_elements") = py::none(),
         R"doc(
         Returns the data packing required by the HE model for its inputs.

         :param num_elements: The number of elements along the batch
             dimension, if applicable.
         )doc");
}

void bindPlainTensorMetadata(py::module_& m)
{
  // No methods are bound beyond the factory constructor and two getters. Saving and loading come
  // from the SaveableBasic base.
  py::class_<PlainTensorMetadata, SaveableBasic, std::shared_ptr<PlainTensorMetadata>>(
    m, "PlainTensorMetadata", "A class to hold metadata of a plain tensor.")
    .def(py::init([]() { return std::make_shared<PlainTensorMetadata>(); }),
         "Construct a new empty PlainTensorMetadata object.")
    .def("get_shape",
         &PlainTensorMetadata::getShape,
         "Returns the shape of the tensor represented by this object.")
    .def("get_batch_dimension",
         &PlainTensorMetadata::getBatchDim,
         "Returns the batch dimension, if set.");
}

void bindModelBases(py::module_& m)
{
  // These two class objects are created with only their base and holder types. The aliases
  // PlainCls and HeCls fix those types, so the later reinterpret_borrow in bindPlainModel and
  // bindHeModel recovers classes with identical template arguments. Printable and Saveable must
  // already be registered.
  PlainCls(m, "PlainModel");
  HeCls(m, "HeModel");
}

void bindPlainModel(py::module_& m)
{
  // This fetches the class object created by bindModelBases and adds methods to it. If
  // bindModelBases has not run, the attribute lookup raises.
  auto cls = py::reinterpret_borrow<PlainCls>(m.attr("PlainModel"));
  // The docstring is set here because the class was created without one.
  cls.attr("__doc__") = "A plaintext representation of an ML model.";
  cls
    .def_static(
      "create",
      py::overload_cast<const PlainModelHyperParams&>(&PlainModel::create),
      py::arg("hyper_params"),
      R"doc(
      Creates and returns a plain model given hyperparameters.

      :param hyper_params: The hyperparameters object.
      )doc")
    .def_static(
      "create",
      py::overload_cast<const PlainModelHyperParams&, const std::vector<std::string>&>(
        &PlainModel::create),
      py::arg("hyper_params"),
      py::arg("files"),
      R"doc(
      Creates and returns a plain model given hyperparameters and the names
      of files with contents to load; which files depends on the underlying
      model.

      :param hyper_params: The hyperparameters object.
      :param files: The names of the files to load.
      )doc")
    .def(
      "init",
      [](PlainModel& p, const PlainModelHyperParams& hp,
         const std::vector<py::bytes>& buffers,
         const std::vector<std::string>& files) {
        // Each buffer becomes its own binary stream, in order, and is passed alongside the file
        // names. The docstring expects one file name per buffer.
        p.init(hp, toStreams(buffers), files);
      },
      py::arg("hyper_params"),
      py::arg("buffers"),
      py::arg("files"),
      (std::string(R"doc(
      Initializes a plain model given hyperparameters, buffers with contents
      to load and one file name for each buffer; what the buffers hold
      depends on the underlying model.
      )doc") + BUFFERS_NOTE).c_str())
    .def("init_from_files",
         &PlainModel::initFromFiles,
         py::arg("hyper_params"),
         py::arg("files"),
         R"doc(
         Initializes a plain model given hyperparameters and the names of
         files with contents to load, depending on the underlying model.
         )doc")
    .def_static(
      "create",
      [](const PlainModelHyperParams& hp, const std::vector<py::bytes>& buffers,
         const std::vector<std::string>& files) {
        // This is the third create overload. pybind chooses among create(hyper_params),
        // create(hyper_params, files) and this one by argument count and argument conversion.
        return PlainModel::create(hp, toStreams(buffers), files);
      },
      py::arg("hyper_params"),
      py::arg("buffers"),
      py::arg("files"),
      (std::string(R"doc(
      Creates and returns a plain model given hyperparameters, buffers with
      contents to load and one file name for each buffer.
      )doc") + BUFFERS_NOTE).c_str())
    .def(
      "predict",
      [](const PlainModel& p, const Arrays& inputs) {
        // The inputs are converted to tensors, prediction runs on the plain model, and each
        // resulting tensor comes back as a numpy array.
        return toArrays(p.predict(toTensors(inputs)));
      },
      py::arg("inputs"),
      R"doc(
      Run prediction (inference) over the model. Returns predictions.

      :param inputs: The inputs.
      )doc")
    .def(
      "fit",
      [](PlainModel& p, const Arrays& inputs) { p.fit(toTensors(inputs)); },
      py::arg("inputs"),
      R"doc(
      Fit (train) the model.

      :param inputs: The training inputs.
      )doc")
    .def("is_fit_mode",
         &PlainModel::isFitMode,
         "Returns whether the initialized model is in fit-only (True) or in "
         "predict-only (False) mode.")
    .def("is_verbose",
         &PlainModel::isVerbose,
         "Returns whether the initialized model's verbosity is on.")
    .def("get_empty_he_model",
         &PlainModel::getEmptyHeModel,
         py::arg("he_context"),
         KeepOwnContextAlive(),
         R"doc(
         Returns an empty (not initialized) HE model of the type that
         corresponds to this plain model.

         :param he_context: The HE context.
         )doc")
    .def("validate_init",
         &PlainModel::validateInit,
         "Validates this model has been initialized.")
    .def(
      "get_hyper_params",
      [](const PlainModel& p) {
        // make_shared builds a new PlainModelHyperParams from the returned value. Python therefore
        // gets its own object, and changing it does not touch the model's hyperparameters.
        return std::make_shared<PlainModelHyperParams>(p.getHyperParams());
      },
      "Returns the model's hyperparameters.")
    .def("get_inputs_plain_tensor_metadata",
         &PlainModel::getInputsPlainTensorMetadata,
         R"doc(
         Returns one PlainTensorMetadata per model input (shape, batch
         dimension); for a model initialized for prediction they describe the
         inputs of predict(), for fitting those of fit().
         )doc")
    .def("compare_weights",
         &PlainModel::compareWeights,
         py::arg("plain"),
         py::arg("verbose"),
         py::arg("eps"),
         R"doc(
         Compares the weights of this plain model with those of the given one.

         :param plain: The plain model object.
         :param verbose: A bool.
         :param eps: A double.
         )doc");
}

void bindHeModel(py::module_& m)
{
  // This fetches the HeModel class object that bindModelBases created, which must have run first.
  auto cls = py::reinterpret_borrow<HeCls>(m.attr("HeModel"));
  cls.attr("__doc__") =
    "A class to represent an AI model that is encoded and possibly encrypted\n"
    "under HE, that supports running an inference and possibly training process.";
  // This empty list is the default for every inputs argument below. Through toTensors it becomes
  // an empty tensor vector, meaning no representative inputs are given.
  const py::list noInputs;
  cls
    .def_static(
      "compile",
      [](const PlainModel& plain, const HeRunRequirements& req) -> py::object {
        // An empty optional means compilation is not possible for this model and these
        // requirements. Python then receives None instead of a profile.
        std::optional<HeProfile> profile = HeModel::compile(plain, req);
        if (!profile)
          return py::none();
        // The profile is moved into a new shared holder so that pybind can return it by its holder
        // type.
        return py::cast(std::make_shared<HeProfile>(std::move(*profile)));
      },
      py::arg("plain"),
      py::arg("he_run_req"),
      R"doc(
      Compiles a plain model under the given run requirements. Returns an HE
      profile if compilation is possible for the plain model and
      requirements, and None otherwise.

      :param plain: An initialized plain model.
      :param he_run_req: The HE run requirements.
      )doc")
    .def_static("create_context",
                &HeModel::createContext,
                py::arg("profile"),
                R"doc(
                Creates, initializes and returns an HE context given an HE
                profile obtained as an output of model compilation.
                )doc")
    .def("get_created_he_context",
         &HeModel::getCreatedHeContext,
         R"doc(
         Returns the HeContext that was created while initializing this model
         with encode or encode_encrypt directly from plain model files or
         streams; None if the model was initialized with an HeContext created
         beforehand.
         )doc")
    .def(
      "get_he_context",
      [](const HeModel& model) -> py::object {
        // Contexts cannot be copied: hand back the Python object that wraps
        // the model's context, or the context the model created itself.
        if (auto created = model.getCreatedHeContext())
          return py::cast(created);
        // The created context is checked first because in that case the model owns it and can
        // return it directly. A model without any context yields None.
        if (!model.hasHeContext())
          return py::none();
        // The context cannot be copied, so only an existing Python wrapper can be returned. If no
        // wrapper exists, the call raises instead of creating a second wrapper around the same
        // context.
        py::object wrapper = findWrapper(model.getHeContext());
        if (!wrapper)
          throw std::runtime_error(
            "The HE context of this model has no Python object");
        return wrapper;
      },
      "Returns the HE context object this model uses");

  // This note is appended only to the encode_encrypt docstring, because it concerns encrypted
  // weights.
  const char* const encodeNote = R"doc(
      NOTE: even with encrypted weights, the architecture and structure of
      the model are not hidden (for a neural network: the number, order and
      types of the layers, their input and output shapes and internal
      parameters such as the neurons of a Dense layer, the kernel size,
      strides and padding of a Conv2D layer, the degree of a polynomial
      activation and the sign of its leading coefficient).
      )doc";
  // This text is appended to all three overload docstrings under both names.
  const char* const inputsDoc = R"doc(
      :param inputs: Optional representative plaintext inputs used to tune
          the model against overflows, best chosen to include inputs that
          produce high intermediate values. WARNING: derivatives of the inputs
          or of the weights may then be present in plaintext inside the model
          and in any IO processor created from it.
      )doc";
  // Each pass registers three overloads under one name: from a plain model and profile, from byte
  // streams, and from file names. The lambdas capture encrypt by value, so each registered
  // function keeps its own flag and dispatches to either encodeEncrypt or encode.
  for (bool encrypt : {true, false}) {
    const char* name = encrypt ? "encode_encrypt" : "encode";
    std::string what = encrypt ? "encrypted" : "non-encrypted";
    // This names the HeModel method that the streams form delegates to, and it is used in that
    // overload's docstring.
    std::string last = encrypt ? "HeModel.encode_encrypt" : "HeModel.encode";
    std::string fromPlain =
      "Encodes" + std::string(encrypt ? " and encrypts" : "") +
      " a model given an initialized plain model and an HE profile obtained "
      "from compilation; the resulting model has " + what + " weights.\n" +
      (encrypt ? encodeNote : "") + inputsDoc;
    std::string fromStreams =
      "Loads the given model and prepares it to run with encrypted data" +
      std::string(encrypt ? " and an encrypted model" : "; the model itself is "
                                                        "not encrypted") +
      ". Internally initializes a plain model with PlainModel.init, compiles "
      "with HeModel.compile and calls " + last + ".\n\n"
      ":param streams: The content to load, depending on the underlying "
      "model. All streams must be rewindable.\n"
      ":param files: The file names corresponding to each stream.\n" + inputsDoc;
    std::string fromFiles =
      "As the form with streams, given the names of the model files to load, "
      "depending on the underlying model.\n" + std::string(inputsDoc);
    cls
      .def(
        name,
        [encrypt](HeModel& model, const PlainModel& plain, const HeProfile& profile,
                  const Arrays& inputs) {
          // The same lambda body serves both names, and the flag captured for this pass selects
          // the C++ method.
          if (encrypt)
            model.encodeEncrypt(plain, profile, toTensors(inputs));
          else
            model.encode(plain, profile, toTensors(inputs));
        },
        py::arg("plain"),
        py::arg("profile"),
        py::arg("inputs") = noInputs,
        fromPlain.c_str())
      .def(
        name,
        [encrypt](HeModel& model, const std::vector<py::bytes>& streams,
                  const std::vector<std::string>& files,
                  const HeRunRequirements& req, const PlainModelHyperParams& hp,
                  const Arrays& inputs) {
          // The streams and tensors are built once before the branch, so both paths receive
          // identical arguments.
          Streams in = toStreams(streams);
          Tensors extra = toTensors(inputs);
          if (encrypt)
            model.encodeEncrypt(in, files, req, hp, extra);
          else
            model.encode(in, files, req, hp, extra);
        },
        py::arg("streams"),
        py::arg("files"),
        py::arg("he_run_req"),
        py::arg("hyper_params") = PlainModelHyperParams(),
        py::arg("inputs") = noInputs,
        fromStreams.c_str())
      .def(
        name,
        [encrypt](HeModel& model, const std::vector<std::string>& files,
                  const HeRunRequirements& req, const PlainModelHyperParams& hp,
                  const Arrays& inputs) {
          // When hyper_params is omitted, it defaults to a default-constructed
          // PlainModelHyperParams.
          if (encrypt)
            model.encodeEncrypt(files, req, hp, toTensors(inputs));
          else
            model.encode(files, req, hp, toTensors(inputs));
        },
        py::arg("files"),
        py::arg("he_run_req"),
        py::arg("hyper_params") = PlainModelHyperParams(),
        py::arg("inputs") = noInputs,
        fromFiles.c_str());
  }

  // get_profile returns a new HeProfile built from the model's profile. The two predict overloads
  // are told apart by whether the arguments are EncryptedData or EncryptedBatch. fit is bound only
  // for EncryptedData.
  cls
    .def(
      "get_profile",
      [](const HeModel& model) { return std::make_shared<HeProfile>(model.getProfile()); },
      "Returns the HE profile that was used to build the model.")
    .def("predict",
         py::overload_cast<EncryptedData&, const EncryptedData&>(&HeModel::predict,
                                                                 py::const_),
         py::arg("res"),
         py::arg("inputs"),
         R"doc(
         Runs prediction (inference) over the model under FHE.

         :param res: An output parameter that receives the encrypted
             predictions.
         :param inputs: The encrypted inputs.
         )doc")
    .def("predict",
         py::overload_cast<EncryptedBatch&, const EncryptedBatch&>(&HeModel::predict,
                                                                   py::const_),
         py::arg("res"),
         py::arg("inputs"),
         R"doc(
         Runs prediction of a single batch.

         :param res: An output parameter that receives the encrypted
             predictions of that batch.
         :param inputs: A single batch of encrypted inputs.
         )doc")
    .def("fit",
         py::overload_cast<const EncryptedData&>(&HeModel::fit),
         py::arg("inputs"),
         R"doc(
         Fit (train) the model under FHE.

         :param inputs: The encrypted training inputs.
         )doc")
    .def("decrypt_decode",
         &HeModel::decryptDecode,
         R"doc(
         Decrypts a trained model (after calling fit) to obtain a trained
         plain model. Requires the HE context to contain a secret key.
         )doc")
    .def(
      "get_fit_hyperparams",
      [](const HeModel& model) {
        // A new FitHyperParams is built from the model's value, so Python receives a separate
        // object.
        return std::make_shared<FitHyperParams>(model.getFitHyperParams());
      },
      "Returns common training related hyper parameters")
    .def(
      "get_encrypted_internals",
      [](const HeModel& model) {
        // keep_alive<0, 1> ties the model's life to the returned data, so the model outlives the
        // internals taken from it.
        return std::make_shared<EncryptedData>(model.getEncryptedInternals());
      },
      py::keep_alive<0, 1>(),
      KeepOwnContextAlive(),
      R"doc(
      Returns the encrypted internals (for example the weights) of this
      model; their packing depends on the model type. They can be decrypted
      and decoded independently and then given to
      get_plain_model_from_decoded_internals().
      )doc")
    .def(
      "get_plain_model_from_decoded_internals",
      [](const HeModel& model, const py::list& internals) {
        // Each list item is converted to a numpy array of doubles and then to a tensor, in list
        // order. An item that cannot be cast raises a cast error from pybind.
        Tensors tensors;
        for (py::handle item : internals)
          tensors.push_back(numpyToDoubleTensorPtr(item.cast<NumpyIn<double>>()));
        return model.getPlainModelFromDecodedInternals(tensors);
      },
      py::arg("decoded_internals"),
      R"doc(
      Constructs a plain model from the decoded internals, that is the output
      of get_encrypted_internals() after decryption and decoding. The same
      HeModel object should be used for both calls.
      )doc")
    .def(
      "create_model_io_encoder",
      [](const HeModel& model) {
        // The returned encoder keeps the model alive through keep_alive<0, 1>, in addition to
        // KeepOwnContextAlive.
        return std::make_shared<ModelIoEncoder>(model.createModelIoEncoder());
      },
      py::keep_alive<0, 1>(),
      KeepOwnContextAlive(),
      "Create a model IO encoder for this model.")
    .def(
      "load_encrypted_data",
      [](const HeModel& model, const py::bytes& buf) {
        // The bytes are copied into a local binary stream that loadEncryptedData reads. The stream
        // is discarded when the call returns.
        std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
        return model.loadEncryptedData(in);
      },
      py::arg("buf"),
      py::keep_alive<0, 1>(),
      KeepOwnContextAlive(),
      R"doc(
      Loads encrypted data from the given buffer.

      :raises RuntimeError: If the buffer does not contain an EncryptedData
          object or if the object was saved with a mismatching tilecrypt
          version.
      )doc")
    .def("load_encrypted_data_from_file",
         &HeModel::loadEncryptedDataFromFile,
         py::arg("path"),
         py::keep_alive<0, 1>(),
         KeepOwnContextAlive(),
         R"doc(
         Loads encrypted data from the given file.

         :param path: The path of the file.
         :raises RuntimeError: If the file does not contain an EncryptedData
             object or if the object was saved with a mismatching tilecrypt
             version.
         )doc")
    .def("get_can_switch_between_predict_fit_modes",
         &HeModel::getCanSwitchToPredictMode,
         "Check whether this model can be switched from fit to predict mode.")
    .def("switch_to_predict_mode",
         &HeModel::switchToPredictMode,
         "Switch this model from fit to predict mode.");
}

void bindHeModelLoaders(py::module_& m)
{
  // keep_alive<0, 1> keeps the Python context argument alive for as long as the loaded model
  // lives.
  m.def(
    "load_he_model",
    [](const HeContext& context, const py::bytes& buf) {
      // The buffer's bytes are placed in a local binary stream that is read once by loadHeModel.
      std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
      return loadHeModel(context, in);
    },
    py::arg("context"),
    py::arg("buf"),
    py::keep_alive<0, 1>(),
    R"doc(
    Loads an HeModel object from the given buffer.

    :param context: The HeContext to initialise the object with.
    :param buf: The buffer to load from.
    :raises RuntimeError: If the buffer does not contain an HeModel object or
        if the object was saved with a mismatching tilecrypt version.
    )doc");
  // This binds loadHeModelFromFile directly. The loaded model keeps the context argument alive
  // through keep_alive<0, 1>.
  m.def("load_he_model_from_file",
        &loadHeModelFromFile,
        py::arg("context"),
        py::arg("file_name"),
        py::keep_alive<0, 1>(),
        R"doc(
        Loads an HeModel object from the given file.

        :param context: The HeContext to initialise the object with.
        :param file_name: The name of the file to load from.
        :raises RuntimeError: If the file does not contain an HeModel or if
            loading fails because of an illegal header of the object in the
            file.
        )doc");
  // This works like load_he_model, but the bytes are read by loadIoEncoder and an encoder is
  // returned.
  m.def(
    "load_io_encoder",
    [](const HeContext& context, const py::bytes& buf) {
      std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
      return loadIoEncoder(context, in);
    },
    py::arg("context"),
    py::arg("buf"),
    py::keep_alive<0, 1>(),
    R"doc(
    Loads a ModelIoEncoder object from the given buffer.

    :param context: The HeContext to initialise the object with.
    :param buf: The buffer to load from.
    :raises RuntimeError: If the buffer does not contain a ModelIoEncoder
        object or if the object was saved with a mismatching tilecrypt
        version.
    )doc");
  // This binds loadIoEncoderFromFile directly. The loaded encoder keeps the context argument alive
  // through keep_alive<0, 1>.
  m.def("load_io_encoder_from_file",
        &loadIoEncoderFromFile,
        py::arg("context"),
        py::arg("file_name"),
        py::keep_alive<0, 1>(),
        R"doc(
        Loads a ModelIoEncoder object from the given file.

        :param context: The HeContext to initialise the object with.
        :param file_name: The name of the file to load from.
        :raises RuntimeError: If the file does not contain a ModelIoEncoder
            or if loading fails because of an illegal header of the object in
            the file.
        )doc");
}

} // namespace tilecrypt::pybindings
