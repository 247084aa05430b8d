/*
 * Tests the process-wide internal flags object returned by tilecryptInternalFlags(): its defaults,
 * setting values by name through InternalFlags::setParameter, rejection of bad names and values,
 * and the help text. The fixture copies the whole flags object in SetUp and assigns it back in
 * TearDown, so each test may change flags without affecting the next one. errorOf turns a thrown
 * invalid_argument into its message text, or an empty string when the call is accepted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "hebase/utils/Directories.h"
#include "hebase/utils/InternalFlags.h"

using namespace tilecrypt;

namespace {

class FlagsTest : public ::testing::Test
{
protected:
  // Snapshot of every flag taken before the test; TearDown assigns it back in one step, so no test
  // needs to undo its own changes.
  InternalFlags saved;
  void SetUp() override { saved = tilecryptInternalFlags(); }
  void TearDown() override { tilecryptInternalFlags() = saved; }
};

// Only invalid_argument is caught; any other exception escapes and fails the test. An empty result
// means setParameter accepted the value, so comparing against a message also checks that a throw
// happened.
std::string errorOf(const std::string& name, const std::string& value)
{
  try {
    InternalFlags::setParameter(name, value);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST_F(FlagsTest, DefaultsAtLoad)
{
  const InternalFlags& f = tilecryptInternalFlags();
  EXPECT_FALSE(f.lazyGpu);
  EXPECT_FALSE(f.useTileMappingRepository);
  EXPECT_FALSE(f.optimizerFixedBootstrapConfig);
  EXPECT_TRUE(f.transformerUseSplitDims);
  EXPECT_FALSE(f.encodeWithMTile);
  EXPECT_TRUE(f.gpuOptimizedMatVec);
  EXPECT_TRUE(f.timeEachTcNodeSeparately);
  EXPECT_FALSE(f.saveCircuitToFile);
  EXPECT_FALSE(f.loadCircuitFromFile);
  EXPECT_FALSE(f.leveledRawValuesSimpleDupCompression);
  EXPECT_TRUE(f.allowPolyNormalization);
  EXPECT_TRUE(f.multiTcNodeActivationCompression);
  EXPECT_EQ(f.gpuMemNumDevices, 4);
  EXPECT_EQ(f.transformerComplexPackedMode,
            TRANSFORMER_COMPLEX_PACKED_COMMON_DIM);
  // Taken from the output directory as it was when the library loaded.
  EXPECT_EQ(f.cachedCircuitFile, getOutputDir() + "/cached_circuit.bin");
}

// The global flags keep the path computed when they were built, while a freshly constructed
// InternalFlags reads the directory again, so a later environment change only reaches new objects.
TEST_F(FlagsTest, CachedCircuitFileKeepsLoadTimeDirectory)
{
  const char* old = std::getenv("TILECRYPT_OUTPUT_DIR");
  std::string before = tilecryptInternalFlags().cachedCircuitFile;
  setenv("TILECRYPT_OUTPUT_DIR", "/tmp/elsewhere", 1);
  EXPECT_EQ(getOutputDir(), "/tmp/elsewhere");
  EXPECT_EQ(tilecryptInternalFlags().cachedCircuitFile, before);
  EXPECT_EQ(InternalFlags().cachedCircuitFile,
            "/tmp/elsewhere/cached_circuit.bin");
  // Puts the variable back as it was, unsetting it if it was absent, so later tests see the
  // load-time directory.
  if (old != nullptr)
    setenv("TILECRYPT_OUTPUT_DIR", old, 1);
  else
    unsetenv("TILECRYPT_OUTPUT_DIR");
}

TEST_F(FlagsTest, SetBooleanByName)
{
  // Each name must accept both lowercase spellings without throwing; the loop leaves every one of
  // them at true before the single-flag checks below.
  for (const std::string name : {"allowPolyNormalization",
                                 "transformerUseSplitDims",
                                 "timeEachTcNodeSeparately",
                                 "multiTcNodeActivationCompression",
                                 "leveledRawValuesSimpleDupCompression"}) {
    InternalFlags::setParameter(name, "false");
    InternalFlags::setParameter(name, "true");
  }
  InternalFlags::setParameter("allowPolyNormalization", "false");
  EXPECT_FALSE(tilecryptInternalFlags().allowPolyNormalization);
  InternalFlags::setParameter("leveledRawValuesSimpleDupCompression", "true");
  EXPECT_TRUE(tilecryptInternalFlags().leveledRawValuesSimpleDupCompression);
}

TEST_F(FlagsTest, SetPackingModeByName)
{
  // Values are given as the full enumerator name; here NONE stores 0 and OTHER_DIM stores 1.
  InternalFlags::setParameter("transformerComplexPackedMode",
                              "TRANSFORMER_COMPLEX_PACKED_NONE");
  EXPECT_EQ(tilecryptInternalFlags().transformerComplexPackedMode, 0);
  InternalFlags::setParameter("transformerComplexPackedMode",
                              "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM");
  EXPECT_EQ(tilecryptInternalFlags().transformerComplexPackedMode, 1);
}

// Three failure kinds: boolean values are case-sensitive, lazyGpu is a field but not settable by
// name, and a shortened enumerator name is refused. After each rejected call the flag still holds
// its earlier value.
TEST_F(FlagsTest, RejectedValuesLeaveFlagsUnchanged)
{
  EXPECT_EQ(errorOf("allowPolyNormalization", "True"),
            "Received illegal value 'True' for boolean parameter "
            "allowPolyNormalization. Expecting 'true' or 'false'");
  EXPECT_TRUE(tilecryptInternalFlags().allowPolyNormalization);
  EXPECT_EQ(errorOf("lazyGpu", "true"), "Unknown parameter 'lazyGpu'");
  EXPECT_FALSE(tilecryptInternalFlags().lazyGpu);
  EXPECT_EQ(errorOf("transformerComplexPackedMode", "NONE"),
            "Illegal value 'NONE' supplied to parameter "
            "transformerComplexPackedMode");
  EXPECT_EQ(tilecryptInternalFlags().transformerComplexPackedMode,
            TRANSFORMER_COMPLEX_PACKED_COMMON_DIM);
}

// Only the six name-settable parameters appear, sorted by name, each as a tab, the name, two tabs,
// the description and a newline; lazyGpu is absent.
TEST_F(FlagsTest, PrintHelp)
{
  testing::internal::CaptureStdout();
  InternalFlags::printHelp();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\tallowPolyNormalization\t\tWhether polynomial nodes may be "
            "normalized to save multiplication depth.\n"
            "\tleveledRawValuesSimpleDupCompression\t\tWhether to compress "
            "circuit InputPtxt nodes using repeated real values.\n"
            "\tmultiTcNodeActivationCompression\t\tWhether packing compression "
            "is performed before groups of activation nodes.\n"
            "\ttimeEachTcNodeSeparately\t\tWhether internal timer profiling is "
            "applied to each node separately.\n"
            "\ttransformerComplexPackedMode\t\tType of complex packing used.\n"
            "\ttransformerUseSplitDims\t\tWhether transformer runs pack data "
            "with split dims.\n");
}
