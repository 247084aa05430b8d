#ifndef SRC_ER_RECORDLINKAGERULE_H
#define SRC_ER_RECORDLINKAGERULE_H

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"

namespace tilecrypt {
namespace er {

/// How a column takes part in a matching rule.
enum RecordLinkageRuleType
{
  /// Two records must hold the same value.
  RL_RULE_EQUAL = 0,
  /// Two records must hold similar values, compared as weighted shingles.
  RL_RULE_SIMILAR = 1,
  /// The column is ignored.
  RL_RULE_NONE = 2
};

/// A group of similar columns sharing one shingle weight and one shingle
/// size.
struct FieldsConfig
{
  /// Smallest shingle size: a shingle must span at least two characters to
  /// tell which columns it reaches into.
  static constexpr int32_t MIN_SHINGLES_SIZE = 2;

  int32_t shinglesWeight = 1;
  int32_t shinglesSize = MIN_SHINGLES_SIZE;
  std::set<std::string> fields;

  /// Throws "weight must be between 1 and 9" outside 1 to 9.
  void setWeight(int weight);

  void save(std::ostream& out) const;

  /// Reads a group; refuses weights outside 1 to 9, sizes below
  /// MIN_SHINGLES_SIZE and oversized counts. A failed load leaves the group
  /// unchanged.
  void load(std::istream& in);
};

/// A matching rule: for each column of the configuration, whether two
/// records must agree on it exactly, be similar on it, or ignore it. The
/// rule carries its own copy of the configuration, so that the receiver of a
/// package can check that both parties run the same rule.
class RecordLinkageRule : public SaveableBasic
{
public:
  explicit RecordLinkageRule(const RecordLinkageConfig& config);
  RecordLinkageRule(const RecordLinkageRule& src) = default;
  RecordLinkageRule& operator=(const RecordLinkageRule& src) = default;
  ~RecordLinkageRule() override;

  /// Moves a column to the given rule type. For RL_RULE_SIMILAR the column
  /// joins the first group with the given weight and size, or a new group
  /// appended at the end. A column outside the configuration throws "given
  /// field does not appear in the RecordLinkageConfig object given to the
  /// c'tor"; for RL_RULE_SIMILAR a weight outside 1 to 9 throws "weight
  /// must be between 1 and 9" and a shingle size below 2 throws
  /// std::invalid_argument. A refused call changes nothing.
  void setField(const std::string& field,
                RecordLinkageRuleType type,
                int shinglesWeight,
                int shinglesSize);

  RecordLinkageRuleType getFieldRuleType(const std::string& field) const;

  /// The group holding the column; throws "Given field is not of rule type
  /// 'similar'" when there is none.
  const FieldsConfig& findFieldConfigOfField(const std::string& field) const;

  /// The weight or size of the column's group; -1 for columns that are not
  /// similar.
  int getFieldShinglesWeight(const std::string& field) const;
  int getFieldShinglesSize(const std::string& field) const;

  const RecordLinkageConfig& getConfig() const { return config; }
  const std::set<std::string>& getEqualFields() const { return equalFields; }
  const std::vector<FieldsConfig>& getSimilarFields() const
  {
    return similarFields;
  }

  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form. Besides the checks of the configuration and the
  /// groups it refuses a rule naming a column outside its configuration,
  /// a column in two places, an empty group and two groups of one weight and
  /// size. A failed load leaves the rule unchanged.
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  RecordLinkageConfig config;
  std::set<std::string> equalFields;
  std::vector<FieldsConfig> similarFields;

  void validate() const;
};

/// Equal when the configurations are equal, the equal columns agree and the
/// similar groups agree in any order.
bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b);
bool operator!=(const RecordLinkageRule& a, const RecordLinkageRule& b);

} // namespace er
} // namespace tilecrypt

#endif
