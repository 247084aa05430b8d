/*
 * Covers MockupContext itself. It tests initialization from a configuration requirement, the
 * context's identity strings and its registration under a header code, and the tracking of the
 * largest slot values per chain index. It also checks bootstrap parameters and bootstrap value
 * tracking, saving and loading with and without the secret key, and the modulus chain setter. Each
 * test builds its own contexts; bootstrappableReq supplies requirements with a bootstrap
 * configuration whose target chain index defaults to -1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// True when s ends with suffix; the size check keeps the subtraction from underflowing on strings
// shorter than the suffix.
bool endsWith(const std::string& s, const std::string& suffix)
{
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A target of -1 is passed through to the configuration; the tests below show it ends up as min(4,
// depth).
HeConfigRequirement bootstrappableReq(int slots, int depth, int target = -1)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = target;
  return req;
}

} // namespace

TEST(MockupContextTest, InitIdentityAndRegistry)
{
  MockupContext he;
  HeConfigRequirement secure(16, 3, 40, 10, 128);
  // The requirement with security level 128 is refused, and the context stays uninitialized.
  EXPECT_EQ(errorOf([&] { he.init(secure); }),
            "Given configuration requirement is not feasible");
  EXPECT_FALSE(he.isInitialized());

  he.init(HeConfigRequirement::insecure(16, 3, 40, 10));
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_EQ(he.slotCount(), 16);
  EXPECT_EQ(he.getTopChainIndex(), 3);
  // For 16 slots and depth 3, the signature shows degree 32 and depth 3.
  EXPECT_EQ(he.getSignature(), "Mockup_DEG32_D3");
  EXPECT_EQ(he.getContextFileHeaderCode(), "Mockup_Mockup");
  // clone yields a context that is not initialized.
  EXPECT_FALSE(he.clone()->isInitialized());
  EXPECT_EQ(he.getAccurateScale(2), he.getDefaultScale());

  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_TRUE(endsWith(sig.str(), "(WITH SECRET KEY)\nSlots = 16\n"));

  // Creation by the header code string builds a mockup context from a requirement.
  std::shared_ptr<HeContext> created = HeContext::create(
    "Mockup_Mockup", HeConfigRequirement::insecure(8, 2, 40, 10));
  EXPECT_TRUE(created->getTraits().getIsMockup());
  EXPECT_EQ(created->slotCount(), 8);
}

TEST(MockupContextTest, ValueTracking)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(4, 3, 40, 10));
  // Before any limit is set, each of the 4 chain indexes 0..3 allows 100.
  EXPECT_EQ(he.getMaxAllowedValues(), std::vector<double>(4, 100.0));
  // Asking for the ratio before limits are set fails the trackingMaxValues assertion.
  EXPECT_TRUE(endsWith(errorOf([&] { he.getHighestSeenToMaxRatio(); }),
                       "Assertion failed: trackingMaxValues"));
  // Three limits are too few: one is needed per chain index 0..3.
  EXPECT_TRUE(endsWith(errorOf([&] { he.setMaxAllowedValues({1, 1, 1}); }),
                       "Assertion failed: maxValues.size() == "
                       "(getTopChainIndex() + 1)"));

  he.setMaxAllowedValues({1, 1, 1, 10});
  // With limits set but no value seen yet, the ratio is -1.
  EXPECT_EQ(he.getHighestSeenToMaxRatio(), -1);
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{5, -1});
  // Encryption at the top index 3 sees |5| against a limit of 10, giving 0.5.
  EXPECT_DOUBLE_EQ(he.getHighestSeenToMaxRatio(), 0.5);
  c.setChainIndex(2);
  // Lowering to index 2 checks 5 against the limit of 1 there, giving 5.
  EXPECT_DOUBLE_EQ(he.getHighestSeenToMaxRatio(), 5);
  // Indexes 0 and 1 were never reached and report -1; indexes 2 and 3 both saw 5.
  EXPECT_EQ(he.getMaxValuesSeen(), (std::vector<double>{-1, -1, 5, 5}));

  he.clearMaxValuesSeen();
  EXPECT_EQ(he.getHighestSeenToMaxRatio(), -1);
  // Clearing forgets the seen values but keeps the limits.
  EXPECT_EQ(he.getMaxAllowedValues(), (std::vector<double>{1, 1, 1, 10}));
}

TEST(MockupContextTest, BootstrapParametersAndBsValueTracking)
{
  MockupContext plain;
  plain.init(HeConfigRequirement::insecure(4, 3, 40, 10));
  // A context without bootstrapping fails an assertion when asked for bootstrap parameters.
  EXPECT_THROW(plain.getMinChainIndexForBootstrapping(), assert_error);

  MockupContext he;
  he.init(bootstrappableReq(4, 6));
  EXPECT_EQ(he.getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he.getBootstrapConfig().targetChainIndex, 4);
  EXPECT_EQ(he.getMaxAllowedBsValue(), 1.0);
  he.setMaxAllowedBsValue(2);
  EXPECT_EQ(he.getHighestBsSeenToMaxRatio(), -1);
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{3, 1}, 0);
  c.bootstrap();
  // The bootstrapped tile's largest value 3 against the limit 2 gives 1.5.
  EXPECT_DOUBLE_EQ(he.getHighestBsSeenToMaxRatio(), 1.5);
}

TEST(MockupContextTest, DefaultBootstrapTargetNeverAboveTop)
{
  MockupContext he;
  he.init(bootstrappableReq(4, 2));
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 2);
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{1}, 0);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 2);

  MockupContext bad;
  // A target of 3 above the top index 2 is refused, and the context stays uninitialized.
  EXPECT_THROW(bad.init(bootstrappableReq(4, 2, 3)), std::invalid_argument);
  EXPECT_FALSE(bad.isInitialized());

  // A requirement without a configuration of its own gets the defaults.
  for (int depth : {2, 6}) {
    HeConfigRequirement bare = HeConfigRequirement::insecure(4, depth, 40, 10);
    bare.bootstrappable = true;
    MockupContext ctx;
    ctx.init(bare);
    EXPECT_EQ(ctx.getBootstrapConfig().minChainIndexForBootstrapping, 0);
    // Depth 2 gives target 2 and depth 6 gives target 4, with a minimum index of 0 in both.
    EXPECT_EQ(ctx.getBootstrapConfig().targetChainIndex, std::min(4, depth));
  }
}

TEST(MockupContextTest, SaveLoadAndSecretKey)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(4, 3, 40, 10));
  he.setSupportsChainIndices(false);
  std::stringstream saved;
  he.save(saved);
  std::stringstream key;
  // The key is saved apart from the context, so the context loaded below starts without it.
  he.saveSecretKey(key, false);

  std::shared_ptr<HeContext> loaded = loadHeContext(saved);
  // The loaded context keeps the same id but has no secret key.
  EXPECT_EQ(loaded->getContextId(), he.getContextId());
  EXPECT_FALSE(loaded->hasSecretKey());
  EXPECT_EQ(errorOf([&] {
              std::ostringstream o;
              loaded->saveSecretKey(o, false);
            }),
            "this HeContext does not have a secret key");
  // The unsupported chain index setting made before saving is carried through loading.
  EXPECT_FALSE(loaded->getTraits().getSupportsExplicitChainIndices());
  EXPECT_TRUE(loaded->getTraits().getAutomaticallyManagesChainIndices());

  CTile c(*loaded);
  Encoder(*loaded).encodeEncrypt(c, std::vector<double>{1, 2});
  EXPECT_EQ(c.getChainIndex(), -1);
  // Decryption needs the secret key, as on a real backend.
  EXPECT_EQ(errorOf([&] { Encoder(*loaded).decryptDecodeDouble(c); }),
            "Cannot decrypt: this HeContext does not have a secret key");
  std::ostringstream printed;
  // Printing works without the key and reports that the key is missing.
  c.debugPrint("c", VERBOSITY_REGULAR, printed);
  EXPECT_TRUE(endsWith(printed.str(), " NO SECRET KEY\n"));

  loaded->loadSecretKey(key, false);
  EXPECT_TRUE(loaded->hasSecretKey());
  EXPECT_EQ(Encoder(*loaded).decryptDecodeDouble(c),
            (std::vector<double>{1, 2, 0, 0}));
  // Rewinds the key stream so the second load reads the full key again and fails only because a
  // key is already present.
  key.seekg(0);
  EXPECT_EQ(errorOf([&] { loaded->loadSecretKey(key, false); }),
            "this HeContext already has a secret key");
}

TEST(MockupContextTest, ModulusChain)
{
  MockupContext he;
  he.setModulusChain(std::make_shared<std::vector<uint64_t>>(
    std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(*he.getModulusChain(), (std::vector<uint64_t>{3, 5}));
  // nullptr is refused, and the chain set before stays in place.
  EXPECT_THROW(he.setModulusChain(nullptr), std::invalid_argument);
  EXPECT_EQ(*he.getModulusChain(), (std::vector<uint64_t>{3, 5}));
}
