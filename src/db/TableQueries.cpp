// The queries of the encrypted table and their post-processing.

#include <cmath>
#include <stdexcept>

#include "db/Table.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Thrown by the filtered sum and sum-of-squares paths when an ordered comparison is asked for
// while the inverse optimisation is off.
const char* const COMPARE_NEEDS_OPTIMIZATION =
  "Compare is supported only with optimization";

} // namespace

// Builds one ciphertext per bit, each filled in every slot with that bit, so every row of every
// batch compares with the same value. Example: valueToSeek 5, bitLen 4 gives bits 1,0,1,0 (least
// significant first); with the inverse optimisation ~5 is -6, whose low four bits are 0,1,0,1.
Field Table::createCompareValue(int valueToSeek,
                                int bitLen,
                                bool isSigned) const
{
  if (bitLen < 1 || bitLen > MAX_BIT_LEN)
    throw std::invalid_argument("A compare value has 1 to " +
                                std::to_string(MAX_BIT_LEN) +
                                " bits, not " + std::to_string(bitLen));
  // Tested before the range check so that a negative value on an unsigned comparison gets this
  // more specific message.
  if (valueToSeek < 0 && !isSigned)
    throw std::invalid_argument(
      "The compare value " + std::to_string(valueToSeek) +
      " is negative but the comparison is not signed");
  checkBitwiseValue(valueToSeek, bitLen, "The compare value");
  int v = valueToSeek;
  // Inverted only after the range check, so the check sees the value the caller gave and not its
  // complement.
  if (inverseOptimization)
    v = ~v;
  const std::vector<double> bits = createBitwiseVector(v, bitLen);
  const Encoder enc(he);
  std::vector<CTile> ctiles(bits.size(), CTile(he));
  // Each iteration writes only its own ciphertext, so the iterations share no written state.
  TileLoop::run(int(bits.size()), true, [&](int k) {
    enc.encodeEncrypt(ctiles[k], std::vector<double>(he.slotCount(), bits[k]),
                      -1);
  });
  // No mask: the compare value belongs to no batch and is used against all of them.
  return Field(he, std::move(ctiles), nullptr, HYBRID_BITWISE);
}

Field Table::createCompareValue(int valueToSeek,
                                const std::string& colName,
                                bool isSigned) const
{
  // Takes the column's declared bit length; at() throws std::out_of_range when the name has no bit
  // length.
  return createCompareValue(valueToSeek, colNameToBitLen.at(colName),
                            isSigned);
}

// Gathers pointers to every batch's bit ciphertexts and makes one SQLUtils call for all batches.
// Equality passes the table's inverse setting; ordered comparisons always pass true, so callers
// must refuse them when the optimisation is off.
std::vector<CTile> Table::compareColumn(const std::string& colName,
                                        const Field& valToCompare,
                                        ComparisonType ct) const
{
  auto it = colNameToCol.find(colName);
  always_assert_msg(it != colNameToCol.end(),
                    "column name does not exist in map");
  const std::vector<Field>& column = *it->second;
  std::vector<const std::vector<CTile>*> bits;
  for (const Field& f : column) {
    always_assert_msg(valToCompare.isBitWise() == f.isBitWise(),
                      "Incompatable Field types.");
    always_assert_msg(f.isBitWise() != false,
                      "Only hybrid-bitwise comparison is supported.");
    bits.push_back(&f.getCTiles());
  }
  // Each returned indicator is matched to a batch by index, so a column holding a different number
  // of Fields than there are batches is refused here.
  if (static_cast<int>(bits.size()) != numOfFieldRows)
    throw std::runtime_error("The column " + colName + " holds " +
                             std::to_string(bits.size()) + " Fields, not " +
                             std::to_string(numOfFieldRows));
  const SQLUtils sql(he);
  return ct == IS_EQUAL
           ? sql.isEqualEach(bits, valToCompare.getCTiles(),
                             inverseOptimization)
           : sql.bitwiseCompareOptimizedEach(bits, valToCompare.getCTiles(),
                                             ct, true);
}

std::vector<std::shared_ptr<Field>> Table::createIndicatorsForCol(
  const std::string& colName,
  const Field& valToCompare,
  ComparisonType ct,
  bool multByMask) const
{
  // Existence of the column is asserted inside compareColumn, which also guarantees numOfFieldRows
  // Fields, so indexing column[j] below stays in range.
  std::vector<CTile> found = compareColumn(colName, valToCompare, ct);
  const std::vector<Field>& column = *colNameToCol.at(colName);
  std::vector<std::shared_ptr<Field>> res(numOfFieldRows);
  TileLoop::run(numOfFieldRows, true, [&](int j) {
    std::vector<CTile> c;
    c.push_back(std::move(found[j]));
    // The indicator shares the mask of the compared column's Field for batch j. With multByMask it
    // is multiplied by that mask so only the batch's real rows count; the count paths pass true,
    // the sum paths false.
    auto f = std::make_shared<Field>(he, std::move(c), column[j].getMask(),
                                     INDICATORS);
    if (multByMask)
      f->multWithMaskInplace();
    res[j] = std::move(f);
  });
  return res;
}

std::vector<std::shared_ptr<Field>> Table::multIndicators(
  const std::string& colName,
  const std::vector<std::shared_ptr<Field>>& indicators) const
{
  // Indicator j must belong to batch j of the column, so the counts must agree.
  always_assert_msg(indicators.size() == size_t(numOfFieldRows),
                    "Incompatible number of rows");
  const std::vector<Field>& column = columnOrThrow(colName);
  std::vector<std::shared_ptr<Field>> res(numOfFieldRows);
  TileLoop::run(numOfFieldRows, true, [&](int j) {
    if (indicators[j] == nullptr)
      throw std::invalid_argument("Table::multIndicators: indicator " +
                                  std::to_string(j) + " is missing");
    // The column is const here; the product is wrapped in a new shared Field, one per batch.
    res[j] = std::make_shared<Field>(
      column.at(j).multByIndicatorsAndMutate(*indicators[j]));
  });
  return res;
}

void Table::requireRows() const
{
  // Every sum starts from the first Field of a list, so a table without batches is refused before
  // any list is touched.
  if (numOfFieldRows == 0)
    throw std::runtime_error("The table has no rows to query");
}

void Table::checkFilter(const std::string& fieldToCompare,
                        const Field& compareValue) const
{
  // Only checks that the compared column exists and that rows exist; the compare value itself is
  // not inspected.
  always_assert_msg(colNameToCol.find(fieldToCompare) != colNameToCol.end(),
                    "column name does not exist in map");
  requireRows();
}

void Table::checkFilteredSum(const std::string& fieldToSum,
                             const std::string& fieldToCompare,
                             const Field& compareValue,
                             ComparisonType ct) const
{
  checkFilter(fieldToCompare, compareValue);
  columnOrThrow(fieldToSum);
  // Ordered comparisons rely on the inverted bit layout, so they are refused without the inverse
  // optimisation; equality works either way.
  if (ct != IS_EQUAL && !inverseOptimization)
    throw std::runtime_error(COMPARE_NEEDS_OPTIMIZATION);
}

// Adds the Fields slot by slot. Example: two batches with slots [1,2] and [3,4] give [4,6]; with
// oneSlotRes innerSum folds that to 10 in every slot, and postProcessSumQuery then reads slot 0.
Field Table::sumList(const std::vector<Field>& fields) const
{
  requireRows();
  Field res(fields.front());
  for (size_t i = 1; i < fields.size(); ++i)
    res.sumWithOtherField(fields[i]);
  if (oneSlotRes)
    res.innerSum();
  return res;
}

// Same as the other sumList, for the shared Fields the indicator paths produce.
Field Table::sumList(const std::vector<std::shared_ptr<Field>>& fields) const
{
  requireRows();
  Field res(*fields.front());
  for (size_t i = 1; i < fields.size(); ++i)
    res.sumWithOtherField(*fields[i]);
  if (oneSlotRes)
    res.innerSum();
  return res;
}

// ---------------------------------------------------------------------------
// Queries over all rows

Field Table::sumQuery(const std::string& fieldToSum) const
{
  return sumList(columnOrThrow(fieldToSum));
}

// Squares each batch's Field by multiplying it with itself, then sums the squares over all
// batches.
Field Table::sumSquaresQuery(const std::string& col) const
{
  const std::vector<Field>& column = columnOrThrow(col);
  requireRows();
  std::vector<std::shared_ptr<Field>> squares(column.size());
  TileLoop::run(int(column.size()), true, [&](int j) {
    squares[j] =
      std::make_shared<Field>(column[j].multByIndicatorsAndMutate(column[j]));
  });
  return sumList(squares);
}

std::pair<Field, int> Table::averageQuery(const std::string& col) const
{
  // The row count is known in the clear, so the average pairs the encrypted sum with the plain
  // numOfRows and the division happens after decryption.
  return {sumQuery(col), numOfRows};
}

std::pair<std::vector<Field>, int> Table::standardDeviationQuery(
  const std::string& col) const
{
  Field sum = sumQuery(col);
  Field squares = sumSquaresQuery(col);
  // Sum first, sum of squares second: postProcessStdDevQuery reads them in that order.
  return {{sum, squares}, numOfRows};
}

// ---------------------------------------------------------------------------
// Queries with a filter

Field Table::countQuery(const std::string& fieldToCompare,
                        const Field& compareValue,
                        ComparisonType ct) const
{
  // Checked before the comparison, since countQuery does not go through checkFilteredSum.
  if (ct != IS_EQUAL && !inverseOptimization)
    throw std::runtime_error("comparison is supported only with optimization");
  checkFilter(fieldToCompare, compareValue);
  // Masked indicators, so padding slots of a partly filled batch are left out of the count.
  return sumList(
    createIndicatorsForCol(fieldToCompare, compareValue, ct, true));
}

Field Table::sumQuery(const std::string& fieldToSum,
                      const std::string& fieldToCompare,
                      const Field& compareValue,
                      ComparisonType ct) const
{
  checkFilteredSum(fieldToSum, fieldToCompare, compareValue, ct);
  const auto indicators =
    createIndicatorsForCol(fieldToCompare, compareValue, ct, false);
  // Each batch's Field is multiplied by its own indicator before the batches are summed.
  return sumList(multIndicators(fieldToSum, indicators));
}

Field Table::sumSquaresQuery(const std::string& sumSquaresField,
                             const std::string& fieldToCompare,
                             const Field& compareValue,
                             ComparisonType ct) const
{
  if (ct != IS_EQUAL && !inverseOptimization)
    throw std::runtime_error(COMPARE_NEEDS_OPTIMIZATION);
  checkFilteredSum(sumSquaresField, fieldToCompare, compareValue, ct);
  const auto indicators =
    createIndicatorsForCol(fieldToCompare, compareValue, ct, false);
  std::vector<std::shared_ptr<Field>> products =
    multIndicators(sumSquaresField, indicators);
  // Squaring the product x·i gives x²·i², which for 0/1 indicators is x² on the kept rows and 0
  // elsewhere.
  TileLoop::run(int(products.size()), true,
                [&](int j) { products[j]->multByIndicator(*products[j]); });
  return sumList(products);
}

// The filtered average and standard deviation give what their sum, sum of
// squares and count queries give, but compare the rows once: the products
// with the column and with the masks are made from the same indicators.

std::vector<Field> Table::averageQuery(const std::string& averageField,
                                       const std::string& fieldToCompare,
                                       const Field& compareValue,
                                       ComparisonType ct) const
{
  return filteredSums(averageField, fieldToCompare, compareValue, ct, false);
}

std::vector<Field> Table::standardDeviationQuery(
  const std::string& stdDevField,
  const std::string& fieldToCompare,
  const Field& compareValue,
  ComparisonType ct) const
{
  return filteredSums(stdDevField, fieldToCompare, compareValue, ct, true);
}

// One comparison serves every part of the result. The first loop covers 2·rows indices: with rows
// 3, indices 0 to 2 make the products of batches 0 to 2 and indices 3 to 5 the masked counts of
// the same batches.
std::vector<Field> Table::filteredSums(
  const std::string& col,
  const std::string& fieldToCompare,
  const Field& compareValue,
  ComparisonType ct,
  bool withSquares) const
{
  checkFilteredSum(col, fieldToCompare, compareValue, ct);
  const auto indicators =
    createIndicatorsForCol(fieldToCompare, compareValue, ct, false);
  const std::vector<Field>& column = columnOrThrow(col);
  const int rows = numOfFieldRows;
  // The products with the column and the masked indicators (the counts)
  // in one loop, then the squares of the products.
  std::vector<std::shared_ptr<Field>> products(rows), counts(rows),
    squares(withSquares ? rows : 0);
  TileLoop::run(2 * rows, true, [&](int i) {
    const int j = i % rows;
    if (i < rows) {
      products[j] = std::make_shared<Field>(
        column.at(j).multByIndicatorsAndMutate(*indicators[j]));
    } else {
      counts[j] = std::make_shared<Field>(*indicators[j]);
      counts[j]->multWithMaskInplace();
    }
  });
  // Runs after the first loop because each square is taken from a finished product.
  if (withSquares)
    TileLoop::run(rows, true, [&](int j) {
      squares[j] = std::make_shared<Field>(*products[j]);
      squares[j]->multByIndicator(*squares[j]);
    });
  // The order {sum, count} or {sum, squares, count} is what the vector postProcess overloads
  // expect.
  if (!withSquares)
    return {sumList(products), sumList(counts)};
  return {sumList(products), sumList(squares), sumList(counts)};
}

// ---------------------------------------------------------------------------
// Post-processing

double Table::postProcessSumQuery(const Field& f) const
{
  // Only the first ciphertext is decrypted. With oneSlotRes the total is already in slot 0;
  // otherwise the slots are added here, e.g. [4,6] gives 10.
  if (f.getCTiles().empty())
    throw std::invalid_argument(
      "Table::postProcessSumQuery: the Field holds no ciphertext");
  const std::vector<double> vals =
    Encoder(he).decryptDecodeDouble(f.getCTiles().front());
  if (oneSlotRes)
    return vals.at(0);
  double sum = 0;
  for (double v : vals)
    sum += v;
  return sum;
}

double Table::postProcessSumSquaresQuery(const Field& f) const
{
  // A sum of squares is decoded exactly like a sum.
  return postProcessSumQuery(f);
}

int Table::postProcessCountQuery(const Field& f) const
{
  // The decrypted count comes back as a double that may be slightly off, so it is rounded to the
  // nearest integer, e.g. 2.9999 gives 3.
  return int(std::lround(postProcessSumQuery(f)));
}

double Table::postProcessAverageQuery(const std::pair<Field, int>& res) const
{
  // The divisor is the plain row count that averageQuery returned.
  return postProcessSumQuery(res.first) / res.second;
}

double Table::postProcessAverageQuery(const std::vector<Field>& res) const
{
  if (res.size() != 2)
    throw std::invalid_argument(
      "Table::postProcessAverageQuery: expected the sum and the count");
  // When no row matches, the count is 0 and the floating-point division gives infinity or NaN.
  return postProcessSumQuery(res[0]) / postProcessCountQuery(res[1]);
}

double Table::postProcessStdDevQuery(
  const std::pair<std::vector<Field>, int>& res) const
{
  if (res.first.size() != 2)
    throw std::invalid_argument("Table::postProcessStdDevQuery: expected the "
                                "sum and the sum of squares");
  const double s = postProcessSumQuery(res.first[0]);
  const double q = postProcessSumSquaresQuery(res.first[1]);
  const double n = res.second;
  // Population variance q/n - (s/n)^2. Example: values 1, 2, 3 give s 6, q 14, n 3, so 14/3 - 4 ≈
  // 0.667 and the result ≈ 0.816; fabs keeps a slightly negative difference from giving NaN.
  return std::sqrt(std::fabs(q / n - (s * s) / (n * n)));
}

double Table::postProcessStdDevQuery(const std::vector<Field>& res) const
{
  if (res.size() != 3)
    throw std::invalid_argument("Table::postProcessStdDevQuery: expected the "
                                "sum, the sum of squares and the count");
  const double s = postProcessSumQuery(res[0]);
  const double q = postProcessSumSquaresQuery(res[1]);
  const double n = postProcessCountQuery(res[2]);
  // Same formula, with n taken from the decrypted filtered count instead of the row count.
  return std::sqrt(std::fabs(q / n - (s * s) / (n * n)));
}

} // namespace tilecrypt
