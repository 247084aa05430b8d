/*
 * Implements the backend-independent part of joint decryption. It stores one encrypted input of
 * one of three kinds, sends it to the key owners in round 1, and converts between that input and a
 * flat list of tiles. A party that sets the input becomes the ciphertext holder, and a key owner
 * can rebuild the same state from a received message through loadInputFromMessages. At most one of
 * the three using-flags is set at a time, and it selects which pointer the later steps read and
 * which output getter answers. Backends take the tiles from transformInputToCTileVector, decrypt
 * them jointly, and hand the plaintexts back in the same order to transformPTileVectorToOutput.
 */
#include "hebase/impl/AbstractDecryptProtocol.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

// Shared by all three setInput overloads, so an empty tile, an unpacked tensor and data without
// batches all fail with the same message.
[[noreturn]] void throwEmptyInput()
{
  throw std::invalid_argument(
    "AbstractDecryptProtocol::setInput - input is empty");
}

} // namespace

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he)
  : AbstractProtocol(he)
{
  // Incoming messages are checked against this type, so a message of an init protocol is refused
  // here.
  protocolType = PROTOCOL_DECRYPT;
}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

// A party whose own participant id is chosen becomes plaintext aggregator, and addRole refuses
// that role to a non-key-owner. In that case the call throws before the id is stored. Any other id
// drops the role, so calling again with another id moves the role away from this party.
void AbstractDecryptProtocol::setPlaintextAggregatorId(int id)
{
  if (id == getMultiPartyConfig().participantId)
    addRole(MP_PLAINTEXT_AGGREGATOR);
  else
    removeRole(MP_PLAINTEXT_AGGREGATOR);
  plaintextAggregatorId = id;
}

bool AbstractDecryptProtocol::isPlaintextAggregatorAKeyOwner() const
{
  // Asks the configuration rather than this party's roles, so it answers for whichever party was
  // chosen.
  return getMultiPartyConfig().isIdKeyOwner(plaintextAggregatorId);
}

void AbstractDecryptProtocol::validateInit() const
{
  if (!usingEncryptedData && !usingCTileTensor && !usingCTile)
    throw std::runtime_error(
      "AbstractDecryptProtocol::validateInit - input is not set.");
}

void AbstractDecryptProtocol::validateNotInit() const
{
  if (usingEncryptedData || usingCTileTensor || usingCTile)
    throw std::runtime_error(
      "AbstractDecryptProtocol::validateNotInit - input is already set.");
}

void AbstractDecryptProtocol::setInput(const CTile& c)
{
  // Checked before anything changes, so a second input is refused until resetProtocol clears the
  // first.
  validateNotInit();
  addRole(MP_CIPHERTEXT_HOLDER);
  if (c.isEmpty())
    throwEmptyInput();
  // The tile is copied into the shared pointer, so the caller's tile may change or go away
  // afterwards.
  cTileInput = std::make_shared<const CTile>(c);
  usingCTile = true;
}

void AbstractDecryptProtocol::setInput(const CTileTensor& tensor)
{
  validateNotInit();
  addRole(MP_CIPHERTEXT_HOLDER);
  // validatePacked reports an unpacked tensor with std::runtime_error, which is turned into the
  // common invalid_argument. Exceptions of other types pass through unchanged.
  try {
    tensor.validatePacked();
  } catch (const std::runtime_error&) {
    throwEmptyInput();
  }
  cTileTensorInput = std::make_shared<const CTileTensor>(tensor);
  usingCTileTensor = true;
}

void AbstractDecryptProtocol::setInput(const EncryptedData& data)
{
  validateNotInit();
  addRole(MP_CIPHERTEXT_HOLDER);
  // Only the batch count is checked. Batches with no items are accepted and later contribute no
  // tiles.
  if (data.getNumBatches() == 0)
    throwEmptyInput();
  encryptedDataInput = std::make_shared<const EncryptedData>(data);
  usingEncryptedData = true;
}

bool AbstractDecryptProtocol::executeRoundOne(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  // Cleared first, so a party with nothing to send returns an empty list rather than stale
  // messages.
  outputMessages.clear();
  // Round 1 is the first round, so no party can have been sent anything yet.
  always_assert(inputMessages.size() == 0);
  // Checked on every party, including those that send nothing, so a missing
  // setPlaintextAggregatorId is caught everywhere in the same round.
  if (plaintextAggregatorId == -1)
    throw std::runtime_error("AbstractDecryptProtocol::executeRoundOne - "
                             "Plaintext aggregator ID is not set.");
  // Parties without the input return true with no messages; the key owners get the value in the
  // next round.
  if (!isRole(MP_CIPHERTEXT_HOLDER))
    return true;
  validateInit();
  // One message to the key-owner role, to be received in the following round, carrying the stored
  // pointer.
  ProtocolMessage message(
    getHeContext(), PROTOCOL_DECRYPT, MP_KEY_OWNER, getCurrentRound() + 1);
  if (usingEncryptedData) {
    message.getImpl().setEncryptedData(encryptedDataInput);
  } else if (usingCTileTensor) {
    message.getImpl().setCTileTensor(cTileTensorInput);
  } else {
    always_assert(usingCTile);
    message.getImpl().setCTile(cTileInput);
  }
  outputMessages.push_back(std::move(message));
  return true;
}

void AbstractDecryptProtocol::loadInputFromMessages(
  const std::vector<ProtocolMessage>& messages)
{
  // Only the first message is read; at() throws std::out_of_range on an empty list.
  const ProtocolMessage& message = messages.at(0);
  const AbstractProtocolMessage& impl = message.getImpl();
  // A message with none of the three payloads is refused before any state changes.
  if (impl.getEncryptedData() == nullptr && impl.getCTileTensor() == nullptr &&
      impl.getCTile() == nullptr)
    invalidMessage(message, "The message does not contain encrypted input.");
  encryptedDataInput = impl.getEncryptedData();
  cTileTensorInput = impl.getCTileTensor();
  cTileInput = impl.getCTile();
  // All flags are cleared first so that one left from an earlier input cannot stay set beside the
  // new one. When a message carries several payloads, EncryptedData is chosen over CTileTensor,
  // and CTileTensor over CTile.
  usingEncryptedData = false;
  usingCTileTensor = false;
  usingCTile = false;
  if (encryptedDataInput != nullptr)
    usingEncryptedData = true;
  else if (cTileTensorInput != nullptr)
    usingCTileTensor = true;
  else
    usingCTile = true;
}

void AbstractDecryptProtocol::transformInputToCTileVector(
  std::vector<CTile>& tiles) const
{
  validateInit();
  // Takes a tensor's used tiles in flat-index order. transformPTileVectorToOutput slices the
  // plaintext list with the same per-item counts, so both methods must walk batches and items
  // identically.
  auto appendTiles = [&tiles](const CTileTensor& tensor) {
    int n = tensor.getNumUsedTiles();
    for (int i = 0; i < n; ++i)
      tiles.push_back(tensor.getTileByFlatIndex(i));
  };
  if (usingEncryptedData) {
    for (uint64_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (uint64_t i = 0; i < batch.getNumItems(); ++i)
        appendTiles(*batch.getItem(i));
    }
  } else if (usingCTileTensor) {
    appendTiles(*cTileTensorInput);
  } else {
    always_assert(usingCTile);
    tiles.push_back(*cTileInput);
  }
}

void AbstractDecryptProtocol::transformPTileVectorToOutput(
  const std::vector<PTile>& plaintexts)
{
  validateInit();
  const HeContext& he = getHeContext();
  if (usingEncryptedData) {
    TTEncoder enc(he, NONE);
    std::vector<std::shared_ptr<const DoubleTensor>> res;
    // pos walks the flat plaintext list. For items with 3 and 2 used tiles, the first item takes
    // plaintexts 0 to 2, the second takes 3 to 4, and pos ends at 5.
    size_t pos = 0;
    for (uint64_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (uint64_t i = 0; i < batch.getNumItems(); ++i) {
        std::shared_ptr<const CTileTensor> item = batch.getItem(i);
        size_t numTiles = item->getNumUsedTiles();
        // Written as two comparisons rather than pos + numTiles <= size, so the check cannot wrap
        // around on size_t.
        always_assert(plaintexts.size() >= numTiles &&
                      plaintexts.size() - numTiles >= pos);
        std::vector<PTile> itemTiles(plaintexts.begin() + pos,
                                     plaintexts.begin() + pos + numTiles);
        // Each slice is rebuilt in its own item's shape before decoding, so items of different
        // shapes are handled.
        PTileTensor p = PTileTensor::internalCreateFromPTileVector(
          he, item->getShape(), itemTiles);
        res.push_back(std::make_shared<const DoubleTensor>(enc.decodeDouble(p)));
        pos += numTiles;
      }
    }
    // Assigned only after every item has decoded, so a throw part-way leaves the previous output
    // in place.
    encryptedDataOutput = std::move(res);
  } else if (usingCTileTensor) {
    // The whole list is passed as it is, with no count check here, and taken as this tensor's
    // tiles.
    PTileTensor p = PTileTensor::internalCreateFromPTileVector(
      he, cTileTensorInput->getShape(), plaintexts);
    cTileTensorOutput = TTEncoder(he, NONE).decodeDouble(p);
  } else {
    always_assert(usingCTile);
    // A single-tile input yields exactly one plaintext.
    always_assert(plaintexts.size() == 1);
    cTileOutput = Encoder(he).decodeDouble(plaintexts[0]);
  }
}

std::vector<std::shared_ptr<const DoubleTensor>>
AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  // Each getter answers only for the kind of input that was set; before decryption it returns an
  // empty value, and after resetProtocol it throws.
  if (!usingEncryptedData)
    throw std::runtime_error(
      "AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - protocol "
      "was not initialized with EncryptedData");
  return encryptedDataOutput;
}

DoubleTensor AbstractDecryptProtocol::getOutputDoubleTensor() const
{
  if (!usingCTileTensor)
    throw std::runtime_error(
      "AbstractDecryptProtocol::getOutputDoubleTensor - protocol was not "
      "initialized with CTileTensor");
  return cTileTensorOutput;
}

std::vector<double> AbstractDecryptProtocol::getOutputVectorDouble() const
{
  if (!usingCTile)
    throw std::runtime_error(
      "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not "
      "initialized with CTile");
  return cTileOutput;
}

// Releases the held inputs but leaves the outputs alone.
void AbstractDecryptProtocol::clearInput()
{
  usingEncryptedData = false;
  encryptedDataInput.reset();
  usingCTileTensor = false;
  cTileTensorInput.reset();
  usingCTile = false;
  cTileInput.reset();
}

void AbstractDecryptProtocol::resetProtocol()
{
  // The base resets the round and drops kept messages, then input, outputs and temporary roles are
  // cleared. Key owner and initiator stay, because removeAllTempRoles does not touch them.
  AbstractProtocol::resetProtocol();
  clearInput();
  encryptedDataOutput.clear();
  cTileTensorOutput = DoubleTensor();
  cTileOutput.clear();
  removeAllTempRoles();
}

} // namespace tilecrypt
