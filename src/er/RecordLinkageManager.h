#ifndef SRC_ER_RECORDLINKAGEMANAGER_H
#define SRC_ER_RECORDLINKAGEMANAGER_H

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "er/Encryptor.h"
#include "er/MinHash.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "er/SimilarityGraph.h"

namespace tilecrypt {
namespace er {

/// One party of a privacy-preserving record linkage. Both parties build a
/// manager on equal configurations, load their own records and then, for
/// every agreed rule, make the same seven calls, exchanging the saved bytes
/// of RecordLinkagePackage objects four times:
///
///   1. setCurrentRule(r) on both;
///   2. PA = A.encryptFieldsForEqualRule(), PB likewise; exchanged;
///   3. A.applySecretKeyToRecords(PB), B.applySecretKeyToRecords(PA); each
///      package goes back to its maker;
///   4. A.matchRecordsByEqualRule(PA, PB), B.matchRecordsByEqualRule(PB, PA);
///   5.-7. the same with encryptFieldsForSimilarRule, applySecretKeyToRecords
///      and matchRecordsBySimilarRule.
///
/// Steps without work for the rule (no equal or no similar columns) are
/// no-ops returning empty packages. Records matched by one rule take no part
/// in later rules. At the end each party reports its one-to-one matches.
///
/// What each party learns: which of its own records matched (and how
/// often), and which of the peer's record numbers share one doubly blinded
/// value, hence the frequencies of the peer's values; never the peer's
/// values themselves. The protection holds against a semi-honest peer only:
/// a peer that deviates from the protocol is not detected.
///
/// A step validates everything it receives first; a step that fails leaves
/// state, packages, graph and tables as they were.
///
/// Thread safety: a manager is driven by one thread; its steps run OpenMP
/// loops inside.
class RecordLinkageManager
{
public:
  /// Throws "RecordLinkageConfig is not fully initialized" for such a
  /// configuration. The configuration must outlive the manager.
  explicit RecordLinkageManager(const RecordLinkageConfig& config);
  virtual ~RecordLinkageManager();

  RecordLinkageManager(const RecordLinkageManager&) = delete;
  RecordLinkageManager& operator=(const RecordLinkageManager&) = delete;

  /// Loads this party's records (see Preprocessor); once, before the first
  /// rule.
  virtual void initRecordsFromFile(const std::string& csvPath,
                                   int numOfSamplesToTake);
  virtual void initRecordsFromStream(std::istream& in, int numOfSamplesToTake);

  int32_t getNumOfRecords() const;

  /// Starts an iteration with the rule; throws "RecordLinkageManager::
  /// setCurrentRule - called at the middle of an iteration run." unless the
  /// previous iteration has ended.
  void setCurrentRule(const RecordLinkageRule& rule);

  /// The name of the step the protocol expects next.
  std::string getNextExpectedFunctionName() const;

  /// Throws unless the package was made under the current rule.
  void validatePackageRule(const RecordLinkagePackage& package) const;

  RecordLinkagePackage encryptFieldsForEqualRule();
  void applySecretKeyToRecords(RecordLinkagePackage& packageOther);
  void matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn,
                               const RecordLinkagePackage& packageOther);
  RecordLinkagePackage encryptFieldsForSimilarRule();
  void matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn,
                                 const RecordLinkagePackage& packageOther);

  /// (number of records listed, number of blocked records); with
  /// reportBlocked every own record with a partner is listed.
  std::pair<int32_t, int32_t> getNumMatchedRecords(bool reportBlocked) const;
  std::pair<int32_t, int32_t> reportMatchedRecords(bool reportBlocked) const;
  std::pair<int32_t, int32_t> reportMatchedRecordsAlongWithOtherSideRecords(
    const RecordLinkageManager& rlm,
    bool reportBlocked) const;

  const SimilarityGraph& getSimilarityGraph() const { return similarityGraph; }
  const Preprocessor& getPreprocessor() const { return preprocessor; }
  const RecordLinkageRule& getCurrentRule() const { return currentRule; }

  /// The text hashed for a record under the rule's equal columns: each raw
  /// value (as read) in ascending column-name order, preceded by its length
  /// as 8 bytes little-endian, so that no two lists of values share a text.
  std::string equalRuleText(int record) const;

protected:
  /// Whether a step runs, does nothing, or is out of order.
  enum class StepAction
  {
    RUN,
    NO_OP
  };

  /// The manager's own copy of the configuration it was built from: its
  /// parts refer to this copy, so later changes to (or the end of) the
  /// caller's configuration never reach a running protocol.
  const RecordLinkageConfig config;
  Verbosity verbosity;
  Preprocessor preprocessor;
  Encryptor encryptor;
  MinHash minHash;
  SimilarityGraph similarityGraph;
  std::vector<std::vector<std::string>> recordsShingles;
  int32_t state = 0;
  /// Whether a rule was ever set: before the first one every step is out of
  /// order, none is a no-op.
  bool ruleSet = false;
  RecordLinkageRule currentRule;
  std::vector<std::set<int32_t>> equalRuleMatches;

  /// Sizes the per-record tables after the records are loaded.
  virtual void init();

  bool ruleHasEqualFields() const;
  bool ruleHasSimilarFields() const;
  bool isSimilarCandidate(int record) const;

  /// RUN when state is runState, NO_OP when noOp holds, else throws the
  /// out-of-order error of className::stepName.
  StepAction checkState(const std::string& className,
                        const std::string& stepName,
                        int runState,
                        bool noOp) const;

  /// Throws unless every record number of the map lies in [0, limit).
  template <typename Map>
  static void checkRecordNumbers(const Map& map, int64_t limit);

  /// The matching of the two steps on points or plain hashes.
  template <typename Map>
  void matchByEqual(const Map& own, const Map& other);
  template <typename Map>
  void matchBySimilar(const Map& own, const Map& other);

  void printRunning(const std::string& name) const;

  /// The checks of a matching step: both rules, this party's record
  /// numbers in [0, n), the peer's in [0, MAX_RECORDS).
  void validateReceivedPackages(const RecordLinkagePackage& packageOwn,
                                const RecordLinkagePackage& packageOther) const;

private:
  std::pair<int32_t, int32_t> countsAndRows(bool reportBlocked,
                                            SimilarityGraph::Recs& rows) const;
};

} // namespace er
} // namespace tilecrypt

#endif
