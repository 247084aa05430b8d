#ifndef SRC_HEBASE_IMPL_ABSTRACTPROTOCOL_H
#define SRC_HEBASE_IMPL_ABSTRACTPROTOCOL_H

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;
class ProtocolMessage;

/// Base of every backend multi-party protocol. A protocol runs in numbered
/// rounds; in every round each party calls its own protocol object with the
/// input messages that reached it for that round and receives the output
/// messages to deliver to other parties for the next round. This class keeps
/// the party's roles, the round counter and the messages a party addresses to
/// itself, checks every input message, and calls executeRound, which a
/// concrete protocol supplies.
///
/// Input messages are checked against this party's state (source is not
/// this party, protocol type, destination role among this party's roles,
/// round). Senders are identified by the participant id they declare in the
/// message; the library does not authenticate them. Callers must move
/// messages over channels that authenticate the parties.
///
/// A protocol object and its messages are used by one thread at a time.
class AbstractProtocol : public Printable
{
public:
  /// Takes this party's roles from he's multi-party configuration; he must
  /// outlive the protocol.
  explicit AbstractProtocol(const HeContext& he);
  AbstractProtocol(const AbstractProtocol&) = delete;
  AbstractProtocol& operator=(const AbstractProtocol&) = delete;
  ~AbstractProtocol() override;

  /// Title and round; at VERBOSITY_REGULAR and above also type, roles and
  /// participant id. Nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Runs the current round with the given inputs and fills outputMessages.
  /// Returns false when inputs were missing. The round advances after a
  /// completed call, whatever its result, and stays when the call throws.
  virtual bool executeNextRound(
    std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages);

  /// Whether executeNextRound would accept the message in the current round.
  virtual bool isInputMessageValidForCurrentRound(
    const ProtocolMessage& message) const;

  /// Back to round 1; the messages kept for itself are discarded.
  virtual void resetProtocol();

  bool needsAnotherRound() const;
  int getCurrentRound() const { return currentRound; }
  int getTotalNumberOfRounds() const { return totalNumberOfRounds; }
  ProtocolType getProtocolType() const { return protocolType; }
  std::set<MultiPartyRole> getRoles() const { return roles; }
  bool isRole(MultiPartyRole role) const;
  const HeContext& getHeContext() const { return he; }

  /// Throws when the context is not multi-party.
  const MultiPartyConfig& getMultiPartyConfig() const;

  void setVerbosity(Verbosity v) { verbosity = v; }

  /// debugPrint with an empty title at the protocol's verbosity.
  void reportCurrentState(std::ostream& out) const;

  static std::string protocolRoleToString(MultiPartyRole role);
  static std::string protocolTypeToString(ProtocolType type);

protected:
  ProtocolType protocolType = PROTOCOL_INIT;
  int totalNumberOfRounds = 0;

  /// The work of one round, 1 <= round <= total, called after every input
  /// message passed validateInputMessage.
  virtual bool executeRound(int round,
                            std::vector<ProtocolMessage>& outputMessages,
                            const std::vector<ProtocolMessage>& inputMessages) =
    0;

  void addRole(MultiPartyRole role);
  void removeRole(MultiPartyRole role);

  /// Drops the aggregator, ciphertext-holder and plaintext-aggregator roles.
  void removeAllTempRoles();

  /// The current round; throws when it is outside 1..total.
  int validateRoundNumber() const;

  void validateInputMessage(const ProtocolMessage& message) const;
  void validateInputMessages(const std::vector<ProtocolMessage>& messages) const;

  /// False when fewer messages than expected arrived, true when exactly as
  /// many; throws when more.
  bool validateNumMessages(int expected,
                           const std::vector<ProtocolMessage>& messages) const;

  /// Throws unless every key owner other than this party sent a message.
  void validateMessagesFromAllKeyOwners(
    const std::vector<ProtocolMessage>& messages) const;

  [[noreturn]] void invalidMessage(const ProtocolMessage& message,
                                   const std::string& reason) const;

  /// Keeps a copy of a message this party addresses to itself, under round
  /// (the message's own round when -1).
  void sendMessageToMyself(const ProtocolMessage& message, int round = -1);

  /// The message kept for round (the current round when -1).
  const ProtocolMessage& receiveMessageFromMyself(int round = -1) const;
  bool existsMessageFromMyself(int round) const;

  /// Writable access to a kept message; throws when none is kept for round.
  ProtocolMessage& getMessageFromMyself(int round);

  /// Increments the round counter; for drivers that wrap executeNextRound.
  void advanceRound() { ++currentRound; }

private:
  const HeContext& he;
  Verbosity verbosity = VERBOSITY_NONE;
  int currentRound = 1;
  std::set<MultiPartyRole> roles;
  std::map<int, std::shared_ptr<ProtocolMessage>> messagesToMyself;

  std::string rolesToString(const std::string& separator) const;
};

} // namespace tilecrypt

#endif
