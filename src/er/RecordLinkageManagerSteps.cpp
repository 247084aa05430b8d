/*
 * Runs one party's protocol steps of a record-linkage iteration and tracks progress in the integer
 * state. The equal path is encryptFieldsForEqualRule (state 2), then applySecretKeyToRecords on
 * the other party's package (state 3), then matchRecordsByEqualRule (state 4, or 0 if the rule has
 * no similar fields). The similar path is encryptFieldsForSimilarRule (state 5), then
 * applySecretKeyToRecords again (state 6), then matchRecordsBySimilarRule (state 0). Each step
 * first passes its step number and a skip condition to checkState, and returns without work on
 * NO_OP. Received packages have their rule and record numbers checked before use.
 */
#include <algorithm>
#include <stdexcept>

#include "er/RecordLinkageManager.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {
namespace er {

namespace {

const std::string CLASS_NAME = "RecordLinkageManager";

} // namespace

void RecordLinkageManager::validateReceivedPackages(
  const RecordLinkagePackage& packageOwn,
  const RecordLinkagePackage& packageOther) const
{
  validatePackageRule(packageOwn);
  validatePackageRule(packageOther);
  // Own record numbers must lie below this manager's record count. The other party's count is not
  // known here, so its numbers are held only to MAX_RECORDS.
  checkRecordNumbers(packageOwn.getPointToRecords(), getNumOfRecords());
  checkRecordNumbers(packageOther.getPointToRecords(),
                     RecordLinkagePackage::MAX_RECORDS);
  if (verbosity > VERBOSITY_REGULAR) {
    packageOwn.debugPrint("Package Own", verbosity, std::cout);
    packageOther.debugPrint("Package Other", verbosity, std::cout);
  }
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForEqualRule()
{
  const std::string name = "encryptFieldsForEqualRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  RecordLinkagePackage result(currentRule);
  // The skip condition is state 4 with no equal fields in the rule; on NO_OP the returned package
  // holds only the rule.
  if (checkState(CLASS_NAME, name, 1, state == 4 && !ruleHasEqualFields()) ==
      StepAction::NO_OP)
    return result;

  const int n = getNumOfRecords();
  std::vector<SerializedPoint> points(n);
  // Records go through the blinding in chunks, which share one field
  // inversion.
  const int chunk = 32;
  // Each chunk covers 32 records: n = 70 gives 3 chunks, 0–31, 32–63 and 64–69. Each chunk fills
  // only its own records' slots of points.
  TileLoop::run((n + chunk - 1) / chunk, true, [&](int c) {
    std::vector<int> records;
    std::vector<Hash256> hashes;
    for (int i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
      // Records already matched get no hash and keep a default point, which the map loop below
      // also skips.
      if (similarityGraph.isMatched(i))
        continue;
      records.push_back(i);
      hashes.push_back(encryptor.sha256(equalRuleText(i)));
    }
    std::vector<SerializedPoint> blinded(records.size());
    // blinded[k] belongs to records[k], so the two lists must stay aligned.
    encryptor.encryptHashesSideA(hashes.data(), hashes.size(), blinded.data());
    for (size_t k = 0; k < records.size(); ++k)
      points[records[k]] = blinded[k];
  });
  auto& map = result.getPointToRecords();
  // Filled after the loop in record order; records whose points are equal end up in one set.
  for (int i = 0; i < n; ++i)
    if (!similarityGraph.isMatched(i))
      map[points[i]].insert(i);
  state = 2;
  if (verbosity > VERBOSITY_REGULAR)
    result.debugPrint("Resulted package", verbosity, std::cout);
  return result;
}

void RecordLinkageManager::applySecretKeyToRecords(
  RecordLinkagePackage& packageOther)
{
  const std::string name = "applySecretKeyToRecords";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  // Skipping applies at state 0 with no similar fields, or at state 4 with no equal fields.
  const bool noOp = (state == 0 && !ruleHasSimilarFields()) ||
                    (state == 4 && !ruleHasEqualFields());
  // At state 5 checkState is not consulted and the key is applied directly.
  if (state != 5 &&
      checkState(CLASS_NAME, name, 2, noOp) == StepAction::NO_OP)
    return;
  validatePackageRule(packageOther);
  checkRecordNumbers(packageOther.getPointToRecords(),
                     RecordLinkagePackage::MAX_RECORDS);
  if (verbosity > VERBOSITY_REGULAR)
    packageOther.debugPrint("Given package before processing", verbosity,
                            std::cout);

  using Entry = RecordLinkagePackage::PointToRecords::value_type;
  // Pointers to the entries give the per-index loop random access into the std::map. They stay
  // valid because the map is not changed until the new one replaces it.
  std::vector<const Entry*> entries;
  for (const Entry& e : packageOther.getPointToRecords())
    entries.push_back(&e);
  const int m = static_cast<int>(entries.size());
  std::vector<SerializedPoint> blinded(m);
  // Slot k's point is read, has this party's key applied, and is written back to slot k.
  TileLoop::run(m, true, [&](int k) {
    EcPoint p = encryptor.newPoint();
    encryptor.deserializePoint(p.get(), entries[k]->first);
    encryptor.encryptPointSideB(p.get());
    encryptor.serializePoint(blinded[k], p.get());
  });
  RecordLinkagePackage::PointToRecords map;
  // The record sets keep the other party's numbers; only the keys change to the newly blinded
  // points.
  for (int k = 0; k < m; ++k)
    map[blinded[k]] = entries[k]->second;

  // The package is replaced only after every point has been processed.
  packageOther.getPointToRecords() = std::move(map);
  // From state 2 this completes the equal path's key step (3); any other state that reaches here
  // moves to 6.
  state = state == 2 ? 3 : 6;
  if (verbosity > VERBOSITY_REGULAR)
    packageOther.debugPrint("Given package after processing", verbosity,
                            std::cout);
}

void RecordLinkageManager::matchRecordsByEqualRule(
  const RecordLinkagePackage& packageOwn,
  const RecordLinkagePackage& packageOther)
{
  const std::string name = "matchRecordsByEqualRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  if (checkState(CLASS_NAME, name, 3, state == 4 && !ruleHasEqualFields()) ==
      StepAction::NO_OP)
    return;
  validateReceivedPackages(packageOwn, packageOther);
  matchByEqual(packageOwn.getPointToRecords(),
               packageOther.getPointToRecords());
  // State 0 ends the iteration when no similar fields follow.
  state = ruleHasSimilarFields() ? 4 : 0;
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForSimilarRule()
{
  const std::string name = "encryptFieldsForSimilarRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  RecordLinkagePackage result(currentRule);
  if (checkState(CLASS_NAME, name, 4, state == 0 && !ruleHasSimilarFields()) ==
      StepAction::NO_OP)
    return result;

  const int n = getNumOfRecords();
  const int bands = config.getNumBands();
  // Candidacy is settled before the loop, so the loop body only reads it.
  std::vector<char> candidate(n);
  for (int i = 0; i < n; ++i)
    candidate[i] = isSimilarCandidate(i);
  std::vector<std::vector<std::string>> shingles(n);
  std::vector<std::vector<SerializedPoint>> points(n);
  TileLoop::run(n, true, [&](int i) {
    if (!candidate[i])
      return;
    shingles[i] = preprocessor.breakToShinglesByRule(i, currentRule);
    // One band hash per band; points[i] is sized to the configured band count before the hashes
    // are blinded into it.
    const std::vector<Hash256> h = minHash.genBandHashes(shingles[i]);
    points[i].resize(bands);
    encryptor.encryptHashesSideA(h.data(), h.size(), points[i].data());
  });
  auto& map = result.getPointToRecords();
  for (int i = 0; i < n; ++i) {
    if (!candidate[i])
      continue;
    for (const SerializedPoint& p : points[i])
      map[p].insert(i);
    // Releases the record's points once they have been copied into the map.
    std::vector<SerializedPoint>().swap(points[i]);
  }
  // Shingles are kept per record for the later Jaccard scores in the reports.
  for (int i = 0; i < n; ++i)
    if (candidate[i])
      recordsShingles[i] = std::move(shingles[i]);
  state = 5;
  if (verbosity > VERBOSITY_REGULAR)
    result.debugPrint("Resulted package", verbosity, std::cout);
  return result;
}

void RecordLinkageManager::matchRecordsBySimilarRule(
  const RecordLinkagePackage& packageOwn,
  const RecordLinkagePackage& packageOther)
{
  const std::string name = "matchRecordsBySimilarRule";
  TimerSectionGuard timer(CLASS_NAME + "::" + name);
  printRunning(name);
  if (checkState(CLASS_NAME, name, 6, state == 0 && !ruleHasSimilarFields()) ==
      StepAction::NO_OP)
    return;
  validateReceivedPackages(packageOwn, packageOther);
  matchBySimilar(packageOwn.getPointToRecords(),
                 packageOther.getPointToRecords());
  // Similar matching ends the iteration, returning to state 0.
  state = 0;
}

} // namespace er
} // namespace tilecrypt
