/*
 * A stopwatch measuring wall-clock microseconds since construction, copied into a bound variable
 * when there is one.
 */
#include "hebase/utils/Timer.h"

namespace tilecrypt {

Timer::Timer() : startTime(std::chrono::system_clock::now()) {}

Timer::Timer(long& target)
    : startTime(std::chrono::system_clock::now()), target(&target)
{}

// Destruction stops again, overwriting target with the longer interval.
Timer::~Timer() { stop(); }

void Timer::stop()
{
  auto now = std::chrono::system_clock::now();
  elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - startTime)
          .count() /
      1000;
  if (target != nullptr)
    *target = elapsed;
}

} // namespace tilecrypt
