#ifndef SRC_HEBASE_IMPL_PROTOCOL_H
#define SRC_HEBASE_IMPL_PROTOCOL_H

#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hebase/impl/AbstractProtocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

/// The user-facing handle of a multi-party protocol: a thin wrapper over the
/// backend protocol that the context's multi-party utilities made.
///
/// The caller drives the rounds: while needsAnotherRound(), collect the
/// messages addressed to this party's roles for the current round, call
/// executeNextRound and deliver the outputs to the parties holding their
/// destination roles. Messages identify their senders only by declared ids;
/// the caller must carry them over authenticated channels.
class Protocol : public Printable
{
public:
  ~Protocol() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  virtual void resetProtocol();

  void setVerbosity(Verbosity v);
  bool needsAnotherRound() const;
  int getCurrentRound() const;
  int getTotalNumberOfRounds() const;
  std::set<MultiPartyRole> getRoles() const;
  bool isRole(MultiPartyRole role) const;
  const HeContext& getHeContext() const;
  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  ProtocolType getProtocolType() const;
  bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;

protected:
  Protocol();

  /// Set by the constructor of the derived handle.
  std::shared_ptr<AbstractProtocol> protocol;

  /// The backend protocol; throws when the handle holds none.
  AbstractProtocol& getProtocol() const;
};

} // namespace tilecrypt

#endif
