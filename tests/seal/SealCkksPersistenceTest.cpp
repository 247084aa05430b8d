/*
 * Checks saving and loading SealCkksContext. The PublicFunctions passed to save decide which keys
 * travel with the context. Rotation and conjugation keys must be saved all together or not at all.
 * Scale settings must survive a round trip. Secret keys go through streams and files in seed or
 * full form, and a truncated load must leave the target uninitialised. roundTrip writes a context
 * to a string stream and reads it back through loadHeContext as a new SealCkksContext, so each
 * test compares an original with its loaded copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "SealTestUtils.h"
#include "hebase/utils/Directories.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {
namespace {

using namespace sealtest;

// Saves with the given public functions and reloads into a new object. A failed downcast is
// reported by the test and returned as null.
std::shared_ptr<SealCkksContext> roundTrip(const SealCkksContext& he, const PublicFunctions& pf)
{
  std::stringstream s;
  he.save(s, pf);
  // The contexts of these tests are insecure: loaded only when allowed.
  std::shared_ptr<HeContext> loaded = loadHeContext(s, 0);
  auto res = std::dynamic_pointer_cast<SealCkksContext>(loaded);
  EXPECT_NE(res, nullptr);
  return res;
}

TEST(SealCkksPersistenceTest, encryptOnlyContext)
{
  SealCkksContext& he = accurateContext();
  PublicFunctions pf;
  // Clearing and then enabling only encrypt keeps just the encryption key in the saved stream.
  pf.clear();
  pf.encrypt = true;
  auto loaded = roundTrip(he, pf);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_FALSE(loaded->hasSecretKey());
  // A loaded context has an empty signature, though it keeps the original context id.
  EXPECT_EQ(loaded->getSignature(), "");
  EXPECT_EQ(loaded->getContextId(), he.getContextId());
  EXPECT_EQ(loaded->getDefaultScale(), he.getDefaultScale());
  EXPECT_THROW(loaded->getRelinKeys(), std::runtime_error);
  EXPECT_THROW(loaded->getGalKeys(), std::runtime_error);
  // The per-index accurate scales are carried over exactly, not recomputed approximately.
  for (int c = 0; c <= he.getTopChainIndex(); ++c)
    EXPECT_EQ(loaded->getAccurateScale(c), he.getAccurateScale(c));

  // It encrypts; the original decrypts.
  std::vector<double> v = testValues(512);
  auto c = loaded->createAbstractCipher();
  loaded->getEncoder()->encodeEncrypt(*c, v, 2);
  std::stringstream cs;
  // The ciphertext goes through a stream so that the original context, which holds the secret key,
  // can decrypt it.
  c->save(cs);
  SealCkksCiphertext back(he);
  back.load(cs);
  EXPECT_LT(maxDiff(he.getEncoder()->decryptDecodeDouble(back), v), 1e-4);
  try {
    loaded->getEncoder()->decryptDecodeDouble(*c);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This context has no secret key");
  }
  try {
    // Loading into an already initialised context is refused before the stream is read.
    loaded->loadImpl(cs);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This context is already initialized");
  }
}

TEST(SealCkksPersistenceTest, rotationKeysAreSavedWholeOrNotAtAll)
{
  SealCkksContext& he = accurateContext();
  PublicFunctions none;
  none.rotate = NO_ROTATIONS;
  none.conjugate = CONJUGATION_SUPPORT_FALSE;
  // Both the empty set and the context's own full set are accepted for saving.
  EXPECT_NO_THROW(he.assertSavePublicFunctionsSupported(none));
  EXPECT_NO_THROW(he.assertSavePublicFunctionsSupported(he.getPublicFunctions()));
  PublicFunctions noConj = he.getPublicFunctions();
  // Dropping only conjugation leaves a partial subset of the Galois keys, which is refused.
  noConj.conjugate = CONJUGATION_SUPPORT_FALSE;
  try {
    he.assertSavePublicFunctionsSupported(noConj);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "SealCkksContext does not support saving a non-trivial subset of the conjugation and "
                 "rotation keys");
  }
  SealCkksContext& custom = customRotationContext();
  PublicFunctions defConj = custom.getPublicFunctions();
  defConj.conjugate = CONJUGATION_SUPPORT_DEFAULT;
  // The custom context has only step keys, so asking to save default conjugation keys is also a
  // mismatch.
  EXPECT_THROW(custom.assertSavePublicFunctionsSupported(defConj), std::invalid_argument);

  // With the rotation keys: the loaded context rotates.
  auto loaded = roundTrip(custom, custom.getPublicFunctions());
  EXPECT_EQ(loaded->getGalKeys().size(), 3u);
  auto noKeys = roundTrip(he, none);
  EXPECT_THROW(noKeys->getGalKeys(), std::runtime_error);
  // Without keys the loaded requirement records NO_ROTATIONS as well.
  EXPECT_EQ(noKeys->getHeConfigRequirement().publicFunctions.rotate, NO_ROTATIONS);
}

TEST(SealCkksPersistenceTest, plainScalingHasNoTable)
{
  auto loaded = roundTrip(plainScaleContext(), plainScaleContext().getPublicFunctions());
  // The plain-scaling choice is saved, so no table of accurate scales is needed.
  EXPECT_FALSE(loaded->getUseAccurateScaling());
  EXPECT_EQ(loaded->getDefaultScale(), plainScaleContext().getDefaultScale());
  EXPECT_EQ(loaded->getTopChainIndex(), 4);
}

// Key files, seed or full form, are readable by their owner only, and the
// key read back decrypts.
TEST(SealCkksPersistenceTest, secretKeyFilesAreOwnerOnly)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> v = testValues(512);
  auto c = he.createAbstractCipher();
  he.getEncoder()->encodeEncrypt(*c, v, 2);
  // Each run uses its own temporary directory, removed at the end.
  std::string dir = getUniqueTempDir();
  std::filesystem::create_directories(dir);
  for (bool seedOnly : {true, false}) {
    std::string file = dir + (seedOnly ? "/seed.bin" : "/key.bin");
    he.saveSecretKeyToFile(file, seedOnly);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The permission bits, masked with 0777, must be exactly 0600: owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << seedOnly;
    auto loaded = roundTrip(he, he.getPublicFunctions());
    // The loaded context has no key of its own, so decrypting proves the file's key is the
    // original's.
    loaded->loadSecretKeyFromFile(file, seedOnly);
    EXPECT_LT(maxDiff(loaded->getEncoder()->decryptDecodeDouble(*c), v), 1e-4);
  }
  std::filesystem::remove_all(dir);
}

TEST(SealCkksPersistenceTest, secretKeyInSeedAndFullForm)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> v = testValues(512);
  auto c = he.createAbstractCipher();
  he.getEncoder()->encodeEncrypt(*c, v, 3);

  for (bool seedOnly : {true, false}) {
    std::stringstream key;
    he.saveSecretKey(key, seedOnly);
    if (seedOnly) {
      // The seed form stays under 200 bytes, far smaller than the full key.
      EXPECT_LT(key.str().size(), 200u);
    }
    auto loaded = roundTrip(he, he.getPublicFunctions());
    loaded->loadSecretKey(key, seedOnly);
    EXPECT_TRUE(loaded->hasSecretKey());
    EXPECT_LT(maxDiff(loaded->getEncoder()->decryptDecodeDouble(*c), v), 1e-4);
    std::stringstream again;
    try {
      // A second load is refused even from an empty stream, so the check precedes any read.
      loaded->loadSecretKey(again, seedOnly);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "this HeContext already has a secret key");
    }
    if (!seedOnly) {
      std::stringstream out;
      // A key loaded in full form has no seed to write back, so only full saving works.
      EXPECT_THROW(loaded->saveSecretKey(out, true), assert_error);
      EXPECT_NO_THROW(loaded->saveSecretKey(out, false));
    }
  }
  auto noKey = roundTrip(he, he.getPublicFunctions());
  std::stringstream out;
  try {
    // Saving requires a secret key in either form.
    noKey->saveSecretKey(out, true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "this HeContext does not have a secret key");
  }
  // A full key of other parameters does not fit.
  auto other = makeContext(HeConfigRequirement::insecure(512, 2, 30, 10), false);
  std::stringstream otherKey;
  other->saveSecretKey(otherKey, false);
  std::string bytes = otherKey.str();
  std::stringstream mine;
  he.saveSecretKey(mine, false);
  // Keep this context's header and swap in the other key's material.
  std::string own = mine.str();
  // The header is everything before the first occurrence of the marker. The splice keeps this
  // context's header and appends the other key's bytes from the marker on.
  size_t headerSize = own.find("TCEO");
  std::stringstream mixed(own.substr(0, headerSize) + bytes.substr(bytes.find("TCEO")));
  try {
    noKey->loadSecretKey(mixed, false);
    FAIL();
  } catch (const std::logic_error& e) {
    // The size mismatch surfaces as a std::logic_error with this message.
    EXPECT_STREQ(e.what(), "SecretKey data is invalid");
  }
  // The rejected key is not kept.
  EXPECT_FALSE(noKey->hasSecretKey());
}

} // namespace
} // namespace tilecrypt

namespace tilecrypt {
namespace {

// A load that fails part-way through the backend's data leaves a context that
// says it is not initialised, so nothing can use its half-read state.
TEST(SealCkksPersistenceTest, truncatedLoadLeavesContextUninitialised)
{
  SealCkksContext& he = sealtest::accurateContext();
  std::stringstream s;
  he.save(s);
  std::string bytes = s.str();
  // Half the serialized bytes cut the stream somewhere inside the saved data.
  std::stringstream cut(bytes.substr(0, bytes.size() / 2));
  SealCkksContext target;
  // The saved context is insecure, so the minimum level is lowered first; the load must then fail
  // on the cut data, not on security.
  target.setMinLoadedSecurityLevel(0);
  EXPECT_THROW(target.load(cut), std::exception);
  EXPECT_FALSE(target.isInitialized());
  std::stringstream out;
  // Saving an uninitialised context is refused.
  EXPECT_THROW(target.save(out), std::runtime_error);
}

} // namespace
} // namespace tilecrypt
