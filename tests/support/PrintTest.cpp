/*
 * Tests PrintUtils formatting of titles, numbers, complex values and arrays under the process-wide
 * PrintOptions, and the Directories helpers that resolve paths from environment variables. The
 * fixture copies the options before each test and assigns them back afterwards, so tests may
 * change them freely. arrayText and complexArrayText capture printed output as strings, and
 * range(n) gives 0 to n-1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "hebase/utils/Directories.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"

using namespace tilecrypt;

namespace {

/// Restores the process-wide print options after each test.
class PrintTest : public ::testing::Test
{
protected:
  PrintOptions saved;
  void SetUp() override { saved = getPrintOptions(); }
  void TearDown() override { getPrintOptions() = saved; }
};

template <typename T>
std::string arrayText(const std::vector<T>& v, bool withIndices = false)
{
  std::ostringstream ss;
  PrintUtils::printArray(ss, v, withIndices);
  return ss.str();
}

std::string complexArrayText(const std::vector<std::complex<double>>& v)
{
  std::ostringstream ss;
  PrintUtils::printComplexArray(ss, v);
  return ss.str();
}

std::vector<int> range(int n)
{
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = i;
  return v;
}

} // namespace

// With these defaults arrays show 4 leading elements and 1 trailing element, and numbers use
// 3-digit scientific notation.
TEST_F(PrintTest, PrintOptionsDefaults)
{
  const PrintOptions& po = getPrintOptions();
  EXPECT_EQ(po.numPrintedElements, 4);
  EXPECT_EQ(po.numPrintedLastElements, 1);
  EXPECT_TRUE(po.printComplexNumbers);
  EXPECT_TRUE(po.useScientificNotation);
  EXPECT_EQ(po.precision, 3);
  EXPECT_EQ(po.tableCellWidth, 5);
  EXPECT_EQ(po.factor, 1.0);
  EXPECT_FALSE(po.printEncryptedContent);
  EXPECT_FALSE(po.ttDemoTiles);
  EXPECT_FALSE(po.printElementIndices);
}

TEST_F(PrintTest, Titles)
{
  struct Case
  {
    std::string title, subTitle, expected;
  };
  // Title and subtitle are joined by a space, and a colon is added only when a subtitle is given;
  // both empty print nothing.
  for (const Case& c : std::vector<Case>{{"Tensor", "", "Tensor"},
                                         {"", "x", "x:"},
                                         {"Tensor", "x", "Tensor x:"},
                                         {"", "", ""}}) {
    std::ostringstream ss;
    PrintUtils::printTitle(ss, c.title, c.subTitle);
    EXPECT_EQ(ss.str(), c.expected);
  }
  std::string sep(53, '=');
  std::ostringstream ss;
  PrintUtils::printLargeTitle(ss, "T", "s");
  // The large title is framed above and below by lines of 53 equals signs.
  EXPECT_EQ(ss.str(), sep + "\nT s:\n" + sep + "\n");
}

TEST_F(PrintTest, SmallConversions)
{
  EXPECT_STREQ(PrintUtils::boolToString(true), "true");
  EXPECT_STREQ(PrintUtils::boolToString(false), "false");
  // The CPU name ignores the device id, while GPU names carry it.
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_CPU, 3}), "CPU");
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_GPU, 0}), "GPU_0");
  EXPECT_EQ(PrintUtils::deviceToString({DEVICE_GPU, 1}), "GPU_1");
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_NONE), VERBOSITY_NONE);
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_EXTRA_DETAILED),
            VERBOSITY_DETAILED);
  // Verbosity steps down one level and stays at NONE once there.
  EXPECT_EQ(PrintUtils::lowerVerbosity(VERBOSITY_LOW), VERBOSITY_NONE);
}

TEST_F(PrintTest, ArrayHeadAndTail)
{
  // 10 elements exceed the 4 head plus 1 tail, so the middle is replaced by an ellipsis. With
  // exactly 5 there is no ellipsis, yet the tail element is still set off by a space instead of a
  // comma.
  EXPECT_EQ(arrayText(range(10)), "[0,1,2,3 ...  9]");
  EXPECT_EQ(arrayText(range(5)), "[0,1,2,3 4]");
  EXPECT_EQ(arrayText(range(4)), "[0,1,2,3]");
  EXPECT_EQ(arrayText(range(0)), "[]");
  EXPECT_EQ(arrayText(std::vector<std::string>{"a", "b"}), "[a,b]");
  // With indices each element prints as " [i]=v", and the tail keeps its real index 5.
  EXPECT_EQ(arrayText(range(6), true),
            " [0]=0  [1]=1  [2]=2  [3]=3 ...   [5]=5");

  getPrintOptions().numPrintedElements = 0;
  getPrintOptions().numPrintedLastElements = 0;
  // With both counts zero a non-empty array shows only the ellipsis, while an empty one still
  // prints as "[]".
  EXPECT_EQ(arrayText(range(3)), "[ ... ]");
  EXPECT_EQ(arrayText(range(0)), "[]");

  getPrintOptions().numPrintedElements = 2;
  getPrintOptions().numPrintedLastElements = 2;
  EXPECT_EQ(PrintUtils::toString(range(10)), "[0,1 ...  8 9]");
  // Setting the third argument prints every element, ignoring the head and tail limits.
  EXPECT_EQ(PrintUtils::toString(range(10), false, true),
            "[0,1,2,3,4,5,6,7,8,9]");
}

TEST_F(PrintTest, ContainerAll)
{
  std::ostringstream a, b, c;
  // An empty container prints "[]" without indices but nothing at all with them.
  PrintUtils::printContainerAll(a, std::vector<int>{}, false);
  PrintUtils::printContainerAll(b, std::vector<int>{}, true);
  PrintUtils::printContainerAll(c, std::vector<double>{1.5, 2}, true);
  EXPECT_EQ(a.str(), "[]");
  EXPECT_EQ(b.str(), "");
  EXPECT_EQ(c.str(), " [0]=1.5  [1]=2");
  // A set prints in its own sorted order, not insertion order.
  EXPECT_EQ(PrintUtils::containerToString(std::set<std::string>{"b", "a"}),
            "[a,b]");
  std::ostringstream d;
  PrintUtils::printArrayWithTitle(d, "v", std::vector<int>{7, 8});
  EXPECT_EQ(d.str(), "v:\n[7,8]");
}

TEST_F(PrintTest, Numbers)
{
  std::ostringstream a;
  PrintUtils::printDouble(a, 1234.5678);
  // Scientific notation with precision 3 keeps three significant digits: 1234.5678 becomes
  // 1.23e+03.
  EXPECT_EQ(a.str(), "1.23e+03");

  getPrintOptions().useScientificNotation = false;
  std::ostringstream b;
  PrintUtils::printDouble(b, 1234.5678);
  // Without scientific notation the value prints fixed with 3 decimals, and the stream's float
  // format is put back to the default afterwards.
  EXPECT_EQ(b.str(), "1234.568");
  EXPECT_EQ(b.flags() & std::ios_base::floatfield, std::ios_base::fmtflags(0));

  std::ostringstream c;
  PrintUtils::printComplex(c, {1.5, 2});
  EXPECT_EQ(c.str(), "(1.500,2.000)");

  getPrintOptions().printComplexNumbers = false;
  std::ostringstream d;
  PrintUtils::printComplex(d, {1.5, 2});
  // With complex printing off only the real part is shown.
  EXPECT_EQ(d.str(), "1.500");
}

TEST_F(PrintTest, ComplexArrays)
{
  std::vector<std::complex<double>> v;
  for (int i = 0; i < 7; ++i)
    v.emplace_back(i, 1);
  // Complex arrays follow the same head and tail rule: 7 values show 4, an ellipsis and the last;
  // 5 values print in full.
  EXPECT_EQ(complexArrayText(v), "(0,1) (1,1) (2,1) (3,1) ... (6,1)");
  v.resize(5);
  EXPECT_EQ(complexArrayText(v), "(0,1) (1,1) (2,1) (3,1) (4,1)");

  getPrintOptions().printElementIndices = true;
  getPrintOptions().printComplexNumbers = false;
  // With indices each value prints as "i:v", here showing real parts only.
  EXPECT_EQ(complexArrayText({{2, 0}, {3, 0}}), "0:2 1:3");

  getPrintOptions().printElementIndices = false;
  std::ostringstream ss;
  PrintUtils::printFactoredComplexArray(ss, {{1, 0}, {2, 0}}, 10);
  // Each value is multiplied by the factor before printing, so 1 and 2 become 10 and 20.
  EXPECT_EQ(ss.str(), "Factored (by 10): 10 20");
}

TEST_F(PrintTest, DoubleArrayProfile)
{
  std::ostringstream a;
  PrintUtils::printDoubleArrayProfile(a, "p", {1, -3});
  // For {1, -3}: mean (1 - 3) / 2 = -1, meanSquares (1 + 9) / 2 = 5, largest magnitude 3, smallest
  // 1.
  EXPECT_EQ(a.str(),
            "p: N=2, mean=-1, meanSquares=5, maxMag=3, minMag=1\n");

  std::ostringstream b;
  PrintUtils::printDoubleArrayProfile(b, "e", {});
  std::string s = b.str();
  // An empty array reports zero magnitudes, and its mean is expected to print as nan.
  EXPECT_NE(s.find("N=0"), std::string::npos);
  EXPECT_NE(s.find("maxMag=0, minMag=0\n"), std::string::npos);
  EXPECT_NE(s.find("nan"), std::string::npos);
}

TEST_F(PrintTest, DirectoriesFollowEnvironment)
{
  struct Case
  {
    std::string (*get)();
    const char* var;
    const char* defaultDir;
  };
  // Each getter returns its variable verbatim when set, even when empty or ending in a slash, and
  // its listed default only when unset.
  std::vector<Case> cases = {
      {getResourcesDir, "TILECRYPT_RESOURCES_DIR", "../resources"},
      {getOutputDir, "TILECRYPT_OUTPUT_DIR", "./output"},
      {getExamplesOutputDir, "TILECRYPT_EXAMPLES_OUTPUT_DIR", "./output"},
      {getTestsOutputDir, "TILECRYPT_TESTS_OUTPUT_DIR", "./output"},
      {getBaseTempDir, "TILECRYPT_TEMP_DIR", "./tilecrypt_tmp"},
      {getExamplesDir, "TILECRYPT_EXAMPLES_DIR", "../examples"},
      {getDataSetsDir, "TILECRYPT_DATA_SETS_DIR", "../examples/data"},
      {getTestDataDir, "TILECRYPT_TEST_DATA_DIR", "../test/data"}};
  for (const Case& c : cases) {
    const char* old = std::getenv(c.var);
    std::string saved = old ? old : "";
    unsetenv(c.var);
    EXPECT_EQ(c.get(), c.defaultDir) << c.var;
    setenv(c.var, "", 1);
    EXPECT_EQ(c.get(), "") << c.var;
    setenv(c.var, "/tmp/x/", 1);
    EXPECT_EQ(c.get(), "/tmp/x/") << c.var;
    // Restores each variable to its earlier value or unsets it, so later tests see the original
    // environment.
    if (old)
      setenv(c.var, saved.c_str(), 1);
    else
      unsetenv(c.var);
  }
}

TEST_F(PrintTest, UniqueTempDir)
{
  const char* old = std::getenv("TILECRYPT_TEMP_DIR");
  std::string saved = old ? old : "";
  setenv("TILECRYPT_TEMP_DIR", "/tmp/x/", 1);
  std::string a = getUniqueTempDir();
  std::string b = getUniqueTempDir();
  // The name is the base temp dir, a slash added even after an existing trailing slash,
  // "tilecrypt_", 16 digits, an underscore and six digits with no leading zero; two calls must
  // differ.
  EXPECT_TRUE(std::regex_match(a, std::regex("/tmp/x//tilecrypt_[0-9]{16}_[1-9][0-9]{5}")))
      << a;
  EXPECT_NE(a, b);
  if (old)
    setenv("TILECRYPT_TEMP_DIR", saved.c_str(), 1);
  else
    unsetenv("TILECRYPT_TEMP_DIR");
}
