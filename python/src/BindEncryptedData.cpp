// TTEncoder, EncryptedBatch and EncryptedData.

#include "PyTilecrypt.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/GenericPackingConfig.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt::pybindings {

// bindTTEncoder registers TTEncoder on m. Each wrapper that produces a tensor builds a fresh
// result on the encoder's own context, fills it through the C++ out-parameter call and returns it
// by value, so Python receives results instead of passing output objects. encrypt and decrypt are
// bound directly, so they keep the C++ order: res first, then src.
void bindTTEncoder(py::module_& m)
{
  // The constructor always passes NONE as the second argument. keep_alive<1, 2> keeps the
  // HeContext alive for as long as the encoder lives. get_encoder uses reference_internal, so the
  // returned basic encoder keeps this TTEncoder alive.
  py::class_<TTEncoder>(
    m,
    "TTEncoder",
    "Encoder for tile tensors. Can encode and/or encrypt a tensor into a tile "
    "tensor and back again.")
    .def(py::init([](const HeContext& he) { return std::make_unique<TTEncoder>(he, NONE); }),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         A constructor from HeContext that constructs an empty object.

         :param he: The context.
         )doc")
    .def("get_encoder",
         &TTEncoder::getEncoder,
         py::return_value_policy::reference_internal,
         "Returns the basic encoder that this TTEncoder uses.")
    .def(
      "encode",
      [](const TTEncoder& enc, const TTShape& shape, const NumpyIn<double>& vals, int chainIndex) {
        // The result takes its context from the encoder, which is why Python passes no context
        // argument.
        PTileTensor res(enc.getHeContext());
        // The numpy array becomes a DoubleTensor before encoding, and chain_index, which defaults
        // to -1 in the binding, is forwarded unchanged.
        enc.encode(res, shape, numpyToDoubleTensor(vals), chainIndex);
        return res;
      },
      py::arg("shape"),
      py::arg("vals"),
      py::arg("chain_index") = -1,
      KeepOwnContextAlive())
    .def(
      "decode_double",
      [](const TTEncoder& enc, const PTileTensor& src) {
        // decodeDouble yields a DoubleTensor, which is converted into a new numpy array for the
        // caller.
        return doubleTensorToNumpy(enc.decodeDouble(src));
      },
      py::arg("src"))
    .def("encrypt",
         &TTEncoder::encrypt,
         py::arg("res"),
         py::arg("src"),
         R"doc(
         Encrypts src tile by tile into res, which is overwritten.

         :param res: The encrypted result.
         :type res: CTileTensor
         :param src: The plaintext tile tensor.
         :type src: PTileTensor
         )doc")
    .def("decrypt",
         &TTEncoder::decrypt,
         py::arg("res"),
         py::arg("src"),
         R"doc(
         Decrypts src tile by tile into res, which is overwritten.

         :param res: The plaintext result.
         :type res: PTileTensor
         :param src: The encrypted tile tensor.
         :type src: CTileTensor
         )doc")
    .def(
      "encode_encrypt",
      [](const TTEncoder& enc, const TTShape& shape, const NumpyIn<double>& vals, int chainIndex) {
        // This follows the encode pattern but produces a CTileTensor in one encodeEncrypt call,
        // with no PTileTensor passed back to Python.
        CTileTensor res(enc.getHeContext());
        enc.encodeEncrypt(res, shape, numpyToDoubleTensor(vals), chainIndex);
        return res;
      },
      py::arg("shape"),
      py::arg("vals"),
      py::arg("chain_index") = -1,
      KeepOwnContextAlive())
    .def(
      "encode_encrypt_generic_packing",
      [](const TTEncoder& enc, const NumpyIn<double>& vals, const GenericPackingConfig& config) {
        // The default GenericPackingConfig is built once, when pybind11 evaluates the default
        // argument at binding time, and not on each call.
        CTileTensor res(enc.getHeContext());
        enc.encodeEncryptGenericPacking(res, numpyToDoubleTensor(vals), config);
        return res;
      },
      py::arg("vals"),
      py::arg("generic_packing_config") = GenericPackingConfig(),
      KeepOwnContextAlive())
    .def(
      "decrypt_decode_double",
      [](const TTEncoder& enc, const CTileTensor& src) {
        // This is the inverse of encode_encrypt: decryption and decoding happen in one call and
        // the result is handed back as a numpy array.
        return doubleTensorToNumpy(enc.decryptDecodeDouble(src));
      },
      py::arg("src"))
    .def(
      "assert_equals",
      [](const TTEncoder& enc,
         const CTileTensor& c,
         const std::string& title,
         const NumpyIn<double>& expected,
         double eps,
         bool percent) {
        // The expected values are converted to a DoubleTensor and compared with c under the label
        // title. eps defaults to 1e-6 and percent to False, and assertEquals' return value is
        // passed straight back to Python.
        return enc.assertEquals(c, title, numpyToDoubleTensor(expected), eps, percent);
      },
      py::arg("c"),
      py::arg("title"),
      py::arg("expected_vals"),
      py::arg("eps") = 1e-6,
      py::arg("percent") = false);
}

// bindEncryptedData registers EncryptedBatch and EncryptedData. Both derive from Saveable and use
// std::shared_ptr holders, so C++ containers and Python objects can share ownership of the same
// instances.
void bindEncryptedData(py::module_& m)
{
  py::class_<EncryptedBatch, Saveable, std::shared_ptr<EncryptedBatch>>(
    m,
    "EncryptedBatch",
    R"doc(
    An encrypted batch of elements. A batch may have several items (for
    example "samples" and "labels"); all items must have the same number of
    elements along the batch dimension.
    )doc")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "An empty batch of the context.\n\n:param he: The context.")
    .def("get_num_items", &EncryptedBatch::getNumItems, "Returns the number of items.")
    .def(
      "get_item",
      [](const EncryptedBatch& b, uint64_t i) {
        // getItem returns a pointer to const. const_pointer_cast removes the const so Python can
        // run in-place operations on the shared item, which is why changes reach the batch. The
        // index i goes to getItem unchecked here.
        return std::const_pointer_cast<CTileTensor>(b.getItem(i));
      },
      py::arg("i"),
      KeepOwnContextAlive(),
      R"doc(
      Returns item i itself, shared with the batch: in-place operations on it
      change the batch's item.

      :param i: The index of the item.
      :type i: int
      )doc")
    .def(
      "add_item",
      [](EncryptedBatch& b, const CTileTensor& item) {
        // make_shared<const CTileTensor>(item) copy-constructs the tensor, so the batch owns a
        // separate copy of item.
        b.addItem(std::make_shared<const CTileTensor>(item));
      },
      py::arg("item"),
      R"doc(
      Appends an independent copy of item; later changes to item do not
      reach the batch.

      :param item: The encrypted tile tensor.
      :type item: CTileTensor
      )doc");

  // get_batch and add_batch are bound directly to the C++ methods. Whether items are shared or
  // loaded from storage is decided inside EncryptedData, not in this binding.
  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(
    m, "EncryptedData", "Encrypted data. Each data object may have several batches.")
    .def(py::init<const HeContext&>(),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         "An empty data object of the context.\n\n:param he: The context.")
    .def("get_num_batches",
         &EncryptedData::getNumBatches,
         "Returns the number of batches, also when they live in an attached storage.")
    .def("get_batch",
         &EncryptedData::getBatch,
         py::arg("i"),
         KeepOwnContextAlive(),
         R"doc(
         Returns batch i: a copy whose items are shared with the stored
         batch, or, with an input storage attached, the batch loaded from it.

         :param i: The index of the batch.
         :type i: int
         )doc")
    .def("add_batch",
         &EncryptedData::addBatch,
         py::arg("batch"),
         "Appends a copy of the batch (its items shared), or writes it to the "
         "attached output storage.\n\n:param batch: The batch.")
    .def("add_encrypted_data",
         &EncryptedData::addEncryptedData,
         py::arg("other"),
         "Appends, in order, the batches of other.\n\n:param other: The data.");
}

} // namespace tilecrypt::pybindings
