#ifndef SRC_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H
#define SRC_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;
class CTile;
class CTileTensor;
class EncryptedData;

/// The multi-party protocols; stored and saved as int32.
enum ProtocolType : int32_t
{
  /// Joint key generation.
  PROTOCOL_INIT = 0,
  /// Joint decryption.
  PROTOCOL_DECRYPT = 1
};

/// The backend part of a protocol message: the metadata that says which
/// protocol the message belongs to, which participant made it, which role
/// must receive it and in which round, an optional encrypted payload (a
/// CTile, a CTileTensor or an EncryptedData) and a context id used by the
/// initialisation protocol. Each backend derives its own class and adds its
/// content.
///
/// The source participant id is what the sender declares: a message does not
/// authenticate its sender. Authenticating the channel over which messages
/// travel is the caller's duty.
class AbstractProtocolMessage : public Printable
{
public:
  /// A message over he with no payload and context id 0.
  explicit AbstractProtocolMessage(const HeContext& he);

  /// Copies the metadata and the context id, and every present payload into
  /// a new object of its own.
  AbstractProtocolMessage(const AbstractProtocolMessage& src);
  AbstractProtocolMessage& operator=(const AbstractProtocolMessage&) = delete;
  ~AbstractProtocolMessage() override;

  /// The title line, then the metadata text; nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// A deep copy of the whole message, of the derived class.
  virtual std::shared_ptr<AbstractProtocolMessage> doClone() const = 0;

  /// Writes the metadata, the payloads (each in its own complete saved form)
  /// and the context id; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const;

  /// Reads what save wrote; returns the number of bytes read. Enumerations
  /// outside their values are refused. The message is changed only when the
  /// whole message was read.
  virtual std::streamoff load(std::istream& in);

  const HeContext& getHeContext() const { return he; }

  void setProtocolType(ProtocolType t) { protocolType = t; }
  ProtocolType getProtocolType() const { return protocolType; }
  void setSourceParticipantId(int id) { sourceParticipantId = id; }
  int getSourceParticipantId() const { return sourceParticipantId; }
  void setDestinationRole(MultiPartyRole role) { destinationRole = role; }
  MultiPartyRole getDestinationRole() const { return destinationRole; }
  void setToBeReceivedOnRound(int round) { toBeReceivedOnRound = round; }
  int getToBeReceivedOnRound() const { return toBeReceivedOnRound; }
  void setContextId(int id) { contextId = id; }
  int getContextId() const { return contextId; }

  /// Share the given objects (no copy); null means absent.
  void setEncryptedData(std::shared_ptr<const EncryptedData> data);
  void setCTileTensor(std::shared_ptr<const CTileTensor> tensor);
  void setCTile(std::shared_ptr<const CTile> tile);
  std::shared_ptr<const EncryptedData> getEncryptedData() const;
  std::shared_ptr<const CTileTensor> getCTileTensor() const;
  std::shared_ptr<const CTile> getCTile() const;

  /// Source id, destination role, protocol type and round: on several
  /// labelled lines (starting with a newline), or as one line without blanks
  /// that suits file names.
  std::string getMetadataAsString(bool singleLine) const;

private:
  const HeContext& he;
  ProtocolType protocolType = PROTOCOL_INIT;
  int32_t sourceParticipantId = -1;
  MultiPartyRole destinationRole = MP_KEY_OWNER;
  int32_t toBeReceivedOnRound = -1;
  std::shared_ptr<const EncryptedData> encryptedData;
  std::shared_ptr<const CTileTensor> cTileTensor;
  std::shared_ptr<const CTile> cTile;
  int32_t contextId = 0;
};

} // namespace tilecrypt

#endif
