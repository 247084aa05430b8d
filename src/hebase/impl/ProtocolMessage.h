#ifndef SRC_HEBASE_IMPL_PROTOCOLMESSAGE_H
#define SRC_HEBASE_IMPL_PROTOCOLMESSAGE_H

#include <iostream>
#include <memory>
#include <string>

#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class HeContext;

/// A message of a multi-party protocol, as users see it: a value holding one
/// backend message made by the context's multi-party utilities. The library
/// carries no network code: the caller takes the output messages of a round
/// and hands them, in memory or saved and loaded, to the parties that hold
/// the destination role.
///
/// The metadata (source id, destination role, protocol type, round) is
/// checked by the receiving protocol, but the source id is only what the
/// sender declares. Transporting messages over an authenticated channel, so
/// that a party cannot speak for another, is the caller's duty.
class ProtocolMessage : public Saveable
{
public:
  /// An empty message over he, to be loaded.
  explicit ProtocolMessage(const HeContext& he);

  /// An outgoing message from this party (the participant id of he's
  /// multi-party configuration) to destinationRole, to be received on round.
  ProtocolMessage(const HeContext& he,
                  ProtocolType type,
                  MultiPartyRole destinationRole,
                  int round);

  /// Copies clone the backend message; a moved-from message holds none and
  /// may only be assigned to or destroyed.
  ProtocolMessage(const ProtocolMessage& src);
  ProtocolMessage(ProtocolMessage&& src) noexcept;
  ProtocolMessage& operator=(const ProtocolMessage& src);
  ProtocolMessage& operator=(ProtocolMessage&& src) noexcept;
  ~ProtocolMessage() override;

  ProtocolType getProtocolType() const;
  int getSourceParticipantId() const;
  MultiPartyRole getDestinationRole() const;
  int getToBeReceivedOnRound() const;
  std::string getMetadataAsString(bool singleLine) const;
  const HeContext& getHeContext() const;

  /// The backend message; for the protocol classes.
  AbstractProtocolMessage& getImpl();
  const AbstractProtocolMessage& getImpl() const;

  // Saveable.

  /// The id of the message's HE context (not the id the message carries).
  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override;
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  std::shared_ptr<AbstractProtocolMessage> impl;
};

} // namespace tilecrypt

#endif
