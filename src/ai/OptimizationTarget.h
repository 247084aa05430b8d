#ifndef SRC_AI_OPTIMIZATIONTARGET_H
#define SRC_AI_OPTIMIZATIONTARGET_H

#include <cstdint>

namespace tilecrypt {

/// What the HE profile optimizer minimizes.
enum OPTIMIZATION_TARGET : int32_t
{
  SERVER_SIDE_CPU_PER_SAMPLE = 0,
  CLIENT_SIDE_CPU_PER_SAMPLE = 1,
  END_TO_END_LATENCY_PER_SAMPLE = 2
};

} // namespace tilecrypt

#endif
