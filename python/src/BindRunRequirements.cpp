// The HE profile and the run requirements: what a model run asks of the
// library, and the profile that compiling a model against it yields.

#include "PyTilecrypt.h"

#include <sstream>

#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "hebase/HeContext.h"
#include "math/GenericPackingConfig.h"

namespace tilecrypt::pybindings {

// Exposes HeProfile with Printable as its Python base and a shared_ptr holder. The no-argument
// constructor is a factory lambda that returns std::make_shared, so each profile is created
// directly in the holder type that pybind11 stores.
void bindHeProfile(py::module_& m)
{
  py::class_<HeProfile, Printable, std::shared_ptr<HeProfile>>(
    m, "HeProfile",
    R"doc(
    A class to hold a complete HE profile of a given model run, including
    the requirements it takes from the HE context to be initialised with,
    the tile layout, and some estimated measurements with respect to its
    run.
    )doc")
    .def(py::init([]() { return std::make_shared<HeProfile>(); }),
         "A constructor, construct an empty object.")
    .def("to_string",
         &HeProfile::toString,
         "Returns a string with the content of the object.")
    .def("from_string",
         &HeProfile::fromString,
         py::arg("content"),
         R"doc(
         Loads the object from a string that contains content.

         :param content: Text in the format that to_string() returns.
         )doc")
    .def("get_optimal_batch_size",
         &HeProfile::getOptimalBatchSize,
         R"doc(
         Returns the batch size (number of elements in a single batch) the
         model was optimized for, or -1 if batching is not applicable for the
         model. Inputs whose number of elements along the batch dimension
         differs from the batch size are supported. Fewer elements than the
         batch size do not reduce running time or memory against a full
         batch (with batch size 8, 1 to 7 elements cost the same as 8). More
         elements raise running time and memory, and whole batches use
         resources best (with batch size 8, 9 to 15 elements cost the same as
         16; 17 to 23 the same as 24).
         )doc")
    .def(
      "get_he_config_requirement",
      [](py::object self) {
        // A view of the profile's own requirement: it keeps the profile
        // alive, and changes made either way show through the other.
        HeProfile* profile = &self.cast<HeProfile&>();
        // Unlike get_tile_layout below, which hands Python a fresh TTShape copy whose changes
        // never reach the profile, this getter gives a live view. The lambda captures the raw
        // profile pointer rather than self, so it stays usable only because makeView receives self
        // as its owner. The lambda yields the member's address on each call.
        return makeView(self, profile->heConfReq,
                        [profile]() -> void* { return &profile->heConfReq; });
      },
      "Returns the HE config requirement to use for the HE model.")
    .def("get_context_name",
         &HeProfile::getContextName,
         "Returns the name of the HE context to use for the HE model.")
    .def(
      "get_tile_layout",
      [](const HeProfile& p) { return std::make_shared<TTShape>(p.getTileLayout()); },
      "Returns the tile layout.")
    .def("get_is_model_encrypted",
         &HeProfile::getIsModelEncrypted,
         "Returns indication to whether the model weights shall be encrypted.")
    .def("set_not_secure",
         &HeProfile::setNotSecure,
         "Sets the profile to be in non-secure setting (security level 0).")
    .def("set_not_secure_mockup",
         &HeProfile::setNotSecureMockup,
         "Sets the profile to be in non-secure setting (security level 0), "
         "and running with a mockup context");
}

// Registers the OptimizationTarget enum before the class, because set_optimization_target takes
// that type. The enum has no export_values, so its values are reachable only as
// OptimizationTarget.SERVER_SIDE_CPU_PER_SAMPLE and the like, not at module level.
void bindHeRunRequirements(py::module_& m)
{
  // The three values are the only targets Python can pass to set_optimization_target. Per its
  // docstring, END_TO_END_LATENCY_PER_SAMPLE additionally needs set_system_spec.
  py::enum_<OPTIMIZATION_TARGET>(m, "OptimizationTarget",
                                 "Target types for HeProfileOptimizer.")
    .value("SERVER_SIDE_CPU_PER_SAMPLE", SERVER_SIDE_CPU_PER_SAMPLE)
    .value("CLIENT_SIDE_CPU_PER_SAMPLE", CLIENT_SIDE_CPU_PER_SAMPLE)
    .value("END_TO_END_LATENCY_PER_SAMPLE", END_TO_END_LATENCY_PER_SAMPLE);

  using R = HeRunRequirements;
  // Uses pybind11's default holder (std::unique_ptr) and no base class, unlike HeProfile. The
  // class object is kept in the named variable cls so the limit table further down can add methods
  // in a loop, and the chain can then resume.
  py::class_<R> cls(m, "HeRunRequirements",
                    R"doc(
    A class to describe all the user requirements for running a model with
    respect to the library, packaging considerations and computational
    performance.
    )doc");
  // The default constructor starts with the defaults listed in each setter's docstring, such as
  // security level 128, integer precision 10 and fractional precision 36. Each setter below
  // changes one requirement; the docstrings note the setters that exclude one another, such as
  // optimize_for_batch_size and set_no_fixed_batch_size.
  cls.def(py::init<>())
    .def("set_optimization_target",
         &R::setOptimizationTarget,
         py::arg("optimization"),
         R"doc(
         Sets the optimization target (default: SERVER_SIDE_CPU_PER_SAMPLE).
         SERVER_SIDE_CPU_PER_SAMPLE optimizes for low CPU time per sample in
         server-side operations (fit, predict), and is the only target
         supported for a model in fit mode. CLIENT_SIDE_CPU_PER_SAMPLE
         optimizes for low CPU time per sample in client-side operations
         (encrypt input, decrypt output). END_TO_END_LATENCY_PER_SAMPLE
         optimizes for low end-to-end latency per sample, including client
         and server operations and communication, excluding initialisation
         of the model and the HE context; it requires set_system_spec().
         )doc")
    .def("optimize_for_batch_size",
         &R::optimizeForBatchSize,
         py::arg("batch_size"),
         R"doc(
         Sets the batch size to optimize for (default: 1). Cannot be called
         when "no fixed batch size" mode was set. The effective batch size
         may differ if the value is too big or not a power of two. Cannot be
         used for a model whose hyperparameters set a fit batch size, which
         is then the batch size optimized for.
         )doc")
    .def("set_no_fixed_batch_size",
         &R::setNoFixedBatchSize,
         R"doc(
         No fixed batch size (default: fixed): optimizes for throughput over
         several possible batch sizes, which usually ends with a large batch
         size. Cannot be called if an explicit batch size was set.
         )doc")
    .def("set_security_level",
         &R::setSecurityLevel,
         py::arg("security_level"),
         "Sets the requirement for the security level (default: 128).")
    .def("set_not_secure",
         &R::setNotSecure,
         R"doc(
         Sets the security level to 0: ciphertexts can then be easily broken.
         Useful for quick experiments, as everything runs faster and uses
         less memory. A warning is issued when it is called.
         )doc")
    .def("set_integer_part_precision",
         &R::setIntegerPartPrecision,
         py::arg("integer_part_precision"),
         "Sets the requirement for the integer part precision (default: 10).")
    .def("set_fractional_part_precision",
         &R::setFractionalPartPrecision,
         py::arg("fractional_part_precision"),
         py::arg("use_max_feasible") = true,
         R"doc(
         Sets the requirement for the fractional part precision (default:
         36). With use_max_feasible, when the HE library can give a higher
         precision while meeting all other requirements, the maximal feasible
         precision is used.
         )doc")
    .def("set_exhaustive_search",
         &R::setExhaustiveSearch,
         py::arg("exhaustive_search"),
         "Sets the requirement for whether or not to perform exhaustive "
         "search (default: false).")
    .def("set_model_encrypted",
         &R::setModelEncrypted,
         py::arg("model_encrypted"),
         "Sets whether to encrypt the model's weights (default: true).")
    .def("set_lazy_mode",
         &R::setLazyMode,
         py::arg("lazy_mode"),
         py::arg("lazy_load_dir") = "",
         R"doc(
         Sets the lazy mode of the model's weights: NONE, LAZY_ENCODING or
         LAZY_LOADING (default: NONE). A weight handled lazily is encoded or
         loaded when it is needed and freed or saved after use. Lazy encoding
         applies only to a model that is not encrypted.

         :param lazy_load_dir: The directory on disk for lazy loading.
         )doc")
    .def("set_handle_overflow",
         &R::setHandleOverflow,
         py::arg("handle_overflow"),
         "Sets whether to apply overflow handling that aims at preventing "
         "overflows during the computation (default: false).")
    .def("set_optimized_device",
         &R::setOptimizedDevice,
         py::arg("optimized_device"),
         py::arg("hybrid_utilization") = false,
         R"doc(
         Sets the device type to optimize for (default: DEVICE_CPU);
         DEVICE_GPU only for some HE libraries.

         :param hybrid_utilization: Whether a policy of hybrid utilisation of
             devices of different types is applied.
         )doc")
    .def("get_optimized_device",
         &R::getOptimizedDevice,
         "Return the device type to optimize for.")
    .def("set_circuit_optimization",
         &R::setCircuitOptimization,
         py::arg("circuit_optimization"),
         py::arg("scheduling_strategy") = "",
         py::arg("num_threads") = -1,
         py::arg("memory_limit") = int64_t{-1},
         py::arg("gpu_workers") = 0,
         py::arg("gpu_memory_limit") = int64_t{-1},
         R"doc(
         Sets whether to run the model with circuit optimization.

         :param scheduling_strategy: The scheduling strategy (default:
             SingleThreadRecordedScheduler).
         :param num_threads: Threads of the native worker (default: all
             available threads).
         :param memory_limit: RAM limit of the native worker (default: none).
         :param gpu_workers: Number of GPU workers (needs a GPU; default 0).
         :param gpu_memory_limit: GPU memory limit of each GPU worker
             (default: none).
         )doc")
    .def("set_fixed_num_slots",
         &R::setFixedNumSlots,
         py::arg("fixed_num_slots"),
         "Sets a fixed number of slots in a ciphertext (default: none, which "
         "is recommended).")
    .def("set_fixed_tile_layout",
         &R::setFixedTileLayout,
         py::arg("fixed_tile_layout"),
         R"doc(
         Sets a fixed tile layout (default: none). Best left unset so that
         the optimizer picks the layout; useful when the layout is known in
         advance, for example for particular tests.
         )doc")
    .def("set_system_spec",
         &R::setSystemSpec,
         py::arg("client_parallelization_speedup"),
         py::arg("server_parallelization_speedup"),
         py::arg("client_upload_speed"),
         py::arg("server_upload_speed"),
         R"doc(
         Sets the system description used to estimate the end-to-end
         latency when the target is END_TO_END_LATENCY_PER_SAMPLE; required
         for that target, not supported for any other. Each speedup is that
         of the side's operations in its environment against a single thread
         (lacking a better estimate, the number of threads available on that
         side). Upload speeds are in bytes per second.
         )doc");

  // One row describes one numeric limit setter, so all of them can be registered by the single
  // loop below instead of one .def chain entry each.
  struct Limit
  {
    // The Python method name, such as "set_max_model_memory".
    const char* name;
    // The keyword name of the method's single argument.
    const char* arg;
    // Pointer to a member setter of R taking one int64_t. Every setter named in the table must
    // have exactly this signature, or the table's initialiser does not compile.
    void (R::*set)(int64_t);
    // Docstring; it states the unit: bytes for the memory limits, microseconds for the CPU-time
    // limits.
    const char* doc;
  };
  // Fourteen rows: seven memory limits, then seven CPU-time limits. The combined limits are sums
  // of the simpler ones; for example, batch memory is input plus output memory, and inference CPU
  // time is encrypt input plus predict plus decrypt output.
  const Limit limits[] = {
    {"set_max_model_memory", "max_model_memory", &R::setMaxModelMemory,
     "Sets the maximal model memory (bytes)."},
    {"set_max_input_memory", "max_input_memory", &R::setMaxInputMemory,
     "Sets the maximal input memory (bytes)."},
    {"set_max_output_memory", "max_output_memory", &R::setMaxOutputMemory,
     "Sets the maximal output memory (bytes)."},
    {"set_max_context_memory", "max_context_memory", &R::setMaxContextMemory,
     "Sets the maximal context memory (bytes)."},
    {"set_max_batch_memory", "max_batch_memory", &R::setMaxBatchMemory,
     "Sets the maximal batch memory (bytes): input memory plus output memory."},
    {"set_max_client_inference_memory", "max_client_inference_memory",
     &R::setMaxClientInferenceMemory,
     "Sets the maximal client inference memory (bytes): input, output and "
     "context memory."},
    {"set_max_inference_memory", "max_inference_memory", &R::setMaxInferenceMemory,
     "Sets the maximal inference memory (bytes): input, output, context and "
     "model memory."},
    {"set_max_predict_cpu_time", "max_predict_cpu_time", &R::setMaxPredictCpuTime,
     "Sets the maximal predict CPU time (microseconds)."},
    {"set_max_fit_cpu_time", "max_fit_cpu_time", &R::setMaxFitCpuTime,
     "Sets the maximal fit CPU time (microseconds)."},
    {"set_max_init_model_cpu_time", "max_init_model_cpu_time",
     &R::setMaxInitModelCpuTime,
     "Sets the maximal init model CPU time (microseconds)."},
    {"set_max_encrypt_input_cpu_time", "max_encrypt_input_cpu_time",
     &R::setMaxEncryptInputCpuTime,
     "Sets the maximal encrypt input CPU time (microseconds)."},
    {"set_max_decrypt_output_cpu_time", "max_decrypt_output_cpu_time",
     &R::setMaxDecryptOutputCpuTime,
     "Sets the maximal decrypt output CPU time (microseconds)."},
    {"set_max_client_inference_cpu_time", "max_client_inference_cpu_time",
     &R::setMaxClientInferenceCpuTime,
     "Sets the maximal client inference CPU time (microseconds): encrypt "
     "input plus decrypt output CPU time."},
    {"set_max_inference_cpu_time", "max_inference_cpu_time",
     &R::setMaxInferenceCpuTime,
     "Sets the maximal inference CPU time (microseconds): encrypt input, "
     "predict and decrypt output CPU time."},
  };
  // Adds each row as an ordinary method on cls, so a new int64_t limit needs only a new table row.
  // Each row uses a distinct name; under pybind11 a repeated name would add an overload to the
  // earlier method rather than replace it.
  for (const Limit& l : limits)
    cls.def(l.name, l.set, py::arg(l.arg), l.doc);

  // Resumes the method chain on the same class object after the loop.
  cls
    .def(
      "set_he_context_options",
      [](R& r, const std::vector<std::shared_ptr<HeContext>>& options) {
        // Copies the shared pointers from the converted vector into R::ContextOptions through its
        // iterator-range constructor. keep_alive<1, 2> keeps the Python list argument alive as
        // long as the requirements object lives. pybind11 tries overloads in registration order. A
        // list of HeContext objects matches this one, and so does an empty list, which yields
        // empty options. A list such as ["SEAL_CKKS"] fails this conversion and falls through to
        // the string overload below.
        r.setHeContextOptions(R::ContextOptions(options.begin(), options.end()));
      },
      py::arg("he_context_options"),
      py::keep_alive<1, 2>(),
      R"doc(
      Sets the HE context kinds that may be used when searching for a profile
      that satisfies the requirements. The contexts may or may not be
      initialised; everything but their type is ignored.

      :param he_context_options: A list of HeContext objects, or a list of
          registered context names such as "SEAL_CKKS".
      )doc")
    .def("set_he_context_options",
         [](R& r, const std::vector<std::string>& names) {
           // This overload names no arguments, so it takes its list positionally only. It has no
           // docstring of its own; the first overload's docstring describes both forms.
           R::ContextOptions options;
           // Each name is resolved separately and in list order, so the options keep the order of
           // the names. A repeated name adds a second entry for it.
           for (const std::string& name : names)
             options.push_back(HeContext::getRegisteredHeContext(name));
           // The options are passed to the requirements only after every name has been resolved.
           r.setHeContextOptions(options);
         })
    .def("set_explicit_he_config_requirement",
         &R::setExplicitHeConfigRequirement,
         py::arg("he_config_requirement"),
         R"doc(
         Sets an explicit HE config requirement, useful when an already
         initialised HE context exists. The requirement is validated to be
         feasible by the HE context options.
         )doc")
    .def("set_simple_generic_packing",
         &R::setSimpleGenericPacking,
         py::arg("light") = false,
         py::arg("generic_packing_config") = GenericPackingConfig(),
         R"doc(
         Uses generically packed inputs, packed by the default generic
         packing HE context.

         :param light: Whether that context was initialised for light mode.
         :param generic_packing_config: The configuration used to pack the
             data.
         )doc")
    .def("set_explicit_he_config_requirement_for_generic_packing",
         &R::setExplicitHeConfigRequirementForGenericPacking,
         py::arg("he_config_requirement"),
         py::arg("generic_packing_config") = GenericPackingConfig(),
         R"doc(
         Uses generically packed inputs, packed by a custom HE context that
         corresponds to the given HE config requirement.

         :param generic_packing_config: The configuration used to pack the
             data.
         )doc")
    .def("set_use_aes_inputs",
         &R::setUseAesInputs,
         py::arg("use_aes_inputs"),
         "Sets whether to use AES inputs for the computation (default: false).")
    .def("set_aes_number_config",
         &R::setAesNumberConfig,
         py::arg("number_config"),
         "With AES inputs, sets the number configuration describing the "
         "numbers inside the inputs; must be set when AES inputs are used.")
    .def("set_aes_key_size",
         &R::setAesKeySize,
         py::arg("key_size"),
         "With AES inputs, sets the size of the AES secret key in bits "
         "(default: 256).")
    .def("set_compress_aes_key",
         &R::setCompressAesKey,
         py::arg("compress_aes_key"),
         "With AES inputs, sets whether the AES key encrypted under FHE is "
         "saved and loaded in compressed form (default: true).")
    .def(
      "__repr__",
      [](const R& r) {
        // __repr__ renders debugPrint into a string stream, so repr(requirements) in Python shows
        // the effective requirements rather than a default object address.
        std::ostringstream out;
        // debugPrint writes to any std::ostream; the string stream gathers its output so it can be
        // returned as one Python string.
        r.debugPrint(out);
        // The collected text is returned by value as the repr string.
        return out.str();
      },
      "Prints the effective set of requirements.");
}

} // namespace tilecrypt::pybindings
