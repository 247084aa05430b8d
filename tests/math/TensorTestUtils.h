#ifndef TESTS_MATH_TENSORTESTUTILS_H
#define TESTS_MATH_TENSORTESTUTILS_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/DoubleTensor.h"

namespace tilecrypt {

/// Runs f and checks that it throws an E whose message contains text.
template <typename E>
void expectThrowWith(const std::function<void()>& f, const std::string& text)
{
  try {
    f();
  } catch (const E& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos)
        << "message: " << e.what() << "\nexpected to contain: " << text;
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type, message: " << e.what();
    return;
  }
  ADD_FAILURE() << "no exception, expected one containing: " << text;
}

/// Checks for a failed internal check with the given condition text.
inline void expectAssert(const std::function<void()>& f, const std::string& cond)
{
  expectThrowWith<assert_error>(f, "Assertion failed: " + cond);
}

/// A tensor of the given shape filled from row-major values.
inline DoubleTensor rowMajor(const std::vector<int>& shape,
                             const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

} // namespace tilecrypt

#endif
