#ifndef SRC_HEBASE_UTILS_DIRECTORIES_H
#define SRC_HEBASE_UTILS_DIRECTORIES_H

#include <string>

namespace tilecrypt {

// Each directory comes from its environment variable, read at every call;
// when the variable is not set, a fixed relative default is returned.
// Nothing is checked, normalised or created.

/// TILECRYPT_RESOURCES_DIR, default "../resources".
std::string getResourcesDir();
/// TILECRYPT_OUTPUT_DIR, default "./output".
std::string getOutputDir();
/// TILECRYPT_EXAMPLES_OUTPUT_DIR, default "./output".
std::string getExamplesOutputDir();
/// TILECRYPT_TESTS_OUTPUT_DIR, default "./output".
std::string getTestsOutputDir();
/// TILECRYPT_TEMP_DIR, default "./tilecrypt_tmp".
std::string getBaseTempDir();
/// TILECRYPT_EXAMPLES_DIR, default "../examples".
std::string getExamplesDir();
/// TILECRYPT_DATA_SETS_DIR, default "../examples/data".
std::string getDataSetsDir();
/// TILECRYPT_TEST_DATA_DIR, default "../test/data".
std::string getTestDataDir();

/// A fresh path under the base temporary directory:
/// getBaseTempDir() + "/tilecrypt_" + <microseconds since the epoch> + "_" +
/// <six random digits>. Nothing is created.
std::string getUniqueTempDir();

} // namespace tilecrypt

#endif
