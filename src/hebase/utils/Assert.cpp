/*
 * Builds the message of a failed internal check and throws it as assert_error. Both
 * always_assert_fail overloads share one formatter, so the optional details only ever follow the
 * fixed location and expression prefix.
 */
#include "hebase/utils/Assert.h"

#include <sstream>

namespace tilecrypt {

assert_error::assert_error(const std::string& message)
    : std::runtime_error(message)
{
}

assert_error::~assert_error() = default;

namespace {

// The prefix has no trailing newline, so the overload with details can append to it directly.
std::string assertMessage(const char* expression,
                          const char* file,
                          unsigned int line,
                          const char* function)
{
  std::ostringstream out;
  out << file << ":" << line << ": " << function
      << ": Assertion failed: " << expression;
  return out.str();
}

} // namespace

void always_assert_fail(const char* expression,
                        const char* file,
                        unsigned int line,
                        const char* function)
{
  throw assert_error(assertMessage(expression, file, line, function));
}

void always_assert_fail(const char* expression,
                        const char* file,
                        unsigned int line,
                        const char* function,
                        const std::string& details)
{
  // The details follow one blank: a check on "n > 0" with details "n=-3" ends in "Assertion
  // failed: n > 0 n=-3".
  throw assert_error(assertMessage(expression, file, line, function) + " " +
                     details);
}

} // namespace tilecrypt
