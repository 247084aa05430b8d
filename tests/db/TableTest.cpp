/*
 * Tests a table of encrypted columns built from CSV text. It covers parsing and its error
 * messages, splitting rows into SLOTS-sized field rows with shared masks, signed bitwise and
 * numeric columns, compare values, every query kind with its post-processing step, and the binary
 * save and load of tables and single Fields. Most tests share one lazily created mockup context;
 * the last one runs a filtered average on a real CKKS context. Each query returns encrypted Fields
 * that only become numbers through the matching postProcess call on the same table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/BinIoUtils.h"

using namespace tilecrypt;

namespace {

// Must equal the slot count given to insecure() below, since the tests derive batch counts and
// mask positions from it: 65 rows make two field rows.
const int SLOTS = 64;

MockupContext& mockup()
{
  // Created on first call and reused by every test, so all tables built on mockup() share one
  // context and its context id.
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(SLOTS, 30, 40, 20));
    return c;
  }();
  return *he;
}

std::string fixture(const std::string& name)
{
  // TILECRYPT_TESTS_SOURCE_DIR has to be defined as a macro by the build, or this file does not
  // compile.
  return std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/db/" + name;
}

// The inverse optimisation defaults to on because ordered comparisons are refused without it, as
// CompareValuesAndComparisonRules checks.
std::unique_ptr<Table> tableFromText(const HeContext& he,
                                     const std::string& csv,
                                     bool oneSlotRes = false,
                                     bool inverse = true)
{
  std::istringstream in(csv);
  return std::make_unique<Table>(he, in, oneSlotRes, inverse);
}

std::unique_ptr<Table> fixtureTable(const HeContext& he, bool oneSlotRes)
{
  std::ifstream in(fixture("table.csv"));
  return std::make_unique<Table>(he, in, oneSlotRes, true);
}

// at() throws std::out_of_range for a name missing from the map, so a misspelled comparison in the
// JSON fixture fails the test instead of passing silently.
ComparisonType comparisonByName(const std::string& name)
{
  static const std::map<std::string, ComparisonType> names = {
    {"IS_EQUAL", IS_EQUAL},
    {"IS_GREATER", IS_GREATER},
    {"IS_SMALLER", IS_SMALLER},
    {"IS_GREATER_EQUAL", IS_GREATER_EQUAL},
    {"IS_SMALLER_EQUAL", IS_SMALLER_EQUAL}};
  return names.at(name);
}

// The tolerance is relative, with an absolute floor of 1e-6: expected 50000 allows 0.05, while
// expected 0.2 allows 1e-6.
void expectRel(double actual, double expected, const std::string& what)
{
  EXPECT_NEAR(actual, expected, 1e-6 * std::max(1.0, std::fabs(expected)))
    << what;
}

/// Every query kind, over all rows and under every comparison of the
/// fixture, against numpy's results.
void checkQueries(const Table& t, const nlohmann::json& expected)
{
  const nlohmann::json& all = expected["all"];
  expectRel(t.postProcessSumQuery(t.sumQuery("salary")), all["sum"], "sum");
  expectRel(t.postProcessSumSquaresQuery(t.sumSquaresQuery("salary")),
            all["sumSquares"], "sum of squares");
  expectRel(t.postProcessAverageQuery(t.averageQuery("salary")),
            all["average"], "average");
  expectRel(t.postProcessStdDevQuery(t.standardDeviationQuery("salary")),
            all["std"], "std");

  for (const nlohmann::json& e : expected["filtered"]) {
    const ComparisonType ct = comparisonByName(e["comparison"]);
    const int v = e["value"];
    const std::string what = std::string(e["comparison"]) + " " +
                             std::to_string(v);
    // Passing true asks for the signed form of the compare value; -5 is accepted only with it, as
    // the comparison-rules test shows.
    const Field cmp = t.createCompareValue(v, "age", true);
    EXPECT_EQ(t.postProcessCountQuery(t.countQuery("age", cmp, ct)),
              int(e["count"]))
      << what;
    expectRel(t.postProcessSumQuery(t.sumQuery("salary", "age", cmp, ct)),
              e["sum"], what);
    expectRel(t.postProcessSumSquaresQuery(
                t.sumSquaresQuery("salary", "age", cmp, ct)),
              e["sumSquares"], what);
    // Average and standard deviation divide by the count, so they are checked only when the filter
    // keeps at least one row.
    if (int(e["count"]) > 0) {
      expectRel(t.postProcessAverageQuery(
                  t.averageQuery("salary", "age", cmp, ct)),
                e["average"], what);
      expectRel(t.postProcessStdDevQuery(
                  t.standardDeviationQuery("salary", "age", cmp, ct)),
                e["std"], what);
    }
  }
}

// Serialises any Saveable into a string, for byte-size checks and reloading.
std::string savedForm(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

// Returns one decoded double per slot of the ciphertext.
std::vector<double> decrypt(const CTile& c)
{
  return Encoder(c.getHeContext()).decryptDecodeDouble(c);
}

} // namespace

TEST(TableTest, QueriesMatchNumpyBeforeAndAfterSaving)
{
  nlohmann::json expected;
  std::ifstream(fixture("table_expected.json")) >> expected;
  // Both result layouts go through the same queries, before and after a save and reload.
  for (bool oneSlotRes : {false, true}) {
    SCOPED_TRACE(oneSlotRes ? "one-slot results" : "per-slot results");
    auto t = fixtureTable(mockup(), oneSlotRes);
    ASSERT_EQ(t->getNumOfRows(), int(expected["rows"]));
    ASSERT_EQ(t->getNumOfFieldRows(), 3); // 150 rows in 64-slot batches
    checkQueries(*t, expected);

    // The reloaded table has to keep the oneSlotRes flag and give the same answers as the table it
    // was saved from.
    std::istringstream in(savedForm(*t));
    auto loaded = Saveable::loadAndVerifyClass<Table>(mockup(), in, "Table");
    EXPECT_EQ(loaded->getListOfColumns(),
              (std::vector<std::string>{"age", "id", "salary"}));
    EXPECT_EQ(loaded->getOneSlotRes(), oneSlotRes);
    checkQueries(*loaded, expected);
  }
}

TEST(TableTest, BatchesAndMasks)
{
  MockupContext& he = mockup();
  // Only a header: the declared columns and no rows.
  auto empty = tableFromText(he, "b:NUM,a:HYBRID_BITWISE;4\n");
  EXPECT_EQ(empty->getNumOfFieldRows(), 0);
  EXPECT_EQ(empty->getListOfColumns(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(empty->getColumnBitLen("a"), 4);
  // Summing a declared column of a table without rows throws.
  EXPECT_THROW(empty->sumQuery("b"), std::runtime_error);
  // An empty table saves the leading items, a zero column count and the
  // inverse flag; its columns come in name order.
  Table none(he);
  std::ostringstream header;
  SaveableHeader("Table", he.getContextId()).save(header);
  // Any change to the table's saved layout changes this exact byte count.
  EXPECT_EQ(savedForm(none).size(), header.str().size() + 18);

  // S + 1 rows: two batches, the second mask holds one row; empty lines are
  // skipped.
  std::string csv = "x:NUM,y:HYBRID_BITWISE;3\n";
  // r runs from 0 to SLOTS inclusive, giving 65 rows. Each is followed by a blank line. y = r % 4
  // - 1 takes values from -1 to 2, which fit 3 signed bits.
  for (int r = 0; r <= SLOTS; ++r)
    csv += std::to_string(r % 5) + "," + std::to_string(r % 4 - 1) + "\n\n";
  auto t = tableFromText(he, csv);
  ASSERT_EQ(t->getNumOfFieldRows(), 2);
  EXPECT_EQ(t->getNumOfRows(), SLOTS + 1);
  // This is the mask of the second field row. Its slot 0 is row 65, the last real row, and slot 1
  // lies beyond the data.
  const std::vector<double> secondMask =
    decrypt(t->getColumn("x")[1].getMask()->getCTiles()[0]);
  EXPECT_EQ(secondMask[0], 1);
  EXPECT_EQ(secondMask[1], 0);
  // Columns in the same batch share one mask object, compared here by pointer.
  EXPECT_EQ(t->getColumn("x")[0].getMask(), t->getColumn("y")[0].getMask());
  // -1 in 3 bits: 1, 1, 1 (least significant first); 2 in slot 3: 0, 1, 0.
  EXPECT_EQ(decrypt(t->getCellContent("y", 0)[2])[0], 1);
  EXPECT_EQ(decrypt(t->getCellContent("y", 0)[1])[3], 1);
  EXPECT_EQ(decrypt(t->getCellContent("y", 0)[0])[3], 0);
  // Counting zeros counts real rows only: the empty slots of the second
  // batch hold zeros too but are masked away.
  const Field zero = t->createCompareValue(0, "y", true);
  // y is 0 when r % 4 == 1, that is r = 1, 5, …, 61: 16 rows, which is (65 + 2) / 4.
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("y", zero, IS_EQUAL)),
            (SLOTS + 1 + 2) / 4);
}

TEST(TableTest, MalformedInputIsRefused)
{
  MockupContext& he = mockup();
  struct Case
  {
    std::string csv;
    std::string message;
  };
  const std::vector<Case> cases = {
    {"id\n", "Incorrect structure for column names"},
    {"id:HYBRID_BITWISE\n", "Incorrect structure for HYBRID_BITWISE field"},
    {"a:TEXT\n", "Unsupported column format"},
    {"a:NUM \n", "Unsupported column format"},
    {"a:NUM\r\n1\r\n", "Unsupported column format"},
    {"a:NUM,a:NUM\n", "column name already exists in map"},
    {"a:HYBRID_BITWISE;4\n12\r\n", "supported only for positive integers"},
    {"a:HYBRID_BITWISE;0\n", "1 to 32 bits"},
    {"a:HYBRID_BITWISE;33\n", "1 to 32 bits"},
    {"a:HYBRID_BITWISE;2\n7\n", "does not fit 2 bits"},
    {"a:HYBRID_BITWISE;2\n-3\n", "does not fit 2 bits"},
    {"a:NUM,b:NUM\n1,2\n1\n", "CSV line 3 has 1 cells"},
    {"a:NUM\n1,2\n", "CSV line 2 has 2 cells"},
    {"a:NUM\nabc\n", "stod"},
  };
  // Any exception type passes as long as its message contains the expected text; a constructor
  // that succeeds is a failure.
  for (const Case& c : cases) {
    try {
      tableFromText(he, c.csv);
      ADD_FAILURE() << "accepted: " << c.csv;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
        << c.csv << " -> " << e.what();
    }
  }
  // A NUM cell with a leading space is a number; -3 fits 4 bits.
  auto t = tableFromText(he, "a:NUM,b:HYBRID_BITWISE;4\n 3.5,-3\n");
  EXPECT_EQ(decrypt(t->getCellContent("a", 0)[0])[0], 3.5);
  EXPECT_THROW(t->getCellContent("c", 0), std::runtime_error);
  // Row 1 does not exist in a one-row table, which gives out_of_range; an unknown column gives
  // runtime_error instead.
  EXPECT_THROW(t->getCellContent("a", 1), std::out_of_range);
  EXPECT_THROW(t->sumQuery("c"), std::runtime_error);
}

TEST(TableTest, CompareValuesAndComparisonRules)
{
  MockupContext& he = mockup();
  auto t = tableFromText(he, "a:HYBRID_BITWISE;4,x:NUM\n5,1\n");
  // Reads the last slot of each bit ciphertext, least significant bit first.
  auto bits = [&](const Field& f) {
    std::vector<double> res;
    for (const CTile& c : f.getCTiles())
      res.push_back(decrypt(c)[SLOTS - 1]);
    return res;
  };
  // 5 is 1,0,1,0 least significant first; with the inverse optimisation on, each bit comes out
  // complemented as 0,1,0,1. Signed -5 in 4 bits is 1011, read as 1,1,0,1.
  EXPECT_EQ(bits(t->createCompareValue(5, 4, false)),
            (std::vector<double>{0, 1, 0, 1}));
  t->setInverseOptimization(false);
  EXPECT_EQ(bits(t->createCompareValue(5, 4, false)),
            (std::vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(bits(t->createCompareValue(-5, 4, true)),
            (std::vector<double>{1, 1, 0, 1}));
  // Negative values of an unsigned comparison, values outside the range and
  // bit lengths outside 1..32 are refused.
  EXPECT_THROW(t->createCompareValue(-5, 4, false), std::invalid_argument);
  // 8 lies above the signed 4-bit range, whose top is 7.
  EXPECT_THROW(t->createCompareValue(8, 4, true), std::invalid_argument);
  EXPECT_THROW(t->createCompareValue(1, 0, true), std::invalid_argument);
  EXPECT_THROW(t->createCompareValue(1, 33, true), std::invalid_argument);
  // The overload that takes a column name throws out_of_range for an unknown column.
  EXPECT_THROW(t->createCompareValue(1, "nope", true), std::out_of_range);

  // Ordered comparisons need the inverse optimisation.
  const Field cmp = t->createCompareValue(3, "a", true);
  // countQuery and sumQuery word the missing-optimisation error differently, and both messages are
  // matched exactly.
  try {
    t->countQuery("a", cmp, IS_GREATER);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "comparison is supported only with optimization");
  }
  try {
    t->sumQuery("x", "a", cmp, IS_GREATER);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Compare is supported only with optimization");
  }
  // An unknown filter column, and a NUM filter column, inside the parallel
  // loop: errors the caller can catch.
  t->setInverseOptimization(true);
  // Built after the optimisation is re-enabled, so the compare value uses the current setting.
  const Field cmp3 = t->createCompareValue(3, "a", true);
  EXPECT_THROW(t->countQuery("zz", cmp3, IS_EQUAL), std::runtime_error);
  EXPECT_THROW(t->createIndicatorsForCol("x", cmp3, IS_EQUAL, true),
               std::runtime_error);
  // A bitwise column of one batch sums to a copy of its Field; with one-slot
  // results it cannot be summed.
  EXPECT_EQ(t->sumQuery("a").getCTiles().size(), 4u);
  auto oneSlot = tableFromText(he, "a:HYBRID_BITWISE;4\n5\n", true);
  EXPECT_THROW(oneSlot->sumQuery("a"), std::runtime_error);
  // The only row holds a = 5, which is greater than 3, so the count is 1.
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("a", cmp3, IS_GREATER)), 1);
}

TEST(TableTest, FieldArithmeticAndStreamForm)
{
  MockupContext& he = mockup();
  const Encoder enc(he);
  // Fills every slot with v, so any slot can be read back.
  auto encrypt = [&](double v) {
    CTile c(he);
    enc.encodeEncrypt(c, std::vector<double>(SLOTS, v), -1);
    return c;
  };
  // The mask holds ones in every slot and has no mask of its own.
  auto mask = std::make_shared<Field>(he, encrypt(1), nullptr, MASK);
  Field num(he, encrypt(2), mask, NUM);
  Field ind(he, encrypt(1), mask, INDICATORS);
  Field bits(he, std::vector<CTile>{encrypt(1), encrypt(0)}, mask,
             HYBRID_BITWISE);

  // The kind rules, as standard exceptions.
  num.sumWithOtherField(ind);
  EXPECT_EQ(decrypt(num.getCTiles()[0])[0], 3);
  struct Refusal
  {
    std::function<void()> op;
    const char* message;
  };
  // The refusals act on a copy, so num keeps the 3 that the load check below expects.
  Field numCopy(num);
  const std::vector<Refusal> refusals = {
    {[&] { numCopy.sumWithOtherField(bits); },
     "Two values to sum have to have the same bit type!"},
    {[&] { numCopy.multWithOtherField(bits); },
     "Two values to mult have to have the same bit type!"},
    {[&] { bits.sumWithOtherField(bits); },
     "We currently do not support bitwise addition"},
    {[&] { bits.multWithOtherField(bits); },
     "We currently do not support bitwise multiplication"},
    {[&] { bits.multWithOtherCipher(encrypt(1)); },
     "We currently do not support bitwise multiplication"},
    {[&] { bits.innerSum(); }, "We currently do not support bitwise addition"},
    {[&] { Field(he, encrypt(1), nullptr, NUM).multWithMaskInplace(); },
     "has no mask"},
  };
  for (const Refusal& r : refusals) {
    try {
      r.op();
      ADD_FAILURE() << r.message;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos)
        << e.what();
    }
  }
  // An indicator multiplies every bit of a bitwise Field; a copy shares the
  // mask and owns its ciphertexts.
  Field half(he, encrypt(0.5), mask, INDICATORS);
  // Returns a new Field; bits itself stays unchanged, which the next line checks.
  Field scaled = bits.multByIndicatorsAndMutate(half);
  EXPECT_EQ(decrypt(scaled.getCTiles()[0])[0], 0.5);
  EXPECT_EQ(decrypt(bits.getCTiles()[0])[0], 1);
  EXPECT_EQ(scaled.getMask(), bits.getMask());

  // Stream form: without a mask a single byte 1 ends it; with a mask the
  // byte 0, then the mask's form ending in 1.
  std::ostringstream noMask;
  Field(he, encrypt(4), nullptr, NUM).save(noMask);
  EXPECT_EQ(noMask.str().back(), 1);
  std::ostringstream withMask;
  // save reports the bytes it wrote, and load must report reading the same number.
  const std::streamoff written = num.save(withMask);
  EXPECT_EQ(written, std::streamoff(withMask.str().size()));
  Field loaded(he);
  std::istringstream in(withMask.str());
  EXPECT_EQ(loaded.load(in), written);
  EXPECT_EQ(loaded.getType(), NUM);
  ASSERT_NE(loaded.getMask(), nullptr);
  EXPECT_EQ(loaded.getMask()->getType(), MASK);
  EXPECT_EQ(decrypt(loaded.getCTiles()[0])[5], 3);

  // A mask with a mask of its own, a kind outside the enumeration and a
  // count above the limit are refused; the Field keeps what it held.
  auto nested = std::make_shared<Field>(he, encrypt(1), mask, MASK);
  std::ostringstream deep;
  Field(he, encrypt(1), nested, NUM).save(deep);
  auto refusedLoad = [&](const std::string& bytes) {
    std::istringstream s(bytes);
    EXPECT_ANY_THROW(loaded.load(s));
    EXPECT_EQ(loaded.getCTiles().size(), 1u);
    EXPECT_EQ(loaded.getType(), NUM);
  };
  refusedLoad(deep.str());
  std::string badKind = noMask.str();
  // Overwrites the byte five from the end of the mask-free form with 9.
  badKind[badKind.size() - 5] = 9;
  refusedLoad(badKind);
  std::ostringstream tooMany;
  // Only an oversized count is written, so load must refuse it before reading any ciphertext.
  BinIoUtils::writeSizeT(tooMany, Field::MAX_NUM_CTILES + 1);
  refusedLoad(tooMany.str());

  // A load replaces what the Field held, the mask included.
  std::istringstream again(noMask.str());
  // After the refused loads, loaded still holds the Field with a mask; this load must drop that
  // mask.
  loaded.load(again);
  EXPECT_EQ(loaded.getCTiles().size(), 1u);
  EXPECT_EQ(loaded.getMask(), nullptr);
  EXPECT_EQ(decrypt(loaded.getCTiles()[0])[5], 4);
}

TEST(TableTest, LoadedTablesMustBeConsistent)
{
  MockupContext& he = mockup();
  auto t = tableFromText(he, "a:HYBRID_BITWISE;2,x:NUM\n1,1\n");
  // A bitwise column whose Field lacks a bit.
  const Field& good = t->getColumn("a")[0];
  // Holds one ciphertext where the 2-bit column needs two.
  Field shortField(he, std::vector<CTile>{good.getCTiles()[0]}, good.getMask(),
                   HYBRID_BITWISE);
  Table bad(he);
  // Two empty field rows, so each column is given two Fields, one per row.
  bad.addFieldRow({}, 0);
  bad.addFieldRow({}, 0);
  bad.addColumn("a", {good, good}, HYBRID_BITWISE);
  bad.addColumn("b", {good, shortField}, HYBRID_BITWISE);
  const std::string form = savedForm(bad);

  Table target(he);
  std::istringstream in(form);
  // The inconsistent column is detected during load, and the target is left with no columns and no
  // rows.
  EXPECT_THROW(target.load(in), std::runtime_error);
  EXPECT_TRUE(target.getListOfColumns().empty());
  EXPECT_EQ(target.getNumOfFieldRows(), 0);

  // A table loads only into an empty table.
  std::istringstream again(savedForm(*t));
  // t already has columns, and a load is accepted only into an empty table.
  EXPECT_THROW(t->load(again), std::runtime_error);
}

TEST(TableTest, FilteredAverageOnSeal)
{
  SealCkksContext he;
  // Uses 512 slots, so the 600 rows make two batches.
  he.init(HeConfigRequirement::insecure(512, 9, 40, 10));
  std::string csv = "age:HYBRID_BITWISE;8,salary:NUM\n";
  double sum = 0;
  int count = 0;
  for (int r = 0; r < 600; ++r) {
    // Ages run from -10 to 79, which fit 8 signed bits. The expected sum and count are kept in
    // cleartext next to the CSV.
    const int age = r % 90 - 10;
    const double salary = (r % 17) * 1.5;
    csv += std::to_string(age) + "," + std::to_string(salary) + "\n";
    if (age >= 40) {
      sum += salary;
      ++count;
    }
  }
  auto t = tableFromText(he, csv);
  const Field cmp = t->createCompareValue(40, "age", true);
  const std::vector<Field> avg =
    t->averageQuery("salary", "age", cmp, IS_GREATER_EQUAL);
  // Element 1 of the average result holds the count.
  EXPECT_EQ(t->postProcessCountQuery(avg[1]), count);
  // CKKS results are approximate, so the average gets a looser tolerance than on the mockup.
  EXPECT_NEAR(t->postProcessAverageQuery(avg), sum / count, 1e-3);
}
