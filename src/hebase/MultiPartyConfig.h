#ifndef SRC_HEBASE_MULTIPARTYCONFIG_H
#define SRC_HEBASE_MULTIPARTYCONFIG_H

#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class JsonWrapper;

/// Roles of participants in multi-party protocols; stored as int32.
enum MultiPartyRole
{
  /// Holds a share of the secret key.
  MP_KEY_OWNER = 0,
  /// Starts the initialisation protocol; must be a key owner.
  MP_INITIATOR = 1,
  /// Collects and combines the key owners' contributions.
  MP_AGGREGATOR = 2,
  /// Holds the encrypted value to decrypt.
  MP_CIPHERTEXT_HOLDER = 3,
  /// Receives the decrypted value; must be a key owner.
  MP_PLAINTEXT_AGGREGATOR = 4
};

/// Where one party stands in a multi-party setting: its own id, the ids of
/// the key owners, the initiator and the aggregator.
class MultiPartyConfig : public SaveableBasic
{
public:
  /// Largest number of key owners accepted when loading.
  static constexpr int MAX_KEY_OWNERS = 100000;

  int participantId = -1;
  std::vector<int> keyOwnersIds;
  int initiatorId = 0;
  int aggregatorId = 0;

  MultiPartyConfig();
  ~MultiPartyConfig() override;

  int numKeyOwners() const;
  bool isIdKeyOwner(int id) const;
  bool isKeyOwner() const;
  bool isInitiator() const;
  bool isAggregator() const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Participant id, key owners, aggregator id, initiator id.
  std::streamoff save(std::ostream& out) const override;
  /// On failure the configuration is unchanged.
  std::streamoff load(std::istream& in) override;

  /// Writes prefix + "key_owners_ids", "participant_id", "aggregator_id" and
  /// "initiator_id".
  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  bool operator==(const MultiPartyConfig& other) const;
  bool operator!=(const MultiPartyConfig& other) const;
};

} // namespace tilecrypt

#endif
