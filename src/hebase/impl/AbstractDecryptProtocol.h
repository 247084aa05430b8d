#ifndef SRC_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H
#define SRC_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H

#include <memory>
#include <vector>

#include "hebase/impl/AbstractProtocol.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class HeContext;
class CTile;
class CTileTensor;
class EncryptedData;
class PTile;

/// Base of the backends' decryption protocols, which turn an encrypted value
/// held by one party (the ciphertext holder) into its cleartext at one key
/// owner (the plaintext aggregator), with a share from every key owner. The
/// value is flattened into a sequence of tiles that the backend decrypts
/// jointly, and the cleartext is rebuilt in the value's shape.
///
/// Round 1 is common to every backend: the ciphertext holder sends the
/// encrypted value to all key owners. Every party must set the same
/// plaintext aggregator id before round 1.
///
/// The value is encrypted under the joint key, so delivering it to the key
/// owners reveals nothing by itself; but the decryption shares are addressed
/// to a role, and senders are identified only by their declared ids. The
/// caller must carry the messages over authenticated channels and deliver
/// the shares only to the agreed plaintext aggregator.
///
/// The input can be a CTile, a CTileTensor or an EncryptedData (whose
/// tensors are decrypted batch by batch, item by item).
class AbstractDecryptProtocol : public AbstractProtocol
{
public:
  explicit AbstractDecryptProtocol(const HeContext& he);
  ~AbstractDecryptProtocol() override;

  /// Stores the id; when it is this party's, adds the plaintext-aggregator
  /// role (which needs a key owner), otherwise drops that role.
  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const { return plaintextAggregatorId; }
  bool isPlaintextAggregatorAKeyOwner() const;

  /// Make this party the ciphertext holder and keep a copy of the value,
  /// which must not be empty (an empty tile, an unpacked tensor, data with no
  /// batches). The role stays when the value is refused.
  void setInput(const CTile& c);
  void setInput(const CTileTensor& tensor);
  void setInput(const EncryptedData& data);

  /// Throws when no input is set.
  void validateInit() const;

  /// Throws when an input is set.
  void validateNotInit() const;

  /// Round 1: the ciphertext holder sends the input to the key owners.
  virtual bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                               const std::vector<ProtocolMessage>& inputMessages);

  /// The decoded tensors of an EncryptedData input, one per item.
  std::vector<std::shared_ptr<const DoubleTensor>>
  getOutputVectorDoubleTensorCPtr() const;

  /// The decoded tensor of a CTileTensor input.
  DoubleTensor getOutputDoubleTensor() const;

  /// The decoded slots of a CTile input; empty until the plaintext
  /// aggregator's last round, and on every other party.
  std::vector<double> getOutputVectorDouble() const;

  /// Back to round 1, with no input, no output and no temporary role; the
  /// plaintext aggregator id stays but its role must be set again.
  void resetProtocol() override;

protected:
  /// Takes the input from the payload of the first message (shared, not
  /// copied).
  void loadInputFromMessages(const std::vector<ProtocolMessage>& messages);

  /// Appends the tiles of the input in decryption order.
  void transformInputToCTileVector(std::vector<CTile>& tiles) const;

  /// Sets the output from the decrypted tiles, in the order of
  /// transformInputToCTileVector.
  void transformPTileVectorToOutput(const std::vector<PTile>& plaintexts);

private:
  bool usingEncryptedData = false;
  std::shared_ptr<const EncryptedData> encryptedDataInput;
  std::vector<std::shared_ptr<const DoubleTensor>> encryptedDataOutput;
  bool usingCTileTensor = false;
  std::shared_ptr<const CTileTensor> cTileTensorInput;
  DoubleTensor cTileTensorOutput;
  bool usingCTile = false;
  std::shared_ptr<const CTile> cTileInput;
  std::vector<double> cTileOutput;
  int plaintextAggregatorId = -1;

  /// Input flags and pointers back to their empty state.
  void clearInput();
};

} // namespace tilecrypt

#endif
