/*
 * Tests TextBox layout, TextIoUtils parsing of CSV lines, matrices and whitespace, and MemoryUtils
 * reading of meminfo-style fields and status lines. boxText renders a box at regular verbosity
 * with no title, and errorOf returns the message of any std::exception, or an empty string if the
 * call succeeds. Matrix round trips write a file under the tests output directory and remove it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/TextBox.h"
#include "hebase/utils/TextIoUtils.h"

using namespace tilecrypt;
using Cells = std::vector<std::string>;

namespace {

std::string boxText(const TextBox& b)
{
  std::ostringstream ss;
  b.debugPrint("", VERBOSITY_REGULAR, ss);
  return ss.str();
}

template <typename T>
std::string errorOf(const T& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(TextBoxTest, LinesAndBorder)
{
  TextBox b(std::string("a\nbb"));
  // Lines are padded to the widest one, so "a" becomes "a " beside "bb".
  EXPECT_EQ(boxText(b), "a \nbb\n");
  b.addBorder();
  // The border wraps the padded lines in + and - corners and edges and | sides.
  EXPECT_EQ(boxText(b), "+--+\n|a |\n|bb|\n+--+\n");

  TextBox empty(std::string(""));
  empty.addBorder();
  // An empty string gives no lines, so the bordered box has only its top and bottom edges.
  EXPECT_EQ(boxText(empty), "++\n++\n");
  // A trailing newline does not add an empty line.
  EXPECT_EQ(boxText(TextBox(std::string("x\n"))), "x\n");

  std::ostringstream titled, none;
  TextBox(Cells{"q"}).debugPrint("T", VERBOSITY_LOW, titled);
  TextBox(Cells{"q"}).debugPrint("T", VERBOSITY_NONE, none);
  // At LOW the title prints on its own line above the box; at NONE nothing prints.
  EXPECT_EQ(titled.str(), "T\nq\n");
  EXPECT_EQ(none.str(), "");
}

TEST(TextBoxTest, PrintRow)
{
  std::ostringstream ss;
  TextBox::printRow(ss, {"A", "B"},
                    {TextBox(Cells{"abc", "def"}), TextBox(Cells{"xyz"})}, 2);
  // Each column is as wide as its widest title or line, followed by the given spacing: "A" pads to
  // 3 and adds 2 spaces. On rows where a box has no line, its column is left out.
  EXPECT_EQ(ss.str(), "A    B  \nabc  xyz\ndef  \n");

  std::ostringstream empty;
  TextBox::printRow(empty, {}, {}, 1);
  EXPECT_EQ(empty.str(), "\n");

  std::ostringstream bad;
  try {
    // A title count that differs from the box count fails the assertion before anything is
    // written.
    TextBox::printRow(bad, {"A"}, {}, 1);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "titles.size() == boxes.size() boxes and titles do not match"),
              std::string::npos);
  }
  EXPECT_EQ(bad.str(), "");
}

TEST(TextIoTest, CsvCells)
{
  struct Case
  {
    std::string line;
    Cells cells;
  };
  // Quotes are dropped without protecting commas, so "a,b" in quotes still splits. Inner empty
  // cells are kept, a trailing delimiter adds none, an empty line gives no cells and spaces and
  // carriage returns are kept.
  for (const Case& c : std::vector<Case>{{"\"a\",b", {"a", "b"}},
                                         {"\"a,b\"", {"a", "b"}},
                                         {"\"", {""}},
                                         {"a,,b", {"a", "", "b"}},
                                         {"a,b,", {"a", "b"}},
                                         {"", {}},
                                         {" a\r", {" a\r"}}}) {
    std::istringstream in(c.line + "\n");
    // The output vector is cleared before filling, so "stale" must not remain.
    Cells out{"stale"};
    EXPECT_TRUE(TextIoUtils::parseCsvLine(out, in, ','));
    EXPECT_EQ(out, c.cells) << c.line;
  }
  std::istringstream done("");
  Cells out{"stale"};
  // At end of stream the call returns false and still clears the output.
  EXPECT_FALSE(TextIoUtils::parseCsvLine(out, done, ','));
  EXPECT_TRUE(out.empty());
}

TEST(TextIoTest, CsvNumbers)
{
  std::istringstream in("2\r;1.5abc\n7;-3\n1;;2\n5;99999999999\n");
  std::vector<double> d;
  // Each cell is read by its leading number, so "2\r" gives 2 and "1.5abc" gives 1.5.
  EXPECT_TRUE(TextIoUtils::parseCsvLine(d, in, ';'));
  EXPECT_EQ(d, std::vector<double>({2, 1.5}));
  std::vector<int> i;
  EXPECT_TRUE(TextIoUtils::parseCsvLine(i, in, ';'));
  EXPECT_EQ(i, std::vector<int>({7, -3}));

  try {
    TextIoUtils::parseCsvLine(d, in, ';');
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "parseCsvLine(vector<double>, istream, delimiter) failed: Can't "
              "parse \"\" to a double.: stod");
    // An empty cell throws a runtime_error wrapping the stod error; cells parsed before it stay in
    // the vector.
    EXPECT_EQ(d, std::vector<double>({1}));
    EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);
  }
  std::string msg = errorOf([&] { TextIoUtils::parseCsvLine(i, in, ';'); });
  // A value beyond int range is reported through the wrapped stoi failure.
  EXPECT_EQ(msg, "parseCsvLine(vector<int>, istream, delimiter) failed: Can't "
                 "parse \"99999999999\" to an int.: stoi");
}

TEST(TextIoTest, Matrices)
{
  std::istringstream in("1,2\n3,4\n\n5,6\n");
  // Reading stops at the first blank line, so "5,6" is not included and the matrix is 2 by 2.
  DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(in, false);
  ASSERT_EQ(m.order(), 2);
  EXPECT_EQ(m.getDimSize(0), 2);
  EXPECT_EQ(m.getDimSize(1), 2);
  EXPECT_EQ(m.at(1, 0), 3);

  std::istringstream header("9,9\n1,2\n");
  // With the header flag the first line is skipped, leaving one row.
  EXPECT_EQ(TextIoUtils::readMatrixFromCsvStream(header, true).getDimSize(0), 1);

  std::istringstream text("x,y\n1,2\n");
  EXPECT_NE(errorOf([&] { TextIoUtils::readMatrixFromCsvStream(text, false); })
                .find("Can't parse \"x\" to a double."),
            std::string::npos);
  std::istringstream ragged("1,2\n3\n");
  EXPECT_EQ(errorOf([&] { TextIoUtils::readMatrixFromCsvStream(ragged, false); }),
            "Illegal CSV file: all rows must have the same number of columns");
  std::istringstream empty("");
  EXPECT_EQ(errorOf([&] { TextIoUtils::readMatrixFromCsvStream(empty, false); }),
            "Illegal CSV file: could not read any row, file must start with a "
            "valid row of values");

  DoubleTensor w({2, 2});
  w.init({{0.5, 1}, {2, 3}});
  std::ostringstream out;
  TextIoUtils::writeMatrixToCsv(w, out);
  // Values are written comma separated, one row per line, with 0.5 and 1 printed without padding
  // zeros.
  EXPECT_EQ(out.str(), "0.5,1\n2,3\n");
  EXPECT_EQ(TextIoUtils::getCsvMatrixStream(w)->str(), "0.5,1\n2,3\n");

  std::filesystem::create_directories(getTestsOutputDir());
  std::string path = getTestsOutputDir() + "/text_io_matrix.csv";
  TextIoUtils::writeMatrixToCsv(w, path);
  DoubleTensor back = TextIoUtils::readMatrixFromCsvFile(path, false);
  EXPECT_EQ(back.at(0, 0), 0.5);
  EXPECT_EQ(back.at(1, 1), 3);
  std::remove(path.c_str());

  DoubleTensor cube({1, 1, 1});
  // Only two-dimensional tensors can be written as CSV; a three-dimensional one fails an
  // assertion.
  EXPECT_THROW(TextIoUtils::writeMatrixToCsv(cube, out), assert_error);
}

TEST(TextIoTest, Parsing)
{
  std::string s = " a\tb\n c\r\v\fd ";
  // Every whitespace kind is removed, including tab, vertical tab, form feed and carriage return.
  TextIoUtils::removeWhiteSpaces(s);
  EXPECT_EQ(s, "abcd");

  std::istringstream in("  {  [");
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in, '{'), '{');
  // The next non-white character must match the expected one, else the read fails naming both.
  EXPECT_EQ(errorOf([&] { TextIoUtils::readNextNonWhiteSpace(in, '{'); }),
            "Read failed. '{' charecter was expected. Got: '['.");
  // At end of input the EOF value is returned as a char instead of throwing.
  EXPECT_EQ(TextIoUtils::readNextNonWhiteSpace(in),
            static_cast<char>(std::char_traits<char>::eof()));
}

TEST(MemoryTest, Fields)
{
  struct Case
  {
    std::string text, field;
    int expected;
  };
  // The field must match the label exactly, colon included, and the kB value is integer-divided to
  // MB: 2048 gives 2, 1023 gives 0. A missing field or a non-numeric value gives -1.
  for (const Case& c : std::vector<Case>{
           {"MemTotal: 9999 kB\nMemAvailable: 2048 kB\n", "MemAvailable:", 2},
           {"MemAvailable:    1023 kB\n", "MemAvailable:", 0},
           {"MemAvailable: 2048 kB\n", "MemAvailable", -1},
           {"Name: x\nVmSize: 10 kB\n", "VmRSS:", -1},
           {"VmRSS: lots\n", "VmRSS:", -1}}) {
    std::istringstream in(c.text);
    EXPECT_EQ(MemoryUtils::extractMemInfoField(in, c.field), c.expected)
        << c.text;
  }
  EXPECT_GT(MemoryUtils::getUsedRam(), 0);
  EXPECT_GT(MemoryUtils::getAvailableMemory(), 0);

  std::ostringstream a, b;
  MemoryUtils::printMemoryStatus("after init", a);
  MemoryUtils::printMemoryStatus("", b);
  // The note, when given, follows "MEMORY"; each figure is in MB and the line ends with " MB." and
  // a newline.
  EXPECT_EQ(a.str().rfind("MEMORY after init: Used (RSS)=", 0), 0u);
  EXPECT_EQ(b.str().rfind("MEMORY: Used (RSS)=", 0), 0u);
  EXPECT_NE(b.str().find(" MB, Free="), std::string::npos);
  EXPECT_NE(b.str().find(" MB, Total used (virtual)="), std::string::npos);
  EXPECT_EQ(b.str().substr(b.str().size() - 5), " MB.\n");
}
