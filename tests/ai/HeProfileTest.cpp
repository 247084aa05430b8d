// HE profiles and model measures: binary, JSON text and file forms, the
// security level a read profile names, target values and printouts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/HeProfile.h"
#include "ai/ModelMeasures.h"
#include "hebase/utils/JsonWrapper.h"

using namespace tilecrypt;

namespace {

// Writes the full saved form of any Saveable into a string. Tests compare objects by these bytes
// and feed them back to load or loadWithoutContext, so the bytes must carry what
// loadWithoutContext needs to pick the type.
std::string bytesOf(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

// Every field gets a distinct value, so a field lost in a round trip shows up. The CPU times also
// feed the target-value sums below: predict 1000, fit 4000, client side 30 + 12, AES input 7 + 3
// and generic input 5.
ModelMeasures someMeasures()
{
  ModelMeasures m;
  m.predictCpuTime = 1000;
  m.fitCpuTime = 4000;
  m.encryptInputCpuTime = 30;
  m.decryptOutputCpuTime = 12;
  m.decryptAesInputCpuTime = 7;
  m.packAesInputCpuTime = 3;
  m.adjustGenericInputCpuTime = 5;
  m.modelMemory = 2500000;
  m.latency = 800;
  m.throughput = 12.5;
  m.chainIndexConsumedByModel = 4;
  m.chainIndexConsumedTotal = 5;
  m.bootstraps = 2;
  m.usedRotations = {-4, 1, 8};
  return m;
}

// Moves every member off its default. The circuit RAM limit 3 << 30 does not fit a 32-bit int, the
// GPU limit -1 prints as "Default", and the insecure requirement makes reading this profile's text
// print the security warning.
HeProfile fullProfile()
{
  HeProfile p;
  p.heConfReq = HeConfigRequirement::insecure(512, 6, 30, 10);
  p.modelMeasures = someMeasures();
  p.contextName = "SEAL_CKKS";
  p.fitMode = true;
  p.tileLayout = TTShape({16, 32});
  p.modeName = "FITMODE";
  p.optimalBatchSize = 16;
  p.isModelEncrypted = false;
  p.circuitOptimization = true;
  p.circuitSchedulingStrategy = "greedy";
  p.circuitNumThreads = 6;
  p.circuitMemoryLimit = 3LL << 30;
  p.circuitGpuWorkers = 2;
  p.circuitGpuMemoryLimit = -1;
  p.lazyMode = LAZY_LOADING;
  p.lazyLoadDir = "weights";
  p.baseChainIndex = 6;
  p.useAesInputs = true;
  p.useGenericPackingInputs = true;
  p.optimizedDevice = DEVICE_GPU;
  p.hybridDeviceUtilization = true;
  return p;
}

} // namespace

TEST(ModelMeasuresTest, FormsAndPrint)
{
  ModelMeasures m;
  std::ostringstream body;
  m.saveImpl(body);
  // Pins the byte count of a default measures body, so any field added to or dropped from the
  // layout changes this number.
  EXPECT_EQ(body.str().size(), 168u);

  const ModelMeasures full = someMeasures();
  ModelMeasures loaded;
  std::istringstream in(bytesOf(full));
  loaded.load(in);
  EXPECT_EQ(loaded, full);
  std::istringstream byName(bytesOf(full));
  // The type comes from the stream itself. The reference dynamic_cast throws std::bad_cast if
  // another type was built.
  auto generic = Saveable::loadWithoutContext(byName);
  EXPECT_EQ(dynamic_cast<ModelMeasures&>(*generic), full);

  JsonWrapper jw;
  jw.init();
  full.toJson(jw, "m.");
  ModelMeasures fromJson;
  // usedRotations is preset here and again in expected, because the JSON form does not carry the
  // rotations and fromJson leaves them as they were.
  fromJson.usedRotations = {2};
  fromJson.fromJson(jw, "m.");
  ModelMeasures expected = full;
  expected.usedRotations = {2};
  EXPECT_EQ(fromJson, expected);
  JsonWrapper empty;
  // An uninitialised wrapper makes toJson throw.
  EXPECT_THROW(full.toJson(empty, ""), std::exception);

  std::ostringstream plain;
  m.debugPrint("", VERBOSITY_REGULAR, plain);
  // With an empty label, no separator follows "Model measures". The default bootstraps value is
  // -1, and the other default fields add no lines.
  EXPECT_EQ(plain.str(), "Model measuresRequired bootstrap operations: -1\n");
  ModelMeasures latencyParts;
  latencyParts.clientLatency = latencyParts.serverLatency = 5;
  latencyParts.clientUploadTime = latencyParts.serverUploadTime = 5;
  latencyParts.modelMemory = 2500000;
  std::ostringstream parts;
  // The latency and upload parts set to 5 still add no lines at regular verbosity. Only the model
  // memory shows, with 2500000 bytes printed as 2.50 MB.
  latencyParts.debugPrint("t", VERBOSITY_REGULAR, parts);
  EXPECT_EQ(parts.str(), "Model measures t:Required bootstrap operations: -1\n"
                         "Estimated model memory (MB): 2.50\n");
  std::ostringstream none;
  // VERBOSITY_NONE prints nothing, even for a fully set measures.
  full.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(HeProfileTest, BinaryFormKeepsEveryMember)
{
  const HeProfile full = fullProfile();
  const std::string saved = bytesOf(full);
  HeProfile loaded;
  std::istringstream in(saved);
  loaded.load(in);
  // Saving the loaded profile again gives the same bytes, so every member that is written is also
  // read back.
  EXPECT_EQ(bytesOf(loaded), saved);
  // 3 << 30 = 3221225472 is above the 32-bit range, so this checks that the limit is held as 64
  // bits.
  EXPECT_EQ(loaded.getCircuitMemoryLimit(), 3LL << 30);
  EXPECT_EQ(loaded.getCircuitGpuMemoryLimit(), -1);
  EXPECT_EQ(loaded.getModelMeasures().usedRotations, full.modelMeasures.usedRotations);

  std::istringstream byName(saved);
  auto generic = Saveable::loadWithoutContext(byName);
  EXPECT_EQ(bytesOf(*generic), saved);

  // A truncated form changes nothing.
  HeProfile target;
  // Dropping the last 3 bytes makes load throw. target must then still save exactly like a default
  // profile, so load commits nothing on failure.
  std::istringstream cut(saved.substr(0, saved.size() - 3));
  EXPECT_THROW(target.load(cut), std::exception);
  EXPECT_EQ(bytesOf(target), bytesOf(HeProfile()));
}

TEST(HeProfileTest, JsonTextAndFile)
{
  HeProfile def;
  JsonWrapper jw;
  // A default tile layout has no dimensions. Its JSON holds num_dims 0 and no per-dimension keys.
  jw.load(def.toString());
  EXPECT_EQ(jw.getInt("tile_layout.num_dims"), 0);
  EXPECT_FALSE(jw.doesKeyExist("tile_layout.t1"));
  HeProfile back;
  // A layout set beforehand is replaced by the empty one that was read, not kept.
  back.tileLayout = TTShape({4});
  back.fromString(def.toString());
  EXPECT_EQ(back.getTileLayout().getNumDims(), 0);

  const HeProfile full = fullProfile();
  const std::string text = full.toString();
  jw.load(text);
  // Each dimension's tile size is written under t1, t2 and so on.
  EXPECT_EQ(jw.getInt("tile_layout.t1"), 16);
  EXPECT_EQ(jw.getInt("tile_layout.t2"), 32);
  EXPECT_EQ(jw.getInt64("circuit_memory_limit"), 3LL << 30);
  HeProfile parsed;
  parsed.fromString(text);
  EXPECT_EQ(parsed.toString(), text);
  // TTShape({16, 32}) gives only tile sizes, so the original size of dimension 1 reads back as -1
  // while its tile size is 32.
  EXPECT_EQ(parsed.getTileLayout().getDim(1).getOriginalSize(), -1);
  EXPECT_EQ(parsed.getTileLayout().getDim(1).getTileSize(), 32);

  // Writes to the working directory and overwrites the file on every run.
  full.toJsonFile("he_profile_test.json");
  HeProfile fromFile;
  fromFile.fromJsonFile("he_profile_test.json");
  EXPECT_EQ(fromFile.toString(), text);
  EXPECT_THROW(fromFile.fromJsonFile("no_such_profile.json"), std::runtime_error);

  // Failures are wrapped and leave the profile as it was.
  auto replaced = [&](const std::string& key, const std::string& value) {
    JsonWrapper w;
    w.load(text);
    w.setString(key, value);
    return w.toString();
  };
  JsonWrapper noMode;
  noMode.load(text);
  std::string withoutMode = text;
  const size_t at = withoutMode.find("\"mode_name\"");
  ASSERT_NE(at, std::string::npos);
  // The quoted key "mode_name" is 11 characters long. Renaming it leaves the required mode key
  // missing.
  withoutMode.replace(at, 11, "\"other_key\"");
  struct Case
  {
    std::string text;
    std::string start;
  };
  // Each case gives broken text and the prefix its error must start with. The wrapper's text comes
  // first, followed by the inner message where the test pins one.
  const std::vector<Case> cases = {
    {replaced("lazy_mode", "3"),
     "Loading HE profile from string failed: Invalid lazy mode: 3"},
    {withoutMode, "Loading HE profile from string failed: "},
    {"{not json", "Loading HE profile from string failed: "},
    {replaced("he_conf_req.security_level", "100"),
     "Loading HE profile from string failed: HE profile names security "
     "level 100"},
    {replaced("he_conf_req.security_level", "-1"),
     "Loading HE profile from string failed: HE profile names security "
     "level -1"},
  };
  for (const Case& c : cases) {
    HeProfile target;
    const std::string error = errorOf([&] { target.fromString(c.text); });
    // find returning 0 means the message starts with the expected prefix. The cases with an empty
    // detail check only the wrapper.
    EXPECT_EQ(error.find(c.start), 0u) << error;
    // A failed read leaves the profile equal to a default one.
    EXPECT_EQ(target.toString(), HeProfile().toString());
    // The thrown runtime_error holds the inner exception nested inside it, which rethrow_if_nested
    // throws again.
    try {
      target.fromString(c.text);
    } catch (const std::runtime_error& e) {
      EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
    }
  }

  // A profile that turns security off says so.
  testing::internal::CaptureStderr();
  HeProfile insecure;
  // Reading a profile whose requirement is insecure writes the warning to stderr.
  insecure.fromString(text);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: security will be off in this run.\n");
}

TEST(HeProfileTest, TargetValuesAndHelpers)
{
  HeProfile p;
  p.modelMeasures = someMeasures();
  p.optimalBatchSize = 8;
  // 1000 predict CPU time / batch 8 = 125.
  EXPECT_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 125);
  p.optimalBatchSize = -1;
  // A batch size of -1 skips the division, giving the raw 1000.
  EXPECT_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 1000);
  // 30 encrypt input + 12 decrypt output = 42.
  EXPECT_EQ(p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE), 42);
  EXPECT_EQ(p.getOptimizationTargetValue(END_TO_END_LATENCY_PER_SAMPLE), 800);
  EXPECT_EQ(errorOf([&] {
              // 7 is not an enumerator, so the unknown-target error names the raw number.
              p.getOptimizationTargetValue(static_cast<OPTIMIZATION_TARGET>(7));
            }),
            "Unknown optimization target: 7");
  p.useGenericPackingInputs = true;
  // Generic packing adds its 5: 1000 + 5 = 1005.
  EXPECT_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 1005);
  p.useAesInputs = true;
  // AES inputs add 7 + 3: 1005 + 10 = 1015.
  EXPECT_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 1015);
  EXPECT_EQ(errorOf([&] { p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE); }),
            "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only "
            "supported optimization target");
  p.fitMode = true;
  // Fit mode uses fitCpuTime in place of predictCpuTime: 4000 + 15 = 4015.
  EXPECT_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 4015);
  EXPECT_EQ(errorOf([&] { p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE); }),
            "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported "
            "optimization target");

  // The optimal batch size comes out as 128, the last tile dimension. The base chain index equals
  // the requirement's depth of 7.
  HeProfile test = HeProfile::createForTest(
    HeConfigRequirement::insecure(512, 7, 30, 10), TTShape({4, 128}), "m", 1,
    false, true, LAZY_ENCODING, false, "SEAL_CKKS");
  EXPECT_EQ(test.getOptimalBatchSize(), 128);
  EXPECT_EQ(test.getBaseChainIndex(), 7);
  EXPECT_EQ(test.getLazyMode(), LAZY_ENCODING);
  // The same call with 2 as the fourth argument and the lazy mode NONE throws.
  EXPECT_ANY_THROW(HeProfile::createForTest(
    HeConfigRequirement::insecure(512, 7, 30, 10), TTShape({4, 128}), "m", 2,
    false, true, NONE, false, "SEAL_CKKS"));
  // Switches the context name to Mockup_Mockup and the security level to 0.
  test.setNotSecureMockup();
  EXPECT_EQ(test.getContextName(), "Mockup_Mockup");
  EXPECT_EQ(test.getHeConfigRequirement().securityLevel, 0);
}

TEST(HeProfileTest, DebugPrint)
{
  HeProfile p;
  std::ostringstream none;
  p.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  // The label follows "HE profile". A batch size of -1 prints "N/A", no circuit lines appear while
  // circuit optimization is off, and fitMode false prints "predict".
  p.debugPrint("x", VERBOSITY_REGULAR, out);
  const std::string text = out.str();
  EXPECT_EQ(text.find("HE profile x:"), 0u);
  EXPECT_NE(text.find("Optimal batch size: N/A\n"), std::string::npos);
  EXPECT_EQ(text.find("Circuit"), std::string::npos);
  EXPECT_NE(text.find("Mode: predict\n"), std::string::npos);

  HeProfile full = fullProfile();
  // -1 threads prints "Default", as the GPU memory limit of -1 does.
  full.circuitNumThreads = -1;
  std::ostringstream fullOut;
  full.debugPrint("", VERBOSITY_REGULAR, fullOut);
  const std::string f = fullOut.str();
  // The RAM limit prints as a whole byte count. The predict time 1000 and latency 800 print as
  // 0.00 at two decimals in seconds.
  for (const char* line :
       {"Circuit scheduling strategy: greedy\n",
        "Circuit number of CPU workers: Default\n",
        "Circuit RAM memory limit: 3221225472\n",
        "Circuit GPU memory limit: Default\n", "Lazy load dir: weights\n",
        "Device optimized for: GPU\n", "Optimal batch size: 16\n",
        "Estimated predict CPU time (s): 0.00\n",
        "Estimated model memory (MB): 2.50\n",
        "Estimated end-to-end inference latency (s): 0.00\n"})
    EXPECT_NE(f.find(line), std::string::npos) << line;
}
