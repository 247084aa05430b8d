#ifndef SRC_HEBASE_UTILS_MAINTHREADID_H
#define SRC_HEBASE_UTILS_MAINTHREADID_H

#include <pthread.h>

namespace tilecrypt {

/// Identity of the thread that loaded the library. Only this thread moves
/// the current section of the section timers.
class MainThreadId
{
public:
  static pthread_t mainThreadId;

  /// Whether the calling thread is the one that loaded the library.
  static bool isMainThread();
};

} // namespace tilecrypt

#endif
