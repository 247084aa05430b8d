/*
 * Tests the empty context, a simulation context whose ciphertexts and plaintexts carry a chain
 * index and decrypt to zeros. It is used to count operations per chain index and to track level
 * use. The fixture initializes 16 slots with top chain index 10 and starts operation counting;
 * count reads the tally of one operation type at one chain index. Cases cover identity and
 * unsupported calls, chain-index rules for ciphertexts and plaintexts, which counters each
 * operation bumps and where it uses up a level, the encoder and the save form, a mode without
 * explicit chain indexes, the abort threshold and bootstrapping indexes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

// Returns the message of any std::exception that f throws, or an empty string when f returns
// normally.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class EmptyContextTest : public ::testing::Test
{
protected:
  EmptyContext he;

  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(16, 10, 40, 10));
    // Counting starts here, so each test's tallies include only its own operations.
    he.startOperationCountTrack();
  }

  CTile encrypt(int chainIndex)
  {
    CTile c(he);
    // The values are irrelevant here; only the chain index given is kept.
    Encoder(he).encodeEncrypt(c, std::vector<double>{}, chainIndex);
    return c;
  }

  int count(RunStats::OperationType op, int ci) const
  {
    return he.getRunStats()->getOperationCount(op, ci);
  }
};

} // namespace

TEST_F(EmptyContextTest, IdentityAndUnsupportedOperations)
{
  EXPECT_EQ(he.getContextFileHeaderCode(), "Empty_Empty");
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.slotCount(), 16);
  EXPECT_EQ(he.getTopChainIndex(), 10);
  EXPECT_TRUE(he.getTraits().getIsDebugEmpty());
  // The context reports its header code but is not in the context registry.
  EXPECT_FALSE(HeContext::isRegisteredHeContext("Empty_Empty"));
  std::ostringstream out;
  std::stringstream in;
  // Each of these calls throws the same Not implemented message; clone throws its own message
  // below.
  for (auto f : std::vector<std::function<void()>>{
         [&] { he.save(out); },
         [&] { he.getSignature(); },
         [&] { he.isConfigRequirementFeasible(HeConfigRequirement()); },
         [&] { he.saveSecretKey(out, false); },
         [&] { he.loadSecretKey(in, false); },
         [&] { encrypt(3).multiplyByChangingScale(2); }})
    EXPECT_EQ(errorOf(f), "Not implemented");
  EXPECT_EQ(errorOf([&] { he.clone(); }),
            "clone not implemented for this context");

  HeTraits t;
  // Imitating default traits keeps the debug-empty flag set and explicit chain-index support off.
  he.imitateTraits(t);
  EXPECT_TRUE(he.getTraits().getIsDebugEmpty());
  EXPECT_FALSE(he.getTraits().getSupportsExplicitChainIndices());
}

TEST_F(EmptyContextTest, CiphertextChainIndexRules)
{
  CTile c(he);
  EXPECT_TRUE(c.isEmpty());
  // A new ciphertext is empty with index -1, and setting any valid index makes it non-empty.
  EXPECT_EQ(c.getChainIndex(), -1);
  c.setChainIndex(3);
  EXPECT_FALSE(c.isEmpty());
  EXPECT_EQ(c.getChainIndex(), 3);
  // A ciphertext's index may stay the same or go down but not up; 3 to 5 is refused.
  EXPECT_EQ(errorOf([&] { c.setChainIndex(5); }),
            "Given chain index is out of range or higher than current");
  c.setChainIndex(3);
  c.setChainIndex(2);
  EXPECT_EQ(c.getChainIndex(), 2);

  CTile d(he);
  // 11 is above the top index 10, and the failed call leaves the ciphertext empty.
  EXPECT_THROW(d.setChainIndex(11), std::invalid_argument);
  EXPECT_TRUE(d.isEmpty()); // a failed call leaves the ciphertext as it was
  d.setChainIndex(10);
  PTile p(he);
  EXPECT_EQ(errorOf([&] { p.setChainIndex(11); }),
            "Given chain index is out of range");
  p.setChainIndex(10);
  p.setChainIndex(10 - 9);
  // Unlike ciphertexts, plaintexts may rise to any index within range, here from 1 to 7.
  p.setChainIndex(7); // plaintexts may go up
  EXPECT_EQ(p.getChainIndex(), 7);
  EXPECT_EQ(p.getScale(), 1.0);
}

TEST_F(EmptyContextTest, OperationCounts)
{
  CTile a = encrypt(5);
  CTile b = encrypt(5);
  // A ciphertext product at index 5 counts a raw multiply, a relinearization and a rescale there,
  // and the result drops to index 4.
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 4);
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW, 5), 1);
  EXPECT_EQ(count(RunStats::RELINEARIZE, 5), 1);
  EXPECT_EQ(count(RunStats::RESCALE_RAW, 5), 1);

  PTile p(he);
  Encoder(he).encode(p, 1.0, 5);
  CTile c = encrypt(5);
  // A plaintext product also drops to index 4 but adds no relinearization.
  c.multiplyPlain(p);
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(count(RunStats::RELINEARIZE, 5), 1);
  // A scalar product keeps index 4 and counts as a raw plaintext product at 4.
  c.multiplyScalar(2);
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW, 4), 1);

  // Mismatching operands are refused and not counted.
  CTile d = encrypt(4);
  CTile e = encrypt(3);
  EXPECT_EQ(errorOf([&] { d.getImpl().add(e.getImpl()); }),
            "mismatching chain indexes");
  EXPECT_EQ(count(RunStats::ADD_RAW, 4), 0);

  // Restarting clears the tallies and the rotation list.
  he.startOperationCountTrack();
  CTile s = encrypt(6);
  // Summing from step 1 to 8 doubles the step three times (1, 2, 4), with one copy and one add
  // each.
  s.innerSum(1, 8, false);
  EXPECT_EQ(count(RunStats::C_COPY, 6), 3);
  EXPECT_EQ(count(RunStats::ADD_RAW, 6), 3);
  EXPECT_EQ(he.getRunStats()->getRotations(), (std::vector<int>{1, 2, 4}));
  // With the flag, negative rotations are recorded as well, and the list holds both signs.
  s.innerSum(1, 8, true);
  EXPECT_EQ(he.getRunStats()->getRotations(),
            (std::vector<int>{-4, -2, -1, 1, 2, 4}));
  s.innerSum(8, 8, false);
  // The total of 6 comes from the two three-step sums; a sum from 8 to 8 adds nothing. A step of 0
  // throws invalid_argument.
  EXPECT_EQ(count(RunStats::ADD_RAW, 6), 6);
  EXPECT_THROW(s.innerSum(0, 8, false), std::invalid_argument);
}

TEST_F(EmptyContextTest, EncoderAndSaveForm)
{
  std::shared_ptr<AbstractEncoder> e1 = he.getEncoder();
  // Each call returns an encoder with its own default scale, so changing e1 leaves e2 at 1.0.
  std::shared_ptr<AbstractEncoder> e2 = he.getEncoder();
  e1->setDefaultScale(2.0);
  EXPECT_EQ(e1->getDefaultScale(7), 2.0);
  EXPECT_EQ(e2->getDefaultScale(7), 1.0);

  CTile c = encrypt(8);
  // Decryption gives 16 zeros whatever was encrypted, and each of the four steps is counted once
  // at index 8.
  EXPECT_EQ(Encoder(he).decryptDecodeDouble(c), std::vector<double>(16, 0.0));
  EXPECT_EQ(count(RunStats::ENCODE, 8), 1);
  EXPECT_EQ(count(RunStats::ENCRYPT, 8), 1);
  EXPECT_EQ(count(RunStats::DECRYPT, 8), 1);
  EXPECT_EQ(count(RunStats::DECODE_DOUBLE, 8), 1);
  // Encrypting again replaces the content, also at a higher chain index.
  Encoder(he).encodeEncrypt(c, std::vector<double>{1}, 9);
  EXPECT_EQ(c.getChainIndex(), 9);

  std::stringstream s;
  c.getImpl().save(s);
  // The saved form is compared byte for byte, and loading it restores index 9 and the non-empty
  // state. An empty ciphertext saves a different five-byte form.
  EXPECT_EQ(s.str(), std::string("\x09\x00\x00\x00\x01", 5));
  CTile d(he);
  d.getImpl().load(s);
  EXPECT_EQ(d.getChainIndex(), 9);
  EXPECT_FALSE(d.isEmpty());
  std::stringstream emptyForm;
  CTile(he).getImpl().save(emptyForm);
  EXPECT_EQ(emptyForm.str(), std::string("\xff\xff\xff\xff\x00", 5));
}

TEST_F(EmptyContextTest, WithoutExplicitChainIndexes)
{
  // Without explicit chain indexes, any set makes a ciphertext non-empty but it reports -1.
  // Rescale and add then accept operands set to different indexes and are counted once each.
  he.setSupportsChainIndices(false);
  CTile a(he);
  a.setChainIndex(-5);
  EXPECT_FALSE(a.isEmpty());
  EXPECT_EQ(a.getChainIndex(), -1);
  CTile b(he);
  b.setChainIndex(0);
  a.rescale();
  a.add(b);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::RESCALE_RAW), 1);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::ADD_RAW), 1);
}

TEST(EmptyContextAbort, AbortAtTheArmedChainIndex)
{
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(4, 100, 40, 10));
  he.enableAbort();
  // Enabling abort with top index 100 sets the abort index to 50.
  EXPECT_EQ(he.getChainIndexToAbort(), 50);
  CTile c(he);
  c.setChainIndex(51);
  EXPECT_FALSE(he.wasAbortFlagRaised());
  c.setChainIndex(50);
  // Reaching 50 raises the flag while the ciphertext still takes the index.
  EXPECT_TRUE(he.wasAbortFlagRaised());
  EXPECT_EQ(c.getChainIndex(), 50);

  EmptyContext follower;
  follower.init(HeConfigRequirement::insecure(4, 100, 40, 10));
  follower.followAbortBehaviour(he);
  EXPECT_EQ(follower.getChainIndexToAbort(), 50);
  PTile p(follower);
  // The follower copied index 50, so a plaintext set to 40, below it, raises the follower's flag.
  p.setChainIndex(40);
  EXPECT_TRUE(follower.wasAbortFlagRaised());

  MockupContext mockup;
  follower.followAbortBehaviour(mockup); // not an empty context: nothing
  EXPECT_EQ(follower.getChainIndexToAbort(), 50);
  HeTraits t = mockup.getTraits();
  t.setIsDebugEmpty(true);
  mockup.imitateTraits(t);
  // A mockup context that claims the debug-empty trait is treated as an empty context and then
  // fails the cast.
  EXPECT_THROW(follower.followAbortBehaviour(mockup), std::bad_cast);

  // Setting the abort index to the top index 100 fails an internal check and keeps 50.
  EXPECT_THROW(follower.setChainIndexToAbort(100), assert_error);
  EXPECT_EQ(follower.getChainIndexToAbort(), 50);
}

TEST(EmptyContextAbort, BootstrappingChainIndexes)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(4, 100, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.bootstrapConfig = BootstrapConfig();
  EmptyContext he;
  he.init(req);
  he.enableAbort();
  // With bootstrapping on, enabling abort sets no abort index.
  EXPECT_EQ(he.getChainIndexToAbort(), -1);
  EXPECT_EQ(he.getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he.getMinChainIndexForBootstrapping(), 0);

  he.startOperationCountTrack();
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{}, 0);
  // Bootstrapping from 0 lands at the after-bootstrap index 4 and is counted there.
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 4), 1);

  HeConfigRequirement shallow = HeConfigRequirement::insecure(4, 1, 40, 10);
  shallow.bootstrappable = true;
  shallow.bootstrapConfig = BootstrapConfig();
  EmptyContext low;
  low.init(shallow);
  // With top index 1, the after-bootstrap index is 1 instead of 4.
  EXPECT_EQ(low.getChainIndexAfterBootstrapping(), 1);

  EmptyContext plain;
  // Before init this throws runtime_error; after a non-bootstrappable init it fails an internal
  // check.
  EXPECT_THROW(plain.getChainIndexAfterBootstrapping(), std::runtime_error);
  plain.init(HeConfigRequirement::insecure(4, 3, 40, 10));
  EXPECT_THROW(plain.getChainIndexAfterBootstrapping(), assert_error);
}
