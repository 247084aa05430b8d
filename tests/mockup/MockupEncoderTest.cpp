/*
 * Tests the mockup encoder and plaintext on a 4-slot context with top chain index 3. The tests
 * cover encoding and decoding of real and complex values, the slot limit, scales that are stored
 * but do not alter values, and encryption round trips. They also check plaintext chain index rules
 * and serialization. Operation counts come from the context's RunStats, which SetUp starts
 * tracking.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

class MockupEncoderTest : public ::testing::Test
{
protected:
  MockupContext he;

  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(4, 3, 40, 10));
    he.startOperationCountTrack();
  }

  int count(RunStats::OperationType op) const
  {
    return he.getRunStats()->getOperationCount(op);
  }
};

} // namespace

TEST_F(MockupEncoderTest, EncodeDecodeAndCounts)
{
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, std::vector<double>{1.5, -2}, 2);
  EXPECT_EQ(p.getChainIndex(), 2);
  // Values fill slots in order, and the remaining slots decode as 0.
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{1.5, -2, 0, 0}));
  EXPECT_EQ(count(RunStats::ENCODE), 1);
  EXPECT_EQ(count(RunStats::DECODE_DOUBLE), 1);
  EXPECT_EQ(he.getRunStats()->getMinChainIndex(), 2);

  // An empty vector with no chain index gives all-zero slots at the top index 3.
  enc.encode(p, std::vector<double>{});
  EXPECT_EQ(enc.decodeDouble(p), std::vector<double>(4, 0.0));
  EXPECT_EQ(p.getChainIndex(), 3);

  std::vector<std::complex<double>> z = {{1, 2}};
  enc.encode(p, z);
  // decodeDouble returns the real part of each complex slot.
  EXPECT_EQ(enc.decodeDouble(p)[0], 1);
  EXPECT_EQ(enc.decodeComplex(p)[0], std::complex<double>(1, 2));
}

TEST_F(MockupEncoderTest, TooManyValuesLeavesPlaintextUnchanged)
{
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, std::vector<double>{7});
  try {
    // Five values exceed the 4 slots, so the encode fails an assertion; FAIL is reached only if it
    // does not throw.
    enc.encode(p, std::vector<double>{1, 2, 3, 4, 5});
    FAIL();
  } catch (const assert_error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("Assertion failed: p.rawVals.size() == p.slotCount()"),
              std::string::npos);
  }
  // The failed encode leaves the earlier plaintext untouched.
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{7, 0, 0, 0}));
}

TEST_F(MockupEncoderTest, ScalesAreTagsOnly)
{
  he.setDefaultScale(8);
  MockupEncoder enc(he);
  EXPECT_EQ(enc.getDefaultScale(0), 8);
  // For plaintexts this encoder encodes, its own scale overrides the context's 8; the decoded
  // value stays 3 either way.
  enc.setDefaultScale(1024);
  MockupPlaintext p(he);
  enc.encode(p, std::vector<double>{3}, 1);
  EXPECT_EQ(p.getScale(), 1024);
  EXPECT_EQ(enc.decodeDouble(p)[0], 3);
  enc.restoreDefaultScale();
  // After restoreDefaultScale, the encoder reports 1.0, not the context's 8.
  EXPECT_EQ(enc.getDefaultScale(2), 1.0);
}

TEST_F(MockupEncoderTest, EncryptDecryptRoundTrip)
{
  Encoder enc(he);
  PTile p(he);
  p.setScale(2);
  enc.encode(p, std::vector<double>{1, 2, 3}, 1);
  // The scale set after encoding is the one that travels through encrypt and decrypt into q.
  p.setScale(5);
  CTile c(he);
  enc.encrypt(c, p);
  PTile q(he);
  enc.decrypt(q, c);
  EXPECT_EQ(enc.decodeDouble(q), (std::vector<double>{1, 2, 3, 0}));
  EXPECT_EQ(q.getChainIndex(), 1);
  EXPECT_EQ(q.getScale(), 5);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::ENCRYPT, 1), 1);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::DECRYPT, 1), 1);
}

TEST_F(MockupEncoderTest, PlaintextChainIndexAndSave)
{
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, std::vector<double>{0.1, -2}, 1);
  p.setChainIndex(3); // a plaintext may move up
  EXPECT_EQ(p.getChainIndex(), 3);
  // Indexes above the top index 3 are out of range.
  EXPECT_THROW(p.setChainIndex(4), std::invalid_argument);
  try {
    p.setChainIndex(-1);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Given chain index is out of range. Given chain "
                           "index: -1, allowed range: [0, 3]");
  }

  std::stringstream s;
  p.getImpl().save(s);
  // Same 84-byte layout as a ciphertext: three header fields followed by 4 slots of 16 bytes.
  EXPECT_EQ(s.str().size(), 4u + 8 + 8 + 16 * 4);
  MockupPlaintext q(he);
  q.load(s);
  EXPECT_EQ(q.getChainIndex(), 3);
  // The value 0.1 survives saving and loading exactly.
  EXPECT_EQ(static_cast<double>(q.getRawVals()[0].real()), 0.1);
  EXPECT_EQ(count(RunStats::P_SAVE), 1);
  EXPECT_EQ(count(RunStats::P_LOAD), 1);

  he.setSupportsChainIndices(false);
  EXPECT_EQ(p.getChainIndex(), -1);
  // With chain indexes unsupported, the plaintext reports -1 and ignores setChainIndex, so index 3
  // shows again once support returns.
  p.setChainIndex(2);
  he.setSupportsChainIndices(true);
  EXPECT_EQ(p.getChainIndex(), 3);
}
