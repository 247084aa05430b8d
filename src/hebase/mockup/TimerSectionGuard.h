#ifndef SRC_HEBASE_MOCKUP_TIMERSECTIONGUARD_H
#define SRC_HEBASE_MOCKUP_TIMERSECTIONGUARD_H

#include <string>

namespace tilecrypt {

/// Opens a section of the section timer (TilecryptTimer::push) for the
/// lifetime of the object and closes it on every exit, exceptions included.
class TimerSectionGuard
{
public:
  explicit TimerSectionGuard(const std::string& name);
  ~TimerSectionGuard();

  TimerSectionGuard(const TimerSectionGuard&) = delete;
  TimerSectionGuard& operator=(const TimerSectionGuard&) = delete;
};

} // namespace tilecrypt

#endif
