#ifndef SRC_AI_DECISION_TREE_DTREECACHE_H
#define SRC_AI_DECISION_TREE_DTREECACHE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// One shared comparison: its code, its threshold in every slot, and its
/// result for the current input once computed.
class DTreeCacheEntry
{
public:
  DTreeCacheEntry(std::string code, std::shared_ptr<Tile> threshold);

  std::string code;
  std::shared_ptr<Tile> threshold;
  std::shared_ptr<CTile> result;
  std::shared_ptr<std::mutex> mutex;
};

/// Comparisons shared by the trees of one ensemble, keyed by node code:
/// each is computed once per input set, by whichever node asks first.
///
/// Threads: calcComparisonResult may run on many threads at once (each entry
/// has its own mutex); addEntry, clearResults and load run on one thread,
/// between predictions.
class DTreeCache : public SaveableBasic
{
public:
  /// Largest entry count and code length read from a stream.
  static constexpr size_t MAX_ENTRIES = 100000;
  static constexpr int MAX_CODE_LENGTH = 10240;

  DTreeCache(const HeContext& context,
             std::shared_ptr<DTreeNodeEvaluator> evaluator);
  ~DTreeCache() override;

  /// Inserts an entry; an existing code keeps its threshold.
  void addEntry(const std::string& code, std::shared_ptr<Tile> threshold);
  bool hasEntry(const std::string& code) const;

  /// The comparison of code's threshold with x, computed by this cache's
  /// evaluator at most once until clearResults; calculated tells whether
  /// this call computed it. Throws std::invalid_argument on an unknown code.
  std::shared_ptr<CTile> calcComparisonResult(const std::string& code,
                                              const CTile& x,
                                              bool& calculated) const;

  void clearResults();
  size_t getNumEntries() const { return entries.size(); }
  const std::map<std::string, DTreeCacheEntry>& getEntries() const
  {
    return entries;
  }

  std::streamoff save(std::ostream& out) const override;
  /// Leaves the cache unchanged when the stream is corrupt.
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  const HeContext* context;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  // Results are filled from const calls, under each entry's mutex.
  mutable std::map<std::string, DTreeCacheEntry> entries;
};

} // namespace tilecrypt

#endif
