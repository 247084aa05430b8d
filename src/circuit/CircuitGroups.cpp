// Circuit: groups and eras.

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "circuit/Circuit.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace circuit {

namespace {

/// Numbers the unique groups of every circuit of the process.
std::atomic<int> groupSuffixCounter{1};

// True when s begins with prefix; compare() limits the compared length to s, so an s shorter than
// prefix compares unequal.
bool hasPrefix(const std::string& s, const std::string& prefix)
{
  return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

EraInfo::~EraInfo() = default;

std::streamoff EraInfo::save(std::ostream& out) const
{
  // Returns the number of bytes written: the stream position after the name minus the position
  // before it.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeString(out, name);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff EraInfo::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Reads at most MAX_NAME_LENGTH characters and, like save, returns the number of bytes consumed.
  name = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void Circuit::lockAllShards() const
{
  // Every caller takes the shard mutexes in ascending order, and unlockAllShards releases them in
  // reverse.
  for (int s = 0; s < NUM_SHARDS; ++s)
    shardMutexes[s].lock();
}

void Circuit::unlockAllShards() const
{
  for (int s = NUM_SHARDS - 1; s >= 0; --s)
    shardMutexes[s].unlock();
}

/// Holds every shard mutex, taken in ascending order.
class Circuit::AllShardsLock
{
public:
  explicit AllShardsLock(const Circuit& c) : c(c) { c.lockAllShards(); }
  ~AllShardsLock() { c.unlockAllShards(); }
  AllShardsLock(const AllShardsLock&) = delete;
  AllShardsLock& operator=(const AllShardsLock&) = delete;

private:
  const Circuit& c;
};

void Circuit::startGroup(const std::string& name, bool unique)
{
  if (tryStartGroup(name, unique))
    return;
  // tryStartGroup has already released its locks, so the circuit mutex is taken again here only to
  // choose the error message.
  std::lock_guard<std::mutex> lock(circuitMutex);
  const bool sameName = openGroups.count(name) != 0;
  throw std::runtime_error("Trying to start group " + name +
                           (sameName ? " but it is already open"
                                     : " but it already open"));
}

bool Circuit::tryStartGroup(const std::string& name, bool unique)
{
  // A unique group is stored as name + " #" + counter, e.g. "loop #7". That way both the plain
  // name and any suffixed form count as the same group here and in endGroup.
  const std::string prefix = name + " #";
  // Takes the shard mutexes first and then the circuit mutex, the same order endGroup uses.
  AllShardsLock shards(*this);
  std::lock_guard<std::mutex> lock(circuitMutex);
  // Refuses when name, or any unique instance of it, is open: with "loop #7" open,
  // tryStartGroup("loop", false) returns false.
  for (const std::string& k : openGroups)
    if (k == name || hasPrefix(k, prefix))
      return false;
  openGroups.insert(
    unique ? prefix + std::to_string(groupSuffixCounter.fetch_add(1)) : name);
  return true;
}

void Circuit::endGroup(const std::string& name)
{
  AllShardsLock shards(*this);
  std::lock_guard<std::mutex> lock(circuitMutex);
  const std::string prefix = name + " #";
  // Erases only the first match, so ending "loop" closes either a plain "loop" or one instance
  // such as "loop #7".
  for (auto it = openGroups.begin(); it != openGroups.end(); ++it) {
    if (*it == name || hasPrefix(*it, prefix)) {
      openGroups.erase(it);
      return;
    }
  }
  throw std::runtime_error("Ending group " + name + " but it is not open");
}

void Circuit::removeFromGroup(const std::shared_ptr<Node>& node,
                              const std::string& group)
{
  // Removes every copy of group from the node's own list. The id is dropped from groupsToNodes
  // only if that group has an entry, so an unknown group changes nothing else.
  std::vector<std::string>& groups = node->getGroupsRef();
  groups.erase(std::remove(groups.begin(), groups.end(), group), groups.end());
  auto it = groupsToNodes.find(group);
  if (it != groupsToNodes.end())
    it->second.erase(node->getId());
}

void Circuit::populateNodesToGroups()
{
  // Builds groupsToNodes from each node's own group list.
  for (const auto& [id, node] : nodeById)
    for (const std::string& g : node->getGroups())
      groupsToNodes[g].insert(id);
}

void Circuit::populateGroupsToNodes()
{
  // Works in the opposite direction: appends each group name to the list of every node id filed
  // under it. getNodeById must resolve every listed id.
  for (const auto& [g, ids] : groupsToNodes)
    for (uint64_t id : ids)
      getNodeById(id)->getGroupsRef().push_back(g);
}

void Circuit::startEra(const std::string& name)
{
  // Holding every shard mutex keeps the append from running alongside any work done under a shard
  // mutex.
  AllShardsLock shards(*this);
  eras.push_back(std::make_shared<EraInfo>(name));
}

} // namespace circuit
} // namespace tilecrypt
