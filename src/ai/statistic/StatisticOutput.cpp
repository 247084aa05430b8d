/*
 * Saves, loads and decrypts statistic outputs, including the collection that bundles several of
 * them. A StatisticOutputs writes its member count and then each member's own save. It reads them
 * back through the class-name registry, into which this file registers the collection's loader
 * during static initialisation.
 */
#include "ai/statistic/StatisticOutput.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

namespace {

std::shared_ptr<Saveable> outputsLoader(const HeContext& he,
                                        const SaveableHeader& header,
                                        std::istream& in)
{
  auto res = std::make_shared<StatisticOutputs>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

// Registering at static initialisation lets loadStatisticOutput rebuild a saved "StatisticOutputs"
// from its stored class name without the caller naming the type.
bool outputsLoaderRegistered =
  Saveable::internalRegisterSaveable("StatisticOutputs", outputsLoader);

} // namespace

StatisticOutput::~StatisticOutput() = default;

int StatisticOutput::getContextId() const
{
  return he.getContextId();
}

void StatisticOutputs::addOutput(std::shared_ptr<StatisticOutput> output)
{
  if (output == nullptr)
    throw std::invalid_argument("StatisticOutputs::addOutput: no output given");
  outputs.push_back(std::move(output));
}

nlohmann::json StatisticOutputs::decryptDecode() const
{
  nlohmann::json res;
  for (const auto& o : outputs)
    res[o->getStatisticType()] = o->decryptDecode();
  return res;
}

void StatisticOutputs::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, outputs.size());
  for (const auto& o : outputs)
    o->save(out);
}

void StatisticOutputs::loadImpl(std::istream& in)
{
  // The count is read checked against a bound of 100000 before any member is read.
  const size_t n = BinIoUtils::readSizeTChecked(in, 100000);
  std::vector<std::shared_ptr<StatisticOutput>> loaded;
  // Each member is loaded as any StatisticOutput by its stored class name, so members may be of
  // different kinds, including a nested collection.
  for (size_t i = 0; i < n; ++i)
    loaded.push_back(Saveable::loadAndVerifyClass<StatisticOutput>(
      he, in, "StatisticOutput"));
  outputs = std::move(loaded);
}

std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he,
                                                     std::istream& in)
{
  return Saveable::loadAndVerifyClass<StatisticOutput>(he, in,
                                                       "StatisticOutput");
}

std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(
  const HeContext& he,
  const std::string& fileName)
{
  std::ifstream in = Saveable::openBinaryIfstream(fileName);
  return loadStatisticOutput(he, in);
}

} // namespace tilecrypt
