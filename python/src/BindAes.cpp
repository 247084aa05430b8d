// AES under FHE: the client's AES key encrypted under FHE, the client's
// plain blocks, the server's transciphering of AES-encrypted blocks into a
// model's encrypted inputs, and the loader of saved encrypted data.
//
// The client encrypts the blocks itself with ordinary AES in counter mode:
// a fresh random 96-bit nonce for every message under one key, followed by
// the counter 00 00 00 01. This module performs no plain AES.

#include "PyTilecrypt.h"

#include <sstream>

#include <openssl/crypto.h>

#include "hebase/HeContext.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/NumberConfig.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"

namespace tilecrypt::pybindings {

namespace {

using Bytes = std::vector<uint8_t>;

/// The bytes of a Python bytes object as a list of byte values.
Bytes toByteList(const py::bytes& buf)
{
  // PyBytes_AsStringAndSize points data at the object's own buffer without copying, and len gives
  // its size, so zero bytes inside are kept.
  char* data = nullptr;
  Py_ssize_t len = 0;
  // A nonzero return means a Python exception is already set, e.g. when the object is not bytes;
  // error_already_set carries it back to the caller.
  if (PyBytes_AsStringAndSize(buf.ptr(), &data, &len) != 0)
    throw py::error_already_set();
  // The bytes are copied out because the buffer belongs to the Python object; an empty object
  // gives an empty vector.
  return Bytes(reinterpret_cast<const uint8_t*>(data),
               reinterpret_cast<const uint8_t*>(data) + len);
}

/// Holds a copy of secret bytes and wipes it when it goes, thrown or not.
class WipedBytes
{
public:
  // Taking the vector by value lets toByteList's temporary be moved in, so the only copy the
  // binding owns is the one this class wipes.
  explicit WipedBytes(Bytes b) : bytes(std::move(b)) {}
  // Copying is disabled, so this type cannot produce a second, unwiped copy of the secret.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes()
  {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not remove as a dead store;
    // an empty or moved-from buffer is skipped.
    if (!bytes.empty())
      OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  const Bytes& get() const { return bytes; }

private:
  Bytes bytes;
};

} // namespace

void bindAesKey(py::module_& m)
{
  // AesKey is registered with Saveable as its base and held by shared_ptr, so Python and C++
  // owners share one object.
  py::class_<AesKey, Saveable, std::shared_ptr<AesKey>>(
    m,
    "AesKey",
    R"doc(
    The AES secret key encrypted under FHE, required for decrypting AES
    ciphertexts under FHE (transciphering).
    )doc")
    .def(py::init([](const HeContext& he) {
           // The key is made with no logging; keep_alive<1, 2> keeps the HeContext alive as long
           // as the new key.
           return std::make_shared<AesKey>(he, VERBOSITY_NONE);
         }),
         py::arg("he"),
         py::keep_alive<1, 2>(),
         R"doc(
         A key object of the given context that holds no key yet.

         :param he: The HeContext.
         )doc")
    .def(
      "he_encrypt",
      [](AesKey& key, const py::bytes& plainKey, bool compress) {
        // The wrapper cleanses the copy when the lambda exits, including when heEncrypt throws for
        // an unsupported key length.
        const WipedBytes copy(toByteList(plainKey));
        key.heEncrypt(copy.get(), compress);
      },
      py::arg("plain_key"),
      py::arg("compress") = true,
      R"doc(
      Encrypts the plaintext AES key under FHE into this object. The binding's
      copy of the key is wiped after the call.

      :param plain_key: The AES key: 16, 24 or 32 bytes (128, 192 or 256 bits).
      :param compress: Store the key compressed (recommended): a much smaller
          saved object, at the cost of time to uncompress it when it is
          loaded.
      :raises RuntimeError: "Unsupported AES key size: " and the key length in
          bits, for a key of another length.
      )doc");
}

void bindAesFunctions(py::module_& m)
{
  m.def(
    "load_encrypted_data",
    [](const HeContext& context, const py::bytes& buf) {
      // The buffer is copied into a binary string stream, so loadEncryptedData reads it the way it
      // would read a file.
      std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
      // keep_alive<0, 1> keeps the context alive for as long as the returned object lives.
      return loadEncryptedData(context, in);
    },
    py::arg("context"),
    py::arg("buf"),
    py::keep_alive<0, 1>(),
    KeepOwnContextAlive(),
    R"doc(
    Loads an EncryptedData object from the given buffer.

    :param context: The HeContext the loaded object is bound to.
    :param buf: The bytes of a saved EncryptedData.
    :raises RuntimeError: If the buffer does not contain an EncryptedData
        object or if its header is damaged or from another library version.
    )doc");

  m.def(
    "prepare_default_plain_blocks_for_aes_encryption",
    [](const std::vector<NumpyIn<double>>& inputs, const NumberConfig& numberConfig) {
      // Each NumPy array becomes a DoubleTensor in input order, because the block layout follows
      // the order of the model's inputs.
      std::vector<std::shared_ptr<const DoubleTensor>> tensors;
      tensors.reserve(inputs.size());
      for (const NumpyIn<double>& a : inputs)
        tensors.push_back(numpyToDoubleTensorPtr(a));
      return prepareDefaultPlainBlocksForAesEncryption(tensors, numberConfig);
    },
    py::arg("inputs"),
    py::arg("number_config"),
    R"doc(
    Lays the numbers of the given tensors out in plain AES blocks (16 bytes
    each, 0 where no number lies), in the default arrangement that
    decrypt_default_aes_encrypted_blocks_under_fhe() reads back.

    The client then encrypts the blocks with AES in counter mode (CTR), with
    a fresh random 96-bit nonce for every encryption under a key, followed by
    the 32-bit counter 00 00 00 01; never with a fixed IV, and never in ECB
    mode.

    :param inputs: The tensors of numbers to send, in the order of the
        model's inputs.
    :param number_config: How each number is encoded in bytes.
    :return: One list of 16 byte values (ints 0..255) per block.
    )doc");

  m.def(
    "decrypt_default_aes_encrypted_blocks_under_fhe",
    [](EncryptedData& res,
       const std::vector<py::bytes>& encryptedBlocks,
       const AesKey& aesKey,
       const py::bytes& iv,
       const NumberConfig& numberConfig,
       const DataPacking& dataPacking) {
      // The lambda checks no sizes itself; the blocks and the IV are handed on as copied byte
      // vectors.
      std::vector<Bytes> blocks;
      blocks.reserve(encryptedBlocks.size());
      for (const py::bytes& b : encryptedBlocks)
        blocks.push_back(toByteList(b));
      // res is filled in place and the lambda returns nothing, so Python sees the result only
      // through the res argument.
      decryptDefaultAesEncryptedBlocksUnderFhe(
        res, blocks, aesKey, toByteList(iv), numberConfig, dataPacking);
    },
    py::arg("res"),
    py::arg("encrypted_blocks"),
    py::arg("aes_key"),
    py::arg("iv"),
    py::arg("number_config"),
    py::arg("data_packing"),
    R"doc(
    Decrypts AES-CTR encrypted blocks under FHE with the FHE-encrypted key,
    takes the numbers out of them and packs them as the model's inputs: one
    batch per batch of the packing is appended to res. Runs for a long time
    (a whole AES decryption under FHE).

    :param res: The EncryptedData that receives the batches.
    :param encrypted_blocks: The AES ciphertext blocks (16 bytes each), in the
        order of the plain blocks.
    :param aes_key: The AES key encrypted under FHE.
    :param iv: The 16-byte initial counter block: the message's 96-bit nonce
        followed by 00 00 00 01.
    :param number_config: The number configuration the client used.
    :param data_packing: The model's input packing, from get_data_packing()
        of its ModelIoEncoder.
    :raises ValueError: For an IV of another size or counter, no blocks, or a
        block of another size than 16 bytes; res is then unchanged.
    )doc");
}

} // namespace tilecrypt::pybindings
