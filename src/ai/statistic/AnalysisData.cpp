/*
 * Wraps one encrypted table and its encrypted metadata as an object that can be saved, and
 * registers a loader for it under "AnalysisData". Both encodeEncrypt and loadImpl build the new
 * metadata and ciphertexts in locals first. They assign them to the members only after every step
 * has succeeded, so a throw leaves the object as it was. Saving writes the column names, then the
 * metadata, then the data, and loading reads them in that same order.
 */
#include "ai/statistic/AnalysisData.h"

#include "ai/statistic/AnalysisDataPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

std::shared_ptr<Saveable> analysisDataLoader(const HeContext& he,
                                             const SaveableHeader& header,
                                             std::istream& in)
{
  // The header has already been read at this point: the loader builds an empty object in the given
  // context and lets it read only the body.
  auto res = std::make_shared<AnalysisData>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

// The registration call runs during static initialisation; the bool only gives it a place to run.
bool analysisDataLoaderRegistered =
  Saveable::internalRegisterSaveable("AnalysisData", analysisDataLoader);

} // namespace

AnalysisData::AnalysisData(const HeContext& he)
  : he(he), data(he), metadata(he)
{}

void AnalysisData::encodeEncrypt(const AnalysisDataPlain& plainData,
                                 int chainIndex)
{
  AnalysisMetadata newMetadata(he);
  newMetadata.init(plainData);
  CTileTensor newData(he);
  // With tile sizes [slot count, 1], each column is split into tiles of slot-count rows; for
  // example, 4096 slots and 10000 rows give 3 tiles per column.
  TTEncoder(he).encodeEncrypt(newData, TTShape({he.slotCount(), 1}),
                              plainData.getData(), chainIndex);
  metadata = newMetadata;
  data = std::move(newData);
  columnNames = plainData.getColumnNames();
}

int AnalysisData::getContextId() const
{
  return he.getContextId();
}

void AnalysisData::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisData", title);
  out << "\n";
  metadata.debugPrint("metadata", verbosity, out);
  data.debugPrint("data", verbosity, out);
}

void AnalysisData::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  metadata.save(out);
  data.save(out);
}

void AnalysisData::loadImpl(std::istream& in)
{
  std::vector<std::string> names =
    BinIoUtils::readStringVector(in, 100000, 1024);
  AnalysisMetadata newMetadata(he);
  newMetadata.load(in);
  CTileTensor newData(he);
  newData.load(in);
  columnNames = std::move(names);
  metadata = newMetadata;
  data = std::move(newData);
}

} // namespace tilecrypt
