/*
 * Checks the messages and laziness of always_assert and always_assert_msg. A failed check throws
 * assert_error naming the file, line, enclosing function and asserted expression text, followed by
 * the details after a blank. messageOf only catches std::runtime_error, so these tests also need
 * assert_error to derive from it.
 */
#include "hebase/utils/Assert.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

using namespace tilecrypt;

namespace {

struct Checked
{
  // A failure here reports the constructor's name, Checked, as the function.
  explicit Checked(int v) { always_assert(v > 0); }
  static void init(bool ok) { always_assert_msg(ok == true, std::string("detail 7")); }
  static void emptyDetails() { always_assert_msg(1 + 1 == 3, std::string()); }
};

std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(AssertTest, MessageNamesFileFunctionAndExpression)
{
  std::string msg = messageOf([] { Checked c(0); });
  std::regex expected(".*AssertTest\\.cpp:[0-9]+: Checked: Assertion failed: v > 0$");
  EXPECT_TRUE(std::regex_match(msg, expected)) << msg;

  msg = messageOf([] { Checked::init(false); });
  expected = std::regex(".*AssertTest\\.cpp:[1-9][0-9]*: init: Assertion failed: ok == true detail 7$");
  EXPECT_TRUE(std::regex_match(msg, expected)) << msg;
}

TEST(AssertTest, EmptyDetailsStillAppendBlank)
{
  std::string msg = messageOf([] { Checked::emptyDetails(); });
  // The last 11 characters are the expression plus a blank, even when the details are empty.
  EXPECT_EQ(msg.substr(msg.size() - 11), "1 + 1 == 3 ");
}

TEST(AssertTest, PassingCheckDoesNotEvaluateDetailsOrThrow)
{
  int evaluated = 0;
  auto details = [&] { ++evaluated; return std::string("x"); };
  // Details are only built when the check fails.
  EXPECT_NO_THROW(always_assert_msg(true, details()));
  EXPECT_EQ(evaluated, 0);
  EXPECT_THROW(always_assert(false), assert_error);
  try {
    always_assert(2 < 1);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failed: 2 < 1"), std::string::npos);
  }
}
