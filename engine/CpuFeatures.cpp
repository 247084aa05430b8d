/*
 * Detects which vector instruction sets the processor offers and keeps the two process-wide
 * switches that pick kernels. Each detector queries the processor only when built for x86-64 with
 * a GCC-compatible compiler and reports false elsewhere. Its result is cached in a function-local
 * static, so detection runs once, on the first query. Both switches are atomics seeded from
 * environment variables on first use and replaced with exchange, which returns the earlier
 * setting.
 */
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

bool detectAvx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

bool detectAvx2Fma() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// A variable counts as set when it exists, is non-empty and is not exactly "0": "1" or "yes" set
// it, while "" or "0" leave it unset.
bool envSet(const char* name) {
  const char* env = std::getenv(name);
  return env && *env && std::strcmp(env, "0") != 0;
}

std::atomic<bool>& forcedFlag() {
  // The environment is read on the first call rather than during static initialisation, so the
  // flag is valid even when first queried from another static initialiser.
  static std::atomic<bool> flag{envSet("TILECRYPT_ENGINE_AVX2")};
  return flag;
}

bool initialEnabled() { return !envSet("TILECRYPT_ENGINE_PORTABLE"); }

std::atomic<bool>& enabledFlag() {
  static std::atomic<bool> flag{initialEnabled()};
  return flag;
}

}  // namespace

bool cpuHasAvx512Ifma() {
  static const bool has = detectIfma();
  return has;
}

bool cpuHasAvx512() {
  static const bool has = detectAvx512();
  return has;
}

bool cpuHasAvx2Fma() {
  static const bool has = detectAvx2Fma();
  return has;
}

// A relaxed load is enough because nothing else is published through this flag; readers only need
// the bool itself.
bool avx2KernelsForced() { return forcedFlag().load(std::memory_order_relaxed); }

// The earlier value is returned so that a test can put the setting back after exercising one path.
bool setAvx2KernelsForced(bool forced) { return forcedFlag().exchange(forced); }

bool vectorKernelsEnabled() { return enabledFlag().load(std::memory_order_relaxed); }

bool setVectorKernelsEnabled(bool enabled) { return enabledFlag().exchange(enabled); }

}  // namespace tilecrypt::engine
