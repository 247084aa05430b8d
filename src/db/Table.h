#ifndef SRC_DB_TABLE_H
#define SRC_DB_TABLE_H

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/Field.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class HeContext;

/// An encrypted database table.
///
/// Built from a CSV text whose header declares every column as
/// "name:NUM" (real numbers) or "name:HYBRID_BITWISE;L" (integers of L bits,
/// 1 <= L <= 32, two's complement, one ciphertext per bit). The data is
/// encrypted column by column in batches of slot-count rows; every column
/// keeps one Field per batch, and the Fields of a batch share that batch's
/// row mask.
///
/// Queries (sum, sum of squares, count, average, standard deviation), over
/// all rows or over the rows where a bitwise column compares with an
/// encrypted value, return encrypted Fields; the matching postProcess
/// operation decrypts them (the secret key is needed) and finishes the
/// statistic. Queries never change the table. Ordered comparisons need the
/// inverse optimisation (compare values stored with inverted bits); make
/// compare values with createCompareValue under the setting the query runs
/// with.
///
/// The table holds its context by reference; the context must outlive it.
/// The table has no lock: queries may run concurrently with each other, not
/// with changes to the table.
class Table : public Saveable
{
public:
  /// Reads and encrypts the whole CSV stream. A malformed header or line
  /// (a line whose cell count differs from the header's, a value that does
  /// not fit its column) is refused with the line's number; nothing is kept.
  /// Empty lines are skipped.
  Table(const HeContext& he,
        std::istream& csv,
        bool oneSlotRes = false,
        bool inverseOptimization = true);

  /// An empty table.
  explicit Table(const HeContext& he,
                 bool oneSlotRes = false,
                 bool inverseOptimization = true);

  ~Table() override;

  // ---- Access

  /// The ciphertexts of Field row index of the column.
  std::vector<CTile>& getCellContent(const std::string& colName, int index);

  void setInverseOptimization(bool value) { inverseOptimization = value; }
  bool getInverseOptimization() const { return inverseOptimization; }
  bool getOneSlotRes() const { return oneSlotRes; }
  int getNumOfFieldRows() const { return numOfFieldRows; }
  int getNumOfRows() const { return numOfRows; }
  const std::vector<std::string>& getListOfColumns() const
  {
    return listOfColumns;
  }
  FieldType getColumnType(const std::string& colName) const;
  int getColumnBitLen(const std::string& colName) const;
  /// The Fields of a column, one per batch.
  const std::vector<Field>& getColumn(const std::string& colName) const;

  int getContextId() const override;

  // ---- Building

  /// Splits a line at commas: no quoting; the text after the last comma is
  /// a cell only when it is not empty; an empty line has no cells.
  static std::vector<std::string> breakCSVLine(const std::string& line);

  /// Declares the columns of a header line's cells.
  void buildColumnNamesAndTypes(std::vector<std::string> headerCells);

  /// Declares a one-value column on a table without rows.
  void addEmptyColumn(const std::string& colName, FieldType type);

  /// Declares a bitwise column of bitLen bits (1 to 32).
  void addEmptyBitwiseColumn(const std::string& colName,
                             FieldType type,
                             int bitLen);

  /// Sets a whole column from one Field per batch (replacing a column of
  /// that name). A new column's bit length is taken from its Fields.
  void addColumn(const std::string& colName,
                 const std::vector<Field>& colValues,
                 FieldType type);

  /// The values of one cell: one number for NUM, the bits for a bitwise
  /// column (a value outside the column's two's-complement range is
  /// refused).
  std::vector<double> stringToVector(const std::string& colName,
                                     const std::string& fieldStr) const;

  /// Whether the text is a whole base-10 integer (sign allowed).
  static bool isInt(const std::string& s);

  /// Bit i of value for i from 0 (least significant) to numBits - 1; bits
  /// from 32 up repeat the sign bit.
  static std::vector<double> createBitwiseVector(int value, int numBits);

  /// Plain values of one batch: per column, one vector per value of a cell
  /// (the bits of a bitwise column).
  using PlainBatch = std::vector<std::vector<std::vector<double>>>;

  /// Encrypts the batches (all their value vectors and masks in one
  /// parallel loop) into one Field per column and batch, each batch's
  /// Fields sharing a new mask of numRows[b] ones, and appends them.
  void encryptAndAddLines(const std::vector<PlainBatch>& batches,
                          const std::vector<int>& numRows);

  /// Appends one Field to every column (numRows -1 counts a full batch).
  void addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows);
  void addFieldRow(std::vector<Field>&& fieldRowToAdd, int numRows);

  // ---- Queries

  /// The bits of valueToSeek (inverted with the inverse optimisation),
  /// every slot of ciphertext k holding bit k. Refuses a bit length outside
  /// 1 to 32, a value outside [-2^(bitLen-1), 2^(bitLen-1) - 1], and a
  /// negative value when isSigned is false.
  Field createCompareValue(int valueToSeek, int bitLen, bool isSigned) const;
  Field createCompareValue(int valueToSeek,
                           const std::string& colName,
                           bool isSigned) const;

  /// One indicator Field per batch: where the column compares as ct with
  /// the compare value.
  std::vector<std::shared_ptr<Field>> createIndicatorsForCol(
    const std::string& colName,
    const Field& valToCompare,
    ComparisonType ct,
    bool multByMask) const;

  /// The column's Fields, each multiplied by its batch's indicator.
  std::vector<std::shared_ptr<Field>> multIndicators(
    const std::string& colName,
    const std::vector<std::shared_ptr<Field>>& indicators) const;

  Field sumQuery(const std::string& fieldToSum) const;
  Field sumQuery(const std::string& fieldToSum,
                 const std::string& fieldToCompare,
                 const Field& compareValue,
                 ComparisonType ct) const;
  Field sumSquaresQuery(const std::string& col) const;
  Field sumSquaresQuery(const std::string& sumSquaresField,
                        const std::string& fieldToCompare,
                        const Field& compareValue,
                        ComparisonType ct) const;
  Field countQuery(const std::string& fieldToCompare,
                   const Field& compareValue,
                   ComparisonType ct) const;
  std::pair<Field, int> averageQuery(const std::string& col) const;
  std::vector<Field> averageQuery(const std::string& averageField,
                                  const std::string& fieldToCompare,
                                  const Field& compareValue,
                                  ComparisonType ct) const;
  std::pair<std::vector<Field>, int> standardDeviationQuery(
    const std::string& col) const;
  std::vector<Field> standardDeviationQuery(const std::string& stdDevField,
                                            const std::string& fieldToCompare,
                                            const Field& compareValue,
                                            ComparisonType ct) const;

  // ---- Post-processing (decrypts: the secret key is needed)

  double postProcessSumQuery(const Field& f) const;
  double postProcessSumSquaresQuery(const Field& f) const;
  int postProcessCountQuery(const Field& f) const;
  double postProcessAverageQuery(const std::pair<Field, int>& res) const;
  double postProcessAverageQuery(const std::vector<Field>& res) const;
  /// Population standard deviation sqrt(|E[x^2] - E[x]^2|).
  double postProcessStdDevQuery(
    const std::pair<std::vector<Field>, int>& res) const;
  double postProcessStdDevQuery(const std::vector<Field>& res) const;

  // ---- Saved form

  void saveImpl(std::ostream& out) const override;
  /// Loads into an empty table. A stream whose columns do not all hold one
  /// Field per batch, with the ciphertexts their kind and bit length need,
  /// is refused and leaves the table as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "Table"; }

  /// Largest bit length of a bitwise column.
  static constexpr int MAX_BIT_LEN = 32;

private:
  int maxNumColumns = 10000;
  int maxNumFieldRows = 100000;
  const HeContext& he;
  bool oneSlotRes;
  int numOfFieldRows = 0;
  int numOfRows = 0;
  std::map<std::string, std::shared_ptr<std::vector<Field>>> colNameToCol;
  std::vector<std::shared_ptr<Field>> masks;
  std::map<std::string, FieldType> colNameToType;
  std::map<std::string, int> colNameToBitLen;
  std::vector<std::string> listOfColumns;
  bool inverseOptimization;

  const std::vector<Field>& columnOrThrow(const std::string& colName) const;
  void requireRows() const;
  /// The sum of a list of Fields (a copy of the first plus the others'
  /// first ciphertexts), summed into every slot when oneSlotRes is on.
  Field sumList(const std::vector<Field>& fields) const;
  Field sumList(const std::vector<std::shared_ptr<Field>>& fields) const;
  /// The indicators of every batch where the column compares as ct with
  /// the compare value (no mask), all batches' comparisons staged together.
  std::vector<CTile> compareColumn(const std::string& colName,
                                   const Field& valToCompare,
                                   ComparisonType ct) const;
  /// The checks of the filtered sum queries, before any work.
  void checkFilteredSum(const std::string& fieldToSum,
                        const std::string& fieldToCompare,
                        const Field& compareValue,
                        ComparisonType ct) const;
  /// The sum of the column over the rows the filter keeps, the sum of its
  /// squares (withSquares) and the count, from one comparison.
  std::vector<Field> filteredSums(const std::string& col,
                                  const std::string& fieldToCompare,
                                  const Field& compareValue,
                                  ComparisonType ct,
                                  bool withSquares) const;
  /// The checks a filtered query makes before any work.
  void checkFilter(const std::string& fieldToCompare,
                   const Field& compareValue) const;
  void readCsv(std::istream& csv);
  static void checkBitwiseValue(int64_t value, int bitLen, const char* what);
};

} // namespace tilecrypt

#endif
