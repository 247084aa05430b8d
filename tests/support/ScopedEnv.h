#ifndef TESTS_SUPPORT_SCOPEDENV_H
#define TESTS_SUPPORT_SCOPEDENV_H

// Sets an environment variable for one scope and puts back what it was.

#include <cstdlib>
#include <string>

namespace tilecrypt::testsupport {

class ScopedEnv
{
public:
  ScopedEnv(const std::string& name, const std::string& value) : name(name)
  {
    const char* old = std::getenv(name.c_str());
    hadOld = old != nullptr;
    if (old)
      saved = old;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv()
  {
    if (hadOld)
      setenv(name.c_str(), saved.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name, saved;
  bool hadOld = false;
};

} // namespace tilecrypt::testsupport

#endif
