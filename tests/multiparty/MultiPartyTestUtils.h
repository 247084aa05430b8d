#ifndef TESTS_MULTIPARTY_MULTIPARTYTESTUTILS_H
#define TESTS_MULTIPARTY_MULTIPARTYTESTUTILS_H

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/mockup/MockupContext.h"

namespace tilecrypt {
namespace mptest {

inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline MultiPartyConfig makeConfig(int participant,
                                   const std::vector<int>& keyOwners,
                                   int initiator,
                                   int aggregator)
{
  MultiPartyConfig c;
  c.participantId = participant;
  c.keyOwnersIds = keyOwners;
  c.initiatorId = initiator;
  c.aggregatorId = aggregator;
  return c;
}

/// A mockup context of 8 slots for one party of the given setting.
inline std::unique_ptr<MockupContext> makePartyContext(
  int participant,
  const std::vector<int>& keyOwners,
  int initiator,
  int aggregator)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 3, 40, 10);
  req.multiPartyConfig =
    makeConfig(participant, keyOwners, initiator, aggregator);
  auto he = std::make_unique<MockupContext>();
  he->init(req);
  return he;
}

/// The message as another party receives it: saved to bytes and loaded by
/// class name over the receiver's context.
inline ProtocolMessage transfer(const ProtocolMessage& m, const HeContext& to)
{
  std::stringstream ss;
  m.save(ss);
  return *Saveable::loadAndVerifyClass<ProtocolMessage>(
    to, ss, "ProtocolMessage");
}

} // namespace mptest
} // namespace tilecrypt

#endif
