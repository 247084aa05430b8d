#ifndef SRC_HEBASE_UTILS_ASSERT_H
#define SRC_HEBASE_UTILS_ASSERT_H

#include <stdexcept>
#include <string>

namespace tilecrypt {

/// Exception thrown by a failed internal check. Its message names the source
/// file, line, function and the text of the failed condition.
class assert_error : public std::runtime_error
{
public:
  explicit assert_error(const std::string& message);
  ~assert_error() override;
};

/// Throws assert_error with the message
/// "<file>:<line>: <function>: Assertion failed: <expression>".
[[noreturn]] void always_assert_fail(const char* expression,
                                     const char* file,
                                     unsigned int line,
                                     const char* function);

/// As above, followed by one blank and the details.
[[noreturn]] void always_assert_fail(const char* expression,
                                     const char* file,
                                     unsigned int line,
                                     const char* function,
                                     const std::string& details);

} // namespace tilecrypt

/// A check active in every build; a false condition throws assert_error.
#define always_assert(cond)                                                    \
  do {                                                                         \
    if (!(cond))                                                               \
      ::tilecrypt::always_assert_fail(#cond, __FILE__, __LINE__, __func__);    \
  } while (false)

/// As always_assert; the details expression is evaluated only on failure.
#define always_assert_msg(cond, details)                                       \
  do {                                                                         \
    if (!(cond))                                                               \
      ::tilecrypt::always_assert_fail(#cond, __FILE__, __LINE__, __func__,     \
                                      (details));                              \
  } while (false)

#endif
