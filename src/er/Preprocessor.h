#ifndef SRC_ER_PREPROCESSOR_H
#define SRC_ER_PREPROCESSOR_H

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"

namespace tilecrypt {
namespace er {

/// One party's records: loaded from CSV text (no header line, the columns of
/// the configuration in its order), kept as read and normalised (cleaned,
/// with a nickname in the name column replaced by the full name from the
/// resource table "er/nick_to_name.csv"), and shuffled, so that a record's
/// number, its position, says nothing about the order of the party's file.
///
/// The similarity rule's shingles and the Jaccard measure live here too.
/// Shingle texts and their order are part of the protocol: both parties must
/// build the same shingles from the same values.
///
/// Thread safety: loading runs on one thread; afterwards the object is only
/// read, and breakToShinglesByRule may run on any number of threads at once.
class Preprocessor
{
public:
  using Record = std::vector<std::string>;

  /// Largest number of records a party loads; record numbers stay below it.
  static constexpr int32_t MAX_RECORDS = 1 << 28;

  /// Throws "RecordLinkageConfig is not fully initialized" for such a
  /// configuration; loads the nickname table from the resources directory.
  /// The configuration must outlive the preprocessor.
  explicit Preprocessor(const RecordLinkageConfig& config);

  Preprocessor(const Preprocessor&) = delete;
  Preprocessor& operator=(const Preprocessor&) = delete;

  /// Loads the records of a file or stream: every non-empty line is one
  /// record (numOfSamplesToTake -1: all lines; otherwise at most that many
  /// records, none when it is 0 or negative). Loading is all or nothing: a
  /// line with the wrong number of columns throws "Number of columns in the
  /// row doesn't match number of fields." and stores no record. The records
  /// are shuffled with randomness from the operating system's secure source.
  /// Loading a second time throws "Preprocessor was already initialized".
  void initFromFile(const std::string& csvPath, int numOfSamplesToTake);
  void initFromStream(std::istream& in, int numOfSamplesToTake);

  /// Parses one line and appends its record, as read and normalised.
  void addRecordFromLine(const std::string& line);

  /// Normalises each value in place: trimmed, ASCII letters lower-cased,
  /// and every run of other bytes between letters and digits turned into
  /// one blank (a run at the start is dropped, one at the end leaves one
  /// blank).
  void cleanElements(std::vector<std::string>& values) const;

  /// Replaces the name column's value by its full name when the nickname
  /// table holds it.
  void changeNickToName(Record& record) const;

  /// Loads the nickname table: a header line, then "nickname,name" lines.
  void readNamesCsv(const std::string& path);

  /// Reads up to the delimiter; throws "getLine failed" when nothing could
  /// be read.
  static void safeGetLine(std::istream& in, std::string& line, char delimiter);

  /// Permutes both record lists with one uniformly drawn permutation.
  void randomShuffle();

  const std::vector<Record>& getRecords() const { return records; }
  const std::vector<Record>& getRawRecords() const { return rawRecords; }
  const std::map<std::string, int32_t>& getFieldIndex() const
  {
    return fieldIndex;
  }

  /// Appends the shingles of one joined text to out: for each start
  /// position, the shingleSize characters from there (wrapping around to
  /// the start), tagged "weight_chars_group_col..." with the positions of
  /// the columns the shingle touches ('-' separates columns). A shingle size
  /// below 2 throws std::invalid_argument.
  void breakToShingles(std::string text,
                       int group,
                       int weight,
                       int shingleSize,
                       std::vector<std::string>& out) const;

  /// The shingles of one normalised record under the rule's similar groups,
  /// group by group; each group's columns are joined by '-' in ascending
  /// name order. An index outside the records throws std::out_of_range; a
  /// group naming a column of another configuration throws.
  std::vector<std::string> breakToShinglesByRule(
    int recordIndex,
    const RecordLinkageRule& rule) const;

  /// The size of the intersection over the size of the union of the two
  /// lists' distinct elements; not-a-number for two empty lists.
  static double Jaccard(const std::vector<std::string>& shingleSetA,
                        const std::vector<std::string>& shingleSetB,
                        Verbosity verbosity);

private:
  Verbosity verbosity;
  std::string resourcesDir;
  std::string nickToNameCsvPath;
  const RecordLinkageConfig& config;
  std::vector<Record> rawRecords;
  std::vector<Record> records;
  std::map<std::string, std::string> nickToName;
  std::map<std::string, int32_t> fieldIndex;

  /// The fields of one line, checked against the number of columns.
  Record splitLine(const std::string& line) const;
  /// Appends one line's record as read to raw and normalised to clean.
  void parseRecord(const std::string& line,
                   std::vector<Record>& raw,
                   std::vector<Record>& clean) const;
};

} // namespace er
} // namespace tilecrypt

#endif
