/*
 * Exercises the shared HE context logic through the clear test backend. It covers the registry
 * that looks contexts up by library and scheme code, initialisation and its checks, bootstrap
 * set-up, binary save and load of a context, file output, and secret-key I/O. Most tests compare
 * exact exception texts through errorOf, so any change to the library's wording must be mirrored
 * here. File tests work in a directory from freshDir and remove it when done.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "hebase/CTile.h"
#include "hebase/ClearBackend.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/BootstrapEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::test;
namespace fs = std::filesystem;

namespace {

// Registry code of ClearContext: the library name and scheme name reported by the backend, joined
// by an underscore.
const std::string CODE = "ClearLib_Clear";

// Runs f and returns the message of any std::exception it throws, or a marker string if it returns
// normally, so one EXPECT_EQ can check the exact error text.
template <typename F>
std::string errorOf(F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

/// A fresh, empty directory under the test temporary directory.
fs::path freshDir()
{
  // The static counter keeps names distinct across calls, and the process id keeps them distinct
  // across concurrent test processes. TILECRYPT_TEMP_DIR overrides the system temp directory, and
  // any leftover directory of the same name is wiped first.
  static int counter = 0;
  const char* env = std::getenv("TILECRYPT_TEMP_DIR");
  fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  fs::path dir = base / ("hebase_" + std::to_string(::getpid()) + "_" +
                         std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string readFile(const fs::path& p)
{
  // Reads the whole file in binary mode; a missing file gives an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PublicFunctions customRotations(std::vector<int> steps)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = steps;
  return pf;
}

} // namespace

// ---------------------------------------------------------------------------
// Registry

TEST(HeContextRegistry, DuplicateCodeIsRefused)
{
  // ClearContext is already registered under CODE, so registering another instance fails. The
  // registry still hands back a ClearContext for that code.
  EXPECT_EQ(errorOf([] {
              HeContext::internalRegisterContext(new ClearContext());
            }),
            "Duplicate context " + CODE);
  EXPECT_TRUE(HeContext::isRegisteredHeContext(CODE));
  EXPECT_NE(
    dynamic_cast<ClearContext*>(HeContext::getRegisteredHeContext(CODE).get()),
    nullptr);
}

TEST(HeContextRegistry, CreateByCode)
{
  // create tries the codes in order, skips unknown ones and returns an uninitialised context for
  // the first registered one. An empty list is an invalid argument, and the single-code form names
  // the missing code in its error.
  std::shared_ptr<HeContext> he =
    HeContext::create({"NoSuch_Code", CODE, "ClearLib_Other"});
  EXPECT_EQ(he->getSchemeName(), "Clear");
  EXPECT_FALSE(he->isInitialized());
  EXPECT_THROW(HeContext::create(std::vector<std::string>{}),
               std::invalid_argument);
  EXPECT_EQ(errorOf([] {
              HeContext::create("NoSuch_Code", clearRequirement());
            }),
            "No registered HE context under the name NoSuch_Code");

  // Each lookup yields a separate instance, so initialising one leaves the other untouched.
  std::shared_ptr<HeContext> a = HeContext::getRegisteredHeContext(CODE);
  std::shared_ptr<HeContext> b = HeContext::getRegisteredHeContext(CODE);
  EXPECT_NE(a.get(), b.get());
  a->init(clearRequirement());
  EXPECT_FALSE(b->isInitialized());
  EXPECT_TRUE(HeContext::create(CODE, clearRequirement())->isInitialized());
}

// ---------------------------------------------------------------------------
// Initialisation

TEST(HeContextInit, InitOnlyOnce)
{
  auto he = makeContext();
  EXPECT_EQ(errorOf([&] { he->init(clearRequirement()); }),
            "HE context has already been initialized");
}

TEST(HeContextInit, UnsupportedPublicFunctionsLeaveItUninitialised)
{
  // This backend refuses conjugation TRUE, and the refusal leaves the context uninitialised. Steps
  // given without custom rotations fail with invalid_argument. Once the requirement is valid, init
  // succeeds on the same object.
  ClearContext he;
  HeConfigRequirement req = clearRequirement();
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_TRUE;
  EXPECT_EQ(errorOf([&] { he.init(req); }),
            "the given PublicFunctions object is not supported by this "
            "HeContext");
  EXPECT_FALSE(he.isInitialized());
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_DEFAULT;
  req.publicFunctions.rotationSteps = {1};
  EXPECT_THROW(he.init(req), std::invalid_argument);
  req.publicFunctions.rotationSteps.clear();
  EXPECT_NO_THROW(he.init(req));
}

TEST(HeContextInit, CustomRotationsBuildTheRotationMap)
{
  // With steps {2,3} on 8 slots, a rotation by 5 is composed as 3 then 2. With only the step 2,
  // every composition is even, so 1 can never be reached.
  auto he = makeContext(customRotations({2, 3}));
  std::vector<int> steps;
  EXPECT_TRUE(he->composeRotate(5, steps));
  EXPECT_EQ(steps, (std::vector<int>{3, 2}));
  EXPECT_TRUE(he->canComposeRotate(1)); // 3 + 3 + 3 = 9 = 1 mod 8
  auto evenOnly = makeContext(customRotations({2}));
  EXPECT_FALSE(evenOnly->canComposeRotate(1));
}

TEST(HeContextInit, MultiPartyContextIdIsXorOfKeyOwners)
{
  // Each case lists the key-owner ids and the expected context id. 5 XOR 7 is 2, a single owner
  // gives its own id, and no owners give 0.
  struct Case
  {
    std::vector<int> owners;
    int expected;
  } cases[] = {{{5, 7}, 2}, {{9}, 9}, {{}, 0}};
  for (const Case& c : cases) {
    ClearContext he;
    HeConfigRequirement req = clearRequirement();
    req.multiPartyConfig.emplace();
    req.multiPartyConfig->keyOwnersIds = c.owners;
    he.init(req);
    EXPECT_TRUE(he.isMultiParty());
    EXPECT_EQ(he.getContextId(), c.expected);
  }
}

TEST(HeContextInit, ContextIdsAreDistinctAndLeaveRandUntouched)
{
  // Twenty contexts made in quick succession must have non-negative ids that are mostly distinct.
  // The second half reseeds rand and checks that making a context does not consume a value from
  // it.
  std::set<int> ids;
  for (int i = 0; i < 20; ++i) {
    int id = makeContext()->getContextId();
    EXPECT_GE(id, 0);
    ids.insert(id);
  }
  // Contexts made within the same second must not share their id.
  EXPECT_GT(ids.size(), 15u);

  std::srand(1234);
  int expected = std::rand();
  std::srand(1234);
  makeContext();
  EXPECT_EQ(std::rand(), expected);
}

TEST(HeContextInit, MinFeasibleNumSlots)
{
  // The minimum feasible slot count follows the backend threshold (16 here), is -1 for an
  // unreachable threshold of 100000, and a requirement with depth -1 is rejected.
  ClearContext he;
  HeConfigRequirement req = clearRequirement();
  he.minFeasibleSlots = 16;
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), 16);
  he.minFeasibleSlots = 100000;
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), -1);
  req.multiplicationDepth = -1;
  EXPECT_THROW(he.getMinFeasibleNumSlots(req), std::invalid_argument);
}

TEST(HeContextInit, GenericPacking)
{
  // The light form is a non-bootstrappable requirement at 4 slots. The full form is
  // bootstrappable, bootstraps automatically, and uses 64 slots at depth 7. If no slot count is
  // feasible, an internal error naming CODE is raised.
  ClearContext he;
  HeConfigRequirement light = he.getConfigRequirementForGenericPacking(true);
  EXPECT_EQ(light.multiplicationDepth, 10);
  EXPECT_EQ(light.fractionalPartPrecision, 40);
  EXPECT_EQ(light.integerPartPrecision, 10);
  EXPECT_EQ(light.securityLevel, 128);
  EXPECT_EQ(light.numSlots, 4);
  EXPECT_FALSE(light.bootstrappable);

  HeConfigRequirement full = he.getConfigRequirementForGenericPacking(false);
  EXPECT_TRUE(full.bootstrappable);
  EXPECT_TRUE(full.automaticBootstrapping);
  EXPECT_EQ(full.numSlots, 64);
  EXPECT_EQ(full.multiplicationDepth, 7);

  he.minFeasibleSlots = 1000;
  EXPECT_EQ(errorOf([&] { he.getConfigRequirementForGenericPacking(true); }),
            "Internal error: no feasible HE context for generic packing for " +
              CODE);
}

TEST(HeContextInit, Devices)
{
  // The backend reports no GPUs unless numGpus is set, so asking for GPU 1 is refused.
  ClearContext he;
  EXPECT_EQ(he.getDefaultDevice(), std::make_pair(DEVICE_CPU, 0));
  // A refused call leaves the device as it was.
  EXPECT_THROW(he.setDefaultDevice(DEVICE_GPU, 1, true), std::runtime_error);
  EXPECT_EQ(he.getDefaultDevice(), std::make_pair(DEVICE_CPU, 0));
  EXPECT_FALSE(he.getHybridDeviceUtilization());

  // Hybrid utilization needs a GPU to move to.
  EXPECT_THROW(he.setDefaultDevice(DEVICE_CPU, 0, true), std::runtime_error);
  EXPECT_FALSE(he.getHybridDeviceUtilization());
  // With two GPUs, hybrid utilization is accepted while the default device stays on the CPU.
  he.numGpus = 2;
  he.setDefaultDevice(DEVICE_CPU, 0, true);
  EXPECT_TRUE(he.getHybridDeviceUtilization());
}

TEST(HeContextInit, MaxAllowedValueByRange)
{
  auto he = makeContext(); // values 5, 1, 7, 3, 9, 2
  // The expected results come from the backend's list of max allowed values. The last two calls
  // show that bad arguments raise two different error types.
  EXPECT_EQ(he->getMaxAllowedValueByRange(3, 3), 3);
  EXPECT_EQ(he->getMaxAllowedValueByRange(5, 2), 9);
  EXPECT_EQ(he->getMaxAllowedValueByRange(2, 0), 5);
  EXPECT_EQ(he->getMaxAllowedValue(4), 9);
  EXPECT_THROW(he->getMaxAllowedValueByRange(2, 5), std::runtime_error);
  EXPECT_THROW(he->getMaxAllowedValueByRange(10, 10), std::out_of_range);
}

TEST(HeContextInit, Printing)
{
  // An uninitialised context's signature ends with a not-initialized note. An initialised one from
  // makeContext reports that it holds a secret key. debugPrint puts the title on its own line
  // first and prints nothing at VERBOSITY_NONE.
  ClearContext he;
  std::stringstream ss;
  he.printSignature(ss);
  EXPECT_EQ(ss.str(),
            "tilecrypt 1.5.4.1\nClearLib Clear context. Context id=" +
              std::to_string(he.getContextId()) + " (not initialized)\n");

  auto init = makeContext();
  std::stringstream titled;
  init->debugPrint("ctx", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(),
            "ctx\ntilecrypt 1.5.4.1\nClearLib Clear context. Context id=" +
              std::to_string(init->getContextId()) + " (WITH SECRET KEY)\n");
  std::stringstream none;
  init->debugPrint("ctx", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(HeContextInit, AbortFlag)
{
  ClearContext he;
  EXPECT_FALSE(he.wasAbortFlagRaised());
  he.raiseAbortFlag();
  EXPECT_TRUE(he.wasAbortFlagRaised());
}

// ---------------------------------------------------------------------------
// Bootstrapping set-up

TEST(HeContextBootstrap, BootstrappableRequirement)
{
  ClearContext he;
  HeConfigRequirement req = clearRequirement();
  // Setting bootstrappable makes init set up bootstrapping, so the config and the evaluator become
  // available.
  req.bootstrappable = true;
  he.init(req);
  // The backend's default configuration, completed by initBootstrap.
  EXPECT_EQ(he.getBootstrapConfig().minChainIndexForBootstrapping, 1);
  EXPECT_EQ(he.getBootstrapConfig().targetChainIndex, 5);
  EXPECT_NO_THROW(he.getBootstrapEvaluator());
  he.setAutomaticBootstrapping(true);
  EXPECT_TRUE(he.getAutomaticBootstrapping());
}

TEST(HeContextBootstrap, NonBootstrappableContext)
{
  // Without bootstrappable, the bootstrap getters and automatic bootstrapping throw, while
  // initBootstrap does not.
  auto he = makeContext();
  EXPECT_EQ(errorOf([&] { he->getBootstrapConfig(); }),
            "This HE context does not support bootstrap");
  EXPECT_EQ(errorOf([&] { he->getBootstrapEvaluator(); }),
            "This HE context does not support bootstrap");
  EXPECT_EQ(errorOf([&] { he->setAutomaticBootstrapping(true); }),
            "This HeContext does not support bootstrapping.");
  EXPECT_NO_THROW(he->initBootstrap());

  // Automatic bootstrapping without bootstrappable fails an assertion at init. So does
  // bootstrappable when the backend traits say CKKS bootstrapping is unsupported.
  ClearContext automatic;
  HeConfigRequirement req = clearRequirement();
  req.automaticBootstrapping = true;
  EXPECT_THROW(automatic.init(req), assert_error);

  ClearContext noTrait;
  noTrait.mutableTraits().setSupportsCKKSBootstrapping(false);
  req = clearRequirement();
  req.bootstrappable = true;
  EXPECT_THROW(noTrait.init(req), assert_error);
}

// ---------------------------------------------------------------------------
// Saving and loading

TEST(HeContextSave, RoundTripThroughLoadHeContext)
{
  // Custom rotations and a changed default scale must survive save and loadHeContext, which picks
  // the backend class from the stream. The loaded context keeps the same id and requirement but
  // has no secret key.
  auto he = makeContext(customRotations({1, 3}));
  he->setDefaultScale(3.5);
  std::stringstream ss;
  std::streamoff written = he->save(ss);
  EXPECT_EQ(written, static_cast<std::streamoff>(ss.str().size()));

  std::shared_ptr<HeContext> loaded = loadHeContext(ss);
  ASSERT_NE(dynamic_cast<ClearContext*>(loaded.get()), nullptr);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
  EXPECT_EQ(loaded->getDefaultScale(), 3.5);
  EXPECT_TRUE(loaded->getHeConfigRequirement() == he->getHeConfigRequirement());
  EXPECT_FALSE(loaded->hasSecretKey());
  EXPECT_TRUE(loaded->canComposeRotate(2));
}

TEST(HeContextSave, LoadStartsWhereTheContextStarts)
{
  // Bytes in front of the context are read off first, so loadHeContext starts at the stream's
  // current position rather than its beginning.
  auto he = makeContext();
  std::stringstream ss;
  ss << "other data";
  he->save(ss);
  std::string junk(10, ' ');
  ss.read(&junk[0], 10);
  std::shared_ptr<HeContext> loaded = loadHeContext(ss);
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
}

TEST(HeContextSave, DefaultRotationsComposeAfterLoad)
{
  // After a load, default rotations compose 3 as 2 then 1, while no rotations allow no composition
  // at all.
  for (RotationSetType type : {DEFAULT_ROTATIONS, NO_ROTATIONS}) {
    PublicFunctions pf;
    pf.rotate = type;
    auto he = makeContext(pf);
    std::stringstream ss;
    he->save(ss);
    std::shared_ptr<HeContext> loaded = loadHeContext(ss);
    std::vector<int> steps;
    EXPECT_EQ(loaded->composeRotate(3, steps), type == DEFAULT_ROTATIONS);
    if (type == DEFAULT_ROTATIONS) {
      EXPECT_EQ(steps, (std::vector<int>{2, 1}));
    }
  }
}

TEST(HeContextSave, SubsetOfPublicFunctions)
{
  // Saving with a smaller PublicFunctions writes that subset, so the loaded context has no
  // rotations.
  auto he = makeContext();
  PublicFunctions noRot;
  noRot.rotate = NO_ROTATIONS;
  std::stringstream ss;
  he->save(ss, noRot);
  std::shared_ptr<HeContext> loaded = loadHeContext(ss);
  EXPECT_EQ(loaded->getPublicFunctions().rotate, NO_ROTATIONS);
}

TEST(HeContextSave, RefusedBeforeAnythingIsWritten)
{
  // A policy that is not a subset, and one asking for conjugation TRUE, are both refused before
  // any byte reaches the stream. So is saving an uninitialised context.
  auto he = makeContext();
  std::stringstream ss;
  EXPECT_EQ(errorOf([&] { he->save(ss, customRotations({1})); }),
            "The PublicFunctions to be saved must be a subset of the "
            "PublicFunctions used to initialized this HeContext");
  PublicFunctions conj;
  conj.conjugate = CONJUGATION_SUPPORT_TRUE;
  EXPECT_THROW(he->save(ss, conj), std::invalid_argument);
  EXPECT_EQ(ss.str(), "");

  ClearContext uninit;
  EXPECT_EQ(errorOf([&] { uninit.save(ss); }),
            "HE context has not been initialized yet");
  EXPECT_EQ(ss.str(), "");
}

TEST(HeContextSave, LoadErrors)
{
  // The stream names its code, so a context of another scheme refuses it. An already initialised
  // target refuses too and keeps its id. A saved CTile is rejected by its class name field.
  auto he = makeContext();
  std::stringstream ss;
  he->save(ss);
  std::string bytes = ss.str();

  OtherClearContext other;
  std::stringstream in1(bytes);
  EXPECT_EQ(errorOf([&] { other.load(in1); }),
            "Context for ClearLib_Other trying to read a context for " + CODE);

  auto initialised = makeContext();
  int id = initialised->getContextId();
  std::stringstream in2(bytes);
  EXPECT_EQ(errorOf([&] { initialised->load(in2); }),
            "HE context has already been initialized");
  EXPECT_EQ(initialised->getContextId(), id);

  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, 1.0);
  std::stringstream tile;
  c.save(tile);
  EXPECT_EQ(errorOf([&] { loadHeContext(tile); }),
            "loading failed due to a mismatching class name field");
}

TEST(HeContextSave, Files)
{
  // Round-trips through a file, using both the free loader and loadFromFile on a fresh context.
  fs::path dir = freshDir();
  std::string file = (dir / "ctx.bin").string();
  auto he = makeContext();
  he->saveToFile(file);
  EXPECT_EQ(loadHeContextFromFile(file)->getContextId(), he->getContextId());
  ClearContext target;
  target.loadFromFile(file);
  EXPECT_EQ(target.getContextId(), he->getContextId());

  // A failed save leaves an existing file as it was, and no stray files.
  { std::ofstream(file, std::ios::binary) << "old"; }
  EXPECT_THROW(he->saveToFile(file, customRotations({1})),
               std::invalid_argument);
  // failSaveBody makes saveImpl throw after the common part has been written, so the failure
  // happens midway through the output.
  he->failSaveBody = true;
  EXPECT_THROW(he->saveToFile(file), std::runtime_error);
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
            1);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Secret keys

TEST(HeContextSecretKey, FileIsOwnerOnlyAndLoadsIntoTheLoadedContext)
{
  // The key file starts out with other content and mode 0644. Saving the key must leave it with
  // mode 0600.
  fs::path dir = freshDir();
  std::string keyFile = (dir / "key.bin").string();
  { std::ofstream(keyFile) << "previous"; }
  fs::permissions(keyFile, fs::perms(0644));

  auto he = makeContext();
  he->saveSecretKeyToFile(keyFile, false);
  struct stat st;
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key is loaded into a context restored from a plain save of the same context.
  // loadedKeyMarker shows that the backend's loadSecretKey read the part of the record written
  // after the base part.
  std::stringstream ss;
  he->save(ss);
  std::shared_ptr<HeContext> loaded = loadHeContext(ss);
  loaded->loadSecretKeyFromFile(keyFile, false);
  EXPECT_TRUE(loaded->hasSecretKey());
  EXPECT_EQ(dynamic_cast<ClearContext&>(*loaded).loadedKeyMarker, 42);
  fs::remove_all(dir);
}

TEST(HeContextSecretKey, Checks)
{
  // Seed-only key output needs the backend trait; without it nothing is written. Once the trait is
  // enabled, loading with the other seedOnly flag, or into a different context, is refused with
  // the messages shown.
  auto he = makeContext();
  std::stringstream ss;
  EXPECT_EQ(errorOf([&] { he->saveSecretKey(ss, true); }),
            "this HeContext does not support secret key I/O using seeds");
  EXPECT_EQ(ss.str(), "");

  he->mutableTraits().setSupportsSecKeySeed(true);
  he->saveSecretKey(ss, true);
  std::string bytes = ss.str();

  std::stringstream wrongFlag(bytes);
  EXPECT_EQ(errorOf([&] { he->loadSecretKey(wrongFlag, false); }),
            "expecting seedOnly=false, but the given stream has seedOnly=true");

  auto other = makeContext();
  std::stringstream wrongContext(bytes);
  EXPECT_EQ(errorOf([&] { other->loadSecretKey(wrongContext, true); }),
            "loading failed due to mismatching contexts.");

  std::stringstream good(bytes);
  he->loadSecretKey(good, true);
  EXPECT_EQ(he->loadedKeyMarker, 42);
}
