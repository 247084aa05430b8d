// Requirements, contexts and their loaders, and the concrete context classes.

#include "PyTilecrypt.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Constants.h"

namespace tilecrypt::pybindings {

namespace {

/// Sets the default device; a refused request leaves the context as it was.
void setDefaultDeviceOrKeep(HeContext& he, DeviceType type, int id, bool hybrid)
{
  // The current device, its index and the hybrid flag are captured before the change so that a
  // failed setDefaultDevice can be undone. For example, with (CPU, 0, false) set, a refused
  // request for (GPU, 3, true) restores (CPU, 0, false) and the GPU error propagates.
  std::pair<DeviceType, int> previous = he.getDefaultDevice();
  bool previousHybrid = he.getHybridDeviceUtilization();
  try {
    he.setDefaultDevice(type, id, hybrid);
  } catch (...) {
    try {
      he.setDefaultDevice(previous.first, previous.second, previousHybrid);
    } catch (...) {
      // The earlier setting was accepted once; the original error matters.
    }
    // The bare throw rethrows the exception caught from the first setDefaultDevice with its type
    // intact. pybind11 therefore maps it to the same Python exception it would have raised without
    // the rollback.
    throw;
  }
}

/// Loads a saved context into the uninitialised he. The data is first loaded
/// into a new context of the same backend, so that data that fails to load
/// leaves he as it was instead of half-loaded.
std::streamoff loadContextChecked(HeContext& he, const std::string& data)
{
  // Called first, so its check runs before any cloning or parsing.
  he.validateNotInit();
  // probe stays null if clone throws a std::exception. In that case the trial load below is
  // skipped and only the direct load into he runs, without the all-or-nothing check.
  std::shared_ptr<HeContext> probe;
  try {
    probe = he.clone();
  } catch (const std::exception&) {
    // A backend without clone is loaded directly.
  }
  if (probe) {
    // The probe gets he's minimum loaded security level, so the trial load accepts or refuses the
    // same security levels as the real load.
    probe->setMinLoadedSecurityLevel(he.getMinLoadedSecurityLevel());
    // Each load gets its own stream built from the same bytes, because the trial load has already
    // consumed the first stream.
    std::istringstream in(data, std::ios::in | std::ios::binary);
    // Any exception from the trial load propagates from here, before he.load is reached, so he is
    // never given data the probe rejected.
    probe->load(in);
  }
  std::istringstream in(data, std::ios::in | std::ios::binary);
  // The byte count comes from he.load. The probe's result serves only as a check and is then
  // discarded.
  return he.load(in);
}

std::string readWholeFile(const std::string& fileName)
{
  // The file is read whole into a string in binary mode, so the exact bytes can be parsed twice by
  // loadContextChecked.
  std::ifstream in = Saveable::openBinaryIfstream(fileName);
  std::ostringstream content(std::ios::out | std::ios::binary);
  content << in.rdbuf();
  return content.str();
}

} // namespace

// A template with one %s placeholder, filled in by initDoc with a class name. It is never passed
// to printf.
static const char* const INIT_DOC = R"doc(
    Initializes this %s according the given requirement.

    :param req: An HeConfigRequirement object indicating the required
                configuration parameters (for example security level and
                number of slots).
    :raises RuntimeError: if the requirement cannot be fulfilled, or if the
                          context is already initialized.
    )doc";

// Used by the init bindings of the SEAL CKKS, mockup and debug contexts.
std::string initDoc(const std::string& className)
{
  std::string doc = INIT_DOC;
  // Only the first %s is replaced. If the template had none, find would return npos and
  // std::string::replace would throw std::out_of_range. For example, initDoc("MockupContext")
  // gives "Initializes this MockupContext according the given requirement."
  return doc.replace(doc.find("%s"), 2, className);
}


void bindHeConfigRequirement(py::module_& m)
{
  // The five-int constructor takes its arguments in the order of the py::arg names, with
  // security_level defaulting to 128. insecure passes -1 for each precision the caller omits,
  // handing it on as given to HeConfigRequirement::insecure.
  py::class_<HeConfigRequirement, std::shared_ptr<HeConfigRequirement>>(
    m,
    "HeConfigRequirement",
    "A class used to construct an HeContext with certain requirements, such "
    "as security level, integer part precision and the like.")
    .def(py::init<int, int, int, int, int>(),
         py::arg("num_slots"),
         py::arg("multiplication_depth"),
         py::arg("fractional_part_precision"),
         py::arg("integer_part_precision"),
         py::arg("security_level") = 128,
         R"doc(
         :param num_slots: The required number of slots.
         :param multiplication_depth: The required multiplication depth.
         :param fractional_part_precision: Bits of precision of the fractional part.
         :param integer_part_precision: Bits of precision of the integer part.
         :param security_level: The required security level (at least 128).
         )doc")
    .def_static("insecure",
                &HeConfigRequirement::insecure,
                py::arg("num_slots"),
                py::arg("multiplication_depth"),
                py::arg("fractional_part_precision") = -1,
                py::arg("integer_part_precision") = -1,
                "Returns a requirement with security level 0, for contexts "
                "that do not encrypt (such as the mockup context).")
    .def_readwrite("num_slots",
                   &HeConfigRequirement::numSlots,
                   "The required number of slots.")
    .def_readwrite("multiplication_depth",
                   &HeConfigRequirement::multiplicationDepth,
                   "The required multiplication depth.")
    .def_readwrite("fractional_part_precision",
                   &HeConfigRequirement::fractionalPartPrecision,
                   "The required precision of the fractional part, in bits.")
    .def_readwrite("integer_part_precision",
                   &HeConfigRequirement::integerPartPrecision,
                   "The required precision of the integer part, in bits.")
    .def_readwrite("security_level",
                   &HeConfigRequirement::securityLevel,
                   "The required security level.")
    .def_readwrite("bootstrappable",
                   &HeConfigRequirement::bootstrappable,
                   "When true, initializing the context also creates its "
                   "bootstrap evaluator, which lengthens initialization.")
    .def_readwrite(
      "automatic_bootstrapping",
      &HeConfigRequirement::automaticBootstrapping,
      "Ciphertexts are bootstrapped automatically before an operation that "
      "would consume a chain index they no longer have, as late as possible. "
      "Only allowed when the context supports bootstrapping.")
    .def_readwrite("public_functions",
                   &HeConfigRequirement::publicFunctions,
                   "Which functionalities the context's public keys will "
                   "support.")
    .def(
      "set_multi_party_config",
      [](HeConfigRequirement& req, const MultiPartyConfig& config) {
        // Stores a copy in the optional field and replaces any earlier configuration.
        // get_multi_party_config then returns this value.
        req.multiPartyConfig = config;
      },
      py::arg("mp_config"),
      "Sets the optional configuration of multi-party set-ups.")
    .def(
      "get_multi_party_config",
      [](const HeConfigRequirement& req) {
        // An unset optional is reported as RuntimeError rather than returned as None, so a caller
        // must set a configuration before reading it.
        if (!req.multiPartyConfig.has_value())
          throw std::runtime_error(
            "This HeConfigRequirement does not have multi-party "
            "configuration.");
        // Dereferenced only after the check. The lambda's deduced return type is a value, so
        // Python gets a copy and editing it does not change req.
        return *req.multiPartyConfig;
      },
      R"doc(
      Returns a copy of the multi-party configuration.

      :raises RuntimeError: if the requirement has no multi-party configuration.
      )doc");
}

// create is bound twice. pybind11 tries the overloads in order, so create(name, req) returns an
// initialized context and create([names]) returns an uninitialized one of the first registered
// name.
void bindHeContext(py::module_& m)
{
  // Registered with Printable as its base and a shared_ptr holder. The concrete context classes
  // bound later derive from it, so any of them can be passed wherever a function takes an
  // HeContext.
  py::class_<HeContext, Printable, std::shared_ptr<HeContext>>(
    m,
    "HeContext",
    R"doc(
    An abstract main class representing an underlying HE library & scheme,
    configured, initialized, and ready to start working.
    A concrete class is used for the initialization; afterwards a generic
    reference to HeContext is enough. The context bundles the keys: a
    public/private key pair, or only the public key, which allows everything
    but decryption. It is passed to the constructors of many other classes,
    and answers queries on the underlying scheme and library.
    )doc")
    .def_static(
      "create",
      py::overload_cast<const std::string&, const HeConfigRequirement&>(
        &HeContext::create),
      py::arg("context_name"),
      py::arg("req"),
      R"doc(
      Creates and returns an initialized HE context given a context name and
      config requirement.

      :param context_name: Library name, "_" and scheme name, e.g. "SEAL_CKKS".
      :param req: The configuration requirement.
      )doc")
    .def_static(
      "create",
      py::overload_cast<const std::vector<std::string>&>(&HeContext::create),
      py::arg("prioritized_context_names"),
      R"doc(
      Returns a new, uninitialized context of the first registered name.

      :param prioritized_context_names: Context names, highest priority first.
      :raises ValueError: if no matching context is found.
      )doc")
    .def("clone",
         &HeContext::clone,
         "Returns a new, uninitialized context of the same class.")
    .def("init_for_generic_packing",
         &HeContext::initForGenericPacking,
         py::arg("light") = false,
         R"doc(
         Initializes the context for generic packing.

         :param light: Ask for a lighter context with a smaller multiplication
                       depth. Defaults to False.
         )doc")
    .def("has_secret_key",
         &HeContext::hasSecretKey,
         "Returns whether the context has a secret key; without one, "
         "decryption throws.")
    .def("slot_count",
         &HeContext::slotCount,
         "Returns the number of slots of every tile made over this context.")
    .def("get_context_id",
         &HeContext::getContextId,
         "Returns the identifier of the key set used by the context.")
    .def("get_top_chain_index",
         &HeContext::getTopChainIndex,
         "Returns the highest available chain index, where applicable.")
    .def("get_security_level",
         &HeContext::getSecurityLevel,
         "Returns the security level supplied by the context.")
    .def(
      "print_signature",
      [](const HeContext& he) {
        // printSignature writes to a stream, so the text is collected in a string stream and
        // returned as a Python str.
        std::ostringstream out;
        he.printSignature(out);
        return out.str();
      },
      "Returns a summary of the library details and configuration.")
    .def(
      "get_modulus_chain",
      [](const HeContext& he) {
        // A null chain pointer becomes an empty uint64 array, so Python always receives an array
        // and never None.
        std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
        return vectorToNumpyOf<uint64_t>(chain ? *chain : std::vector<uint64_t>());
      },
      "Returns the value of each prime of the modulus chain, where applicable.")
    .def(
      "get_traits",
      [](const HeContext& he) { return he.getTraits(); },
      "Returns a copy of the context's traits.")
    .def("save_secret_key_to_file",
         &HeContext::saveSecretKeyToFile,
         py::arg("file_name"),
         py::arg("seed_only") = false,
         R"doc(
         Saves the secret key to a file readable by its owner only.

         :param file_name: The path of the file.
         :param seed_only: Save only the seed that controls the secret key's
                           randomness. Defaults to False.
         :raises RuntimeError: if the context has no secret key.
         )doc")
    .def("load_secret_key_from_file",
         &HeContext::loadSecretKeyFromFile,
         py::arg("file_name"),
         py::arg("seed_only") = false,
         R"doc(
         Loads the secret key from a file.

         :param file_name: The path of the file.
         :param seed_only: Read the seed and generate the secret key from it.
                           Defaults to False.
         :raises RuntimeError: if the context already has a secret key.
         )doc")
    .def("get_num_devices_of_type",
         &HeContext::getNumDevicesOfType,
         py::arg("type"),
         R"doc(
         Returns the number of devices of that type available to the context.

         :param type: The device type.
         )doc")
    .def("get_default_device",
         &HeContext::getDefaultDevice,
         "Returns the default device type and device index of the tiles made "
         "with the context.")
    .def("get_hybrid_device_utilization",
         &HeContext::getHybridDeviceUtilization,
         "Returns whether the hybrid use of devices of different types is on.")
    .def("set_default_device",
         &setDefaultDeviceOrKeep,
         py::arg("type"),
         py::arg("device_id") = 0,
         py::arg("hybrid_utilization") = false,
         R"doc(
         Sets the default device and the hybrid policy. The hybrid policy
         applies only with DEVICE_CPU as the default device type; under it the
         GPU may serve for parts of the computation, such as bootstraps.
         A refused setting leaves the context unchanged.

         :param type: The device type.
         :param device_id: The device index. Defaults to 0.
         :param hybrid_utilization: Defaults to False.
         )doc")
    .def("get_default_scale",
         &HeContext::getDefaultScale,
         "Returns the default scale used in encoding, where applicable.")
    .def("set_default_scale",
         &HeContext::setDefaultScale,
         py::arg("v"),
         R"doc(
         Sets the default scale used in encoding.

         :param v: The scale.
         )doc")
    .def("get_automatic_bootstrapping",
         &HeContext::getAutomaticBootstrapping,
         "Returns whether automatic bootstrapping is on.")
    .def("set_automatic_bootstrapping",
         &HeContext::setAutomaticBootstrapping,
         py::arg("v"),
         R"doc(
         When on, ciphertexts made with the context are bootstrapped
         automatically when needed.

         :param v: On or off.
         )doc")
    .def("get_signature",
         &HeContext::getSignature,
         "Returns a signature that tells contexts apart.")
    .def(
      "save_secret_key",
      [](HeContext& he, bool seedOnly) {
        // The stream is binary and the result is returned as py::bytes, so the raw key bytes
        // arrive intact; a str return would make pybind11 try to decode them as UTF-8.
        std::ostringstream out(std::ios::out | std::ios::binary);
        he.saveSecretKey(out, seedOnly);
        return py::bytes(out.str());
      },
      py::arg("seed_only") = false,
      R"doc(
      Saves the secret key (or only its seed) into a buffer and returns it.

      :param seed_only: Defaults to False.
      )doc")
    .def(
      "load_secret_key",
      [](HeContext& he, const py::bytes& buf, bool seedOnly) {
        // The buffer's bytes become the content of a binary input stream. seedOnly chooses whether
        // loadSecretKey reads a whole key or a seed.
        std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
        he.loadSecretKey(in, seedOnly);
      },
      py::arg("buf"),
      py::arg("seed_only") = false,
      R"doc(
      Loads the secret key (or the seed, generating the key from it) from a
      buffer made by save_secret_key.

      :param buf: A bytes object.
      :param seed_only: Defaults to False.
      )doc")
    .def("get_library_name",
         &HeContext::getLibraryName,
         "Returns the name of the underlying library.")
    .def("get_scheme_name",
         &HeContext::getSchemeName,
         "Returns the name of the underlying scheme.")
    .def("save_to_file",
         py::overload_cast<const std::string&>(&HeContext::saveToFile, py::const_),
         py::arg("file_name"),
         R"doc(
         Saves the context in binary form with the public keys of its own
         public functions; returns the number of bytes written.

         :param file_name: The path of the file.
         )doc")
    .def("save_to_file",
         py::overload_cast<const std::string&, const PublicFunctions&>(
           &HeContext::saveToFile, py::const_),
         py::arg("file_name"),
         py::arg("public_functions"),
         R"doc(
         Saves the context in binary form with the public keys of the given
         public functions; returns the number of bytes written.

         :param file_name: The path of the file.
         :param public_functions: Which public keys to save.
         )doc")
    .def(
      "load_from_file",
      [](HeContext& he, const std::string& fileName) {
        // Reads the file into memory first so loadContextChecked can parse it twice. Python
        // receives the byte count from the final load into he.
        return loadContextChecked(he, readWholeFile(fileName));
      },
      py::arg("file_name"),
      R"doc(
      Loads a context saved by save_to_file into this uninitialized context;
      returns the number of bytes read. A failed load leaves the context
      uninitialized.

      :param file_name: The path of the file.
      )doc")
    .def(
      "save_to_buffer",
      [](const HeContext& he) {
        // This overload calls save(out), so the saved keys follow the context's own public
        // functions; the next overload passes pf explicitly. Both return the binary stream as
        // bytes.
        std::ostringstream out(std::ios::out | std::ios::binary);
        he.save(out);
        return py::bytes(out.str());
      },
      "Saves the context with the public keys of its own public functions "
      "into a buffer and returns it.")
    .def(
      "save_to_buffer",
      [](const HeContext& he, const PublicFunctions& pf) {
        std::ostringstream out(std::ios::out | std::ios::binary);
        he.save(out, pf);
        return py::bytes(out.str());
      },
      py::arg("public_functions"),
      R"doc(
      Saves the context with the public keys of the given public functions
      into a buffer and returns it.

      :param public_functions: Which public keys to save.
      )doc")
    .def("set_min_loaded_security_level",
         &HeContext::setMinLoadedSecurityLevel,
         py::arg("level"),
         R"doc(
         Sets the lowest security level a loaded context may declare (128 by
         default: a saved context comes without its secret key). 0 accepts
         insecure contexts; use it only for known test contexts.

         :param level: The minimum security level.
         )doc")
    .def(
      "load_from_buffer",
      [](HeContext& he, const py::bytes& buf) {
        // Unlike load_from_file, the byte count from loadContextChecked is dropped, so Python
        // receives None.
        loadContextChecked(he, bytesToString(buf));
      },
      py::arg("buf"),
      R"doc(
      Loads a context saved by save_to_buffer or save_to_file into this
      uninitialized context. A failed load leaves the context uninitialized.

      :param buf: A bytes object.
      )doc")
    .def("public_functions_supported",
         &HeContext::publicFunctionsSupported,
         py::arg("public_functions"),
         R"doc(
         Returns whether the context supports the given public functions.

         :param public_functions: The public functions.
         )doc")
    .def(
      "get_public_functions",
      [](const HeContext& he) { return he.getPublicFunctions(); },
      "Returns a copy of the public functions supported by the context's "
      "public keys.")
    .def(
      "get_he_config_requirement",
      [](const HeContext& he) { return he.getHeConfigRequirement(); },
      "Returns a copy of the configuration requirement in use.")
    .def_static("is_registered_context",
                &HeContext::isRegisteredHeContext,
                py::arg("context_name"),
                R"doc(
                Returns whether a backend is registered under the name.

                :param context_name: Library name, "_" and scheme name.
                )doc");
}

void bindHeContextLoaders(py::module_& m)
{
  // Unlike load_from_buffer, this builds a new context instead of filling an existing one. The
  // threshold defaults to HeContext::DEFAULT_MIN_LOADED_SECURITY_LEVEL.
  m.def(
    "load_he_context",
    [](const py::bytes& buf, int minSecurityLevel) {
      std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
      return loadHeContext(in, minSecurityLevel);
    },
    py::arg("buf"),
    py::arg("min_security_level") = HeContext::DEFAULT_MIN_LOADED_SECURITY_LEVEL,
    R"doc(
    Loads a context from a buffer; its type is chosen by the content.

    :param buf: A bytes object made by save_to_buffer.
    :param min_security_level: The lowest security level accepted (0 accepts
                               insecure test contexts).
    :raises RuntimeError: if the buffer holds no context or was saved by a
                          different library version.
    )doc");
  // Bound straight to loadHeContextFromFile, with the same security-level default as the buffer
  // variant.
  m.def("load_he_context_from_file",
        &loadHeContextFromFile,
        py::arg("file_name"),
        py::arg("min_security_level") =
          HeContext::DEFAULT_MIN_LOADED_SECURITY_LEVEL,
        R"doc(
        Loads a context from a file; its type is chosen by the content.

        :param file_name: A file written by save_to_file.
        :param min_security_level: The lowest security level accepted (0
                                   accepts insecure test contexts).
        :raises RuntimeError: if the file holds no context or was saved by a
                              different library version.
        )doc");
  // keep_alive<0, 1> keeps the context argument (1) alive as long as the returned tile (0),
  // because the tile is loaded under that context.
  m.def(
    "load_ctile",
    [](const HeContext& he, const py::bytes& buf) {
      std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
      return loadCTile(he, in);
    },
    py::arg("context"),
    py::arg("buf"),
    py::keep_alive<0, 1>(),
    R"doc(
    Loads a CTile from a buffer.

    :param context: The context the tile was saved under.
    :param buf: A bytes object made by save_to_buffer.
    :raises RuntimeError: if the buffer holds no CTile or was saved by a
                          different library version.
    )doc");
  // The same keep_alive<0, 1> policy as load_ctile ties the context's lifetime to the tile read
  // from the file.
  m.def("load_ctile_from_file",
        &loadCTileFromFile,
        py::arg("context"),
        py::arg("file_name"),
        py::keep_alive<0, 1>(),
        R"doc(
        Loads a CTile from a file.

        :param context: The context the tile was saved under.
        :param file_name: A file written by save_to_file.
        :raises RuntimeError: if the file holds no CTile or was saved by a
                              different library version.
        )doc");

  // The library and scheme names are exported as module attributes. Python can join them with "_"
  // to form the names that HeContext.create and is_registered_context take.
  m.attr("SEAL_LIBRARY_NAME") = SEAL_LIBRARY_NAME;
  m.attr("HEAAN_LIBRARY_NAME") = HEAAN_LIBRARY_NAME;
  m.attr("OPENFHE_LIBRARY_NAME") = OPENFHE_LIBRARY_NAME;
  m.attr("PALISADE_LIBRARY_NAME") = PALISADE_LIBRARY_NAME;
  m.attr("LATTIGO_LIBRARY_NAME") = LATTIGO_LIBRARY_NAME;
  m.attr("MOCKUP_LIBRARY_NAME") = MOCKUP_LIBRARY_NAME;
  m.attr("EMPTY_LIBRARY_NAME") = EMPTY_LIBRARY_NAME;
  m.attr("CKKS_SCHEME_NAME") = CKKS_SCHEME_NAME;
  m.attr("TFHE_SCHEME_NAME") = TFHE_SCHEME_NAME;
  m.attr("BGV_SCHEME_NAME") = BGV_SCHEME_NAME;
  m.attr("MOCKUP_SCHEME_NAME") = MOCKUP_SCHEME_NAME;
  m.attr("EMPTY_SCHEME_NAME") = EMPTY_SCHEME_NAME;
}

void bindSealCkksContext(py::module_& m)
{
  // The bound no-argument constructor yields an uninitialized context. Per the docstrings, init
  // then fills it from a requirement, and set_use_accurate_scaling applies only before init.
  py::class_<SealCkksContext, HeContext, std::shared_ptr<SealCkksContext>>(
    m, "SealCkksContext", "An implementation of HeContext using the SEAL CKKS backend.")
    .def(py::init<>(), "A new, uninitialized SEAL CKKS context.")
    .def("init",
         &SealCkksContext::init,
         py::arg("req"),
         initDoc("SealCkksContext").c_str())
    .def("set_use_accurate_scaling",
         &SealCkksContext::setUseAccurateScaling,
         py::arg("use_accurate_scaling"),
         R"doc(
         Turns the accurate scaling mode on or off. The mode is on by default
         and can only be changed before init.

         :param use_accurate_scaling: On or off.
         )doc")
    .def("get_use_accurate_scaling",
         &SealCkksContext::getUseAccurateScaling,
         "Returns whether the accurate scaling mode is on.")
    .def("get_accurate_scale",
         &SealCkksContext::getAccurateScale,
         py::arg("chain_index"),
         R"doc(
         Returns the accurate scale to use at a chain index; only in accurate
         scaling mode and only after init.

         :param chain_index: The chain index.
         )doc");
}

void bindTrackingContext(py::module_& m)
{
  // No constructor is bound, so Python cannot call TrackingContext() directly. Its two members are
  // reached through MockupContext, which is bound with this class as its base.
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(
    m, "TrackingContext")
    .def(
      "get_stats_and_clear",
      [](const TrackingContext& he) {
        // Printing and clearing happen in one call, so two calls in a row return, on the second,
        // only what happened between them.
        std::ostringstream out;
        he.printStatsAndClear(out);
        return out.str();
      },
      "Returns an overview of the current statistics and clears them.")
    .def("start_operation_count_track",
         &TrackingContext::startOperationCountTrack,
         "Starts the tracking of operations (and CPU time) from zero.");
}

void bindMockupContext(py::module_& m)
{
  // Bound with TrackingContext as its base, so get_stats_and_clear and start_operation_count_track
  // work on a MockupContext.
  py::class_<MockupContext, TrackingContext, std::shared_ptr<MockupContext>>(
    m, "MockupContext")
    .def(py::init<>())
    .def("init",
         &MockupContext::init,
         py::arg("req"),
         initDoc("MockupContext").c_str());
}

void bindDebugContext(py::module_& m)
{
  // diff_threshold reads and writes a plain field. The setter accepts any double without a check
  // here.
  py::class_<DebugContext, HeContext, std::shared_ptr<DebugContext>>(
    m, "DebugContext")
    .def_property(
      "diff_threshold",
      [](const DebugContext& he) { return he.diffThreshold; },
      [](DebugContext& he, double v) { he.diffThreshold = v; })
    .def(py::init([](HeContext& he1, HeContext& he2, double diffThreshold) {
           // The last constructor argument is fixed to false and not exposed to Python. The two
           // keep_alive policies keep he1 (argument 2) and he2 (argument 3) alive for as long as
           // the DebugContext, which holds both.
           return std::make_shared<DebugContext>(he1, he2, diffThreshold, false);
         }),
         py::arg("he1"),
         py::arg("he2"),
         py::arg("diff_threshold") = 1e-5,
         py::keep_alive<1, 2>(),
         py::keep_alive<1, 3>(),
         R"doc(
         Builds a context that activates the two given contexts and compares
         their results.

         :param he1: The first context.
         :param he2: The second context.
         :param diff_threshold: The largest difference allowed in a
                                comparison. Defaults to 1e-5.
         )doc")
    .def("init",
         &DebugContext::init,
         py::arg("req"),
         initDoc("DebugContext").c_str());
}

} // namespace tilecrypt::pybindings
