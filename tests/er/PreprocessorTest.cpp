// A party's records: splitting CSV lines, cleaning, nicknames, loading all
// or nothing, the shuffle, shingles and the Jaccard measure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "er/ErTestUtils.h"
#include "er/Preprocessor.h"
#include "hebase/FileUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::er;

namespace {

using Record = Preprocessor::Record;

// Every test here uses 2 bands of size 2; only the column names and title change.
RecordLinkageConfig config(const std::vector<std::string>& names,
                           const std::string& title)
{
  RecordLinkageConfig c;
  c.setRecordsFields(names, title);
  c.setNumBandsAndSizeBands(2, 2);
  return c;
}

using ertest::errorOf;

TEST(PreprocessorTest, SplitsCleansAndReplacesNicknames)
{
  const std::string wrongCount =
    "Number of columns in the row doesn't match number of fields.";
  // columns picks the schema (two or three names), raw is the expected split, clean the expected
  // cleaned values, and error the expected message, empty when the line is accepted.
  struct Case
  {
    int columns;
    std::string line;
    Record raw;
    Record clean;
    std::string error;
  };
  // These lines fix the split and clean rules by example. A trailing comma adds no column, an
  // empty middle value is kept, and a backslash escapes inside quotes. A quote left open runs to
  // the end of the line. "Jr." cleans to "jr " while "..." cleans to an empty value, and each
  // two-byte character in "José" turns into one space.
  const std::vector<Case> cases = {
    {3, "Alice ,\"Smith, Jr.\" , NY", {"Alice ", "Smith, Jr.", "NY"},
     {"alice", "smith jr ", "ny"}, ""},
    {2, "a,b,", {"a", "b"}, {"a", "b"}, ""},
    {3, "a,,c", {"a", "", "c"}, {"a", "", "c"}, ""},
    {3, "a,b", {}, {}, wrongCount},
    {2, "a,b,c", {}, {}, wrongCount},
    {2, "\"x\\\"y\",\"open", {"x\"y", "open"}, {"x y", "open"}, ""},
    {2, "\"a\\\\b\",c  ", {"a\\b", "c  "}, {"a b", "c"}, ""},
    {2, "  O'Neil-Smith  ,...", {"O'Neil-Smith  ", "..."},
     {"o neil smith", ""}, ""},
    {2, "Jos\xc3\xa9,x", {"Jos\xc3\xa9", "x"}, {"jos ", "x"}, ""},
    // The name column (the first) is replaced after cleaning; the table's
    // names are stored as they are.
    {2, "Bob,bob", {"Bob", "bob"}, {"robert", "bob"}, ""},
    {2, "BOBBY ,x", {"BOBBY ", "x"}, {"robert", "x"}, ""},
    {2, "Bob.,x", {"Bob.", "x"}, {"bob ", "x"}, ""},
  };
  for (const Case& c : cases) {
    // The first column is always the title column "name", so the nickname replacement applies to
    // it only.
    const std::vector<std::string> names =
      c.columns == 2 ? std::vector<std::string>{"name", "other"}
                     : std::vector<std::string>{"name", "last", "state"};
    RecordLinkageConfig conf = config(names, "name");
    Preprocessor p(conf);
    // errorOf returns an empty string when no exception is thrown, which matches the empty error
    // of accepted cases.
    const std::string err = errorOf([&] { p.addRecordFromLine(c.line); });
    EXPECT_EQ(err, c.error) << c.line;
    if (c.error.empty()) {
      ASSERT_EQ(p.getRawRecords().size(), 1u) << c.line;
      EXPECT_EQ(p.getRawRecords()[0], c.raw) << c.line;
      EXPECT_EQ(p.getRecords()[0], c.clean) << c.line;
    } else {
      // A refused line leaves neither list with a partial record.
      EXPECT_TRUE(p.getRecords().empty() && p.getRawRecords().empty());
    }
  }
}

// Loading is all or nothing. One bad line anywhere discards the lines read before it, and a
// preprocessor accepts only one successful load.
TEST(PreprocessorTest, LoadsAllOrNothingSkippingEmptyLines)
{
  RecordLinkageConfig conf = config({"name", "city"}, "name");
  {
    Preprocessor p(conf);
    // The fourth line has four values for two columns, so even the two good lines before it are
    // not kept.
    std::istringstream in(
      "ann,paris\n\nbob,rome\nbad line with, three, parts\n");
    EXPECT_EQ(errorOf([&] { p.initFromStream(in, -1); }),
              "Number of columns in the row doesn't match number of fields.");
    EXPECT_TRUE(p.getRecords().empty() && p.getRawRecords().empty());
    // Nothing was stored, so a corrected input loads.
    std::istringstream good("ann,paris\n");
    p.initFromStream(good, -1);
    EXPECT_EQ(p.getRecords().size(), 1u);
    std::istringstream again("cy,oslo\n");
    EXPECT_EQ(errorOf([&] { p.initFromStream(again, -1); }),
              "Preprocessor was already initialized");
  }
  // A leading empty line, runs of blank lines and CRLF endings, where "\r" alone counts as blank,
  // must all be skipped. That leaves 3 records.
  const std::string text = "\nann,paris\n\n\nbob,rome\r\n\r\ncy,oslo";
  struct Case
  {
    int take;
    size_t stored;
  };
  // take -1 loads every record; 0 and negative values other than -1 load none; 2 loads the first
  // two.
  for (const Case& c : std::vector<Case>{{-1, 3}, {0, 0}, {-2, 0}, {2, 2}}) {
    Preprocessor p(conf);
    std::istringstream in(text);
    p.initFromStream(in, c.take);
    EXPECT_EQ(p.getRecords().size(), c.stored) << c.take;
  }
}

TEST(PreprocessorTest, ShuffleKeepsBothListsAlignedAndTheLinesIntact)
{
  RecordLinkageConfig conf = config({"name", "id"}, "name");
  std::ostringstream text;
  std::vector<Record> lines;
  // 200 records make an unchanged order after the shuffle practically impossible, so the
  // inequality below is a real check.
  for (int i = 0; i < 200; ++i) {
    text << "Name" << i << "," << i << "\n";
    lines.push_back({"Name" + std::to_string(i), std::to_string(i)});
  }
  Preprocessor p(conf);
  std::istringstream in(text.str());
  p.initFromStream(in, -1);
  ASSERT_EQ(p.getRawRecords().size(), 200u);
  for (size_t i = 0; i < 200; ++i)
    EXPECT_EQ(p.getRecords()[i][1], p.getRawRecords()[i][1]);
  std::vector<Record> raw = p.getRawRecords();
  EXPECT_NE(raw, lines) << "200 records kept their file order";
  std::sort(raw.begin(), raw.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(raw, lines);
  // Two loads of the same file give different orders.
  Preprocessor q(conf);
  std::istringstream in2(text.str());
  q.initFromStream(in2, -1);
  // The shuffle differs between loads, so it is not driven by a fixed seed.
  EXPECT_NE(q.getRawRecords(), p.getRawRecords());
}

TEST(PreprocessorTest, NicknameTableAndFilesThatCannotBeRead)
{
  RecordLinkageConfig conf = config({"name", "city"}, "name");
  Preprocessor p(conf);
  // The unique directory keeps the written files apart from other runs and is removed at the end
  // of the test.
  const std::string dir = FileUtils::createUniqueTempDir();
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
    return dir + "/" + name;
  };
  // The first line is a header. "ann" appears twice, and "bo,x,y" has an extra comma.
  p.readNamesCsv(
    write("ok.csv", "nickname,name\nann,anne marie\nann,annie\nbo,x,y\n"));
  p.addRecordFromLine("Ann,rome");
  p.addRecordFromLine("bo,rome");
  EXPECT_EQ(p.getRecords()[0][0], "annie") << "a later line replaces";
  // Only the first comma splits a line, so the replacement name may itself contain commas.
  EXPECT_EQ(p.getRecords()[1][0], "x,y") << "the name is the rest of the line";

  // An empty file, a line without a comma, an empty name and a blank line between entries each
  // fail with the same message.
  for (const std::string& bad :
       {std::string(""), std::string("h\nno comma\n"), std::string("h\nkey,\n"),
        std::string("h\nann,anne\n\nbob,robert\n")}) {
    Preprocessor q(conf);
    const std::string path = write("bad.csv", bad);
    EXPECT_EQ(errorOf([&] { q.readNamesCsv(path); }), "getLine failed") << bad;
    q.addRecordFromLine("bob,x");
    // Without reading any names file, "bob" already maps to "robert", and a failed read leaves
    // that mapping in place.
    EXPECT_EQ(q.getRecords()[0][0], "robert")
      << "a failed read keeps the table";
  }
  EXPECT_EQ(errorOf([&] { p.readNamesCsv(dir + "/missing.csv"); }),
            "Failed to open file " + dir + "/missing.csv");
  Preprocessor r(conf);
  EXPECT_EQ(errorOf([&] { r.initFromFile(dir + "/missing.csv", -1); }),
            "Failed to open file " + dir + "/missing.csv");
  r.initFromFile(write("records.csv", "ann,rome\nbob,oslo\n"), -1);
  EXPECT_EQ(r.getRecords().size(), 2u);
  FileUtils::removeDir(dir);

  // Band settings were never set, so the constructor refuses the configuration.
  RecordLinkageConfig partial;
  partial.setRecordsFields({"a"}, "a");
  EXPECT_EQ(errorOf([&] { Preprocessor x(partial); }),
            "RecordLinkageConfig is not fully initialized");
}

TEST(PreprocessorTest, ShinglesOfJoinedColumns)
{
  RecordLinkageConfig conf = config({"last", "first", "city"}, "first");
  Preprocessor p(conf);
  std::vector<std::string> out;
  // Seven windows for a seven-character text: the window runs past the end and wraps to the start
  // ("eea", "ean"), and '-' joins the two columns.
  p.breakToShingles("ann-lee", 0, 2, 3, out);
  EXPECT_EQ(out, (std::vector<std::string>{"2_ann_0_0", "2_nn-_0_0",
                                           "2_n-l_0_0_1", "2_-le_0_1",
                                           "2_lee_0_1", "2_eea_0_1",
                                           "2_ean_0_1"}));
  out.clear();
  // A one-character text still yields one shingle.
  p.breakToShingles("a", 0, 1, 3, out);
  EXPECT_EQ(out, std::vector<std::string>{"1_aa_0_0"});
  // out already holds one shingle, so the size check shows that nothing was appended.
  p.breakToShingles("", 0, 1, 3, out);
  EXPECT_EQ(out.size(), 1u) << "an empty text adds nothing";
  // A window size of 1 is refused.
  EXPECT_THROW(p.breakToShingles("abc", 0, 1, 1, out), std::invalid_argument);

  // Columns join in name order ('first' before 'last'), whatever the order
  // of the configuration; groups number in list order.
  p.addRecordFromLine("Lee,Ann,Oslo");
  RecordLinkageRule rule(conf);
  // A rule with no fields set produces no shingles.
  EXPECT_TRUE(p.breakToShinglesByRule(0, rule).empty());
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("city", RL_RULE_SIMILAR, 1, 2);
  const std::vector<std::string> shingles = p.breakToShinglesByRule(0, rule);
  // 7 shingles come from "ann-lee", with first before last, and 4 from "oslo" in the second group,
  // numbered 1.
  ASSERT_EQ(shingles.size(), 11u);
  EXPECT_EQ(shingles[2], "2_n-l_0_0_1");
  EXPECT_EQ(shingles[7], "1_os_1_0");
  EXPECT_EQ(shingles[10], "1_oo_1_0");
  EXPECT_THROW(p.breakToShinglesByRule(1, rule), std::out_of_range);
  EXPECT_THROW(p.breakToShinglesByRule(-1, rule), std::out_of_range);

  // A rule of another configuration may name columns these records lack.
  RecordLinkageConfig otherConf = config({"last", "first", "zip"}, "first");
  RecordLinkageRule foreign(otherConf);
  foreign.setField("zip", RL_RULE_SIMILAR, 1, 2);
  // The refusal comes from a field missing in these records; the field index keeps its three
  // columns afterwards.
  EXPECT_THROW(p.breakToShinglesByRule(0, foreign), std::runtime_error);
  EXPECT_EQ(p.getFieldIndex().size(), 3u);

  RecordLinkageConfig emptyName = config({"a"}, "a");
  Preprocessor q(emptyName);
  // With one column, the trailing comma adds nothing, leaving a single empty value that produces
  // no shingles.
  q.addRecordFromLine(",");
  RecordLinkageRule one(emptyName);
  one.setField("a", RL_RULE_SIMILAR, 1, 2);
  EXPECT_TRUE(q.breakToShinglesByRule(0, one).empty());
}

TEST(PreprocessorTest, Jaccard)
{
  // Duplicates collapse: the sets {x,y} and {y,z} share one of three elements, which gives 1/3.
  EXPECT_DOUBLE_EQ(Preprocessor::Jaccard({"x", "y", "y"}, {"y", "z"},
                                         VERBOSITY_NONE),
                   1.0 / 3);
  EXPECT_DOUBLE_EQ(
    Preprocessor::Jaccard({"a", "b"}, {"b", "a"}, VERBOSITY_NONE), 1.0);
  EXPECT_DOUBLE_EQ(Preprocessor::Jaccard({"a"}, {}, VERBOSITY_NONE), 0.0);
  // Two empty lists give 0/0, which is NaN rather than 0 or 1.
  EXPECT_TRUE(std::isnan(Preprocessor::Jaccard({}, {}, VERBOSITY_NONE)));
}

} // namespace
