/*
 * Gives a plaintext counterpart of the manager's protocol steps: records are hashed with SHA-256
 * and band hashes directly, with no point blinding and no key-application step. Each encrypt step
 * returns a package that maps hashes to this side's record numbers, and keeps the hashes per
 * record in recordsHashes. Each match step bounds both packages' record numbers and passes the
 * maps to the shared matching routines. With no key step in between, encrypt moves straight to
 * state 3 on the equal path and to 6 on the similar path.
 */
#include "er/RecordLinkageMockManager.h"

#include "hebase/mockup/TimerSectionGuard.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {
namespace er {

namespace {

const std::string CLASS_NAME = "RecordLinkageMockManager";

} // namespace

RecordLinkageMockManager::RecordLinkageMockManager(
  const RecordLinkageConfig& config)
  : RecordLinkageManager(config)
{
}

RecordLinkageMockManager::~RecordLinkageMockManager() = default;

void RecordLinkageMockManager::init()
{
  RecordLinkageManager::init();
  // After the base init, recordsHashes gets one empty slot per preprocessed record, so later steps
  // can index it by record number.
  recordsHashes.assign(preprocessor.getRecords().size(), {});
}

RecordLinkageMockPackage
RecordLinkageMockManager::mockEncryptFieldsForEqualRule()
{
  const std::string name = "mockEncryptFieldsForEqualRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  RecordLinkageMockPackage result(currentRule);
  if (checkState(CLASS_NAME, name, 1, state == 4 && !ruleHasEqualFields()) ==
      StepAction::NO_OP)
    return result;
  const int n = getNumOfRecords();
  std::vector<Hash256> hashes(n);
  // Each record's hash goes into its own slot; matched records keep a default hash and are skipped
  // below.
  TileLoop::run(n, true, [&](int i) {
    if (!similarityGraph.isMatched(i))
      hashes[i] = encryptor.sha256(equalRuleText(i));
  });
  for (int i = 0; i < n; ++i) {
    if (similarityGraph.isMatched(i))
      continue;
    // An equal-rule record has exactly one hash, which replaces whatever an earlier step kept.
    recordsHashes[i] = {hashes[i]};
    result.hashToRecords[hashes[i]].insert(i);
  }
  // Goes straight to state 3, which the real flow reaches only after applying the key.
  state = 3;
  return result;
}

void RecordLinkageMockManager::mockMatchRecordsByEqualRule(
  const RecordLinkageMockPackage& packageOwn,
  const RecordLinkageMockPackage& packageOther)
{
  const std::string name = "mockMatchRecordsByEqualRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  if (checkState(CLASS_NAME, name, 3, state == 4 && !ruleHasEqualFields()) ==
      StepAction::NO_OP)
    return;
  // The other side's numbers are bounded only by MAX_RECORDS, since its record count is not known
  // here.
  checkRecordNumbers(packageOwn.hashToRecords, getNumOfRecords());
  checkRecordNumbers(packageOther.hashToRecords,
                     RecordLinkagePackage::MAX_RECORDS);
  matchByEqual(packageOwn.hashToRecords, packageOther.hashToRecords);
  state = ruleHasSimilarFields() ? 4 : 0;
}

RecordLinkageMockPackage
RecordLinkageMockManager::mockEncryptFieldsForSimilarRule()
{
  const std::string name = "mockEncryptFieldsForSimilarRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  RecordLinkageMockPackage result(currentRule);
  if (checkState(CLASS_NAME, name, 4, state == 0 && !ruleHasSimilarFields()) ==
      StepAction::NO_OP)
    return result;
  const int n = getNumOfRecords();
  std::vector<char> candidate(n);
  for (int i = 0; i < n; ++i)
    candidate[i] = isSimilarCandidate(i);
  std::vector<std::vector<std::string>> shingles(n);
  std::vector<std::vector<Hash256>> hashes(n);
  // Shingles and band hashes are built per candidate record in the loop and merged into the
  // package after it.
  TileLoop::run(n, true, [&](int i) {
    if (!candidate[i])
      return;
    shingles[i] = preprocessor.breakToShinglesByRule(i, currentRule);
    hashes[i] = minHash.genBandHashes(shingles[i]);
  });
  for (int i = 0; i < n; ++i) {
    if (!candidate[i])
      continue;
    for (const Hash256& h : hashes[i])
      result.hashToRecords[h].insert(i);
    recordsShingles[i] = std::move(shingles[i]);
    // Both the shingles and the band hashes are kept per record after the package is built.
    recordsHashes[i] = std::move(hashes[i]);
  }
  state = 6;
  return result;
}

void RecordLinkageMockManager::mockMatchRecordsBySimilarRule(
  const RecordLinkageMockPackage& packageOwn,
  const RecordLinkageMockPackage& packageOther)
{
  const std::string name = "mockMatchRecordsBySimilarRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  if (checkState(CLASS_NAME, name, 6, state == 0 && !ruleHasSimilarFields()) ==
      StepAction::NO_OP)
    return;
  checkRecordNumbers(packageOwn.hashToRecords, getNumOfRecords());
  checkRecordNumbers(packageOther.hashToRecords,
                     RecordLinkagePackage::MAX_RECORDS);
  matchBySimilar(packageOwn.hashToRecords, packageOther.hashToRecords);
  // Ends the iteration, returning to state 0.
  state = 0;
}

} // namespace er
} // namespace tilecrypt
