#ifndef SRC_HEBASE_UTILS_TIMERSECTION_H
#define SRC_HEBASE_UTILS_TIMERSECTION_H

#include <string>

#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

/// A nested section of the section timer (TilecryptTimer::push), opened for
/// a scope and closed on every way out of it.
class TimerSection
{
public:
  explicit TimerSection(const std::string& name) { TilecryptTimer::push(name); }
  ~TimerSection()
  {
    try {
      TilecryptTimer::pop();
    } catch (...) {
    }
  }
  TimerSection(const TimerSection&) = delete;
  TimerSection& operator=(const TimerSection&) = delete;
};

} // namespace tilecrypt

#endif
