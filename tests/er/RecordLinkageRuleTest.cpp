// The settings both parties share: configuration, MinHash parameters,
// matching rules, their equality and saved forms.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "hebase/utils/BinIoUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::er;

namespace {

// Builds a configuration over four columns with "first" as the name column. The default of 4 bands
// of 3 hashes gives 12 entries in each MinHash parameter list, because the count is bands times
// size (20 and 5 give 100 below).
RecordLinkageConfig config(int bands = 4, int size = 3)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"first", "last", "city", "zip"}, "first");
  c.setNumBandsAndSizeBands(bands, size);
  return c;
}

// Serialises obj into a string, so tests can compare an object's whole saved state byte for byte
// before and after a call.
template <typename T>
std::string saved(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// Runs f and returns what() of a thrown T. Exceptions of other types propagate, and a call that
// throws nothing yields the text "(no exception)", which no expected message equals.
template <typename T>
std::string message(const std::function<void()>& f)
{
  try {
    f();
  } catch (const T& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(RecordLinkageConfigTest, InitialisationAndMinHashParameters)
{
  RecordLinkageConfig c;
  EXPECT_FALSE(c.isFullyInitialized());
  c.setRecordsFields({"a", "b"}, "a");
  EXPECT_FALSE(c.isFullyInitialized());
  // Zero bands leave both parameter lists empty, and the object is still not fully initialised
  // even though its fields are set.
  c.setNumBandsAndSizeBands(0, 5);
  EXPECT_TRUE(c.getMinHashA().empty() && c.getMinHashB().empty());
  EXPECT_FALSE(c.isFullyInitialized());
  c.setNumBandsAndSizeBands(20, 5);
  EXPECT_TRUE(c.isFullyInitialized());
  // With 20 bands of 5 hashes, each list holds 20 * 5 = 100 parameters.
  ASSERT_EQ(c.getMinHashA().size(), 100u);
  ASSERT_EQ(c.getMinHashB().size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    // A values must lie in [1, MINHASH_PRIME], while B values may be 0; only the upper bound is
    // checked for B.
    EXPECT_GE(c.getMinHashA()[i], 1u);
    EXPECT_LE(c.getMinHashA()[i], RecordLinkageConfig::MINHASH_PRIME);
    EXPECT_LE(c.getMinHashB()[i], RecordLinkageConfig::MINHASH_PRIME);
  }
  // The same arguments draw the same lists, on this object and another.
  const std::vector<uint64_t> a = c.getMinHashA();
  // Repeating the call on the same object redraws from the start rather than continuing the
  // sequence, so the list again equals a.
  c.setNumBandsAndSizeBands(20, 5);
  EXPECT_EQ(c.getMinHashA(), a);
  RecordLinkageConfig d;
  d.setNumBandsAndSizeBands(20, 5);
  EXPECT_EQ(d.getMinHashA(), a);
  // The generator's first outputs from its seed, pinned so that a change of
  // the drawing procedure (which would break matching with older peers)
  // cannot pass unnoticed; tools/minhash_golden.py draws the same way.
  MinHashParameterGenerator gen;
  // The product is formed in 64 bits so it cannot wrap before the modulo is taken.
  EXPECT_EQ(gen.next(),
            uint32_t((uint64_t(16807) * 1234567891u) % 2147483647u));
  // 65536 bands of 2 is refused with invalid_argument, and the next check shows the existing
  // parameters survive the refusal.
  EXPECT_THROW(c.setNumBandsAndSizeBands(1 << 16, 2), std::invalid_argument);
  EXPECT_EQ(c.getMinHashA(), a);
}

TEST(RecordLinkageConfigTest, RecordsFieldsErrorsKeepWhatTheyMust)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"x"}, "x");
  EXPECT_EQ(message<std::runtime_error>([&] { c.setRecordsFields({}, "x"); }),
            "fieldsNames is empty.");
  EXPECT_EQ(c.getFieldsNames(), std::vector<std::string>{"x"});
  // The title must be one of the given fields; "c" is not among {"a", "b"}.
  EXPECT_EQ(
    message<std::runtime_error>([&] { c.setRecordsFields({"a", "b"}, "c"); }),
    "titleOfNameField doesn't appear in fieldsNames.");
  // A refused call changes nothing.
  EXPECT_EQ(c.getFieldsNames(), std::vector<std::string>{"x"});
  EXPECT_EQ(c.getTitleOfNameField(), "x");
}

TEST(RecordLinkageConfigTest, EqualityCopiesAndSavedForm)
{
  RecordLinkageConfig a = config();
  RecordLinkageConfig b = config();
  // Verbosity is not part of equality: b differs from a only in verbosity and still compares
  // equal.
  b.setVerbosity(VERBOSITY_DETAILED);
  EXPECT_TRUE(a == b);
  // Same bands but fewer hashes per band, so the parameter lists hold 8 entries against 12 and the
  // objects are unequal.
  RecordLinkageConfig c = config(4, 2);
  EXPECT_TRUE(a != c);
  c = a;
  EXPECT_TRUE(a == c);
  c = c; // self-assignment keeps it
  EXPECT_TRUE(a == c);
  EXPECT_NE(c.getEcGroup(), a.getEcGroup()) << "copies own their group";

  std::stringstream s;
  // save returns the number of bytes it wrote, which matches the length of the saved string.
  EXPECT_EQ(a.save(s), std::streamoff(saved(a).size()));
  RecordLinkageConfig loaded;
  // Verbosity is set before loading to show that load leaves it alone: the loaded object equals a
  // yet keeps VERBOSITY_LOW.
  loaded.setVerbosity(VERBOSITY_LOW);
  EXPECT_EQ(loaded.load(s), std::streamoff(saved(a).size()));
  EXPECT_TRUE(loaded == a);
  EXPECT_EQ(loaded.getVerbosity(), VERBOSITY_LOW);
  // A default configuration round-trips too.
  RecordLinkageConfig empty;
  // A default-constructed configuration, with no fields and no banding, also saves and loads back
  // to an equal object.
  std::istringstream in(saved(RecordLinkageConfig()));
  empty.load(in);
  EXPECT_TRUE(empty == RecordLinkageConfig());

  std::ostringstream dbg;
  // At VERBOSITY_REGULAR the printout holds the title, the band count and the hashes per band; at
  // VERBOSITY_NONE it is empty.
  a.debugPrint("mine", VERBOSITY_REGULAR, dbg);
  EXPECT_EQ(dbg.str(), "RecordLinkageConfig mine:\nnumber of bands: 4\n"
                       "hashes per band: 3\n");
  std::ostringstream none;
  a.debugPrint("mine", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

/// Saved forms of a configuration with one part replaced.
std::string configForm(int32_t numNames,
                       const std::string& name,
                       int32_t bands,
                       int32_t size,
                       int32_t numA,
                       int32_t numB)
{
  // Writes, in order: the name count, the names, the name-field title, bands, hashes per band, and
  // then each parameter list as a count followed by its values.
  std::ostringstream out;
  BinIoUtils::writeInt32(out, numNames);
  // At most two names are written whatever count is declared, so a huge or negative count
  // exercises the reader's checks without building a large form.
  for (int32_t i = 0; i < std::min(numNames, 2); ++i)
    BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, bands);
  BinIoUtils::writeInt32(out, size);
  BinIoUtils::writeInt32(out, numA);
  // At most eight values are written per list. A entries are 1 and B entries are 0, both inside
  // the ranges the generator draws from.
  for (int32_t i = 0; i < std::min(numA, 8); ++i)
    BinIoUtils::writeUint64(out, 1);
  BinIoUtils::writeInt32(out, numB);
  for (int32_t i = 0; i < std::min(numB, 8); ++i)
    BinIoUtils::writeUint64(out, 0);
  return out.str();
}

TEST(RecordLinkageConfigTest, LoadRefusesCorruptFormsAndKeepsTheObject)
{
  // The two name cases differ by one character and sit on either side of the longest name the
  // loader accepts.
  const std::string longest(10239, 'n');
  struct Case
  {
    std::string label;
    std::string form;
    bool loads;
  };
  // In the valid case, 2 bands of 3 hashes come with 6 parameters per list. The parameter cases
  // break the rule that each list holds exactly bands * size entries: 2 * 2 = 4, against 3 or 5
  // given.
  const std::vector<Case> cases = {
    {"valid", configForm(1, "n", 2, 3, 6, 6), true},
    {"name of 10240 stored bytes", configForm(1, longest, 2, 2, 4, 4), true},
    {"name of 10241 stored bytes", configForm(1, longest + "n", 2, 2, 4, 4),
     false},
    {"too many names", configForm(1 << 20, "n", 2, 2, 4, 4), false},
    {"fewer parameters than bands", configForm(1, "n", 2, 2, 3, 4), false},
    {"more parameters than bands", configForm(1, "n", 2, 2, 4, 5), false},
    {"huge banding", configForm(1, "n", 1 << 15, 1 << 15, 0, 0), false},
    {"unset banding with parameters", configForm(1, "n", -1, -1, 1, 1), false},
    {"negative counts read nothing", configForm(-5, "n", 0, 3, -1, -1), true},
    {"cut", configForm(1, "n", 1, 2, 2, 2).substr(0, 30), false},
  };
  for (const Case& c : cases) {
    // Each case loads into a fresh, fully set configuration, so a refused load can be checked
    // against that known state.
    RecordLinkageConfig target = config();
    const std::string before = saved(target);
    std::istringstream in(c.form);
    if (c.loads) {
      EXPECT_NO_THROW(target.load(in)) << c.label;
    } else {
      EXPECT_ANY_THROW(target.load(in)) << c.label;
      // A refused load must leave the target byte for byte as before, so load may not partly
      // overwrite the object before it fails.
      EXPECT_EQ(saved(target), before) << c.label;
    }
  }
}

TEST(RecordLinkageRuleTest, SetFieldMovesColumnsBetweenPlaces)
{
  RecordLinkageRule r(config());
  EXPECT_EQ(r.getFieldRuleType("first"), RL_RULE_NONE);
  // Setting the same column twice with the same weight and size leaves a single group, not a
  // duplicate.
  r.setField("first", RL_RULE_SIMILAR, 2, 3);
  r.setField("first", RL_RULE_SIMILAR, 2, 3);
  ASSERT_EQ(r.getSimilarFields().size(), 1u);
  // A column with the same weight and size joins the existing group rather than starting its own.
  r.setField("last", RL_RULE_SIMILAR, 2, 3);
  EXPECT_EQ(r.getSimilarFields()[0].fields,
            (std::set<std::string>{"first", "last"}));
  // Changing first's weight moves it out of the shared group into a new group appended at the end,
  // so index 1 holds weight 1.
  r.setField("first", RL_RULE_SIMILAR, 1, 3);
  ASSERT_EQ(r.getSimilarFields().size(), 2u);
  EXPECT_EQ(r.getSimilarFields()[1].shinglesWeight, 1);
  // Moving "last" to equality empties its group, which leaves only first's group.
  r.setField("last", RL_RULE_EQUAL, 0, 0);
  ASSERT_EQ(r.getSimilarFields().size(), 1u) << "an emptied group is removed";
  EXPECT_EQ(r.getFieldShinglesWeight("first"), 1);
  EXPECT_EQ(r.getFieldShinglesSize("first"), 3);
  // Weight and size report -1 for any column not under a similarity rule, whether it is equal or
  // unset.
  EXPECT_EQ(r.getFieldShinglesWeight("last"), -1);
  EXPECT_EQ(r.getFieldShinglesSize("city"), -1);
  EXPECT_EQ(r.getFieldRuleType("last"), RL_RULE_EQUAL);
  // RL_RULE_NONE removes the column from every place, and the weight and size passed with it are
  // ignored.
  r.setField("first", RL_RULE_NONE, 7, 7);
  EXPECT_TRUE(r.getSimilarFields().empty());
  EXPECT_EQ(r.getFieldRuleType("first"), RL_RULE_NONE);
  EXPECT_EQ(r.getFieldShinglesWeight("first"), -1);

  std::ostringstream dbg;
  r.setField("city", RL_RULE_SIMILAR, 3, 2);
  r.setField("zip", RL_RULE_EQUAL, 0, 0);
  // The printout lists equality columns comma-separated, then each similarity group in braces
  // followed by ", ", and ends with a blank line.
  r.debugPrint("rule", VERBOSITY_REGULAR, dbg);
  EXPECT_EQ(dbg.str(), "rule:\nField with equality rule: last, zip\n"
                       "Field with similarity rule: {shingles weight= 3, "
                       "shingles size= 2, fields= city}, \n\n");
}

TEST(RecordLinkageRuleTest, ErrorsLeaveTheRuleUnchanged)
{
  RecordLinkageRule r(config());
  r.setField("first", RL_RULE_EQUAL, 0, 0);
  r.setField("last", RL_RULE_SIMILAR, 2, 3);
  // The snapshot is taken with one column in each kind of place, so any partial change by a
  // failing call shows up in the saved form.
  const std::string before = saved(r);
  const std::string notAField = "given field does not appear in the "
                                "RecordLinkageConfig object given to the c'tor";
  struct Case
  {
    std::string label;
    std::function<void()> f;
    std::string expected;
  };
  // Weights must lie in 1..9 and shingle sizes must be at least 2. Asking for the group of an
  // equality column is also an error.
  const std::vector<Case> cases = {
    {"type of unknown", [&] { r.getFieldRuleType("age"); }, notAField},
    {"weight of unknown", [&] { r.getFieldShinglesWeight("age"); }, notAField},
    {"set unknown", [&] { r.setField("age", RL_RULE_EQUAL, 1, 2); }, notAField},
    {"group of equal", [&] { r.findFieldConfigOfField("first"); },
     "Given field is not of rule type 'similar'"},
    {"weight 0", [&] { r.setField("first", RL_RULE_SIMILAR, 0, 3); },
     "weight must be between 1 and 9"},
    {"weight 10", [&] { r.setField("last", RL_RULE_SIMILAR, 10, 3); },
     "weight must be between 1 and 9"},
    {"size 1", [&] { r.setField("first", RL_RULE_SIMILAR, 2, 1); },
     "shinglesSize must be at least 2"},
  };
  for (const Case& c : cases) {
    // message<std::exception> catches std::exception and its subclasses, so the comparison covers
    // whichever standard type each call throws.
    EXPECT_EQ(message<std::exception>(c.f), c.expected) << c.label;
    EXPECT_EQ(saved(r), before) << c.label;
  }
  // The refused weight-0 call did not turn "first" into a similarity column.
  EXPECT_EQ(r.getFieldRuleType("first"), RL_RULE_EQUAL);
}

TEST(RecordLinkageRuleTest, EqualityIgnoresGroupOrderAndSavedFormRoundTrips)
{
  RecordLinkageRule a(config()), b(config());
  // a creates its groups in the order first then last, and b below creates them in reverse;
  // equality still holds.
  a.setField("first", RL_RULE_SIMILAR, 2, 3);
  a.setField("last", RL_RULE_SIMILAR, 1, 3);
  a.setField("zip", RL_RULE_EQUAL, 0, 0);
  b.setField("zip", RL_RULE_EQUAL, 0, 0);
  // Both operand orders are checked, so != is shown to agree in each direction.
  EXPECT_TRUE(a != b && b != a);
  b.setField("last", RL_RULE_SIMILAR, 1, 3);
  b.setField("first", RL_RULE_SIMILAR, 2, 3);
  EXPECT_TRUE(a == b);
  // Rules over configurations with different banding differ even when no column has a rule.
  RecordLinkageRule other(config(4, 2));
  EXPECT_TRUE(other != RecordLinkageRule(config()));

  std::stringstream s;
  const std::streamoff written = a.save(s);
  // loaded is built over a different configuration; load replaces that too, which is why the
  // loaded rule equals a.
  RecordLinkageRule loaded(config(1, 1));
  EXPECT_EQ(loaded.load(s), written);
  EXPECT_TRUE(loaded == a);
  // Resaving reproduces a's bytes exactly, so the order in which load restores groups is the order
  // save writes them.
  EXPECT_EQ(saved(loaded), saved(a));
}

TEST(RecordLinkageRuleTest, LoadRefusesRulesThatSetFieldCannotBuild)
{
  // Forms are built over config(2, 2) while targets use config(), so the valid case's byte
  // comparison also shows that load takes the configuration from the stream.
  RecordLinkageConfig c = config(2, 2);
  // A rule's saved form is the configuration's saved form, then the equality column count and
  // names, then the group count and, for each group, its weight, size, column count and names.
  auto form = [&](const std::set<std::string>& equal,
                  const std::vector<FieldsConfig>& groups) {
    std::ostringstream out;
    c.save(out);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(equal.size()));
    for (const std::string& n : equal)
      BinIoUtils::writeString(out, n);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(groups.size()));
    for (const FieldsConfig& g : groups) {
      BinIoUtils::writeInt32(out, g.shinglesWeight);
      BinIoUtils::writeInt32(out, g.shinglesSize);
      BinIoUtils::writeInt32(out, static_cast<int32_t>(g.fields.size()));
      for (const std::string& n : g.fields)
        BinIoUtils::writeString(out, n);
    }
    return out.str();
  };
  auto group = [](int w, int s, std::set<std::string> f) {
    FieldsConfig g;
    g.shinglesWeight = w;
    g.shinglesSize = s;
    g.fields = std::move(f);
    return g;
  };
  struct Case
  {
    std::string label;
    std::string form;
    bool loads;
  };
  // Each refused case describes a state setField cannot produce: a weight outside 1..9, a size
  // below 2, an unknown column, a column in two places, an empty group (setField removes those) or
  // two groups with equal weight and size (setField would merge them).
  const std::vector<Case> cases = {
    {"valid", form({"zip"}, {group(2, 3, {"first", "last"})}), true},
    {"weight 0", form({}, {group(0, 3, {"first"})}), false},
    {"weight 10", form({}, {group(10, 3, {"first"})}), false},
    {"size 1", form({}, {group(2, 1, {"first"})}), false},
    {"unknown column", form({"age"}, {}), false},
    {"column in two places", form({"first"}, {group(2, 3, {"first"})}), false},
    {"column in two groups",
     form({}, {group(2, 3, {"first"}), group(1, 3, {"first"})}), false},
    {"empty group", form({}, {group(2, 3, {})}), false},
    {"two groups of one kind",
     form({}, {group(2, 3, {"first"}), group(2, 3, {"last"})}), false},
  };
  for (const Case& cs : cases) {
    RecordLinkageRule target(config());
    // Giving the target an equality column makes its state differ from every form here, so the
    // before/after comparison can catch a partial load.
    target.setField("city", RL_RULE_EQUAL, 0, 0);
    const std::string before = saved(target);
    std::istringstream in(cs.form);
    if (cs.loads) {
      EXPECT_NO_THROW(target.load(in)) << cs.label;
      EXPECT_EQ(saved(target), cs.form) << cs.label;
    } else {
      EXPECT_ANY_THROW(target.load(in)) << cs.label;
      EXPECT_EQ(saved(target), before) << cs.label;
    }
  }
}

} // namespace
