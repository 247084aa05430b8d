#include "hebase/mockup/TimerSectionGuard.h"

#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

TimerSectionGuard::TimerSectionGuard(const std::string& name)
{
  TilecryptTimer::push(name);
}

TimerSectionGuard::~TimerSectionGuard()
{
  // push and pop are paired, so pop cannot find the root here; a destructor
  // must not throw in any case.
  try {
    TilecryptTimer::pop();
  } catch (...) {
  }
}

} // namespace tilecrypt
