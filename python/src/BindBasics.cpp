// Printing, saving, public functions, bootstrap and multi-party
// configuration, device types and traits.

#include "PyTilecrypt.h"

#include "hebase/HeTraits.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/Storage.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace tilecrypt::pybindings {

// Registers Verbosity and the Printable base. Printable has to be registered before SaveableBasic,
// Saveable and PublicFunctions, which name it as a base directly or through SaveableBasic, because
// pybind11 refuses a base class it does not know.
void bindPrintable(py::module_& m)
{
  // export_values also puts each level on the module itself, so VERBOSITY_LOW works as well as
  // Verbosity.VERBOSITY_LOW.
  py::enum_<Verbosity>(m, "Verbosity", "Verbosity levels.")
    .value("VERBOSITY_NONE", VERBOSITY_NONE)
    .value("VERBOSITY_LOW", VERBOSITY_LOW)
    .value("VERBOSITY_REGULAR", VERBOSITY_REGULAR)
    .value("VERBOSITY_DETAILED", VERBOSITY_DETAILED)
    .value("VERBOSITY_EXTRA_DETAILED", VERBOSITY_EXTRA_DETAILED)
    .export_values();

  // No constructor is bound, so Python cannot create a Printable directly. It serves only as the
  // base that gives every class bound on top of it to_string and __repr__, and its shared_ptr
  // holder matches the holders those classes use.
  py::class_<Printable, std::shared_ptr<Printable>>(m, "Printable")
    .def("to_string",
         &Printable::toString,
         py::arg("verbosity") = VERBOSITY_REGULAR,
         R"doc(
         Converts this object to a string.

         :param verbosity: How much detail to include.
         )doc")
    .def("__repr__", [](const Printable& p) {
      // Uses the same REGULAR level as the default of to_string, so repr(x) gives the same text as
      // x.to_string().
      return p.toString(VERBOSITY_REGULAR);
    });
}

// Registers PrintOptions together with the accessor, which is the only route to it from Python.
void bindPrintOptions(py::module_& m)
{
  // No constructor is bound, so Python never owns a PrintOptions of its own. Every field
  // assignment made from Python goes to the object returned by get_print_options.
  py::class_<PrintOptions>(
    m,
    "PrintOptions",
    R"doc(
    Options affecting printing of tilecrypt objects for debug purposes.
    This is a singleton, obtained by get_print_options(); changing a member
    affects all later debug prints. For example, when a CTile is printed and
    the secret key is available, num_printed_elements elements from the
    beginning of the encrypted vector are printed (default 4), and
    num_printed_last_elements from its end (default 1).
    )doc")
    .def_readwrite("num_printed_elements",
                   &PrintOptions::numPrintedElements,
                   "When printing an array, how many elements are printed.")
    .def_readwrite("num_printed_last_elements",
                   &PrintOptions::numPrintedLastElements,
                   "When printing an array, how many additional elements are "
                   "printed at its end.")
    .def_readwrite("print_complex_numbers",
                   &PrintOptions::printComplexNumbers,
                   "When false, the imaginary part is discarded even when "
                   "printing complex numbers.")
    .def_readwrite("use_scientific_notation",
                   &PrintOptions::useScientificNotation,
                   "When false, numbers are printed in conventional decimal "
                   "form (e.g. 1.234).")
    .def_readwrite("precision",
                   &PrintOptions::precision,
                   "Precision when printing floating-point numbers.")
    .def_readwrite("table_cell_width",
                   &PrintOptions::tableCellWidth,
                   "Width of an element when printing tables of numbers.")
    .def_readwrite("factor",
                   &PrintOptions::factor,
                   "When other than one, some ciphertext prints also show the "
                   "values multiplied by this factor.")
    .def_readwrite("print_encrypted_content",
                   &PrintOptions::printEncryptedContent,
                   "When true, some ciphertext prints show the ciphertext "
                   "itself.")
    .def_readwrite("tt_demo_tiles",
                   &PrintOptions::ttDemoTiles,
                   "When true, tile-tensor prints add a demonstration of the "
                   "tiles.");

  // The reference policy makes Python wrap the returned object without copying it or taking
  // ownership. Python therefore never deletes it, and an assignment such as precision = 3 is seen
  // by every later print made in C++.
  m.def("get_print_options",
        &getPrintOptions,
        py::return_value_policy::reference,
        "Returns the singleton PrintOptions object that controls the print "
        "settings.");
}

// Adds in-memory serialization. saveToPyBytes and loadFromPyBytes take the object as their first
// parameter, which pybind11 binds to self.
void bindSaveableBasic(py::module_& m)
{
  // Naming Printable as the base gives buffer-saveable objects to_string and __repr__ as well. No
  // constructor is bound, so only derived classes are created from Python.
  py::class_<SaveableBasic, Printable, std::shared_ptr<SaveableBasic>>(
    m, "SaveableBasic")
    .def("save_to_buffer",
         &saveToPyBytes,
         "Saves this object into a memory buffer and returns the buffer.")
    .def("load_from_buffer",
         &loadFromPyBytes,
         py::arg("buf"),
         R"doc(
         Loads this object, in place, from a buffer made by save_to_buffer.

         :param buf: A bytes object.
         )doc");
}

// Adds file and storage I/O on top of SaveableBasic, which has to be registered first for this
// base declaration to be accepted.
void bindSaveable(py::module_& m)
{
  // loadFromFile is overloaded in C++, so the static_cast selects the form taking a path and
  // returning a std::streamoff; without the cast the member pointer would be ambiguous and would
  // not compile. For output storage, attach first (this writes the header), and call
  // flush_to_storage once at the end.
  py::class_<Saveable, SaveableBasic, std::shared_ptr<Saveable>>(m, "Saveable")
    .def("get_class_name",
         &Saveable::getClassNameImpl,
         "Returns the class name of this object.")
    .def("save_to_file",
         &Saveable::saveToFile,
         py::arg("file_name"),
         R"doc(
         Saves this object to a file in binary form; returns the number of
         bytes written.

         :param file_name: The path of the file.
         )doc")
    .def("load_from_file",
         static_cast<std::streamoff (Saveable::*)(const std::string&)>(
           &Saveable::loadFromFile),
         py::arg("file_name"),
         R"doc(
         Loads this object, in place, from a file written by save_to_file;
         returns the number of bytes read.

         :param file_name: The path of the file.
         )doc")
    .def("attach_input_storage",
         &Saveable::attachInputStorage,
         py::arg("storage"),
         R"doc(
         Attaches an input storage to this object; immediately looks for the
         header inside the storage and verifies it.

         :param storage: The storage.
         )doc")
    .def("attach_output_storage",
         &Saveable::attachOutputStorage,
         py::arg("storage"),
         R"doc(
         Attaches an output storage to this object; immediately writes a
         header to the storage.

         :param storage: The storage.
         )doc")
    .def("flush_to_storage",
         &Saveable::flushToStorage,
         "Writes the remaining data of an object attached to an output "
         "storage; call it once, when done with the object.");
}

// Exposes the bootstrap settings as plain fields. Only the default constructor is bound, so a
// Python caller creates a config and then sets fields one at a time.
void bindBootstrapConfig(py::module_& m)
{
  // def_readwrite stores each assigned value after converting it only to the field's C++ type; no
  // range check happens when a field is assigned.
  py::class_<BootstrapConfig>(
    m,
    "BootstrapConfig",
    "A configuration of the bootstrap process through various parameter "
    "settings.")
    .def(py::init<>())
    .def_readwrite("support_complex_data", &BootstrapConfig::supportComplexData)
    .def_readwrite("duplicate_real_input", &BootstrapConfig::duplicateRealInput)
    .def_readwrite("target_chain_index", &BootstrapConfig::targetChainIndex)
    .def_readwrite("verbose", &BootstrapConfig::verbose)
    .def_readwrite("store_enc_matrices", &BootstrapConfig::storeEncMatrices)
    .def_readwrite("load_enc_matrices", &BootstrapConfig::loadEncMatrices);
}

// Registers the two enums before PublicFunctions, whose rotate and conjugate fields hold their
// values.
void bindPublicFunctions(py::module_& m)
{
  // No export_values here, so the values are reached only through the enum, as
  // RotationSetType.CUSTOM_ROTATIONS.
  py::enum_<RotationSetType>(
    m, "RotationSetType", "A type describing the set of rotations supported\nby an HeContext")
    .value("NO_ROTATIONS", NO_ROTATIONS, "Rotations are not supported")
    .value("DEFAULT_ROTATIONS",
           DEFAULT_ROTATIONS,
           "The default rotation set of the used HeContext is supported")
    .value("CUSTOM_ROTATIONS",
           CUSTOM_ROTATIONS,
           "A user-specified rotation set is supported");

  // The Python names FALSE, DEFAULT and TRUE drop the CONJUGATION_SUPPORT_ prefix of the C++
  // constants; ConjugationSupport.TRUE maps to CONJUGATION_SUPPORT_TRUE.
  py::enum_<ConjugationSupport>(
    m,
    "ConjugationSupport",
    "The conjugation support required of the public keys of an HeContext")
    .value("FALSE", CONJUGATION_SUPPORT_FALSE, "Conjugation is not supported")
    .value("DEFAULT",
           CONJUGATION_SUPPORT_DEFAULT,
           "Conjugation support is set to the default option for the used "
           "library")
    .value("TRUE", CONJUGATION_SUPPORT_TRUE, "Conjugation is supported");

  // Deriving from SaveableBasic gives PublicFunctions save_to_buffer and load_from_buffer.
  // rotationSteps is not bound as a field; it is reached only through the set and get methods
  // below, which convert to and from numpy arrays.
  py::class_<PublicFunctions, SaveableBasic, std::shared_ptr<PublicFunctions>>(
    m,
    "PublicFunctions",
    "A struct specifying the functionalities that should be supported by\n"
    "the public keys of an HeContext")
    .def(py::init<>(),
         "Creates a PublicFunctions with support for the default "
         "functionalities.")
    .def_readwrite("encrypt",
                   &PublicFunctions::encrypt,
                   "Whether the public keys should support encryption.")
    .def_readwrite("relinearize",
                   &PublicFunctions::relinearize,
                   "Whether the public keys should support relinearization.")
    .def_readwrite("rotate",
                   &PublicFunctions::rotate,
                   "The type of the supported rotation set.")
    .def_readwrite("conjugate",
                   &PublicFunctions::conjugate,
                   "Whether the public keys should support conjugation.")
    .def(
      "set_rotation_steps",
      [](PublicFunctions& pf, const NumpyIn<int32_t>& steps) {
        // The numpy array becomes a std::vector<int32_t> that replaces the earlier steps as a
        // whole. Passing [1, -2, 4] leaves exactly those three offsets, whatever was set before.
        pf.rotationSteps = numpyToVector<int32_t>(steps);
      },
      py::arg("rotation_steps"),
      R"doc(
      Sets the rotation offsets that can be performed in one step. A non-empty
      set is supported only when rotate is CUSTOM_ROTATIONS.

      :param rotation_steps: The offsets.
      )doc")
    .def(
      "get_rotation_steps",
      [](const PublicFunctions& pf) { return vectorToNumpyOf<int32_t>(pf.rotationSteps); },
      "When rotate is CUSTOM_ROTATIONS, returns the rotation offsets that can "
      "be performed in one step.")
    .def("clear",
         &PublicFunctions::clear,
         "Turns off support for all functionalities.");
}

// export_values also puts DEVICE_CPU and DEVICE_GPU on the module itself.
void bindDeviceType(py::module_& m)
{
  py::enum_<DeviceType>(m, "DeviceType", "Device types for CTile/PTile compute.")
    .value("DEVICE_CPU", DEVICE_CPU)
    .value("DEVICE_GPU", DEVICE_GPU)
    .export_values();
}

// Exposes the scheme flags as read-write properties backed by getter/setter pairs. No constructor
// is bound, so Python only reads or changes the traits of an instance it already holds.
void bindHeTraits(py::module_& m)
{
  // Python names do not always follow the C++ accessors: supports_bootstrap_utils uses
  // get/setSupportsCKKSBootstrapping and is separate from supports_bootstrapping. Every assignment
  // from Python goes through the setter, so whatever the setter does applies.
  py::class_<HeTraits>(
    m, "HeTraits", "A set of flags characterizing the underlying HE scheme.")
    .def_property("supports_bootstrap_utils",
                  &HeTraits::getSupportsCKKSBootstrapping,
                  &HeTraits::setSupportsCKKSBootstrapping)
    .def_property("supports_bootstrapping",
                  &HeTraits::getSupportsBootstrapping,
                  &HeTraits::setSupportsBootstrapping)
    .def_property("supports_explicit_rescale",
                  &HeTraits::getSupportsExplicitRescale,
                  &HeTraits::setSupportsExplicitRescale)
    .def_property("automatically_manages_chain_indices",
                  &HeTraits::getAutomaticallyManagesChainIndices,
                  &HeTraits::setAutomaticallyManagesChainIndices)
    .def_property("arithmetic_requires_default_scale",
                  &HeTraits::getArithmeticRequiresDefaultScale,
                  &HeTraits::setArithmeticRequiresDefaultScale)
    .def_property("defers_rescale",
                  &HeTraits::getDefersRescale,
                  &HeTraits::setDefersRescale)
    .def_property("supports_explicit_chain_indices",
                  &HeTraits::getSupportsExplicitChainIndices,
                  &HeTraits::setSupportsExplicitChainIndices)
    .def_property("supports_complex_numbers",
                  &HeTraits::getSupportsComplexNumbers,
                  &HeTraits::setSupportsComplexNumbers)
    .def_property("supports_bitwise_operations",
                  &HeTraits::getSupportsBitwiseOperations,
                  &HeTraits::setSupportsBitwiseOperations)
    .def_property("is_modular_arithmetic",
                  &HeTraits::getIsModularArithmetic,
                  &HeTraits::setIsModularArithmetic)
    .def_property("supports_scaled_encoding",
                  &HeTraits::getSupportsScaledEncoding,
                  &HeTraits::setSupportsScaledEncoding)
    .def_property("arithmetic_modulus",
                  &HeTraits::getArithmeticModulus,
                  &HeTraits::setArithmeticModulus)
    .def_property("is_debug_empty",
                  &HeTraits::getIsDebugEmpty,
                  &HeTraits::setIsDebugEmpty)
    .def_property("supports_decrypt_added_noise",
                  &HeTraits::getSupportsDecryptAddedNoise,
                  &HeTraits::setSupportsDecryptAddedNoise)
    .def_property("supports_sec_key_seed",
                  &HeTraits::getSupportsSecKeySeed,
                  &HeTraits::setSupportsSecKeySeed)
    .def_property("supports_gpu",
                  &HeTraits::getSupportsGpu,
                  &HeTraits::setSupportsGpu)
    .def_property("has_gpu_measures",
                  &HeTraits::getHasGpuMeasures,
                  &HeTraits::setHasGpuMeasures)
    .def_property("supports_handle_transparent_ciphertexts",
                  &HeTraits::getSupportsHandleTransparentCiphertexts,
                  &HeTraits::setSupportsHandleTransparentCiphertexts);
}

// Registers the role enum before the config class.
void bindMultiPartyConfig(py::module_& m)
{
  // export_values also puts the role names, such as MP_AGGREGATOR, on the module itself.
  py::enum_<MultiPartyRole>(
    m, "MultiPartyRole", "Roles of participants in multi-party protocols.")
    .value("MP_KEY_OWNER", MP_KEY_OWNER)
    .value("MP_INITIATOR", MP_INITIATOR)
    .value("MP_AGGREGATOR", MP_AGGREGATOR)
    .value("MP_CIPHERTEXT_HOLDER", MP_CIPHERTEXT_HOLDER)
    .value("MP_PLAINTEXT_AGGREGATOR", MP_PLAINTEXT_AGGREGATOR)
    .export_values();

  // Only a default constructor is bound, so a config starts out default-built and its IDs are
  // assigned field by field. is_id_key_owner is the only query here that takes an ID as an
  // argument.
  py::class_<MultiPartyConfig>(
    m,
    "MultiPartyConfig",
    "A configuration of the Multi-Party setup via various parameters.")
    .def(py::init<>())
    .def_readwrite("participant_id",
                   &MultiPartyConfig::participantId,
                   "Id of this participant.")
    .def_readwrite("key_owners_ids",
                   &MultiPartyConfig::keyOwnersIds,
                   "The IDs of the key-owners (see MultiPartyRole::MP_KEY_OWNER).")
    .def_readwrite("initiator_id",
                   &MultiPartyConfig::initiatorId,
                   "The ID of the initiator (see MultiPartyRole::MP_INITIATOR).")
    .def_readwrite("aggregator_id",
                   &MultiPartyConfig::aggregatorId,
                   "The ID of the aggregator (see MultiPartyRole::MP_AGGREGATOR).")
    .def("num_key_owners",
         &MultiPartyConfig::numKeyOwners,
         "Returns the number of key owners.")
    .def("is_key_owner",
         &MultiPartyConfig::isKeyOwner,
         "Returns whether this participant is a key owner.")
    .def("is_initiator",
         &MultiPartyConfig::isInitiator,
         "Returns whether this participant is the initiator.")
    .def("is_aggregator",
         &MultiPartyConfig::isAggregator,
         "Returns whether this participant is the aggregator.")
    .def("is_id_key_owner",
         &MultiPartyConfig::isIdKeyOwner,
         py::arg("id"),
         R"doc(
         Returns whether the given ID is one of the key owners.

         :param id: The ID.
         )doc");
}

} // namespace tilecrypt::pybindings
