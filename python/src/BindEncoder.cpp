// Encoder: encoding, encryption, decoding, decryption and value checks.

#include "PyTilecrypt.h"

#include <climits>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

namespace tilecrypt::pybindings {

namespace {

using Complex = std::complex<double>;

/// The decoded integers as an int32 array; a value that int cannot hold is
/// refused rather than wrapped.
py::array_t<int32_t> toInt32Array(const std::vector<long>& vals)
{
  // Every value is range-checked before the array is allocated, so an out-of-range value fails the
  // whole call and no partial array is returned. For example, 3000000000 is above INT_MAX
  // (2147483647), so the call throws for that slot. pybind11 surfaces std::invalid_argument to
  // Python as ValueError.
  for (size_t i = 0; i < vals.size(); ++i)
    if (vals[i] < INT_MIN || vals[i] > INT_MAX)
      throw std::invalid_argument(
        "The value decoded at slot " + std::to_string(i) +
        " does not fit in a 32-bit integer; decode it as a double instead");
  // The array has one element per decoded value, so an empty input gives an empty int32 array.
  py::array_t<int32_t> res(static_cast<py::ssize_t>(vals.size()));
  // The buffer is filled in place through the raw pointer, which avoids a per-element Python call.
  int32_t* out = res.mutable_data();
  // The narrowing cast cannot change any value, because the loop above rejected everything outside
  // the int32 range.
  for (size_t i = 0; i < vals.size(); ++i)
    out[i] = static_cast<int32_t>(vals[i]);
  return res;
}

// Serves all six encode overloads, one per value type. A fresh PTile is built in the encoder's own
// context and filled in place by Encoder::encode. chainIndex is passed through unchanged, so the
// -1 default reaches Encoder::encode as is.
template <typename V>
PTile encodeTile(const Encoder& enc, const V& v, int chainIndex)
{
  // The tile is created from the encoder's context, not from a caller-supplied one, so the result
  // always matches the encoder.
  PTile res(enc.getHeContext());
  enc.encode(res, v, chainIndex);
  return res;
}

// Mirrors encodeTile but produces a CTile, letting Encoder::encodeEncrypt encode and encrypt in
// one step.
template <typename V>
CTile encodeEncryptTile(const Encoder& enc, const V& v, int chainIndex)
{
  CTile res(enc.getHeContext());
  enc.encodeEncrypt(res, v, chainIndex);
  return res;
}

// Copies the numpy input into a std::vector<T> so the element type T selects which
// Encoder::assertEquals overload runs. Whatever that call returns, or throws, is passed straight
// back to Python.
template <typename T>
double assertEqualsArray(const Encoder& enc,
                         const CTile& c,
                         const std::string& title,
                         const NumpyIn<T>& expected,
                         double eps,
                         bool percent)
{
  return enc.assertEquals(c, title, numpyToVector<T>(expected), eps, percent);
}

// The same text is attached to every encode overload, so each signature in help() carries the same
// description.
const char* const ENCODE_DOC = R"doc(
    Encodes the given value into all slots, or the given list into the first
    slots, of a new PTile.

    :param val: The value or values.
    :param chain_index: Matters only for schemes with chain indexes (CKKS);
                        -1, the default, stands for the top chain index.
    )doc";

const char* const ENCODE_ENCRYPT_DOC = R"doc(
    Encodes and then encrypts the given value into all slots, or the given list
    into the first slots, of a new CTile.

    :param val: The value or values.
    :param chain_index: Matters only for CKKS contexts; -1, the default,
                        stands for the top chain index.
    )doc";

// Shared by the three assert_equals overloads, which differ only in how expected_vals is typed.
const char* const ASSERT_EQUALS_DOC = R"doc(
    Decrypts c and checks that its first slots equal the expected values.
    A slot fails when its absolute difference exceeds eps, or, with percent,
    when its difference relative to the decrypted value exceeds eps
    (eps = 0.01 allows 1%). On the first failing slot a report is printed and
    RuntimeError is raised. Returns the largest absolute difference.

    :param c: The ciphertext.
    :param title: Printed in the report.
    :param expected_vals: The expected values.
    :param eps: Defaults to 1e-6.
    :param percent: Compare relative differences. Defaults to False.
    )doc";

} // namespace

// Registers the Python Encoder class and all its methods on module m. Overloads of one name are
// registered in a deliberate order: pybind11 tries them in that order, so each narrower overload
// comes before the broader one that would otherwise catch its arguments.
void bindEncoder(py::module_& m)
{
  // cls is reused by the separate def chains below, so every chain adds to the same Python class.
  py::class_<Encoder> cls(
    m,
    "Encoder",
    "Encodes, encrypts, decodes and decrypts ciphertexts and plaintexts.");

  // keep_alive<1, 2> ties the context argument's lifetime to the new Encoder object, so the
  // context cannot be collected while the encoder built from it still exists.
  cls.def(py::init<const HeContext&>(),
          py::arg("he"),
          py::keep_alive<1, 2>(),
          "Makes an encoder for the context.\n\n:param he: The context.")
    .def("set_default_device",
         &Encoder::setDefaultDevice,
         py::arg("type"),
         py::arg("device_id") = 0,
         R"doc(
         Sets the device of the tiles this encoder produces from now on.

         :param type: The device type.
         :param device_id: Defaults to 0.
         )doc")
    .def("get_default_device",
         &Encoder::getDefaultDevice,
         "Returns the default device type and device index.")
    .def("set_default_scale",
         &Encoder::setDefaultScale,
         py::arg("scale"),
         "Sets the scale used for encoding from now on (CKKS-like schemes).\n\n"
         ":param scale: The scale.")
    .def("get_default_scale",
         &Encoder::getDefaultScale,
         py::arg("chain_index"),
         "Returns the scale used for encoding at a chain index.\n\n"
         ":param chain_index: The chain index.")
    .def("restore_default_scale",
         &Encoder::restoreDefaultScale,
         "Forgets the scale set by set_default_scale.")
    .def("set_decrypt_added_noise_enabled",
         &Encoder::setDecryptAddedNoiseEnabled,
         py::arg("val"),
         "Switches on or off the noise that decryption adds for the security "
         "of CKKS.\n\n:param val: On or off.")
    .def("get_decrypt_added_noise_enabled",
         &Encoder::getDecryptAddedNoiseEnabled,
         "Returns whether decryption adds noise.")
    .def("set_decrypt_added_noise_precision",
         &Encoder::setDecryptAddedNoisePrecision,
         "Sets the precision preserved when noise is added on decryption.")
    .def("get_decrypt_added_noise_precision",
         &Encoder::getDecryptAddedNoisePrecision,
         "Returns the precision preserved when noise is added on decryption.");

  // Integer parameters are matched only by true integers, so that a float (a
  // numpy float32 included) is never truncated on its way in.
  cls.def("encode",
          &encodeTile<int>,
          py::arg("val").noconvert(),
          py::arg("chain_index") = -1,
          KeepOwnContextAlive(),
          ENCODE_DOC)
    .def("encode",
         &encodeTile<double>,
         py::arg("val"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_DOC)
    .def("encode",
         &encodeTile<Complex>,
         py::arg("val"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_DOC)
    .def("encode",
         &encodeTile<std::vector<int>>,
         py::arg("val").noconvert(),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_DOC)
    .def("encode",
         &encodeTile<std::vector<double>>,
         py::arg("vals"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_DOC)
    .def("encode",
         &encodeTile<std::vector<Complex>>,
         py::arg("vals"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_DOC)
    .def(
      "decode_int",
      [](const Encoder& enc, const PTile& src) {
        // decodeLong yields C++ longs, and toInt32Array narrows them. A decoded value beyond int32
        // therefore raises ValueError instead of wrapping.
        return toInt32Array(enc.decodeLong(src));
      },
      py::arg("src"),
      "Decodes a PTile into an array of integers, each value rounded to the "
      "nearest.\n\n:param src: The plaintext.")
    .def(
      "decode_double",
      [](const Encoder& enc, const PTile& src) {
        // Doubles are handed back as a numpy array, not a Python list.
        return vectorToNumpy(enc.decodeDouble(src));
      },
      py::arg("src"),
      "Decodes a PTile into an array of doubles.\n\n:param src: The plaintext.")
    .def(
      "decode_complex",
      [](const Encoder& enc, const PTile& src) {
        // The element type is named explicitly so the numpy array is built with a complex dtype.
        return vectorToNumpyOf<Complex>(enc.decodeComplex(src));
      },
      py::arg("src"),
      "Decodes a PTile into an array of complex numbers.\n\n:param src: The plaintext.");

  // This uses the same ordering as encode: the noconvert int overloads come first, so a float or a
  // list of floats falls through to the double overloads instead of being truncated to int.
  cls.def("encode_encrypt",
          &encodeEncryptTile<int>,
          py::arg("val").noconvert(),
          py::arg("chain_index") = -1,
          KeepOwnContextAlive(),
          ENCODE_ENCRYPT_DOC)
    .def("encode_encrypt",
         &encodeEncryptTile<double>,
         py::arg("val"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_ENCRYPT_DOC)
    .def("encode_encrypt",
         &encodeEncryptTile<Complex>,
         py::arg("val"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_ENCRYPT_DOC)
    .def("encode_encrypt",
         &encodeEncryptTile<std::vector<int>>,
         py::arg("vals").noconvert(),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_ENCRYPT_DOC)
    .def("encode_encrypt",
         &encodeEncryptTile<std::vector<double>>,
         py::arg("vals"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_ENCRYPT_DOC)
    .def("encode_encrypt",
         &encodeEncryptTile<std::vector<Complex>>,
         py::arg("vals"),
         py::arg("chain_index") = -1,
         KeepOwnContextAlive(),
         ENCODE_ENCRYPT_DOC)
    .def(
      "encrypt_tile",
      [](const Encoder& enc, const Tile& src) {
        // The result is created in the encoder's context; encryptTile then fills it from src.
        // Because the parameter is the base Tile, a PTile and a CTile are both accepted by this
        // one binding.
        CTile res(enc.getHeContext());
        enc.encryptTile(res, src);
        return res;
      },
      py::arg("src"),
      KeepOwnContextAlive(),
      "Encrypts a PTile, or copies a CTile, into a new CTile.\n\n:param src: The tile.")
    .def(
      "decrypt_decode_tile_double",
      [](const Encoder& enc, const Tile& src) {
        // Taking a Tile lets Python pass either kind of tile; decryptDecodeTileDouble handles the
        // difference.
        return vectorToNumpy(enc.decryptDecodeTileDouble(src));
      },
      py::arg("src"),
      "Decrypts and decodes a CTile, or decodes a PTile, into an array of "
      "doubles.\n\n:param src: The tile.")
    .def(
      "decrypt_decode_double",
      [](const Encoder& enc, const CTile& ctxt) {
        // Unlike decrypt_decode_tile_double, this binding accepts only a CTile.
        return vectorToNumpy(enc.decryptDecodeDouble(ctxt));
      },
      py::arg("ctxt"),
      "Decrypts and decodes a CTile into an array of doubles.\n\n:param ctxt: The ciphertext.")
    .def(
      "decrypt_decode_int",
      [](const Encoder& enc, const CTile& ctxt) {
        // This goes through the same int32 range check as decode_int, so an overflowing slot
        // raises ValueError.
        return toInt32Array(enc.decryptDecodeLong(ctxt));
      },
      py::arg("ctxt"),
      "Decrypts and decodes a CTile into an array of integers, each value "
      "rounded to the nearest.\n\n:param ctxt: The ciphertext.")
    .def(
      "decrypt_decode_complex",
      [](const Encoder& enc, const CTile& ctxt) {
        // The result is a complex-typed numpy array, built the same way as in decode_complex.
        return vectorToNumpyOf<Complex>(enc.decryptDecodeComplex(ctxt));
      },
      py::arg("ctxt"),
      "Decrypts and decodes a CTile into an array of complex numbers.\n\n"
      ":param ctxt: The ciphertext.")
    .def(
      "print_error_stats",
      [](const Encoder& enc, CTile& actual, const NumpyIn<double>& expected, bool asCsv) {
        // printErrorStats writes to a stream. Capturing it in a string stream lets Python receive
        // the report as a return value instead of having it printed.
        std::ostringstream out;
        // expected is copied into a std::vector<double> first, so any numpy input that converts to
        // double is accepted.
        enc.printErrorStats(actual, numpyToVector<double>(expected), out, asCsv);
        return out.str();
      },
      py::arg("actual_c"),
      py::arg("expected_z"),
      py::arg("as_csv") = false,
      R"doc(
      Returns statistics of the difference between the decrypted actual_c and
      expected_z: the largest, mean and standard deviation of the absolute and
      percentage differences over all slots, on four lines; with as_csv, the
      largest, mean and standard deviation of the absolute difference,
      separated by ", ".

      :param actual_c: The ciphertext.
      :param expected_z: One expected value per slot.
      :param as_csv: Defaults to False.
      )doc");

  // An int32 or float64 array is compared in its own type; anything else
  // (lists, other dtypes) is compared as complex values, which keeps
  // fractions and imaginary parts.
  cls.def("assert_equals",
          &assertEqualsArray<int32_t>,
          py::arg("c"),
          py::arg("title"),
          py::arg("expected_vals").noconvert(),
          py::arg("eps") = 1e-6,
          py::arg("percent") = false,
          ASSERT_EQUALS_DOC)
    .def("assert_equals",
         &assertEqualsArray<double>,
         py::arg("c"),
         py::arg("title"),
         py::arg("expected_vals").noconvert(),
         py::arg("eps") = 1e-6,
         py::arg("percent") = false,
         ASSERT_EQUALS_DOC)
    .def("assert_equals",
         &assertEqualsArray<Complex>,
         py::arg("c"),
         py::arg("title"),
         py::arg("expected_vals"),
         py::arg("eps") = 1e-6,
         py::arg("percent") = false,
         ASSERT_EQUALS_DOC);
}

} // namespace tilecrypt::pybindings
