#include "engine/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tilecrypt::engine {

namespace {

bool detectIfma() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512ifma");
#else
  return false;
#endif
}

bool initialEnabled() {
  const char* env = std::getenv("TILECRYPT_ENGINE_PORTABLE");
  return !(env && *env && std::strcmp(env, "0") != 0);
}

std::atomic<bool>& enabledFlag() {
  static std::atomic<bool> flag{initialEnabled()};
  return flag;
}

}  // namespace

bool cpuHasAvx512Ifma() {
  static const bool has = detectIfma();
  return has;
}

bool vectorKernelsEnabled() { return enabledFlag().load(std::memory_order_relaxed); }

bool setVectorKernelsEnabled(bool enabled) { return enabledFlag().exchange(enabled); }

}  // namespace tilecrypt::engine
