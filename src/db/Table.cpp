/*
 * Stores an encrypted table as named columns, each a vector of Fields, one Field per batch of at
 * most slot-count rows. Reading a CSV parses the header into column names, kinds and bit lengths,
 * parses every data line into plain per-bit vectors grouped in batches, then encrypts all batches
 * in one parallel loop and appends each as a Field row sharing a new mask Field. numOfFieldRows
 * counts batches and numOfRows counts data rows. Accessors throw std::runtime_error for unknown
 * columns. saveImpl and loadImpl write and validate the binary form, and a load is accepted only
 * into an empty table.
 */
#include "db/Table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Loader registered for the "Table" class name; the flags given here are replaced by the loaded
// ones.
std::shared_ptr<Saveable> tableLoader(const HeContext& he,
                                      const SaveableHeader& header,
                                      std::istream& in)
{
  auto res = std::make_shared<Table>(he, false, true);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

bool tableLoaderRegistered =
  Saveable::internalRegisterSaveable("Table", tableLoader);

} // namespace

// ---------------------------------------------------------------------------
// Construction

Table::Table(const HeContext& he,
             std::istream& csv,
             bool oneSlotRes,
             bool inverseOptimization)
  : he(he), oneSlotRes(oneSlotRes), inverseOptimization(inverseOptimization)
{
  // Parsing errors thrown by readCsv escape from the constructor.
  readCsv(csv);
}

Table::Table(const HeContext& he, bool oneSlotRes, bool inverseOptimization)
  : he(he), oneSlotRes(oneSlotRes), inverseOptimization(inverseOptimization)
{}

Table::~Table() = default;

void Table::readCsv(std::istream& csv)
{
  std::string line;
  // Header cells have the form "name:NUM" or "name:HYBRID_BITWISE;<bits>".
  std::getline(csv, line);
  buildColumnNamesAndTypes(breakCSVLine(line));
  const int s = he.slotCount();
  // With fewer than one slot the columns exist but no line is read.
  if (s < 1)
    return;

  // The plain values of every batch are read first, so that a faulty line
  // adds nothing and all batches are encrypted in one parallel loop.
  auto emptyBatch = [&]() {
    // batch[column][bit] collects that bit's values over the batch's rows; a 4-bit column gets
    // four vectors, a NUM column one.
    PlainBatch batch;
    for (const std::string& col : listOfColumns)
      batch.emplace_back(colNameToBitLen.at(col));
    return batch;
  };
  std::vector<PlainBatch> batches;
  std::vector<int> numRows;
  PlainBatch batch = emptyBatch();
  int r = 0;
  long lineNumber = 1;
  while (std::getline(csv, line)) {
    ++lineNumber;
    if (line.empty())
      continue;
    const std::vector<std::string> cells = breakCSVLine(line);
    // A line ending in a comma yields one fewer cell, because std::getline returns no trailing
    // empty cell.
    if (cells.size() != listOfColumns.size())
      throw std::runtime_error(
        "CSV line " + std::to_string(lineNumber) + " has " +
        std::to_string(cells.size()) + " cells where the header declares " +
        std::to_string(listOfColumns.size()) + " columns");
    std::vector<std::vector<double>> row;
    for (size_t j = 0; j < cells.size(); ++j) {
      auto prefix = [&] {
        return "CSV line " + std::to_string(lineNumber) + ", column " +
               listOfColumns[j] + ": ";
      };
      // Errors are rethrown with the same exception type, prefixed by line and column, so callers
      // catching std::invalid_argument or std::out_of_range still catch them.
      try {
        row.push_back(stringToVector(listOfColumns[j], cells[j]));
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(prefix() + e.what());
      } catch (const std::out_of_range& e) {
        throw std::out_of_range(prefix() + e.what());
      }
    }
    // Transposes the parsed row: value row[j][k] is appended to the batch's vector for column j,
    // bit k.
    for (size_t j = 0; j < row.size(); ++j)
      for (size_t k = 0; k < row[j].size(); ++k)
        batch[j][k].push_back(row[j][k]);
    // A batch closes at s rows: with 4096 slots, 10000 data rows give batches of 4096, 4096 and
    // 1808.
    if (++r == s) {
      batches.push_back(std::move(batch));
      numRows.push_back(s);
      batch = emptyBatch();
      r = 0;
    }
  }
  // A CSV without data rows produces no batch.
  if (r > 0) {
    batches.push_back(std::move(batch));
    numRows.push_back(r);
  }
  encryptAndAddLines(batches, numRows);
}

std::vector<std::string> Table::breakCSVLine(const std::string& line)
{
  // Splits on every comma; there is no quoting and spaces stay in the cells.
  std::vector<std::string> cells;
  std::istringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ','))
    cells.push_back(cell);
  return cells;
}

void Table::buildColumnNamesAndTypes(std::vector<std::string> headerCells)
{
  for (const std::string& cell : headerCells) {
    // The name ends at the first colon; the kind is everything after it.
    std::string::size_type delimPos = cell.find(':');
    always_assert_msg(delimPos != std::string::npos,
                      "Incorrect structure for column names");
    const std::string columnName = cell.substr(0, delimPos);
    const std::string kind = cell.substr(delimPos + 1);
    always_assert_msg(colNameToCol.find(columnName) == colNameToCol.end(),
                      "column name already exists in map");
    // rfind at position 0 is a prefix test; whatever follows the prefix up to ';' is not examined.
    if (kind.rfind("HYBRID_BITWISE", 0) == 0) {
      delimPos = kind.find(';');
      always_assert_msg(delimPos != std::string::npos,
                        "Incorrect structure for HYBRID_BITWISE field");
      // std::stoi throws std::invalid_argument for a non-numeric bit length.
      const int bitLength = std::stoi(kind.substr(delimPos + 1));
      always_assert_msg(
        colNameToBitLen.find(columnName) == colNameToBitLen.end(),
        "column name already exists in map colNameToBitLen");
      addEmptyBitwiseColumn(columnName, HYBRID_BITWISE, bitLength);
    } else if (kind == "NUM") {
      addEmptyColumn(columnName, NUM);
    } else {
      throw std::runtime_error("Unsupported column format");
    }
  }
}

void Table::addEmptyColumn(const std::string& colName, FieldType type)
{
  // Only a table with no batches can gain an empty column.
  always_assert_msg(numOfFieldRows == 0,
                    "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(),
                    "column name already exists in map");
  listOfColumns.push_back(colName);
  // NUM columns record bit length 1, the value saveImpl writes and loadImpl requires.
  colNameToBitLen[colName] = 1;
  colNameToCol[colName] = std::make_shared<std::vector<Field>>();
  colNameToType[colName] = type;
}

void Table::addEmptyBitwiseColumn(const std::string& colName,
                                  FieldType type,
                                  int bitLen)
{
  always_assert_msg(type == HYBRID_BITWISE,
                    "method supports HYBRID_BITWISE only");
  if (bitLen < 1 || bitLen > MAX_BIT_LEN)
    throw std::invalid_argument(
      "The bit length of column " + colName + " is " +
      std::to_string(bitLen) + "; bitwise columns hold 1 to " +
      std::to_string(MAX_BIT_LEN) + " bits");
  // Duplicate names are checked by the caller, buildColumnNamesAndTypes.
  colNameToBitLen[colName] = bitLen;
  listOfColumns.push_back(colName);
  colNameToCol[colName] = std::make_shared<std::vector<Field>>();
  colNameToType[colName] = HYBRID_BITWISE;
}

void Table::addColumn(const std::string& colName,
                      const std::vector<Field>& colValues,
                      FieldType type)
{
  // The column must supply one Field per batch.
  always_assert_msg(colValues.size() == size_t(numOfFieldRows),
                    "Incompatible number of rows");
  if (colNameToCol.find(colName) == colNameToCol.end()) {
    listOfColumns.push_back(colName);
    // A new column records its bit length, so that it can be saved and
    // compared with: one value per cell, or the bit count of its Fields.
    if (type != HYBRID_BITWISE)
      colNameToBitLen[colName] = 1;
    else if (!colValues.empty())
      colNameToBitLen[colName] = int(colValues.front().getCTiles().size());
  }
  // A new vector replaces the old one, so other holders of the old vector keep its content. An
  // existing column keeps its position and bit length.
  colNameToCol[colName] = std::make_shared<std::vector<Field>>(colValues);
  colNameToType[colName] = type;
}

void Table::checkBitwiseValue(int64_t value, int bitLen, const char* what)
{
  // bitLen 4 gives -8 to 7; bitLen must be at least 1.
  const int64_t lo = -(int64_t(1) << (bitLen - 1));
  const int64_t hi = (int64_t(1) << (bitLen - 1)) - 1;
  if (value < lo || value > hi)
    throw std::invalid_argument(
      std::string(what) + " " + std::to_string(value) + " does not fit " +
      std::to_string(bitLen) + " bits in two's complement (" +
      std::to_string(lo) + " to " + std::to_string(hi) + ")");
}

std::vector<double> Table::stringToVector(const std::string& colName,
                                          const std::string& fieldStr) const
{
  switch (colNameToType.at(colName)) {
  case NUM:
    return {std::stod(fieldStr)};
  case HYBRID_BITWISE: {
    // Negative integers also pass isInt and are stored in two's complement below.
    always_assert_msg(isInt(fieldStr),
                      "Currently bitwise is supported only for positive "
                      "integers");
    // std::stoi throws std::out_of_range outside int; readCsv adds the line and column.
    const int value = std::stoi(fieldStr);
    const int bitLen = colNameToBitLen.at(colName);
    checkBitwiseValue(value, bitLen, "The value");
    // Bits are least significant first: -3 in 4 bits is 1101, stored as 1, 0, 1, 1.
    return createBitwiseVector(value, bitLen);
  }
  default:
    throw std::runtime_error("unsupported field type");
  }
}

bool Table::isInt(const std::string& s)
{
  if (s.empty())
    return false;
  // Requiring a sign or digit first rejects the leading whitespace std::strtol would skip.
  const char c = s[0];
  if (c != '+' && c != '-' && !(c >= '0' && c <= '9'))
    return false;
  char* end = nullptr;
  errno = 0;
  std::strtol(s.c_str(), &end, 10);
  // True only when strtol consumed the whole string: "+" alone and "12a" fail. An out-of-range
  // number passes here and is refused by std::stoi.
  return *end == '\0';
}

std::vector<double> Table::createBitwiseVector(int value, int numBits)
{
  // A negative count throws the same exception type std::vector::reserve would.
  if (numBits < 0)
    throw std::length_error("vector::reserve");
  std::vector<double> bits;
  bits.reserve(numBits);
  const uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < numBits; ++i)
    bits.push_back(double((u >> std::min(i, 31)) & 1u));
  return bits;
}

void Table::encryptAndAddLines(const std::vector<PlainBatch>& batches,
                               const std::vector<int>& numRows)
{
  always_assert_msg(batches.size() == numRows.size(),
                    "Something is wrong with the number of batches");
  for (const PlainBatch& batch : batches) {
    always_assert_msg(!batch.empty() && batch.front().size() <=
                                          size_t(he.slotCount()),
                      "Something is wrong with the size of the vector");
    always_assert_msg(batch.size() == listOfColumns.size(),
                      "Something is wrong with the size of the vector");
  }
  const Encoder enc(he);

  // Every batch's mask and value vectors are encrypted in one parallel loop.
  struct Job
  {
    size_t batch;
    int column; // -1: the batch's mask
    size_t value;
  };
  std::vector<Job> jobs;
  std::vector<std::vector<double>> ones;
  for (size_t b = 0; b < batches.size(); ++b) {
    // Jobs run per batch: mask first, then columns in order and bits in order. The assembly loop
    // below consumes the results with next in this same order, so the two loops must stay in step.
    jobs.push_back({b, -1, 0});
    // The mask vector holds numRows[b] ones; std::max keeps a negative count from reaching the
    // vector constructor.
    ones.emplace_back(std::max(numRows[b], 0), 1.0);
    for (size_t i = 0; i < batches[b].size(); ++i)
      for (size_t k = 0; k < batches[b][i].size(); ++k)
        jobs.push_back({b, int(i), k});
  }
  // One slot per job, so each parallel task writes only its own entry.
  std::vector<std::unique_ptr<CTile>> encrypted(jobs.size());
  TileLoop::run(int(jobs.size()), true, [&](int j) {
    const Job& job = jobs[j];
    auto c = std::make_unique<CTile>(he);
    enc.encodeEncrypt(*c,
                      job.column < 0
                        ? ones[job.batch]
                        : batches[job.batch][job.column][job.value],
                      -1);
    encrypted[j] = std::move(c);
  });

  size_t next = 0;
  for (const PlainBatch& batch : batches) {
    std::vector<CTile> maskTiles;
    // The mask Field has no mask of its own and is shared by every Field of the batch and by
    // masks.
    maskTiles.push_back(std::move(*encrypted[next++]));
    auto mask =
      std::make_shared<Field>(he, std::move(maskTiles), nullptr, MASK);
    std::vector<Field> row;
    row.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      std::vector<CTile> ctiles;
      for (size_t k = 0; k < batch[i].size(); ++k)
        ctiles.push_back(std::move(*encrypted[next++]));
      row.emplace_back(he, std::move(ctiles), mask,
                       colNameToType.at(listOfColumns[i]));
    }
    // The row count is the length of the first column's first bit vector; an empty one gives 0.
    const int n =
      batch.front().empty() ? 0 : int(batch.front().front().size());
    addFieldRow(std::move(row), n);
    masks.push_back(mask);
  }
}

void Table::addFieldRow(const std::vector<Field>& fieldRowToAdd, int numRows)
{
  // Forwards a copy to the moving overload.
  addFieldRow(std::vector<Field>(fieldRowToAdd), numRows);
}

void Table::addFieldRow(std::vector<Field>&& fieldRowToAdd, int numRows)
{
  always_assert_msg(listOfColumns.size() == fieldRowToAdd.size(),
                    "Incompatible number of columns");
  ++numOfFieldRows;
  for (size_t i = 0; i < listOfColumns.size(); ++i)
    colNameToCol.at(listOfColumns[i])->push_back(std::move(fieldRowToAdd[i]));
  // -1 stands for a full batch of slot-count rows.
  if (numRows == -1)
    numRows = he.slotCount();
  numOfRows += numRows;
}

// ---------------------------------------------------------------------------
// Access

std::vector<CTile>& Table::getCellContent(const std::string& colName,
                                          int index)
{
  auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw std::runtime_error("no column with name " + colName);
  // at throws std::out_of_range for a batch index outside the column; the ciphertexts are returned
  // for modification.
  return it->second->at(index).getCTiles();
}

const std::vector<Field>& Table::columnOrThrow(const std::string& colName) const
{
  auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw std::runtime_error("no column with name " + colName);
  return *it->second;
}

const std::vector<Field>& Table::getColumn(const std::string& colName) const
{
  return columnOrThrow(colName);
}

FieldType Table::getColumnType(const std::string& colName) const
{
  // Called only for its throw, so an unknown column gives std::runtime_error rather than the map's
  // std::out_of_range.
  columnOrThrow(colName);
  return colNameToType.at(colName);
}

int Table::getColumnBitLen(const std::string& colName) const
{
  columnOrThrow(colName);
  return colNameToBitLen.at(colName);
}

int Table::getContextId() const
{
  return he.getContextId();
}

// ---------------------------------------------------------------------------
// Saved form

void Table::saveImpl(std::ostream& out) const
{
  // Saved form: oneSlotRes, batch count, row count, column count; per column in map order its
  // name, Field count, Fields, kind and bit length; finally inverseOptimization. listOfColumns is
  // not written.
  BinIoUtils::writeBool(out, oneSlotRes);
  BinIoUtils::writeInt32(out, numOfFieldRows);
  BinIoUtils::writeInt32(out, numOfRows);
  BinIoUtils::writeSizeT(out, colNameToCol.size());
  for (const auto& [name, fields] : colNameToCol) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, fields->size());
    for (const Field& f : *fields)
      f.save(out);
    BinIoUtils::writeInt32(out, colNameToType.at(name));
    BinIoUtils::writeInt32(out, colNameToBitLen.at(name));
  }
  BinIoUtils::writeBool(out, inverseOptimization);
}

void Table::loadImpl(std::istream& in)
{
  // Loading into a table with columns or batches is refused.
  if (!colNameToCol.empty() || numOfFieldRows != 0)
    throw std::runtime_error(
      "Table::load: a table can only be loaded into an empty table");
  const bool loadedOneSlotRes = BinIoUtils::readBool(in);
  const int32_t loadedFieldRows = BinIoUtils::readInt32(in);
  const int32_t loadedRows = BinIoUtils::readInt32(in);
  // Rows may not exceed batches times slots: 3 batches of 4096 slots allow at most 12288 rows.
  if (loadedFieldRows < 0 || loadedFieldRows > maxNumFieldRows ||
      loadedRows < 0 ||
      int64_t(loadedRows) > int64_t(loadedFieldRows) * he.slotCount())
    throw std::runtime_error("Input stream is corrupt: a table of " +
                             std::to_string(loadedFieldRows) +
                             " batches cannot hold " +
                             std::to_string(loadedRows) + " rows");
  const size_t numColumns =
    BinIoUtils::readSizeTChecked(in, size_t(maxNumColumns));

  std::map<std::string, std::shared_ptr<std::vector<Field>>> cols;
  std::map<std::string, FieldType> types;
  std::map<std::string, int> bitLens;
  std::vector<std::string> names;
  for (size_t c = 0; c < numColumns; ++c) {
    // Column names are capped at 10240 characters.
    const std::string name = BinIoUtils::readString(in, 10240);
    const size_t numFields =
      BinIoUtils::readSizeTChecked(in, size_t(maxNumFieldRows));
    auto fields = std::make_shared<std::vector<Field>>();
    for (size_t i = 0; i < numFields; ++i) {
      Field f(he);
      f.load(in);
      fields->push_back(f);
    }
    const int32_t kind = BinIoUtils::readInt32(in);
    const int32_t bitLen = BinIoUtils::readInt32(in);
    const std::string where = "Input stream is corrupt: column " + name;
    // A duplicate is detected only after its Fields were read.
    if (cols.count(name) != 0)
      throw std::runtime_error(where + " is stored twice");
    if (kind < HYBRID_BITWISE || kind > MASK)
      throw std::runtime_error(where + " has the unknown kind " +
                               std::to_string(kind));
    const bool bitwise = kind == HYBRID_BITWISE;
    // Bitwise columns take 1 to MAX_BIT_LEN bits; every other kind exactly 1.
    if (bitwise ? (bitLen < 1 || bitLen > MAX_BIT_LEN) : bitLen != 1)
      throw std::runtime_error(where + " has the bit length " +
                               std::to_string(bitLen));
    if (numFields != size_t(loadedFieldRows))
      throw std::runtime_error(where + " holds " + std::to_string(numFields) +
                               " Fields where the table has " +
                               std::to_string(loadedFieldRows) + " batches");
    for (const Field& f : *fields) {
      // A Field may have no mask; otherwise its mask must be a MASK Field with one ciphertext.
      const bool maskOk =
        f.getMask() == nullptr ||
        (f.getMask()->getType() == MASK && f.getMask()->getCTiles().size() == 1);
      if (f.getType() != kind || f.getCTiles().size() != size_t(bitLen) ||
          !maskOk)
        throw std::runtime_error(where +
                                 " holds a Field whose kind, ciphertexts or "
                                 "mask do not match the column");
    }
    cols[name] = fields;
    types[name] = static_cast<FieldType>(kind);
    bitLens[name] = bitLen;
    names.push_back(name);
  }
  const bool loadedInverse = BinIoUtils::readBool(in);

  // State changes only after the whole stream was read and checked, so a refused stream leaves the
  // table empty.
  oneSlotRes = loadedOneSlotRes;
  numOfFieldRows = loadedFieldRows;
  numOfRows = loadedRows;
  colNameToCol = std::move(cols);
  colNameToType = std::move(types);
  colNameToBitLen = std::move(bitLens);
  // Names come in stream order, the map's sorted order, so after a load the columns are listed
  // alphabetically.
  listOfColumns = std::move(names);
  // Each loaded Field read its own mask copy, so Fields of one batch no longer share a mask
  // object, and masks starts empty.
  masks.clear();
  inverseOptimization = loadedInverse;
}

} // namespace tilecrypt
