/*
 * Records the thread that runs static initialisation and compares callers against it.
 */
#include "hebase/utils/MainThreadId.h"

namespace tilecrypt {

pthread_t MainThreadId::mainThreadId = pthread_self();

bool MainThreadId::isMainThread()
{
  return pthread_equal(pthread_self(), mainThreadId) != 0;
}

} // namespace tilecrypt
