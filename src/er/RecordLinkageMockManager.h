#ifndef SRC_ER_RECORDLINKAGEMOCKMANAGER_H
#define SRC_ER_RECORDLINKAGEMOCKMANAGER_H

#include <map>
#include <set>
#include <vector>

#include "er/RecordLinkageManager.h"

namespace tilecrypt {
namespace er {

/// A package of the plaintext manager: plain hashes instead of points.
struct RecordLinkageMockPackage
{
  using HashToRecords = std::map<Hash256, std::set<int32_t>>;

  explicit RecordLinkageMockPackage(const RecordLinkageRule& r) : rule(r) {}

  HashToRecords hashToRecords;
  RecordLinkageRule rule;
};

/// The record-linkage matching of RecordLinkageManager on plain SHA-256
/// hashes, in one process: the same records, rules, state machine, graph
/// and reports, but no key and no key-application step. For tests and
/// comparison; it protects nothing.
///
/// One iteration on each of two managers: setCurrentRule,
/// mockEncryptFieldsForEqualRule, mockMatchRecordsByEqualRule(own, other),
/// mockEncryptFieldsForSimilarRule, mockMatchRecordsBySimilarRule(own,
/// other).
class RecordLinkageMockManager : public RecordLinkageManager
{
public:
  explicit RecordLinkageMockManager(const RecordLinkageConfig& config);
  ~RecordLinkageMockManager() override;

  RecordLinkageMockPackage mockEncryptFieldsForEqualRule();
  void mockMatchRecordsByEqualRule(
    const RecordLinkageMockPackage& packageOwn,
    const RecordLinkageMockPackage& packageOther);
  RecordLinkageMockPackage mockEncryptFieldsForSimilarRule();
  void mockMatchRecordsBySimilarRule(
    const RecordLinkageMockPackage& packageOwn,
    const RecordLinkageMockPackage& packageOther);

protected:
  void init() override;

private:
  std::vector<std::vector<Hash256>> recordsHashes;
};

} // namespace er
} // namespace tilecrypt

#endif
