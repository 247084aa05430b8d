/*
 * Serializes and restores the point-to-records message together with its rule. save writes an
 * int32 entry count, then each entry's point, an int32 record count and the record numbers, then
 * the rule. load reads the same layout into local objects, bounds every count and range-checks
 * each record number. It then checks each point against the loaded rule's curve group, and only
 * after that replaces the package's contents. Both return the number of stream bytes they covered.
 */
#include "er/RecordLinkagePackage.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "er/impl/SavedFormUtils.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {
namespace er {

RecordLinkagePackage::RecordLinkagePackage(const RecordLinkageRule& r) : rule(r)
{
}

RecordLinkagePackage::~RecordLinkagePackage() = default;

std::streamoff RecordLinkagePackage::save(std::ostream& out) const
{
  TimerSectionGuard timer("RecordLinkagePackage::save");
  // Size is the change in the put position, so the stream must report its position.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int32_t>(pointToRecords.size()));
  for (const auto& [point, records] : pointToRecords) {
    point.save(out);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(records.size()));
    for (int32_t r : records)
      BinIoUtils::writeInt32(out, r);
  }
  rule.save(out);
  return out.tellp() - start;
}

std::streamoff RecordLinkagePackage::load(std::istream& in)
{
  TimerSectionGuard timer("RecordLinkagePackage::load");
  const std::streamoff start = in.tellg();
  // Empty when the stream cannot tell its remaining length; the size checks are then skipped and
  // only readCount's bound applies.
  const std::optional<uint64_t> available = impl::bytesLeft(in);
  // Refuses a count whose minimum byte size exceeds what was left at the start; that figure is not
  // reduced as entries are read.
  auto fits = [&](uint64_t count, uint64_t bytesEach) {
    if (available && count * bytesEach > *available)
      throw std::runtime_error("Input stream is corrupt: a count of " +
                               std::to_string(count) +
                               " exceeds what the stream holds");
  };
  const int32_t numEntries = impl::readCount(in, MAX_RECORDS);
  // An entry needs at least one point of SerializedPoint::LENGTH bytes plus a 4-byte record count.
  fits(numEntries, SerializedPoint::LENGTH + 4);
  PointToRecords map;
  for (int32_t e = 0; e < numEntries; ++e) {
    SerializedPoint point;
    point.load(in);
    const int32_t numRecords = impl::readCount(in, MAX_RECORDS);
    fits(numRecords, 4);
    std::set<int32_t> records;
    for (int32_t k = 0; k < numRecords; ++k) {
      const int32_t r = BinIoUtils::readInt32(in);
      // Besides the bounded count, each record number itself must lie in [0, MAX_RECORDS).
      if (r < 0 || r >= MAX_RECORDS)
        throw std::runtime_error("RecordLinkagePackage: a record number " +
                                 std::to_string(r) + " out of range");
      records.insert(r);
    }
    // A point repeated in the stream keeps only its last record set.
    map[point] = std::move(records);
  }
  // Copied from the current rule so that it carries a configuration to load into.
  RecordLinkageRule loadedRule(rule);
  loadedRule.load(in);

  // Every point must be one that the receiving steps can use.
  std::vector<const SerializedPoint*> points;
  points.reserve(map.size());
  for (const auto& entry : map)
    points.push_back(&entry.first);
  const EC_GROUP* group = loadedRule.getConfig().getEcGroup();
  // Points are checked per index on the loaded rule's group; any failure here happens before the
  // members are assigned.
  TileLoop::run(static_cast<int>(points.size()), true, [&](int k) {
    Encryptor::checkPoint(group, *points[k]);
  });

  // The end position is read before the moves, so the byte count covers exactly what was consumed.
  const std::streamoff end = in.tellg();
  pointToRecords = std::move(map);
  rule = std::move(loadedRule);
  return end - start;
}

void RecordLinkagePackage::debugPrint(const std::string& title,
                                      Verbosity verbosity,
                                      std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  rule.debugPrint("Current Rule", verbosity, out);
  out << "Point-to-Records map [size= " << pointToRecords.size() << "]:"
      << std::endl;
  // Below VERBOSITY_REGULAR only the rule and the map size are printed.
  if (verbosity < VERBOSITY_REGULAR)
    return;
  for (const auto& [point, records] : pointToRecords) {
    point.debugPrint("\t{Point", verbosity, out);
    out << "\tRecords: ";
    bool first = true;
    for (int32_t r : records) {
      out << (first ? "" : ", ") << r;
      first = false;
    }
    out << "}" << std::endl;
  }
  out << std::endl;
}

bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b)
{
  // Two packages are equal when both their maps and their rules compare equal.
  return a.getPointToRecords() == b.getPointToRecords() &&
         a.getRule() == b.getRule();
}

bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b)
{
  return !(a == b);
}

} // namespace er
} // namespace tilecrypt
