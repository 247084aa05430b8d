#ifndef TESTS_ER_ERTESTUTILS_H
#define TESTS_ER_ERTESTUTILS_H

#include <exception>
#include <functional>
#include <string>

namespace tilecrypt::er::ertest {

/// The message of the exception f throws; empty when it throws none.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace tilecrypt::er::ertest

#endif
