/*
 * Tests saving and loading PALISADE contexts: which subsets of public functions can be saved, the
 * rules for saving and loading secret keys, and that evaluation keys in PALISADE's process-wide
 * stores stay apart by key tag. reload saves a context with the chosen public functions and loads
 * it back as a new context. secretKeyOf returns a context's secret key as bytes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "PalisadeTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"

namespace tilecrypt {
namespace {

using namespace palisadetest;
using Vec = std::vector<double>;

std::shared_ptr<HeContext> reload(const HeContext& he, const PublicFunctions& pf)
{
  std::stringstream s;
  he.save(s, pf);
  return loadHeContext(s);
}

std::string secretKeyOf(HeContext& he)
{
  std::stringstream s;
  he.saveSecretKey(s, false);
  return s.str();
}

TEST(PalisadeCkksPersistenceTest, PublicFunctionSubsetsSaveAndLoad)
{
  PalisadeCkksContext& he = defaultContext();
  const Vec v = randomValues(he.slotCount(), 21);
  const std::string key = secretKeyOf(he);
  // Saving without relinearization, or with custom rotation steps, is refused; the other subsets
  // load with the same config and no secret key.
  struct Case {
    const char* name;
    bool relinearize;
    RotationSetType rotate;
    bool accepted;
  } cases[] = {{"everything", true, DEFAULT_ROTATIONS, true},
               {"no rotations", true, NO_ROTATIONS, true},
               {"no relinearization", false, DEFAULT_ROTATIONS, false},
               {"other rotations", true, CUSTOM_ROTATIONS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicFunctions pf;
    pf.relinearize = c.relinearize;
    pf.rotate = c.rotate;
    if (c.rotate == CUSTOM_ROTATIONS)
      pf.rotationSteps = {1};
    if (!c.accepted) {
      std::stringstream s;
      // A refused save writes no bytes.
      EXPECT_THROW(he.save(s, pf), std::invalid_argument);
      EXPECT_EQ(s.str().size(), 0u);
      continue;
    }
    std::shared_ptr<HeContext> loaded = reload(he, pf);
    EXPECT_EQ(loaded->getTopChainIndex(), 4);
    EXPECT_EQ(loaded->slotCount(), he.slotCount());
    auto& pal = dynamic_cast<PalisadeCkksContext&>(*loaded);
    EXPECT_EQ(pal.getConfig(), he.getConfig());
    EXPECT_FALSE(loaded->hasSecretKey());
    std::istringstream k(key);
    // The secret key comes from the original context so the results can be decrypted.
    loaded->loadSecretKey(k, false);
    Encoder enc(*loaded);
    CTile x(*loaded);
    enc.encodeEncrypt(x, v);
    x.multiply(x);
    if (c.rotate == NO_ROTATIONS) {
      // The loaded context has no rotation keys of its own: clear the ones
      // the original context left in the process-wide store.
      palisade::CryptoContextImpl::ClearEvalAutomorphismKeys(pal.getKeyTag());
      EXPECT_ANY_THROW(x.rotate(1));
    }
    Vec expected(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      expected[i] = v[i] * v[i];
    EXPECT_LT(maxError(enc.decryptDecodeDouble(x), expected), 1e-6);
  }
  // The original context's rotation keys, for the other tests.
  std::stringstream s;
  he.save(s);
  loadHeContext(s);
}

TEST(PalisadeCkksPersistenceTest, SecretKeyRules)
{
  PalisadeCkksContext& he = defaultContext();
  const std::string key = secretKeyOf(he);
  std::stringstream seedForm;
  // Saving with the flag set to true is refused here, and a context that already holds a secret
  // key refuses to load another.
  EXPECT_THROW(he.saveSecretKey(seedForm, true), std::runtime_error);
  std::istringstream again(key);
  EXPECT_THROW(he.loadSecretKey(again, false), std::runtime_error);
  PublicFunctions pf;
  std::shared_ptr<HeContext> loaded = reload(he, pf);
  std::istringstream seeds(key);
  // The flag set to true is refused on loading too, and the loaded context stays without a key.
  EXPECT_THROW(loaded->loadSecretKey(seeds, true), std::runtime_error);
  EXPECT_FALSE(loaded->hasSecretKey());
  PalisadeCkksContext empty;
  std::ostringstream out;
  // A context that was never initialized has no key to save.
  EXPECT_THROW(empty.saveSecretKey(out, false), std::runtime_error);
  // Another context's secret key does not fit these keys.
  auto other = makeContext(smallRequirement());
  std::istringstream foreign(secretKeyOf(*other));
  // A key from another context is refused, and no key is set.
  EXPECT_THROW(loaded->loadSecretKey(foreign, false), std::runtime_error);
  EXPECT_FALSE(loaded->hasSecretKey());
}

TEST(PalisadeCkksPersistenceTest, TwoContextsKeepTheirKeysApartInSavedFiles)
{
  HeConfigRequirement req = smallRequirement(2);
  req.publicFunctions.rotate = NO_ROTATIONS;
  auto a = makeContext(req);
  auto b = makeContext(req);
  // Both contexts share one crypto context but have different key tags, so their evaluation keys
  // sit under separate entries of the shared store.
  ASSERT_EQ(a->getCryptoContext(), b->getCryptoContext());
  ASSERT_NE(a->getKeyTag(), b->getKeyTag());
  std::stringstream saved;
  a->save(saved);
  palisade::CryptoContextImpl::ClearEvalMultKeys(a->getKeyTag());
  palisade::CryptoContextImpl::ClearEvalMultKeys(b->getKeyTag());
  // After both tags' multiplication keys are cleared, loading a's file restores only a's keys; b's
  // tag stays missing, and looking it up throws invalid_argument.
  std::shared_ptr<HeContext> loaded = loadHeContext(saved);
  EXPECT_NO_THROW(palisade::CryptoContextImpl::GetEvalMultKeyVector(a->getKeyTag()));
  EXPECT_THROW(palisade::CryptoContextImpl::GetEvalMultKeyVector(b->getKeyTag()),
               std::invalid_argument);
}

} // namespace
} // namespace tilecrypt
