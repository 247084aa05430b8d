#ifndef SRC_ER_RECORDLINKAGEPACKAGE_H
#define SRC_ER_RECORDLINKAGEPACKAGE_H

#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "er/Encryptor.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageRule.h"

namespace tilecrypt {
namespace er {

/// The message the two parties of a record linkage send each other at every
/// protocol step: blinded points, each with the sender's record numbers that
/// produced it, and the rule under which they were made (so that the
/// receiver can refuse a package of another rule). It crosses between the
/// parties as the bytes of save and load.
class RecordLinkagePackage : public SaveableBasic
{
public:
  /// Record numbers of a package lie below this bound.
  static constexpr int32_t MAX_RECORDS = Preprocessor::MAX_RECORDS;

  using PointToRecords = std::map<SerializedPoint, std::set<int32_t>>;

  explicit RecordLinkagePackage(const RecordLinkageRule& rule);
  RecordLinkagePackage(const RecordLinkagePackage& src) = default;
  RecordLinkagePackage& operator=(const RecordLinkagePackage& src) = default;
  ~RecordLinkagePackage() override;

  PointToRecords& getPointToRecords() { return pointToRecords; }
  const PointToRecords& getPointToRecords() const { return pointToRecords; }
  const RecordLinkageRule& getRule() const { return rule; }

  std::streamoff save(std::ostream& out) const override;

  /// Reads a package. Entry and record counts are bounded (by MAX_RECORDS
  /// and by the bytes the stream still holds, where it can tell), record
  /// numbers must lie in [0, MAX_RECORDS), every point must be a valid point
  /// text of the rule's curve, and the rule must load. A failed load leaves
  /// the package unchanged.
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  PointToRecords pointToRecords;
  RecordLinkageRule rule;
};

bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b);
bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b);

} // namespace er
} // namespace tilecrypt

#endif
