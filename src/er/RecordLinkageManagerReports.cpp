/*
 * Prints and counts the outcome of a record linkage held in the similarity graph. countsAndRows is
 * the shared core: it takes the matched rows from the graph, works out the blocked count, and
 * swaps in every side-A row when reportBlocked is set. The public methods time themselves and
 * print the counts through writeCount. They then list each row's raw record, either alone or
 * beside each partner record of the other manager with its Jaccard score and band count. Each
 * returns the number of chosen rows and the blocked count.
 */
#include <iostream>
#include <string>

#include "er/RecordLinkageManager.h"
#include "hebase/mockup/TimerSectionGuard.h"

namespace tilecrypt {
namespace er {

namespace {

// Joins values with ", " between neighbours; an empty vector gives an empty string and a single
// value comes back unchanged.
std::string joined(const std::vector<std::string>& values)
{
  std::string res;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      res += ", ";
    res += values[i];
  }
  return res;
}

// Prints the count, or the word No for zero, then the suffix: 0 gives "No matching records." and 3
// gives "3 matching records.".
void writeCount(int32_t count, const char* what)
{
  if (count == 0)
    std::cout << "No";
  else
    std::cout << count;
  std::cout << what << std::endl;
}

} // namespace

std::pair<int32_t, int32_t> RecordLinkageManager::countsAndRows(
  bool reportBlocked,
  SimilarityGraph::Recs& rows) const
{
  // rows first holds the graph's results, so matched counts them, and blocked is all side-A
  // records minus those. For example, 10 side-A records and 7 results give matched 7 and blocked
  // 3.
  rows = similarityGraph.getResults();
  const int32_t blocked =
    static_cast<int32_t>(similarityGraph.getRecsA().size() - rows.size());
  const int32_t matched = static_cast<int32_t>(rows.size());
  // With reportBlocked the listed rows become all side-A records, while the returned counts stay
  // those of the results.
  if (reportBlocked)
    rows = similarityGraph.getRecsA();
  return {matched, blocked};
}

std::pair<int32_t, int32_t> RecordLinkageManager::getNumMatchedRecords(
  bool reportBlocked) const
{
  TimerSectionGuard timer("RecordLinkageManager::getNumMatchedRecords");
  SimilarityGraph::Recs rows;
  // The first value is the size of the chosen rows, so with reportBlocked it counts all side-A
  // records rather than only the matched ones.
  const int32_t blocked = countsAndRows(reportBlocked, rows).second;
  return {static_cast<int32_t>(rows.size()), blocked};
}

std::pair<int32_t, int32_t> RecordLinkageManager::reportMatchedRecords(
  bool reportBlocked) const
{
  TimerSectionGuard timer("RecordLinkageManager::reportMatchedRecords");
  if (verbosity > VERBOSITY_NONE) {
    std::cout << "Running reportMatchedRecords..." << std::endl;
    if (verbosity > VERBOSITY_REGULAR)
      similarityGraph.debugPrint("Similarity Graph", verbosity, std::cout);
  }
  SimilarityGraph::Recs rows;
  const auto [matched, blocked] = countsAndRows(reportBlocked, rows);
  writeCount(matched, " matching records.");
  writeCount(blocked, " blocked records.");
  std::cout << std::string(70, '=') << std::endl;
  // Each row key is a record number of this manager; at throws std::out_of_range if it is not a
  // raw record index.
  for (const auto& entry : rows)
    std::cout << "Record: "
              << joined(preprocessor.getRawRecords().at(entry.first))
              << std::endl
              << std::endl;
  std::cout << std::endl;
  return {static_cast<int32_t>(rows.size()), blocked};
}

std::pair<int32_t, int32_t>
RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords(
  const RecordLinkageManager& rlm,
  bool reportBlocked) const
{
  TimerSectionGuard timer(
    "RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords");
  SimilarityGraph::Recs rows;
  const auto [matched, blocked] = countsAndRows(reportBlocked, rows);
  writeCount(matched, " matching records.");
  writeCount(blocked, " blocked records.");
  // Each side-A row carries its partner records of the other manager, and more than one partner
  // marks the row *BLOCKED*.
  for (const auto& [a, partners] : rows) {
    std::cout << std::string(70, '=') << std::endl;
    if (partners.size() > 1)
      std::cout << "*BLOCKED* ";
    std::cout << "RecordA [" << a
              << "]: " << joined(preprocessor.getRawRecords().at(a))
              << std::endl;
    // b indexes the other manager rlm, so its raw record and shingles come from rlm while a's come
    // from this manager.
    for (const auto& [b, count] : partners) {
      std::cout << "RecordB [" << b
                << "]: " << joined(rlm.preprocessor.getRawRecords().at(b))
                << std::endl
                << std::endl;
      std::cout << "Jaccard: "
                << Preprocessor::Jaccard(recordsShingles.at(a),
                                         rlm.recordsShingles.at(b),
                                         VERBOSITY_NONE)
                << std::endl;
      std::cout << "Number of matching bands: " << count << std::endl
                << std::endl;
    }
  }
  return {static_cast<int32_t>(rows.size()), blocked};
}

} // namespace er
} // namespace tilecrypt
