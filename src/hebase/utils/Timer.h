#ifndef SRC_HEBASE_UTILS_TIMER_H
#define SRC_HEBASE_UTILS_TIMER_H

#include <chrono>
#include <cstdint>

namespace tilecrypt {

/// A stopwatch measuring one interval, optionally into a caller's variable.
class Timer
{
  int64_t elapsed = 0;
  std::chrono::system_clock::time_point startTime;
  long* target = nullptr;

public:
  /// Starts measuring.
  Timer();

  /// Starts measuring; stop() writes the elapsed microseconds to target.
  explicit Timer(long& target);

  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Measures the microseconds since construction and writes them to the
  /// target, when there is one.
  void stop();
};

} // namespace tilecrypt

#endif
