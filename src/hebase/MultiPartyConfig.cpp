/*
 * Describes one party's place in a multi-party setting and answers role queries by comparing
 * participantId with the stored key-owner, initiator and aggregator ids. The ids are written in
 * binary as participant, key owners, aggregator, initiator, and load() must read them back in that
 * same order. The JSON form uses named keys, so order does not matter there. load() and fromJson()
 * read every value into locals before assigning anything, so a read that throws leaves the fields
 * as they were.
 */
#include "hebase/MultiPartyConfig.h"

#include <algorithm>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

MultiPartyConfig::MultiPartyConfig() = default;

MultiPartyConfig::~MultiPartyConfig() = default;

// The vector size is narrowed to int. On load the vector length is capped by MAX_KEY_OWNERS.
int MultiPartyConfig::numKeyOwners() const { return keyOwnersIds.size(); }

bool MultiPartyConfig::isIdKeyOwner(int id) const
{
  // A linear search. A duplicated id still answers true once, but numKeyOwners() counts it twice.
  return std::find(keyOwnersIds.begin(), keyOwnersIds.end(), id) !=
         keyOwnersIds.end();
}

// participantId starts at -1, so a default config is a key owner only if -1 is in the list.
bool MultiPartyConfig::isKeyOwner() const { return isIdKeyOwner(participantId); }

bool MultiPartyConfig::isInitiator() const
{
  // With the defaults (participant -1, initiator 0), this is false. A participant whose id is 0 is
  // initiator by default.
  return participantId == initiatorId;
}

bool MultiPartyConfig::isAggregator() const
{
  // aggregatorId also defaults to 0, so participant 0 is both initiator and aggregator until the
  // ids are set.
  return participantId == aggregatorId;
}

void MultiPartyConfig::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  out << "Participant Id: " << participantId << std::endl;
  out << "Is key-owner: " << PrintUtils::boolToString(isKeyOwner())
      << std::endl;
  out << "Is initiator: " << PrintUtils::boolToString(isInitiator())
      << std::endl;
  out << "Is aggregator: " << PrintUtils::boolToString(isAggregator())
      << std::endl;
  out << "Number of key-owners: " << numKeyOwners() << std::endl;
  out << "Key-owners IDs: [";
  for (size_t i = 0; i < keyOwnersIds.size(); ++i) {
    if (i > 0)
      out << ",";
    out << keyOwnersIds[i];
  }
  out << "]" << std::endl;
  out << "Initiator ID: " << initiatorId << std::endl;
  out << "Aggregator ID: " << aggregatorId << std::endl;
}

std::streamoff MultiPartyConfig::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  // The write order must match the read order in load(). Changing it breaks every saved
  // configuration.
  BinIoUtils::writeInt32(out, participantId);
  BinIoUtils::writeInt32Vector(out, keyOwnersIds);
  BinIoUtils::writeInt32(out, aggregatorId);
  BinIoUtils::writeInt32(out, initiatorId);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff MultiPartyConfig::load(std::istream& in)
{
  // Read aside, so that a failed load leaves the configuration as it was.
  std::streamoff start = in.tellg();
  int32_t participant = BinIoUtils::readInt32(in);
  // MAX_KEY_OWNERS is passed as the largest length accepted, bounding what a corrupted or hostile
  // stream can make it allocate.
  std::vector<int> owners = BinIoUtils::readInt32Vector(in, MAX_KEY_OWNERS);
  int32_t aggregator = BinIoUtils::readInt32(in);
  int32_t initiator = BinIoUtils::readInt32(in);
  // The fields are assigned only after all four reads have finished.
  participantId = participant;
  keyOwnersIds = std::move(owners);
  aggregatorId = aggregator;
  initiatorId = initiator;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void MultiPartyConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setIntArray(prefix + "key_owners_ids", keyOwnersIds);
  jw.setInt(prefix + "participant_id", participantId);
  jw.setInt(prefix + "aggregator_id", aggregatorId);
  jw.setInt(prefix + "initiator_id", initiatorId);
}

void MultiPartyConfig::fromJson(const JsonWrapper& jw,
                                const std::string& prefix)
{
  always_assert(jw.isInitialized());
  std::vector<int> ids = jw.getIntArray(prefix + "key_owners_ids");
  int participant = jw.getInt(prefix + "participant_id");
  int aggregator = jw.getInt(prefix + "aggregator_id");
  int initiator = jw.getInt(prefix + "initiator_id");
  keyOwnersIds = std::move(ids);
  participantId = participant;
  aggregatorId = aggregator;
  initiatorId = initiator;
}

bool MultiPartyConfig::operator==(const MultiPartyConfig& other) const
{
  // The key owners are compared as an ordered vector, so [1,2] and [2,1] make two configs unequal.
  return keyOwnersIds == other.keyOwnersIds &&
         initiatorId == other.initiatorId &&
         aggregatorId == other.aggregatorId &&
         participantId == other.participantId;
}

bool MultiPartyConfig::operator!=(const MultiPartyConfig& other) const
{
  return !(*this == other);
}

} // namespace tilecrypt
