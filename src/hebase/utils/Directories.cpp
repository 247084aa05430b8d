/*
 * Resolves the program's working directories from environment variables, each getter passing its
 * own variable name and relative default to one shared lookup, and builds per-run temporary paths
 * under the base temporary directory.
 */
#include "hebase/utils/Directories.h"

#include <chrono>
#include <cstdlib>

#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// A variable that is set but empty is returned as the empty string, not replaced by the default.
std::string getDirFromEnv(const char* variable, const char* defaultDir)
{
  const char* value = std::getenv(variable);
  if (value != nullptr)
    return value;
  return defaultDir;
}

} // namespace

std::string getResourcesDir()
{
  return getDirFromEnv("TILECRYPT_RESOURCES_DIR", "../resources");
}

std::string getOutputDir()
{
  return getDirFromEnv("TILECRYPT_OUTPUT_DIR", "./output");
}

std::string getExamplesOutputDir()
{
  return getDirFromEnv("TILECRYPT_EXAMPLES_OUTPUT_DIR", "./output");
}

std::string getTestsOutputDir()
{
  return getDirFromEnv("TILECRYPT_TESTS_OUTPUT_DIR", "./output");
}

std::string getBaseTempDir()
{
  return getDirFromEnv("TILECRYPT_TEMP_DIR", "./tilecrypt_tmp");
}

std::string getExamplesDir()
{
  return getDirFromEnv("TILECRYPT_EXAMPLES_DIR", "../examples");
}

std::string getDataSetsDir()
{
  return getDirFromEnv("TILECRYPT_DATA_SETS_DIR", "../examples/data");
}

std::string getTestDataDir()
{
  return getDirFromEnv("TILECRYPT_TEST_DATA_DIR", "../test/data");
}

std::string getUniqueTempDir()
{
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // Integer division turns nanoseconds into microseconds, e.g. 5,123,999 ns becomes 5123 µs; the
  // random suffix added below lowers the chance that two calls in the same microsecond give the
  // same path.
  long long micros =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() /
      1000;
  return getBaseTempDir() + "/tilecrypt_" + std::to_string(micros) + "_" +
         std::to_string(MathUtils::randInt(100000, 999999));
}

} // namespace tilecrypt
