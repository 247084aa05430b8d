/*
 * Caches encrypted comparison results that several tree nodes share, keyed by code. Each code is
 * added once, with its threshold and its own mutex. The first calcComparisonResult for a code runs
 * the evaluator's compare of the input against that threshold under the entry's mutex. Later calls
 * get the same shared result until clearResults drops every result. save writes only the codes and
 * thresholds; load rebuilds entries through addEntry in a temporary cache.
 */
#include "ai/decision_tree/DTreeCache.h"

#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

DTreeCacheEntry::DTreeCacheEntry(std::string code,
                                 std::shared_ptr<Tile> threshold)
  : code(std::move(code)), threshold(std::move(threshold))
{}

DTreeCache::DTreeCache(const HeContext& context,
                       std::shared_ptr<DTreeNodeEvaluator> evaluator)
  : context(&context), evaluator(std::move(evaluator))
{}

DTreeCache::~DTreeCache() = default;

void DTreeCache::addEntry(const std::string& code,
                          std::shared_ptr<Tile> threshold)
{
  always_assert(threshold != nullptr);
  // A repeated code is ignored, so the first threshold given for it stays.
  if (entries.count(code) > 0)
    return;
  DTreeCacheEntry e(code, std::move(threshold));
  // The mutex sits behind a shared_ptr because std::mutex can be neither copied nor moved, while
  // the entry must be moved into the map.
  e.mutex = std::make_shared<std::mutex>();
  entries.emplace(code, std::move(e));
}

bool DTreeCache::hasEntry(const std::string& code) const
{
  return entries.count(code) > 0;
}

std::shared_ptr<CTile> DTreeCache::calcComparisonResult(
  const std::string& code,
  const CTile& x,
  bool& calculated) const
{
  auto it = entries.find(code);
  if (it == entries.end())
    throw std::invalid_argument("Internal error: entryCode " + code +
                                " does not exist");
  DTreeCacheEntry& e = it->second;
  // Only this entry is locked, so different codes can compute at once. A second caller for the
  // same code waits here, then finds the result and gets calculated=false.
  std::lock_guard<std::mutex> lock(*e.mutex);
  if (e.result) {
    calculated = false;
  } else {
    always_assert(evaluator != nullptr);
    // x is used only by the computing call; later calls return the stored result whatever x they
    // pass.
    e.result = std::make_shared<CTile>(evaluator->compare(x, *e.threshold));
    calculated = true;
  }
  return e.result;
}

void DTreeCache::clearResults()
{
  for (auto& p : entries)
    p.second.result.reset();
}

// The returned size is the distance tellp moved while writing.
std::streamoff DTreeCache::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeSizeT(out, entries.size());
  for (const auto& p : entries) {
    BinIoUtils::writeString(out, p.first);
    p.second.threshold->save(out);
  }
  return out.tellp() - start;
}

std::streamoff DTreeCache::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_ENTRIES);
  // The temporary shares this cache's context and evaluator and is swapped in only after every
  // read succeeds. Loaded entries carry no results, and duplicate codes in the stream keep their
  // first threshold.
  DTreeCache loaded(*context, evaluator);
  for (size_t i = 0; i < n; ++i) {
    const std::string code = BinIoUtils::readString(in, MAX_CODE_LENGTH);
    loaded.addEntry(code,
                    Saveable::loadAndVerifyClass<Tile>(*context, in, "Tile"));
  }
  entries = std::move(loaded.entries);
  return in.tellg() - start;
}

void DTreeCache::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "DTreeCache. " << title << " " << entries.size() << " entries";
}

} // namespace tilecrypt
