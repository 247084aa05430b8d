// Saving and loading Lattigo contexts and secret keys: each path's layout,
// computing after the load, corrupt frames, refused loads.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "LattigoTestUtils.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace {

using namespace lattigotest;

// Holds the saved bytes of a context and of its secret key.
struct Saved
{
  std::string context, secretKey;
};

Saved saveAll(LattigoContext& he)
{
  std::ostringstream c, k;
  he.save(c);
  // false selects the non-seed secret-key format; the seed form is refused, as the last test
  // shows.
  he.saveSecretKey(k, false);
  return {c.str(), k.str()};
}

std::shared_ptr<LattigoContext> loadContext(const std::string& bytes)
{
  // The registry returns an uninitialised context, and load makes it live without a secret key.
  auto he = std::dynamic_pointer_cast<LattigoContext>(HeContext::getRegisteredHeContext("Lattigo_CKKS"));
  std::istringstream in(bytes);
  he->load(in);
  return he;
}

std::vector<double> squares(const std::vector<double>& x)
{
  std::vector<double> sq(x);
  for (auto& v : sq)
    v *= v;
  return sq;
}

// The offset of the body after the common part of a saved context.
size_t bodyOffset(const LattigoContext& he, const std::string& saved)
{
  std::ostringstream common;
  // The qualified call skips the virtual override, so only the base part is written and then
  // located in the full save.
  he.HeContext::saveImpl(common, he.getPublicFunctions());
  const std::string part = common.str();
  const size_t at = saved.find(part);
  EXPECT_NE(at, std::string::npos);
  return at + part.size();
}

TEST(LattigoPersistence, SavedContextsComputeAfterLoadingOnEachPath)
{
  HeConfigRequirement none = insecureRequirement();
  none.publicFunctions.rotate = NO_ROTATIONS;
  HeConfigRequirement hier = HeConfigRequirement::insecure(4096, 3, 30, 20);
  hier.securityLevel = 128;
  hier.publicFunctions.useHierarchicalRotationKeys = true;
  hier.publicFunctions.rotate = CUSTOM_ROTATIONS;
  hier.publicFunctions.rotationSteps = {1, 5};
  struct Case
  {
    const char* what;
    HeConfigRequirement req;
    int rotation;  // 0: none checked
  };
  HeConfigRequirement preset = HeConfigRequirement::insecure(2048, 1, 30, 20);
  preset.securityLevel = 128;
  // The four cases cover a security preset, the insecure path with default rotations, no rotations
  // (so no rotation check) and hierarchical keys with step 5.
  for (const Case& c : {Case{"preset PN12QP109", preset, 4}, Case{"insecure, default rotations", insecureRequirement(), 4},
                        Case{"insecure, no rotations", none, 0}, Case{"hierarchical", hier, 5}}) {
    auto he = makeContext(c.req);
    const auto x = randomValues(static_cast<size_t>(he->slotCount()), 8);
    LattigoCiphertext ct = encrypt(*he, x);
    std::ostringstream ctBytes;
    // The ciphertext is saved under the original context so it can be loaded into the reloaded
    // one.
    ct.save(ctBytes);
    Saved saved = saveAll(*he);

    auto loaded = loadContext(saved.context);
    EXPECT_FALSE(loaded->hasSecretKey()) << c.what;
    // Saving the loaded context writes the same items.
    std::ostringstream resaved;
    loaded->save(resaved);
    // Re-saving the loaded context gives a stream of the same length.
    EXPECT_EQ(resaved.str().size(), saved.context.size()) << c.what;
    EXPECT_EQ(loaded->slotCount(), he->slotCount());
    EXPECT_EQ(loaded->getRotationSteps(), he->getRotationSteps());
    EXPECT_EQ(loaded->getScaleBits(), he->getScaleBits());
    LattigoCiphertext back(*loaded);
    std::istringstream ctIn(ctBytes.str());
    back.load(ctIn);
    // Without the secret key decryption throws std::runtime_error.
    EXPECT_THROW(decrypt(*loaded, back), std::runtime_error) << c.what;
    std::istringstream keyIn(saved.secretKey);
    loaded->loadSecretKey(keyIn, false);
    EXPECT_TRUE(loaded->hasSecretKey());
    std::istringstream again(saved.secretKey);
    expectError([&] { loaded->loadSecretKey(again, false); }, "this HeContext already has a secret key");
    // A second key load is refused before reading anything, so the stream position stays 0.
    EXPECT_EQ(again.tellg(), 0);  // nothing read
    back.multiply(back);
    EXPECT_LT(maxError(decrypt(*loaded, back), squares(x)), 1e-3) << c.what;
    if (c.rotation != 0) {
      if (c.req.publicFunctions.useHierarchicalRotationKeys) {
        // Derived rotation keys are not in the saved context, so step 5 is absent until derived
        // again after loading.
        EXPECT_FALSE(loaded->isRotationExist(c.rotation));
        loaded->genRotKeysFromHierarchicalKeys();
      }
      LattigoCiphertext r = encrypt(*loaded, x);
      r.rotate(c.rotation);
      std::vector<double> rolled(x.size());
      for (size_t i = 0; i < x.size(); ++i)
        rolled[i] = x[(i + static_cast<size_t>(c.rotation)) % x.size()];
      EXPECT_LT(maxError(decrypt(*loaded, r), rolled), 5e-2) << c.what;
    }
  }
}

TEST(LattigoPersistence, CorruptFramesAndRefusedLoadsChangeNothing)
{
  auto he = makeContext(insecureRequirement());
  const Saved saved = saveAll(*he);
  const size_t body = bodyOffset(*he, saved.context);
  // The frame field sits at a fixed distance past the common part.
  const size_t frame = body + 4 + 8 + 4 + 4;  // the parameters' frame length
  // The lambda truncates the saved context to keep bytes and overwrites the 8-byte frame length.
  auto withLength = [&](int64_t len, size_t keep) {
    std::string b = saved.context.substr(0, keep);
    std::memcpy(&b[frame], &len, 8);
    return b;
  };
  int64_t realLength = 0;
  std::memcpy(&realLength, &saved.context[frame], 8);
  // The bad inputs are a negative length, 2^62, a length equal to the whole stream, the true
  // length with the stream ending 10 bytes into the frame, a missing final byte, and a zero
  // length.
  const std::vector<std::pair<const char*, std::string>> bad = {
    {"negative length", withLength(-5, saved.context.size())},
    {"huge length", withLength(int64_t(1) << 62, saved.context.size())},
    {"length past the end", withLength(int64_t(saved.context.size()), saved.context.size())},
    {"stream ends inside the frame", withLength(realLength, frame + 8 + 10)},
    {"stream ends early", saved.context.substr(0, saved.context.size() - 1)},
    {"zero-length frame", withLength(0, saved.context.size())},
  };
  // Each corrupt load must leave the fresh context uninitialised, and the same object must then
  // accept the good bytes.
  for (const auto& [what, bytes] : bad) {
    auto fresh = std::dynamic_pointer_cast<LattigoContext>(HeContext::getRegisteredHeContext("Lattigo_CKKS"));
    std::istringstream in(bytes);
    EXPECT_THROW(fresh->load(in), std::exception) << what;
    EXPECT_FALSE(fresh->isInitialized()) << what;
    // The same context then loads the good bytes.
    std::istringstream good(saved.context);
    fresh->load(good);
    EXPECT_TRUE(fresh->isInitialized()) << what;
  }
  // A load into a live context is refused and its keys stay.
  const auto x = randomValues(4096, 2);
  std::istringstream in(saved.context);
  // Loading into an initialised context throws; it keeps its secret key and still round-trips
  // values.
  EXPECT_THROW(he->load(in), std::exception);
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_LT(maxError(decrypt(*he, encrypt(*he, x)), x), 1e-3);
  // Secret keys: none to save, no seeds.
  auto loaded = loadContext(saved.context);
  // A loaded context has no key to save.
  expectError([&] {
    std::ostringstream out;
    loaded->saveSecretKey(out, false);
  }, "this HeContext does not have a secret key");
  expectError([&] {
    std::ostringstream out;
    // Asking for seeds is refused even on a context that has a key.
    he->saveSecretKey(out, true);
  }, "does not support secret key I/O using seeds");
}

} // namespace
} // namespace tilecrypt
