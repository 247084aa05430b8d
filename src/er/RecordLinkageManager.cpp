/*
 * Drives one party's side of the linkage protocol. It keeps the records (Preprocessor), the
 * blinding keys (Encryptor), the MinHash signatures and the graph of matched pairs. An integer
 * state tracks the protocol steps: setCurrentRule starts at step 1 when the rule has equal columns
 * and at step 4 otherwise, and checkState lets each step run, turns it into a no-op, or throws
 * with the name of the step expected next. The equal step either adds pairs to the graph directly
 * or, when similar columns follow, records per-record candidates in equalRuleMatches, which the
 * similar step intersects with its own matches before adding pairs. Templates cover both real
 * point packages and mock hash packages.
 */
#include "er/RecordLinkageManager.h"

#include <stdexcept>

#include "er/RecordLinkageMockManager.h"
#include "hebase/mockup/TimerSectionGuard.h"

namespace tilecrypt {
namespace er {

// Members are initialised in declaration order, and config comes first, so the other parts are
// built on the manager's own copy; the Preprocessor constructor throws for a configuration that is
// not fully initialised.
RecordLinkageManager::RecordLinkageManager(const RecordLinkageConfig& c)
  : config(c),
    verbosity(config.getVerbosity()),
    preprocessor(config),
    encryptor(config),
    minHash(config),
    similarityGraph(config.getVerbosity()),
    currentRule(config)
{
}

RecordLinkageManager::~RecordLinkageManager() = default;

void RecordLinkageManager::initRecordsFromFile(const std::string& csvPath,
                                               int numOfSamplesToTake)
{
  TimerSectionGuard timer("RecordLinkageManager::initRecordsFromFile");
  preprocessor.initFromFile(csvPath, numOfSamplesToTake);
  init();
}

void RecordLinkageManager::initRecordsFromStream(std::istream& in,
                                                 int numOfSamplesToTake)
{
  TimerSectionGuard timer("RecordLinkageManager::initRecordsFromStream");
  preprocessor.initFromStream(in, numOfSamplesToTake);
  init();
}

void RecordLinkageManager::init()
{
  const size_t n = preprocessor.getRecords().size();
  // One empty entry per loaded record; later steps index these tables by record number with at().
  equalRuleMatches.assign(n, {});
  recordsShingles.assign(n, {});
}

int32_t RecordLinkageManager::getNumOfRecords() const
{
  return static_cast<int32_t>(preprocessor.getRecords().size());
}

bool RecordLinkageManager::ruleHasEqualFields() const
{
  return !currentRule.getEqualFields().empty();
}

bool RecordLinkageManager::ruleHasSimilarFields() const
{
  return !currentRule.getSimilarFields().empty();
}

bool RecordLinkageManager::isSimilarCandidate(int record) const
{
  // A record already in the graph is skipped; when the rule has equal columns, only records that
  // found at least one partner in the equal step go on to the similar step.
  return !similarityGraph.isMatched(record) &&
         (!ruleHasEqualFields() || !equalRuleMatches.at(record).empty());
}

void RecordLinkageManager::setCurrentRule(const RecordLinkageRule& rule)
{
  if (verbosity > VERBOSITY_NONE)
    rule.debugPrint("Setting rule", VERBOSITY_REGULAR, std::cout);
  // State 0 means no iteration is running, either because no rule has been set yet or because the
  // previous rule's last step has finished.
  if (state != 0)
    throw std::runtime_error("RecordLinkageManager::setCurrentRule - called "
                             "at the middle of an iteration run.");
  // The copy is made before assigning, so a copy that throws leaves the current rule in place.
  RecordLinkageRule copy(rule);
  currentRule = std::move(copy);
  ruleSet = true;
  // States 1 to 3 are the equal-rule steps and 4 to 6 the similar-rule ones; a rule without equal
  // columns skips straight to 4.
  state = ruleHasEqualFields() ? 1 : 4;
}

std::string RecordLinkageManager::getNextExpectedFunctionName() const
{
  static const char* const names[] = {"setCurrentRule",
                                      "encryptFieldsForEqualRule",
                                      "applySecretKeyToRecords",
                                      "matchRecordsByEqualRule",
                                      "encryptFieldsForSimilarRule",
                                      "applySecretKeyToRecords",
                                      "matchRecordsBySimilarRule"};
  // state always lies in 0 to 6, the indices of this table.
  return names[state];
}

void RecordLinkageManager::validatePackageRule(
  const RecordLinkagePackage& package) const
{
  if (package.getRule() != currentRule)
    throw std::runtime_error(
      "The rule attached to the given RecordLinkagePackage doesn't match the "
      "current rule in this RecordLinkageManager object.");
}

RecordLinkageManager::StepAction RecordLinkageManager::checkState(
  const std::string& className,
  const std::string& stepName,
  int runState,
  bool noOp) const
{
  if (state == runState)
    return StepAction::RUN;
  // Before the first rule nothing counts as a no-op, so every step called out of order throws.
  if (noOp && ruleSet)
    return StepAction::NO_OP;
  throw std::runtime_error(className + "::" + stepName +
                           " - function called when not expected by the "
                           "protocol. Expecting " +
                           getNextExpectedFunctionName());
}

void RecordLinkageManager::printRunning(const std::string& name) const
{
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running " << name << "..." << std::endl << std::endl;
}

std::string RecordLinkageManager::equalRuleText(int record) const
{
  const Preprocessor::Record& raw = preprocessor.getRawRecords().at(record);
  const auto& fieldIndex = preprocessor.getFieldIndex();
  std::string text;
  for (const std::string& name : currentRule.getEqualFields()) {
    const auto it = fieldIndex.find(name);
    // A column the records do not have throws instead of hashing an empty text.
    if (it == fieldIndex.end())
      throw std::runtime_error("The rule names the column '" + name +
                               "', which the records do not have");
    const std::string& value = raw.at(it->second);
    const uint64_t len = value.size();
    // Length prefix: for values "ab" and "c" the text is 02 00 00 00 00 00 00 00 'a' 'b' 01 00 00
    // 00 00 00 00 00 'c', which differs from the text for "a" and "bc".
    for (int b = 0; b < 8; ++b)
      text += static_cast<char>((len >> (8 * b)) & 0xFF);
    text += value;
  }
  return text;
}

template <typename Map>
void RecordLinkageManager::checkRecordNumbers(const Map& map, int64_t limit)
{
  // Negative numbers and numbers at or above limit both throw std::out_of_range.
  for (const auto& entry : map)
    for (int32_t r : entry.second)
      if (r < 0 || r >= limit)
        throw std::out_of_range("A package holds the record number " +
                                std::to_string(r) + " outside [0, " +
                                std::to_string(limit) + ")");
}

namespace {

std::string joined(const std::set<int32_t>& s)
{
  std::string res;
  for (int32_t v : s) {
    if (!res.empty())
      res += ", ";
    // The set iterates in ascending order, so the list prints sorted, for example "3, 7, 9".
    res += std::to_string(v);
  }
  return res;
}

} // namespace

namespace {

/// The record set of the peer's entry for key; null when there is none.
template <typename Map>
const std::set<int32_t>* peerRecords(const Map& other,
                                     const typename Map::key_type& key)
{
  const auto it = other.find(key);
  return it == other.end() ? nullptr : &it->second;
}

} // namespace

template <typename Map>
void RecordLinkageManager::matchByEqual(const Map& own, const Map& other)
{
  // With no similar columns the equal match is final: every pair of an own record and a peer
  // record listed under the same key goes into the graph.
  if (!ruleHasSimilarFields()) {
    for (const auto& [key, ownRecords] : own) {
      const std::set<int32_t>* q = peerRecords(other, key);
      if (q == nullptr)
        continue;
      for (int32_t a : ownRecords)
        for (int32_t b : *q)
          similarityGraph.updateGraph(a, b);
    }
    return;
  }
  // Candidates from an earlier rule are cleared, so records whose keys find no peer end up with no
  // candidates and are left out of the similar step.
  for (std::set<int32_t>& s : equalRuleMatches)
    s.clear();
  for (const auto& [key, ownRecords] : own) {
    const std::set<int32_t>* q = peerRecords(other, key);
    if (q == nullptr)
      continue;
    for (int32_t a : ownRecords) {
      // The own record's candidate set becomes the peer's record set for this key.
      equalRuleMatches.at(a) = *q;
      if (verbosity > VERBOSITY_REGULAR)
        std::cout << "Matches of record #" << a
                  << " by 'equal' rule: " << joined(*q) << std::endl;
    }
  }
}

template <typename Map>
void RecordLinkageManager::matchBySimilar(const Map& own, const Map& other)
{
  const bool withEqual = ruleHasEqualFields();
  for (const auto& [key, ownRecords] : own) {
    const std::set<int32_t>* found = peerRecords(other, key);
    if (found == nullptr)
      continue;
    const std::set<int32_t>& q = *found;
    for (int32_t a : ownRecords) {
      std::set<int32_t> m;
      // For example, equal candidates {3, 7} and similar matches {7, 9} give only {7}.
      if (withEqual) {
        const std::set<int32_t>& byEqual = equalRuleMatches.at(a);
        for (int32_t b : q)
          if (byEqual.count(b) != 0)
            m.insert(b);
        if (verbosity > VERBOSITY_REGULAR)
          std::cout << "Matches of record #" << a
                    << " by 'equal' rule: " << joined(byEqual) << std::endl
                    << "Matches of record #" << a
                    << " by 'similar' rule: " << joined(q) << std::endl;
      } else {
        m = q;
      }
      for (int32_t b : m)
        similarityGraph.updateGraph(a, b);
    }
  }
  if (verbosity > VERBOSITY_REGULAR)
    similarityGraph.debugPrint("Current Similarity Graph", verbosity,
                               std::cout);
}

// The templates are defined in this file, so they are instantiated here for the real and the mock
// package maps; no other map type can be used with them.
template void RecordLinkageManager::checkRecordNumbers(
  const RecordLinkagePackage::PointToRecords&, int64_t);
template void RecordLinkageManager::checkRecordNumbers(
  const RecordLinkageMockPackage::HashToRecords&, int64_t);
template void RecordLinkageManager::matchByEqual(
  const RecordLinkagePackage::PointToRecords&,
  const RecordLinkagePackage::PointToRecords&);
template void RecordLinkageManager::matchByEqual(
  const RecordLinkageMockPackage::HashToRecords&,
  const RecordLinkageMockPackage::HashToRecords&);
template void RecordLinkageManager::matchBySimilar(
  const RecordLinkagePackage::PointToRecords&,
  const RecordLinkagePackage::PointToRecords&);
template void RecordLinkageManager::matchBySimilar(
  const RecordLinkageMockPackage::HashToRecords&,
  const RecordLinkageMockPackage::HashToRecords&);

} // namespace er
} // namespace tilecrypt
