// The HElib configuration and contexts, and the HEaaN context.

#include "PyTilecrypt.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/FileUtils.h"
#include "hebase/heaan/HeaanContext.h"
#include "hebase/helib/HelibContext.h"

namespace tilecrypt::pybindings {

namespace {

/// The bytes of a saved HelibConfig: m, r, L and c as 64-bit words.
constexpr size_t HELIB_CONFIG_BYTES = 32;

// Backs the Python load_from_buffer of HelibConfig, where pybind11 passes the config as self and
// the bytes as buf. The length check runs before any field is touched, so a buffer shorter than 32
// bytes (four fields of 8 bytes each) leaves conf exactly as it was. The check sets only a lower
// bound, so a buffer of 32 bytes or more goes on to load. The std::invalid_argument raised here
// reaches Python as ValueError through pybind11's standard exception translation.
void loadHelibConfig(HelibConfig& conf, const py::bytes& buf)
{
  // The bytes are held as a std::string so that their length can be compared with the constant and
  // the same data can then feed the input stream below.
  const std::string data = bytesToString(buf);
  // A shorter buffer would fill only some of the fields (half of r, say):
  // refuse it and keep the configuration as it was.
  if (data.size() < HELIB_CONFIG_BYTES)
    throw std::invalid_argument("A saved HelibConfig takes " +
                                std::to_string(HELIB_CONFIG_BYTES) + " bytes; got " +
                                std::to_string(data.size()));
  // load reads from a stream, so the string is wrapped in an istringstream; this mirrors
  // save_to_buffer, which writes through an ostringstream.
  std::istringstream in(data);
  conf.load(in);
}

/// Writes the public keys of the key pack into dir, in the library's layout.
void savePublicKeysToDir(const HeaanContext& he, const std::string& dir)
{
  // The directory is made before the key generator writes anything into it.
  FileUtils::createDir(dir);
  // The pack holds the public keys that the generator below writes out.
  const heaan::KeyPack& pack = he.getKeyPack();
  // KeyGenerator's constructor takes the context, a secret key and the pack together; the key used
  // is the one held for the CPU device at index 0.
  const heaan::SecretKey& sk = he.getSecretKey(DEVICE_CPU, 0);
  // The generator only writes the pack out; it generates nothing here.
  heaan::KeyGenerator generator(he.getContext(), sk, const_cast<heaan::KeyPack&>(pack));
  generator.save(dir);
}

// Writes only the secret key, kept apart from savePublicKeysToDir so that a directory of public
// keys can be made without the secret one.
void saveSecretKeyToDir(const HeaanContext& he, const std::string& dir)
{
  FileUtils::createDir(dir);
  // The same CPU key at index 0 is used here; for example, dir "keys" gives the file
  // keys/secretkey.bin.
  he.getSecretKey(DEVICE_CPU, 0).save(dir + "/secretkey.bin");
}

} // namespace

// Registers HelibPreset before HelibConfig; the signature text that pybind11 builds for
// init_preset can show the Python name HelibPreset only when the enum is already registered at
// that point.
void bindHelibConfig(py::module_& m)
{
  // Without export_values the presets are reached only through the enum, as
  // HelibPreset.HELIB_CKKS_8192 and so on, not as module attributes the way Verbosity and
  // DeviceType values are.
  py::enum_<HelibPreset>(m, "HelibPreset", "Configuration presets for HElib context.")
    .value("HELIB_NOT_SECURE_CKKS_512_FAST", HELIB_NOT_SECURE_CKKS_512_FAST)
    .value("HELIB_CKKS_8192", HELIB_CKKS_8192)
    .value("HELIB_CKKS_16384", HELIB_CKKS_16384)
    .value("HELIB_CKKS_32768", HELIB_CKKS_32768)
    .value("HELIB_NOT_SECURE_BGV_24", HELIB_NOT_SECURE_BGV_24);

  // Only p goes through a property; the other fields are read and written directly. Through the
  // property, a Python value above 2**63 - 1 is accepted and wraps into the signed field: 2**64 -
  // 1 is stored as -1, while p = 17 is stored as 17 and reads back as 17.
  py::class_<HelibConfig>(m,
                          "HelibConfig",
                          "A class for holding HElib configuration parameters.\n"
                          "It doesn't yet cover all of HElib flags.")
    .def(py::init<>())
    .def_readwrite("m", &HelibConfig::m)
    .def_readwrite("r", &HelibConfig::r)
    .def_readwrite("L", &HelibConfig::L)
    // The library keeps p signed with -1 marking CKKS; Python sees the
    // unsigned value, all ones for CKKS.
    .def_property(
      "p",
      [](const HelibConfig& c) { return static_cast<uint64_t>(c.p); },
      [](HelibConfig& c, uint64_t p) { c.p = static_cast<int64_t>(p); })
    .def_readwrite("c", &HelibConfig::c)
    .def_readwrite("enable_conjugate", &HelibConfig::enableConjugate)
    .def("init_preset",
         &HelibConfig::initPreset,
         py::arg("preset"),
         R"doc(
         Sets this configuration to the parameters of a preset;
         enable_conjugate is not changed.

         :param preset: A HelibPreset.
         :raises ValueError: for an unknown preset.
         )doc")
    .def(
      "save_to_buffer",
      [](const HelibConfig& c) {
        // The config writes itself to the stream, and the stream's contents become the returned
        // buffer.
        std::ostringstream out;
        c.save(out);
        // Returning py::bytes rather than a std::string stops pybind11 from decoding the binary
        // words as UTF-8 text, which would fail or change them.
        return py::bytes(out.str());
      },
      R"doc(
      Saves this HelibConfig into a buffer and returns a memory buffer
      containing it: m, r, L and c as four little-endian 64-bit words.
      )doc")
    .def("load_from_buffer",
         &loadHelibConfig,
         py::arg("buf"),
         R"doc(
         Loads this HelibConfig from a buffer made by save_to_buffer; p and
         enable_conjugate keep their values.

         :param buf: The bytes of save_to_buffer.
         :raises ValueError: if the buffer is shorter than 32 bytes; the
                             configuration is then unchanged.
         )doc");
}

// Exposes the BGV context with two init forms. The four-number form takes p first, while the CKKS
// form below has no p.
void bindHelibBgvContext(py::module_& m)
{
  // HelibContext is named as the base, so it must be registered before this runs. The shared_ptr
  // holder lets other bound objects share ownership of the context. pybind11 tries the two init
  // overloads in order: four integers select the first, and a HelibConfig selects the second.
  py::class_<HelibBgvContext, HelibContext, std::shared_ptr<HelibBgvContext>>(
    m, "HelibBgvContext", "An implementation of HeContext using the HElib BGV backend.")
    .def(py::init<>(), "A new, uninitialized HElib BGV context.")
    .def("init",
         py::overload_cast<uint64_t, uint64_t, uint64_t, uint64_t>(&HelibBgvContext::init),
         py::arg("p"),
         py::arg("m"),
         py::arg("r"),
         py::arg("L"),
         R"doc(
         Initializes context with given parameters.

         :param p: The plaintext prime.
         :param m: The cyclotomic index.
         :param r: The lifting exponent.
         :param L: The bits of the modulus chain.
         )doc")
    .def("init",
         py::overload_cast<const HelibConfig&>(&HelibBgvContext::init),
         py::arg("conf"),
         R"doc(
         Initializes context with the given user configuration.

         :param conf: The user configuration (Helibconfig).
         )doc");
}

// The CKKS counterpart. Because c and enable_conjugate default to 2 and true, init(m, r, L) alone
// is a valid call.
void bindHelibCkksContext(py::module_& m)
{
  // Same base and holder as the BGV context, so both kinds of HElib context can be passed wherever
  // a HelibContext is expected.
  py::class_<HelibCkksContext, HelibContext, std::shared_ptr<HelibCkksContext>>(
    m, "HelibCkksContext", "An implementation of HeContext using the HElib CKKS backend.")
    .def(py::init<>(), "A new, uninitialized HElib CKKS context.")
    .def("init",
         py::overload_cast<uint64_t, uint64_t, uint64_t, uint64_t, bool>(&HelibCkksContext::init),
         py::arg("m"),
         py::arg("r"),
         py::arg("L"),
         py::arg("c") = 2,
         py::arg("enable_conjugate") = true,
         R"doc(
         Initializes context with given parameters.

         :param m: The cyclotomic index.
         :param r: The bits of precision.
         :param L: The bits of the modulus chain.
         :param c: The number of key-switching columns.
         :param enable_conjugate: Whether to make the conjugation keys.
         )doc")
    .def("init",
         py::overload_cast<const HelibConfig&>(&HelibCkksContext::init),
         py::arg("conf"),
         R"doc(
         Initializes context with the given user configuration, whose p must
         be all ones (18446744073709551615).

         :param conf: The user configuration (Helibconfig).
         :raises RuntimeError: if p is not all ones.
         )doc")
    .def("get_enable_conjugate",
         &HelibCkksContext::getEnableConjugate,
         "Returns whether the context was initialized with conjugation keys.");
}

// The HEaaN context derives from HeContext directly, not from HelibContext. Its single init takes
// an HeConfigRequirement instead of explicit parameters, and its docstring text comes from the
// shared initDoc helper.
void bindHeaanContext(py::module_& m)
{
  // The two save methods are free functions whose first parameter is the context, so pybind11
  // binds that parameter to self: he.save_public_keys_to_dir("keys"). They declare no py::arg, so
  // the directory can only be passed by position, not by keyword.
  py::class_<HeaanContext, HeContext, std::shared_ptr<HeaanContext>>(
    m, "HeaanContext", "An implementation of HeContext using the HEaaN CKKS backend.")
    .def(py::init<>(), "A new, uninitialized HEaaN CKKS context.")
    .def("init",
         py::overload_cast<const HeConfigRequirement&>(&HeaanContext::init),
         py::arg("req"),
         initDoc("HeaanContext").c_str())
    .def("save_public_keys_to_dir",
         &savePublicKeysToDir,
         R"doc(
         Saves the public keys of this context into a directory (created if
         missing; its parent must exist).

         :raises RuntimeError: if the context has no keys or no secret key.
         )doc")
    .def("save_secret_key_to_dir",
         &saveSecretKeyToDir,
         R"doc(
         Saves the secret key of this context into a directory (created if
         missing), as the file secretkey.bin, readable by its owner only. The
         directory then holds the secret key: keep it private.

         :raises RuntimeError: if the context has no secret key.
         )doc")
    .def("get_parameter_preset_str",
         &HeaanContext::getParameterPresetStr,
         R"doc(
         Returns the name of the HEaaN parameter preset of this context;
         "CUSTOM" when it was initialized with custom parameters.
         )doc");
}

} // namespace tilecrypt::pybindings
