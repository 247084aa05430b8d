#include "hebase/impl/AbstractDecryptProtocol.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

namespace {

// Tile tensors and encrypted-data containers are not part of the library
// yet; no input of these kinds can be set or received until they are.
[[noreturn]] void throwInputNotSupported(const std::string& operation,
                                         const std::string& className)
{
  throw std::runtime_error("AbstractDecryptProtocol::" + operation + " - " +
                           className +
                           " inputs are not supported by this build.");
}

} // namespace

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he)
  : AbstractProtocol(he)
{
  protocolType = PROTOCOL_DECRYPT;
}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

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
  validateNotInit();
  addRole(MP_CIPHERTEXT_HOLDER);
  if (c.isEmpty())
    throw std::invalid_argument(
      "AbstractDecryptProtocol::setInput - input is empty");
  cTileInput = std::make_shared<const CTile>(c);
  usingCTile = true;
}

bool AbstractDecryptProtocol::executeRoundOne(
  std::vector<ProtocolMessage>& outputMessages,
  const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  always_assert(inputMessages.size() == 0);
  if (plaintextAggregatorId == -1)
    throw std::runtime_error("AbstractDecryptProtocol::executeRoundOne - "
                             "Plaintext aggregator ID is not set.");
  if (!isRole(MP_CIPHERTEXT_HOLDER))
    return true;
  validateInit();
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
  const ProtocolMessage& message = messages.at(0);
  const AbstractProtocolMessage& impl = message.getImpl();
  if (impl.getEncryptedData() == nullptr && impl.getCTileTensor() == nullptr &&
      impl.getCTile() == nullptr)
    invalidMessage(message, "The message does not contain encrypted input.");
  encryptedDataInput = impl.getEncryptedData();
  cTileTensorInput = impl.getCTileTensor();
  cTileInput = impl.getCTile();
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
  if (usingEncryptedData)
    throwInputNotSupported("transformInputToCTileVector", "EncryptedData");
  if (usingCTileTensor)
    throwInputNotSupported("transformInputToCTileVector", "CTileTensor");
  always_assert(usingCTile);
  tiles.push_back(*cTileInput);
}

void AbstractDecryptProtocol::transformPTileVectorToOutput(
  const std::vector<PTile>& plaintexts)
{
  validateInit();
  if (usingEncryptedData)
    throwInputNotSupported("transformPTileVectorToOutput", "EncryptedData");
  if (usingCTileTensor)
    throwInputNotSupported("transformPTileVectorToOutput", "CTileTensor");
  always_assert(usingCTile);
  always_assert(plaintexts.size() == 1);
  Encoder enc(getHeContext());
  cTileOutput = enc.decodeDouble(plaintexts[0]);
}

std::vector<std::shared_ptr<const DoubleTensor>>
AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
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
  AbstractProtocol::resetProtocol();
  clearInput();
  encryptedDataOutput.clear();
  cTileTensorOutput = DoubleTensor();
  cTileOutput.clear();
  removeAllTempRoles();
}

} // namespace tilecrypt
