/*
 * Unit tests for the configuration value types: the rotation and conjugation policy
 * (PublicFunctions), bootstrap settings, multi-party roles and the overall HE requirement. Each
 * type is checked four ways: against its exact byte layout, built with the local i32 and b
 * helpers; for a save/load round trip through saved and reloaded; for JSON export and import under
 * a key prefix; and for its equality and validation rules. Because the byte-level expectations pin
 * the stream format, any change to field order or width in a save method must be mirrored in these
 * tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace tilecrypt;

namespace {

// Encodes v as four bytes, least significant first, to match how the saved streams store 32-bit
// integers. The cast to uint32_t makes the shifts well defined for negatives, so -3 becomes 0xfd
// 0xff 0xff 0xff.
std::string i32(int32_t v)
{
  // Starts with four zero bytes, so every index written below is in range.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  return s;
}

// One byte per bool: 1 for true, 0 for false.
std::string b(bool v) { return std::string(1, v ? '\1' : '\0'); }

template <typename T>
std::string saved(const T& obj)
{
  std::stringstream ss;
  std::streamoff n = obj.save(ss);
  EXPECT_EQ(n, static_cast<std::streamoff>(ss.str().size()));
  return ss.str();
}

// Loads bytes into a copy of target and checks that load consumed exactly the whole input. Passing
// a pre-filled target shows which fields load overwrites and which it leaves alone.
template <typename T>
T reloaded(const std::string& bytes, T target = T())
{
  std::stringstream ss(bytes);
  std::streamoff n = target.load(ss);
  EXPECT_EQ(n, static_cast<std::streamoff>(bytes.size()));
  return target;
}

// Builds a policy that asks for exactly the given rotation steps; every other field keeps its
// default.
PublicFunctions custom(std::vector<int> steps)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = steps;
  return pf;
}

} // namespace

// ---------------------------------------------------------------------------
// PublicFunctions

TEST(PublicFunctions, DefaultsAndClear)
{
  PublicFunctions pf;
  EXPECT_TRUE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());
  // After clear the object no longer counts as default, yet it is still a subset of both a custom
  // policy and the default one.
  pf.clear();
  EXPECT_FALSE(pf.isDefault());
  EXPECT_FALSE(pf.allFunctionsAndDefaultRotations());
  EXPECT_TRUE(pf.subsetOf(custom({3})));
  EXPECT_TRUE(pf.subsetOf(PublicFunctions()));
}

TEST(PublicFunctions, SubsetOf)
{
  // Each row reads as a.subsetOf(b). Custom steps must all appear in b's list: {2,4} fits inside
  // {4,8,2}, but 3 is missing. No rotations fits under any custom set, while default rotations do
  // not. Conjugation TRUE and default are compatible in both directions; TRUE or default against
  // FALSE is not.
  PublicFunctions noRot;
  noRot.rotate = NO_ROTATIONS;
  PublicFunctions conjTrue, conjFalse;
  conjTrue.conjugate = CONJUGATION_SUPPORT_TRUE;
  conjFalse.conjugate = CONJUGATION_SUPPORT_FALSE;
  struct Case
  {
    PublicFunctions a, b;
    bool expected;
  } cases[] = {
    {custom({2, 4}), custom({4, 8, 2}), true},
    {custom({2, 3}), custom({4, 8, 2}), false},
    {noRot, custom({1}), true},
    {PublicFunctions(), custom({1}), false},
    {conjTrue, PublicFunctions(), true},
    {PublicFunctions(), conjTrue, true},
    {conjTrue, conjFalse, false},
    {PublicFunctions(), conjFalse, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.a.subsetOf(c.b), c.expected);
}

TEST(PublicFunctions, EqualityComparesStepsAsSetsOfTheSameLength)
{
  // Equality treats the step lists as sets but also requires equal lengths. {1,1,2} equals
  // {2,1,2}, since both have three entries and the same set, yet differs from {1,2}.
  // sameRotationSteps compares the sets alone.
  EXPECT_TRUE(custom({1, 1, 2}) == custom({2, 1, 2}));
  EXPECT_FALSE(custom({1, 1, 2}) == custom({1, 2}));
  EXPECT_TRUE(custom({1, 1, 2}) != custom({1, 2}));
  EXPECT_TRUE(custom({1, 2}).sameRotationSteps(custom({2, 1, 1})));
}

TEST(PublicFunctions, Validate)
{
  // Giving steps without choosing custom rotations is refused. A hierarchicalRatio of 0 or 1.5 is
  // refused, while 1 is accepted.
  PublicFunctions pf;
  pf.rotationSteps = {1};
  EXPECT_THROW(pf.validate(), std::invalid_argument);
  for (float ratio : {0.0f, 1.5f}) {
    PublicFunctions p;
    p.hierarchicalRatio = ratio;
    EXPECT_THROW(p.validate(), std::invalid_argument) << ratio;
  }
  PublicFunctions one;
  one.hierarchicalRatio = 1;
  EXPECT_NO_THROW(one.validate());
}

TEST(PublicFunctions, BinaryFormAndHierarchicalVectors)
{
  PublicFunctions pf = custom({5, -3});
  // The expected stream is two true bools, three ints, the two steps 5 and -3, and a trailing
  // false for the hierarchical flag.
  EXPECT_EQ(saved(pf),
            b(true) + b(true) + i32(2) + i32(1) + i32(2) + i32(5) + i32(-3) +
              b(false));

  // Without the hierarchical flag the level vectors keep their contents.
  PublicFunctions target;
  target.level0RotationKeys = {1, 2};
  // The target starts with level0RotationKeys set. With the flag false that vector survives the
  // load, while everything else compares equal to pf.
  PublicFunctions back = reloaded(saved(pf), target);
  EXPECT_EQ(back, pf);
  EXPECT_EQ(back.level0RotationKeys, (std::vector<int>{1, 2}));

  // With the flag set, the level vectors travel in the stream. level1 comes back as given, and
  // level0 comes back as {1} even though this test set only level1.
  pf.useHierarchicalRotationKeys = true;
  pf.level1RotationKeys = {4, 16};
  back = reloaded<PublicFunctions>(saved(pf));
  EXPECT_EQ(back.level0RotationKeys, (std::vector<int>{1}));
  EXPECT_EQ(back.level1RotationKeys, (std::vector<int>{4, 16}));
}

TEST(PublicFunctions, Json)
{
  // toJson writes the step count and each step under prefix-plus-index keys, and fromJson reads
  // them back into an equal policy.
  JsonWrapper jw;
  jw.init();
  custom({5, -3}).toJson(jw, "pf.");
  EXPECT_EQ(jw.getInt("pf.num_rotation_steps"), 2);
  EXPECT_EQ(jw.getInt("pf.rotation_steps.0"), 5);
  EXPECT_EQ(jw.getInt("pf.rotation_steps.1"), -3);
  PublicFunctions back;
  back.fromJson(jw, "pf.");
  EXPECT_EQ(back, custom({5, -3}));

  // Out-of-range enum values in the JSON are rejected with a message naming the bad value. Putting
  // rotate back to 1, which fromJson accepts, isolates the conjugate check.
  jw.setInt("pf.rotate", 3);
  try {
    back.fromJson(jw, "pf.");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid rotation type: 3");
  }
  jw.setInt("pf.rotate", 1);
  jw.setInt("pf.conjugate", -1);
  try {
    back.fromJson(jw, "pf.");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid conjugate type: -1");
  }

  // A JsonWrapper that was never initialised cannot be written to, so toJson trips an assertion.
  JsonWrapper empty;
  EXPECT_THROW(PublicFunctions().toJson(empty, ""), assert_error);
}

// ---------------------------------------------------------------------------
// BootstrapConfig

TEST(BootstrapConfig, DefaultBinaryForm)
{
  // Default layout: an int, two false bools, two ints of -1, an int of 0, four true bools, three
  // false bools and a final int of 0. Reloading it compares equal.
  BootstrapConfig cfg;
  EXPECT_EQ(saved(cfg),
            i32(14) + b(false) + b(false) + i32(-1) + i32(-1) + i32(0) +
              b(true) + b(true) + b(true) + b(true) + b(false) + b(false) +
              b(false) + i32(0));
  EXPECT_TRUE(reloaded<BootstrapConfig>(saved(cfg)) == cfg);

  // useEncodingFactors is not saved: a load sets it to !reservedFlag, so
  // the factors are applied exactly once.
  cfg.useEncodingFactors = false;
  EXPECT_TRUE(reloaded<BootstrapConfig>(saved(cfg)) != cfg);
  EXPECT_TRUE(reloaded<BootstrapConfig>(saved(cfg)).useEncodingFactors);
  // With reservedFlag true, load sets useEncodingFactors to false. That now matches cfg, so the
  // round trip compares equal again.
  cfg.reservedFlag = true;
  EXPECT_TRUE(reloaded<BootstrapConfig>(saved(cfg)) == cfg);
  // Load overwrites a preset useEncodingFactors too: it is true before the load and false after,
  // because the stream's reservedFlag is true.
  BootstrapConfig target;
  target.useEncodingFactors = true;
  std::istringstream in(saved(cfg));
  target.load(in);
  EXPECT_FALSE(target.useEncodingFactors);
}

TEST(BootstrapConfig, EveryFieldTakesPartInEquality)
{
  using Change = std::function<void(BootstrapConfig&)>;
  // One mutation per field. Each must, on its own, make the config unequal to a default one, so a
  // field left out of == or != fails here with its index.
  const std::vector<Change> changes = {
    [](BootstrapConfig& c) { c.nT = 15; },
    [](BootstrapConfig& c) { c.supportComplexData = true; },
    [](BootstrapConfig& c) { c.duplicateRealInput = true; },
    [](BootstrapConfig& c) { c.targetChainIndex = 3; },
    [](BootstrapConfig& c) { c.minChainIndexForBootstrapping = 1; },
    [](BootstrapConfig& c) { c.verbose = VERBOSITY_LOW; },
    [](BootstrapConfig& c) { c.storeEncMatrices = false; },
    [](BootstrapConfig& c) { c.loadEncMatrices = false; },
    [](BootstrapConfig& c) { c.range = EXTENDED_RANGE; },
    [](BootstrapConfig& c) { c.slot2coefViaFFT = false; },
    [](BootstrapConfig& c) { c.coef2slotViaFFT = false; },
    [](BootstrapConfig& c) { c.reservedFlag = true; },
    [](BootstrapConfig& c) { c.useEncodingFactors = false; },
    [](BootstrapConfig& c) { c.useMockSin = true; },
    [](BootstrapConfig& c) { c.useMockMod = true; },
  };
  const BootstrapConfig base;
  EXPECT_TRUE(base == BootstrapConfig());
  EXPECT_FALSE(base != BootstrapConfig());
  for (size_t i = 0; i < changes.size(); ++i) {
    BootstrapConfig changed;
    changes[i](changed);
    EXPECT_TRUE(changed != base) << "field " << i;
    EXPECT_FALSE(changed == base) << "field " << i;
  }
}

TEST(BootstrapConfig, JsonHasOnlyTheChainIndexes)
{
  // JSON keeps only the two chain indexes: exactly two int keys are written. fromJson leaves other
  // fields alone, such as a preset nT of 20.
  BootstrapConfig cfg;
  cfg.targetChainIndex = 5;
  cfg.minChainIndexForBootstrapping = 2;
  JsonWrapper jw;
  jw.init();
  cfg.toJson(jw, "bootstrap_config.");
  EXPECT_EQ(jw.getAsIntMap().size(), 2u);
  BootstrapConfig back;
  back.nT = 20;
  back.fromJson(jw, "bootstrap_config.");
  EXPECT_EQ(back.targetChainIndex, 5);
  EXPECT_EQ(back.minChainIndexForBootstrapping, 2);
  EXPECT_EQ(back.nT, 20);
}

// ---------------------------------------------------------------------------
// MultiPartyConfig

TEST(MultiPartyConfig, RolesAndPrint)
{
  // A default config has participantId -1 and neither the key-owner nor the initiator role.
  MultiPartyConfig def;
  EXPECT_EQ(def.participantId, -1);
  EXPECT_FALSE(def.isKeyOwner());
  EXPECT_FALSE(def.isInitiator());

  MultiPartyConfig cfg;
  cfg.keyOwnersIds = {5, 7};
  cfg.participantId = 7;
  EXPECT_TRUE(cfg.isKeyOwner());
  EXPECT_EQ(cfg.numKeyOwners(), 2);
  std::stringstream ss;
  cfg.debugPrint("", VERBOSITY_REGULAR, ss);
  EXPECT_NE(ss.str().find("Key-owners IDs: [5,7]\n"), std::string::npos);

  // Key-owner order matters to equality: {5,7} and {7,5} differ.
  MultiPartyConfig other = cfg;
  other.keyOwnersIds = {7, 5};
  EXPECT_TRUE(cfg != other);
}

TEST(MultiPartyConfig, BinaryFormPutsAggregatorFirst)
{
  // The six-int layout is pinned byte for byte, then checked to round-trip both in binary and
  // through JSON.
  MultiPartyConfig cfg;
  cfg.participantId = 1;
  cfg.keyOwnersIds = {1, 2};
  cfg.initiatorId = 1;
  cfg.aggregatorId = 2;
  EXPECT_EQ(saved(cfg), i32(1) + i32(2) + i32(1) + i32(2) + i32(2) + i32(1));
  EXPECT_TRUE(reloaded<MultiPartyConfig>(saved(cfg)) == cfg);

  JsonWrapper jw;
  jw.init();
  cfg.toJson(jw, "mp.");
  MultiPartyConfig back;
  back.fromJson(jw, "mp.");
  EXPECT_TRUE(back == cfg);
}

// ---------------------------------------------------------------------------
// HeConfigRequirement

TEST(HeConfigRequirement, DefaultBinaryForm)
{
  // Default layout: four unset ints of -1, a security level of 128, two false bools, two zero ints
  // and three false bools, followed by the saved default PublicFunctions.
  HeConfigRequirement req;
  EXPECT_EQ(saved(req),
            i32(-1) + i32(-1) + i32(-1) + i32(-1) + i32(128) + b(false) +
              b(false) + i32(0) + i32(0) + b(false) + b(false) + b(false) +
              saved(PublicFunctions()));
  EXPECT_TRUE(reloaded<HeConfigRequirement>(saved(req)) == req);
}

TEST(HeConfigRequirement, LoadBoundsTheSlotCount)
{
  // numSlots at MAX_NUM_SLOTS loads. One more is still written by save but refused by load with
  // runtime_error, so the bound is enforced only on load.
  HeConfigRequirement req;
  req.numSlots = HeConfigRequirement::MAX_NUM_SLOTS;
  EXPECT_EQ(reloaded<HeConfigRequirement>(saved(req)).numSlots,
            HeConfigRequirement::MAX_NUM_SLOTS);
  req.numSlots = HeConfigRequirement::MAX_NUM_SLOTS + 1;
  std::string bytes = saved(req);
  EXPECT_THROW(reloaded<HeConfigRequirement>(bytes), std::runtime_error);
}

TEST(HeConfigRequirement, NestedConfigurationsRoundTrip)
{
  // insecure gives a requirement with securityLevel 0 and 16 slots. The optional bootstrap and
  // multi-party parts, plus custom rotations, must all survive the round trip.
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 2, 20, 5);
  EXPECT_EQ(req.securityLevel, 0);
  EXPECT_EQ(req.numSlots, 16);
  req.bootstrappable = true;
  req.bootstrapConfig.emplace();
  req.bootstrapConfig->targetChainIndex = 5;
  req.multiPartyConfig.emplace();
  req.multiPartyConfig->keyOwnersIds = {3, 4};
  req.publicFunctions = custom({1, 2});

  HeConfigRequirement back = reloaded<HeConfigRequirement>(saved(req));
  EXPECT_TRUE(back == req);
  EXPECT_EQ(back.bootstrapConfig->targetChainIndex, 5);

  // A loaded requirement drops optional parts the stream does not hold.
  HeConfigRequirement plain;
  EXPECT_FALSE(reloaded(saved(plain), req).bootstrapConfig.has_value());

  // In JSON the nested bootstrap config and public functions sit under their own fixed prefixes,
  // not under he_conf_req. The top level records only an exists flag for the optional part.
  JsonWrapper jw;
  jw.init();
  req.toJson(jw, "he_conf_req.");
  EXPECT_EQ(jw.getInt("he_conf_req.num_slots"), 16);
  EXPECT_TRUE(jw.getBool("he_conf_req.bootstrap_config.exists"));
  EXPECT_EQ(jw.getInt("bootstrap_config.target_chain_index"), 5);
  EXPECT_EQ(jw.getInt("public_functions.num_rotation_steps"), 2);
  EXPECT_FALSE(jw.doesKeyExist("he_conf_req.public_functions.encrypt"));
  HeConfigRequirement fromJson;
  fromJson.fromJson(jw, "he_conf_req.");
  EXPECT_TRUE(fromJson == req);
}

TEST(HeConfigRequirement, EqualityIgnoresDevices)
{
  // defaultDevice and defaultDeviceId are ignored by ==, but whether the optional bootstrapConfig
  // is present is not.
  HeConfigRequirement a, b2;
  b2.defaultDevice = DEVICE_GPU;
  b2.defaultDeviceId = 3;
  EXPECT_TRUE(a == b2);
  b2.bootstrapConfig.emplace();
  EXPECT_TRUE(a != b2);
}

TEST(HeConfigRequirement, NumRotationKeys)
{
  // With default rotations the key count follows the slot count: 16 slots give 7 and 8192 give 25.
  // Custom steps are counted as listed, duplicates included, so {1,1,2} gives 3. No rotations
  // gives 0, and an unset slot count throws.
  HeConfigRequirement req;
  req.numSlots = 16;
  EXPECT_EQ(req.getNumRotationKeys(), 7);
  req.numSlots = 8192;
  EXPECT_EQ(req.getNumRotationKeys(), 25);
  req.publicFunctions = custom({1, 1, 2});
  EXPECT_EQ(req.getNumRotationKeys(), 3);
  req.publicFunctions.rotate = NO_ROTATIONS;
  EXPECT_EQ(req.getNumRotationKeys(), 0);
  HeConfigRequirement unset;
  EXPECT_THROW(unset.getNumRotationKeys(), std::runtime_error);
}

TEST(HeConfigRequirement, Checks)
{
  // Arguments are slots, depth, fractional and integer precision, and security. A security level
  // of 100 is rejected at construction. assertComplete names the failing condition, here numSlots
  // != -1, in its message.
  EXPECT_THROW(HeConfigRequirement(16, 2, 20, 5, 100), assert_error);
  HeConfigRequirement req(16, 2, 20, 5, 128);
  EXPECT_NO_THROW(req.assertComplete());
  req.numSlots = -1;
  try {
    req.assertComplete();
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("numSlots != -1"), std::string::npos);
  }
}

TEST(HeConfigRequirement, DebugPrint)
{
  // VERBOSITY_NONE prints nothing. Regular verbosity prints a header, one line per field, and then
  // the custom rotation steps.
  HeConfigRequirement req(16, 2, 20, 5, 128);
  req.publicFunctions = custom({1, 2});
  std::stringstream none;
  req.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::stringstream ss;
  req.debugPrint("t", VERBOSITY_REGULAR, ss);
  EXPECT_EQ(ss.str(),
            "He configuration requirement:\n"
            "Security level: 128\n"
            "Integer part precision: 5\n"
            "Fractional part precision: 20\n"
            "Number of slots: 16\n"
            "Multiplication depth: 2\n"
            "Bootstrappable: False\n"
            "Automatic bootstrapping: False\n"
            "Rotation keys policy: custom, 2 keys required:\n"
            "[1, 2]\n");
}
