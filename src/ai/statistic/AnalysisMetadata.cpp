/*
 * Computes, merges, saves and loads the encrypted summary of a table's columns. ColMetadata reads
 * one column of a plain table in the clear and takes its sum and its widened minimum and maximum.
 * It encrypts the sum as a CTile, and the limits and the scale as one-value tile tensors.
 * AnalysisMetadata keeps one ColMetadata per column, together with the column names, the row count
 * and the chunk count. Chunks of a table merge through add, which sums the encrypted sums and the
 * counts and keeps the first chunk's limits. Loading checks each record's column index and the
 * counts before it replaces any member.
 */
#include "ai/statistic/AnalysisMetadata.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "ai/statistic/AnalysisDataPlain.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

/// One value in every slot: tile sizes [slots, 1], original sizes [1, 1],
/// dimension 0 duplicated over the tile.
TTShape oneValueShape(const HeContext& he)
{
  // Original sizes [1, 1] with dimension 0 duplicated slot-count times replicate the single value
  // into every slot; for example, with 8 slots the lower limit fills all 8.
  TTShape shape({he.slotCount(), 1});
  shape.setOriginalSizes({1, 1}, false);
  shape.getDim(0).setNumDuplicated(he.slotCount());
  return shape;
}

std::shared_ptr<Saveable> metadataLoader(const HeContext& he,
                                         const SaveableHeader& header,
                                         std::istream& in)
{
  auto res = std::make_shared<AnalysisMetadata>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

bool metadataLoaderRegistered =
  Saveable::internalRegisterSaveable("AnalysisMetadata", metadataLoader);

} // namespace

// ---------------------------------------------------------------------------
// ColMetadata

ColMetadata::ColMetadata(const HeContext& he)
  : he(&he),
    sum(he),
    histogramLimits{CTileTensor(he), CTileTensor(he)},
    scaleForHistogram(he)
{}

// Delegating first creates the ciphertext members, which the two compute calls then overwrite;
// colIndex must be set before them because both read it.
ColMetadata::ColMetadata(const HeContext& he,
                         const AnalysisDataPlain& data,
                         int colIndex)
  : ColMetadata(he)
{
  this->colIndex = colIndex;
  computeSum(data.getData());
  computeMinMaxAndScale(data.getData());
}

// The context pointer is not copied, so the target keeps the context it was built with.
ColMetadata& ColMetadata::operator=(const ColMetadata& other)
{
  if (this == &other)
    return *this;
  colIndex = other.colIndex;
  sum = other.sum;
  histogramLimits = other.histogramLimits;
  scaleForHistogram = other.scaleForHistogram;
  return *this;
}

void ColMetadata::computeSum(const DoubleTensor& values)
{
  // The column is summed in the clear over every row and encrypted once at chain index -1.
  double s = 0.0;
  const int rows = values.getDimSize(0);
  for (int r = 0; r < rows; ++r)
    s += values.at(r, colIndex);
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, s, -1);
  sum = std::move(c);
}

void ColMetadata::computeMinMaxAndScale(const DoubleTensor& values)
{
  // The opposite extremes as start values let the first row set both min and max.
  double min = DBL_MAX;
  double max = -DBL_MAX;
  const int rows = values.getDimSize(0);
  for (int r = 0; r < rows; ++r) {
    const double v = values.at(r, colIndex);
    if (v > max)
      max = v;
    if (v < min)
      min = v;
  }
  // Example: min 20 and max 100 give lower = 20 - 1 = 19, upper = 100 + 5 = 105 and scale = 1/86.
  const double lower = getHistogramLimit(min, 0);
  const double upper = getHistogramLimit(max, 1);
  const double scale = 1.0 / (upper - lower);
  const TTEncoder enc(*he);
  const TTShape shape = oneValueShape(*he);
  enc.encodeEncrypt(histogramLimits[0], shape, lower, -1);
  enc.encodeEncrypt(histogramLimits[1], shape, upper, -1);
  enc.encodeEncrypt(scaleForHistogram, shape, scale, -1);
}

void ColMetadata::add(const ColMetadata& other)
{
  // Merging only makes sense for the same column; the limits and the scale are left as they are.
  if (other.colIndex != colIndex)
    throw std::invalid_argument(
      "ColMetadata::add() failed: The column index of the given other "
      "ColMetadata (" +
      std::to_string(other.colIndex) +
      ") is different than the column index of this ColMetadta" +
      std::to_string(colIndex) + ".");
  sum.add(other.sum);
}

void ColMetadata::verifyLimitIndex(int limitIndex)
{
  if (limitIndex != 0 && limitIndex != 1)
    throw std::invalid_argument(
      "limitIndex must be 0 or 1, while a value of " +
      std::to_string(limitIndex) + " is given.");
}

const CTileTensor& ColMetadata::getHistogramLimit(int limitIndex) const
{
  verifyLimitIndex(limitIndex);
  return histogramLimits[limitIndex];
}

// The margin uses the magnitude, so negative values still widen outward; for example, -10 gives
// -10.5 as a lower limit and -9.5 as an upper one. Zero takes a fixed 0.5 because 5% of 0 would
// give a range of zero width.
double ColMetadata::getHistogramLimit(double value, int limitIndex)
{
  verifyLimitIndex(limitIndex);
  if (value == 0.0)
    return limitIndex == 0 ? -0.5 : 0.5;
  const double margin = 0.05 * std::fabs(value);
  return limitIndex == 0 ? value - margin : value + margin;
}

double ColMetadata::getScaleForHistogram(double min, double max)
{
  // Uses the same widening as computeMinMaxAndScale, so the clear value matches the encrypted
  // scale.
  return 1.0 / (getHistogramLimit(max, 1) - getHistogramLimit(min, 0));
}

void ColMetadata::save(std::ostream& out) const
{
  // The record order is colIndex, sum, lower limit, upper limit, scale; load reads them in the
  // same order.
  BinIoUtils::writeDimInt(out, colIndex);
  sum.save(out);
  histogramLimits[0].save(out);
  histogramLimits[1].save(out);
  scaleForHistogram.save(out);
}

ColMetadata ColMetadata::load(const HeContext& he, std::istream& in)
{
  // Filling a local object means a throw partway through discards it, and the caller gets nothing
  // half-read.
  ColMetadata res(he);
  res.colIndex = BinIoUtils::readDimInt(in);
  res.sum.load(in);
  res.histogramLimits[0].load(in);
  res.histogramLimits[1].load(in);
  res.scaleForHistogram.load(in);
  return res;
}

void ColMetadata::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ColMetadata", title);
  out << "\n";
  sum.debugPrint("sum", verbosity, out);
}

// ---------------------------------------------------------------------------
// AnalysisMetadata

AnalysisMetadata::AnalysisMetadata(const HeContext& he) : he(he) {}

AnalysisMetadata& AnalysisMetadata::operator=(const AnalysisMetadata& other)
{
  if (this == &other)
    return *this;
  // The members hold ciphertexts of one context, so the contexts must match; the reference he
  // cannot be rebound, so this object keeps its own context.
  verifySameContextId(other);
  numRows = other.numRows;
  numChunks = other.numChunks;
  columnNames = other.columnNames;
  columnsMetadata = other.columnsMetadata;
  return *this;
}

void AnalysisMetadata::init(const AnalysisDataPlain& data)
{
  const int numColumns = data.getData().getDimSize(1);
  if (data.getColumnNames().size() != size_t(numColumns))
    throw std::invalid_argument(
      "AnalysisMetadata::init: the table has " + std::to_string(numColumns) +
      " columns and " + std::to_string(data.getColumnNames().size()) +
      " column names");
  // The columns are built in a local, so a throw while encrypting any column leaves the current
  // metadata unchanged.
  std::vector<ColMetadata> cols;
  for (int i = 0; i < numColumns; ++i)
    cols.emplace_back(he, data, i);
  numRows = data.getData().getDimSize(0);
  columnNames = data.getColumnNames();
  columnsMetadata = std::move(cols);
}

void AnalysisMetadata::add(const AnalysisMetadata& other)
{
  verifySameContextId(other);
  // No column names means an empty object, and the first add copies the other one, chunk count
  // included. Merging chunks a, b and c into a fresh object gives numChunks 1, then 2, then 3.
  if (columnNames.empty()) {
    *this = other;
    return;
  }
  verifySameColumnNames(other);
  // This relies on the names matching; at() throws if the other holds fewer column records than it
  // has names.
  for (size_t i = 0; i < columnsMetadata.size(); ++i)
    columnsMetadata[i].add(other.columnsMetadata.at(i));
  // For example, chunks of 100 and 50 rows give 150 rows, the count that Heatmap divides the sums
  // by to get means.
  numRows += other.numRows;
  numChunks += other.numChunks;
}

void AnalysisMetadata::verifySameContextId(const AnalysisMetadata& other) const
{
  if (getContextId() != other.getContextId())
    throw std::invalid_argument(
      "The context ID of the given other AnalysisMetadata (" +
      std::to_string(other.getContextId()) +
      ") is different than the context ID of this (" +
      std::to_string(getContextId()) + ").");
}

void AnalysisMetadata::verifySameColumnNames(
  const AnalysisMetadata& other) const
{
  const std::string prefix = "The given AnalysisMetadata has different "
                             "columns than this AnalysisMetadata. ";
  if (columnNames.size() != other.columnNames.size())
    throw std::invalid_argument(
      prefix + "This AnalysisMetadata has " +
      std::to_string(columnNames.size()) +
      " columns, while the given AnalysisMetadata has " +
      std::to_string(other.columnNames.size()) + ".");
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] != other.columnNames[i])
      throw std::invalid_argument(
        prefix + "Column at index " + std::to_string(i) +
        " of this AnalysisMetadata is " + columnNames[i] +
        ", while column at index " + std::to_string(i) +
        " of the given AnalysisMetadata is " + other.columnNames[i] + ".");
}

const ColMetadata& AnalysisMetadata::column(int c) const
{
  if (c < 0 || size_t(c) >= columnsMetadata.size())
    throw std::out_of_range("AnalysisMetadata: no column " +
                            std::to_string(c));
  return columnsMetadata[c];
}

const CTile& AnalysisMetadata::getSum(int column) const
{
  return this->column(column).getSum();
}

const CTileTensor& AnalysisMetadata::getHistogramLimit(int column,
                                                       int limitIndex) const
{
  ColMetadata::verifyLimitIndex(limitIndex);
  return this->column(column).getHistogramLimit(limitIndex);
}

const CTileTensor& AnalysisMetadata::getScaleForHistogram(int column) const
{
  return this->column(column).getScaleForHistogram();
}

int AnalysisMetadata::getContextId() const
{
  return he.getContextId();
}

void AnalysisMetadata::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisMetadata", title);
  out << "\ncolumn names:\n";
  PrintUtils::printContainerAll(out, columnNames);
  out << "\n";
  for (size_t i = 0; i < columnsMetadata.size(); ++i) {
    columnsMetadata[i].debugPrint(columnNames.at(i), verbosity, out);
    out << "\n";
  }
}

void AnalysisMetadata::saveImpl(std::ostream& out) const
{
  // No column count is written: the loader takes it from the number of names and reads one
  // ColMetadata record per name.
  BinIoUtils::writeStringVector(out, columnNames);
  for (const ColMetadata& c : columnsMetadata)
    c.save(out);
  BinIoUtils::writeDimInt(out, numRows);
  BinIoUtils::writeDimInt(out, numChunks);
}

void AnalysisMetadata::loadImpl(std::istream& in)
{
  std::vector<std::string> names =
    BinIoUtils::readStringVector(in, 100000, 1024);
  std::vector<ColMetadata> cols;
  for (size_t i = 0; i < names.size(); ++i) {
    cols.push_back(ColMetadata::load(he, in));
    // Each record must carry its own position as its column index; anything else is treated as a
    // corrupt stream.
    if (cols.back().getColIndex() != int(i))
      throw std::runtime_error(
        "Input stream is corrupt: column metadata " + std::to_string(i) +
        " carries the column index " +
        std::to_string(cols.back().getColIndex()));
  }
  const int rows = BinIoUtils::readDimInt(in);
  const int chunks = BinIoUtils::readDimInt(in);
  // Zero rows are accepted, but the chunk count must be at least 1, as in the default.
  if (rows < 0 || chunks < 1)
    throw std::runtime_error("Input stream is corrupt: " +
                             std::to_string(rows) + " rows in " +
                             std::to_string(chunks) + " chunks");
  // The members are assigned only after every read and check has passed.
  columnNames = std::move(names);
  columnsMetadata = std::move(cols);
  numRows = rows;
  numChunks = chunks;
}

} // namespace tilecrypt
