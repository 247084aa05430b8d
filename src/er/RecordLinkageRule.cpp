/*
 * Keeps and serializes a record-linkage rule: which configured columns are compared for equality
 * and which for similarity. Similarity columns are grouped by shingle weight and shingle size.
 * setField moves one column between the equal set, a similar group and no rule, keeping one group
 * per (weight, size) pair, and getFieldRuleType and the shingle getters read that placement. save
 * writes the configuration, the equal names and the groups. load reads them into a copy, runs
 * validate, and replaces the rule only if all of it succeeds.
 */
#include "er/RecordLinkageRule.h"

#include <algorithm>
#include <stdexcept>

#include "er/impl/SavedFormUtils.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace er {

namespace {

const char* const NOT_A_FIELD = "given field does not appear in the "
                                "RecordLinkageConfig object given to the c'tor";

// Writes an int32 count, then each name in the set's sorted order, so the bytes do not depend on
// insertion order.
void writeNames(std::ostream& out, const std::set<std::string>& names)
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(names.size()));
  for (const std::string& name : names)
    BinIoUtils::writeString(out, name);
}

std::set<std::string> readNames(std::istream& in)
{
  // The name count is bounded by MAX_FIELDS and each name by MAX_STRING_LENGTH; a name repeated in
  // the stream collapses into one set element.
  const int32_t count = impl::readCount(in, RecordLinkageConfig::MAX_FIELDS);
  std::set<std::string> res;
  for (int32_t i = 0; i < count; ++i)
    res.insert(
      BinIoUtils::readString(in, RecordLinkageConfig::MAX_STRING_LENGTH));
  return res;
}

// Names come out in sorted order, and an empty set gives an empty string.
std::string joined(const std::set<std::string>& names)
{
  std::string res;
  for (const std::string& name : names) {
    if (!res.empty())
      res += ", ";
    res += name;
  }
  return res;
}

} // namespace

void FieldsConfig::setWeight(int weight)
{
  // Weights from 1 to 9 inclusive are allowed; anything else throws and leaves the weight as it
  // was.
  if (weight < 1 || weight > 9)
    throw std::runtime_error("weight must be between 1 and 9");
  shinglesWeight = weight;
}

void FieldsConfig::save(std::ostream& out) const
{
  // Layout is the weight, the shingle size, then the names, which load reads in the same order.
  BinIoUtils::writeInt32(out, shinglesWeight);
  BinIoUtils::writeInt32(out, shinglesSize);
  writeNames(out, fields);
}

void FieldsConfig::load(std::istream& in)
{
  FieldsConfig res;
  // Reads into a fresh object, so a weight out of range, a short shingle size or a bad name list
  // leaves this one unchanged.
  res.setWeight(BinIoUtils::readInt32(in));
  res.shinglesSize = BinIoUtils::readInt32(in);
  if (res.shinglesSize < MIN_SHINGLES_SIZE)
    throw std::runtime_error("FieldsConfig: a shingle size below " +
                             std::to_string(MIN_SHINGLES_SIZE));
  res.fields = readNames(in);
  *this = std::move(res);
}

RecordLinkageRule::RecordLinkageRule(const RecordLinkageConfig& c) : config(c)
{
}

RecordLinkageRule::~RecordLinkageRule() = default;

RecordLinkageRuleType RecordLinkageRule::getFieldRuleType(
  const std::string& field) const
{
  const std::vector<std::string>& names = config.getFieldsNames();
  // A name outside the configuration throws rather than reporting RL_RULE_NONE.
  if (std::find(names.begin(), names.end(), field) == names.end())
    throw std::runtime_error(NOT_A_FIELD);
  // Equal placement is checked before the similar groups; validate forbids a column being in both.
  if (equalFields.count(field) != 0)
    return RL_RULE_EQUAL;
  for (const FieldsConfig& g : similarFields)
    if (g.fields.count(field) != 0)
      return RL_RULE_SIMILAR;
  return RL_RULE_NONE;
}

const FieldsConfig& RecordLinkageRule::findFieldConfigOfField(
  const std::string& field) const
{
  for (const FieldsConfig& g : similarFields)
    if (g.fields.count(field) != 0)
      return g;
  throw std::runtime_error("Given field is not of rule type 'similar'");
}

int RecordLinkageRule::getFieldShinglesWeight(const std::string& field) const
{
  // Non-similar columns give -1, while unknown columns still throw from getFieldRuleType.
  if (getFieldRuleType(field) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(field).shinglesWeight;
}

int RecordLinkageRule::getFieldShinglesSize(const std::string& field) const
{
  if (getFieldRuleType(field) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(field).shinglesSize;
}

void RecordLinkageRule::setField(const std::string& field,
                                 RecordLinkageRuleType type,
                                 int shinglesWeight,
                                 int shinglesSize)
{
  // Called first, so a column unknown to the configuration throws before any other check.
  const RecordLinkageRuleType current = getFieldRuleType(field);
  if (type != RL_RULE_EQUAL && type != RL_RULE_SIMILAR &&
      type != RL_RULE_NONE)
    throw std::invalid_argument("Unknown record-linkage rule type " +
                                std::to_string(static_cast<int>(type)));
  if (type == RL_RULE_SIMILAR) {
    // Checked before anything moves, so that a refused call changes nothing.
    FieldsConfig().setWeight(shinglesWeight);
    if (shinglesSize < FieldsConfig::MIN_SHINGLES_SIZE)
      throw std::invalid_argument(
        "shinglesSize must be at least " +
        std::to_string(FieldsConfig::MIN_SHINGLES_SIZE));
  }
  // Setting the current type again changes nothing, except for a similar column with a different
  // weight or size, which must move to another group.
  if (type == current) {
    if (current != RL_RULE_SIMILAR)
      return;
    const FieldsConfig& g = findFieldConfigOfField(field);
    if (g.shinglesWeight == shinglesWeight && g.shinglesSize == shinglesSize)
      return;
  }

  // Leave the former place.
  equalFields.erase(field);
  for (auto it = similarFields.begin(); it != similarFields.end(); ++it) {
    // The search stops at the first group the column leaves. A group left empty is erased, keeping
    // validate's rule that no group is empty.
    if (it->fields.erase(field) != 0) {
      if (it->fields.empty())
        similarFields.erase(it);
      break;
    }
  }

  // RL_RULE_NONE needs no branch, because the removal above already leaves the column unplaced.
  if (type == RL_RULE_EQUAL) {
    equalFields.insert(field);
  } else if (type == RL_RULE_SIMILAR) {
    // A column joins the group with its (weight, size) pair, so weight 2 and size 3 join an
    // existing {2, 3} group; otherwise a new group is appended.
    for (FieldsConfig& g : similarFields) {
      if (g.shinglesWeight == shinglesWeight &&
          g.shinglesSize == shinglesSize) {
        g.fields.insert(field);
        return;
      }
    }
    FieldsConfig g;
    g.fields.insert(field);
    g.shinglesWeight = shinglesWeight;
    g.shinglesSize = shinglesSize;
    similarFields.push_back(std::move(g));
  }
}

std::streamoff RecordLinkageRule::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // Layout is the configuration, the equal names, an int32 group count, then each group.
  config.save(out);
  writeNames(out, equalFields);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(similarFields.size()));
  for (const FieldsConfig& g : similarFields)
    g.save(out);
  return out.tellp() - start;
}

std::streamoff RecordLinkageRule::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Works on a copy, so there is a configuration to load into and a failure anywhere leaves this
  // rule as it was.
  RecordLinkageRule res(*this);
  res.config.load(in);
  res.equalFields = readNames(in);
  const int32_t numGroups =
    impl::readCount(in, RecordLinkageConfig::MAX_FIELDS);
  // The copied groups are dropped before the stream's groups are appended.
  res.similarFields.clear();
  for (int32_t i = 0; i < numGroups; ++i) {
    FieldsConfig g;
    g.load(in);
    res.similarFields.push_back(std::move(g));
  }
  // Checked after everything is read, so loaded data must meet the same placement rules that
  // setField keeps.
  res.validate();
  const std::streamoff end = in.tellg();
  *this = std::move(res);
  return end - start;
}

void RecordLinkageRule::validate() const
{
  const std::vector<std::string>& names = config.getFieldsNames();
  std::set<std::string> seen;
  // Every column must be in the configuration and be placed once across the equal set and all
  // groups.
  auto place = [&](const std::string& field) {
    if (std::find(names.begin(), names.end(), field) == names.end())
      throw std::runtime_error("RecordLinkageRule: the column '" + field +
                               "' is not a column of its configuration");
    if (!seen.insert(field).second)
      throw std::runtime_error("RecordLinkageRule: the column '" + field +
                               "' appears twice");
  };
  for (const std::string& f : equalFields)
    place(f);
  for (size_t i = 0; i < similarFields.size(); ++i) {
    const FieldsConfig& g = similarFields[i];
    if (g.fields.empty())
      throw std::runtime_error("RecordLinkageRule: an empty similar group");
    // Each group is compared only with those before it, so any repeated (weight, size) pair is
    // caught.
    for (size_t j = 0; j < i; ++j)
      if (similarFields[j].shinglesWeight == g.shinglesWeight &&
          similarFields[j].shinglesSize == g.shinglesSize)
        throw std::runtime_error(
          "RecordLinkageRule: two similar groups of one weight and size");
    for (const std::string& f : g.fields)
      place(f);
  }
}

void RecordLinkageRule::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  // Below VERBOSITY_REGULAR only the title is printed.
  if (verbosity < VERBOSITY_REGULAR)
    return;
  out << "Field with equality rule: " << joined(equalFields) << std::endl;
  out << "Field with similarity rule: ";
  for (const FieldsConfig& g : similarFields)
    out << "{shingles weight= " << g.shinglesWeight
        << ", shingles size= " << g.shinglesSize
        << ", fields= " << joined(g.fields) << "}, ";
  out << std::endl << std::endl;
}

bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b)
{
  // Configurations, equal sets and group counts must match before any groups are compared.
  if (a.getConfig() != b.getConfig() ||
      a.getEqualFields() != b.getEqualFields() ||
      a.getSimilarFields().size() != b.getSimilarFields().size())
    return false;
  // Each group of a needs a group in b with the same weight, size and columns, so the order of the
  // groups does not matter.
  for (const FieldsConfig& g : a.getSimilarFields()) {
    const std::vector<FieldsConfig>& other = b.getSimilarFields();
    const bool found =
      std::any_of(other.begin(), other.end(), [&](const FieldsConfig& h) {
        return h.shinglesWeight == g.shinglesWeight &&
               h.shinglesSize == g.shinglesSize && h.fields == g.fields;
      });
    if (!found)
      return false;
  }
  return true;
}

bool operator!=(const RecordLinkageRule& a, const RecordLinkageRule& b)
{
  return !(a == b);
}

} // namespace er
} // namespace tilecrypt
