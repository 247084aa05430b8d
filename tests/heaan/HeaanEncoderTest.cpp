/*
 * Checks HeaanEncoder, HeaanMessage and HeaanPlaintext on the shared 512-slot smallContext.
 * Encoding fills every slot, padding short input with zeros, and a chain index outside 0 to 4
 * falls back to the top. Input longer than the slot count is refused, and so are empty operands,
 * with exact messages. A message accepts only power-of-two lengths. Plaintext multiply, rotate,
 * chain-index moves and save/load are compared with clear values, and a failed load or rejected
 * input must leave the object as it was.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "HeaanTestUtils.h"
#include "hebase/heaan/HeaanCiphertext.h"
#include "hebase/heaan/HeaanEncoder.h"
#include "hebase/heaan/HeaanMessage.h"
#include "hebase/heaan/HeaanPlaintext.h"

namespace tilecrypt {
namespace {

using namespace heaantest;

TEST(HeaanEncoderTest, encodingFillsEverySlotAtAValidChainIndex)
{
  HeaanContext& he = smallContext();
  HeaanEncoder enc(he);
  const int s = he.slotCount();
  HeaanPlaintext p(he);

  CVec shortVec = testValues(10);
  // Ten values are encoded into 512 slots at index -1. Slots 10 to 511 must decode to nearly zero,
  // and the chain index must be the top, 4.
  enc.encode(p, shortVec, -1);
  CVec got = enc.decodeComplex(p);
  ASSERT_EQ(got.size(), static_cast<size_t>(s));
  EXPECT_LT(maxDiff(got, shortVec), 1e-8);
  for (int i = 10; i < s; ++i)
    EXPECT_LT(std::abs(got[static_cast<size_t>(i)]), 1e-8);
  EXPECT_EQ(p.getChainIndex(), 4);

  // Input of 513 values, one more than the slot count, is refused with both sizes in the message.
  expectError([&] { enc.encode(p, testValues(s + 1), 0); },
              "'vals' vector is too large. Number of slots is 512 while 'vals''s size is 513");

  // Chain indexes outside 0 .. top mean the top.
  for (int ci : {-1, -7, 5, 100}) {
    // The values -1, -7, 5 and 100 all lie outside 0 to 4, so each gives chain index 4.
    enc.encode(p, 1.5, ci);
    EXPECT_EQ(p.getChainIndex(), 4) << ci;
  }
  enc.encode(p, 2.0, 2);
  EXPECT_EQ(p.getChainIndex(), 2);

  HeaanPlaintext p3(he);
  // Encoding the integer 3 must give the same plaintext as encoding the double 3.0. Every slot
  // then decodes to 3, which slot 17 samples.
  enc.encode(p3, 3, 1);
  enc.encode(p, 3.0, 1);
  EXPECT_LT(maxDiff(enc.decodeComplex(p3), enc.decodeComplex(p)), 1e-9);
  std::vector<double> d = enc.decodeDouble(p3);
  ASSERT_EQ(d.size(), static_cast<size_t>(s));
  EXPECT_NEAR(d[17], 3.0, 1e-8);

  // The encoder's default scale cannot be changed or restored. Reading it gives the context's
  // value for that chain index.
  EXPECT_THROW(enc.setDefaultScale(2.0), std::runtime_error);
  EXPECT_THROW(enc.restoreDefaultScale(), std::runtime_error);
  EXPECT_EQ(enc.getDefaultScale(2), he.getDefaultScale(2));
}

TEST(HeaanEncoderTest, encryptDecryptAndEmptyOperands)
{
  HeaanContext& he = smallContext();
  HeaanEncoder enc(he);
  CVec v = testValues(he.slotCount());
  HeaanCiphertext c(he);
  enc.encodeEncrypt(c, v, 2);
  EXPECT_EQ(c.getChainIndex(), 2);
  HeaanPlaintext p(he), q(he);
  // Decrypting into a separate plaintext, followed by decoding, must give back the encrypted
  // values.
  enc.decrypt(p, c);
  EXPECT_LT(maxDiff(enc.decodeComplex(p), v), 1e-6);

  enc.encode(q, v, 3);
  HeaanCiphertext c2(he);
  // A ciphertext encrypted from a plaintext takes that plaintext's chain index, 3.
  enc.encrypt(c2, q);
  EXPECT_EQ(c2.getChainIndex(), 3);
  EXPECT_LT(maxDiff(enc.decryptDecodeComplex(c2), v), 1e-6);

  HeaanPlaintext empty(he);
  HeaanCiphertext emptyC(he);
  expectError([&] { enc.encrypt(c2, empty); }, "HeaanEncoder::encrypt - plaintext is empty.");
  expectError([&] { enc.decrypt(p, emptyC); }, "Ciphertext is empty.");
  expectError([&] { enc.decodeComplex(empty); }, "Plaintext is empty.");
}

TEST(HeaanEncoderTest, messages)
{
  HeaanContext& he = smallContext();
  HeaanEncoder enc(he);
  HeaanMessage m(he);
  // Queries on an empty message throw. toDevice on the same empty message is accepted.
  expectError([&] { m.slotCount(); }, "HeaanMessage::slotCount - message is empty.");
  expectError([&] { m.getCurrentDevice(); }, "HeaanMessage::getCurrentDevice - message is empty.");
  m.toDevice(DEVICE_GPU, 0);

  CVec eight = testValues(8);
  // A message may be shorter than the context's 512 slots, so 8 values are stored and counted as 8
  // slots.
  m.set(eight);
  EXPECT_EQ(m.slotCount(), 8);
  EXPECT_EQ(m.getCurrentDevice(), std::make_pair(DEVICE_CPU, 0));
  // Counts that are not a power of two are refused, the message unchanged.
  for (size_t n : {size_t{0}, size_t{3}, size_t{12}}) {
    // The lengths 0, 3 and 12 are refused, so zero counts as not a power of two. After each
    // refusal the 8-slot content stays unchanged.
    EXPECT_THROW(m.set(CVec(n)), std::invalid_argument) << n;
    EXPECT_EQ(m.slotCount(), 8);
  }
  // The copy keeps its own 8 values after m is reset to 4.
  HeaanMessage copy(m);
  m.set(testValues(4));
  EXPECT_EQ(copy.slotCount(), 8);

  HeaanPlaintext p(he);
  // An 8-slot message cannot be encoded into the 512-slot context.
  EXPECT_THROW(enc.encode(p, copy, -1), std::exception);
  HeaanMessage full(he);
  CVec v = testValues(he.slotCount());
  full.set(v);
  enc.encode(p, full, 1);
  EXPECT_EQ(p.getChainIndex(), 1);
  EXPECT_LT(maxDiff(enc.decodeComplex(p), v), 1e-8);
  // The CPU name leaves out the device index, so index 7 still gives "CPU". A GPU name has its
  // index appended.
  EXPECT_EQ(deviceToString({DEVICE_CPU, 7}), "CPU");
  EXPECT_EQ(deviceToString({DEVICE_GPU, 0}), "GPU0");
}

TEST(HeaanEncoderTest, plaintexts)
{
  HeaanContext& he = smallContext();
  HeaanEncoder enc(he);
  const int s = he.slotCount();
  HeaanPlaintext empty(he);
  const std::string suffix = " - plaintext is empty.";
  expectError([&] { empty.getChainIndex(); }, "HeaanPlaintext::getChainIndex" + suffix);
  expectError([&] { empty.setChainIndex(1); }, "HeaanPlaintext::setChainIndex" + suffix);
  expectError([&] { empty.isAllZeroes(); }, "HeaanPlaintext::isAllZeroes" + suffix);
  expectError([&] { empty.rotate(1); }, "HeaanPlaintext::rotate" + suffix);
  expectError([&] { empty.getEstimatedMemoryUsageBytes(); }, "HeaanPlaintext::getEstimatedMemoryUsageBytes" + suffix);
  std::ostringstream nothing;
  // save checks for emptiness before writing, so the stream must stay empty.
  expectError([&] { empty.save(nothing); }, "HeaanPlaintext::save" + suffix);
  EXPECT_TRUE(nothing.str().empty());
  expectError([&] { empty.setScale(2.0); }, "HeaanPlaintext::setScale - Not implemented");
  empty.toDevice(DEVICE_GPU, 0);

  CVec v = testValues(s), w = testValues(s, 2.0);
  HeaanPlaintext p(he), q(he);
  enc.encode(p, v, 3);
  enc.encode(q, w, 3);
  expectError([&] { p.multiplyPlain(empty); }, "HeaanPlaintext::multiplyPlain - other plaintext is empty.");
  EXPECT_EQ(p.getScale(), he.getDefaultScale());
  // This is the estimate for one polynomial at chain index 3 with 512 slots. The factor 4 is the
  // chain index plus one.
  EXPECT_EQ(p.getEstimatedMemoryUsageBytes(), int64_t(512) * 4 * 16);
  EXPECT_FALSE(p.isAllZeroes());

  // The copy is taken before the multiply, so below it must still decode to v.
  HeaanPlaintext copy(p);
  p.multiplyPlain(q);
  CVec prod(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    prod[i] = v[i] * w[i];
  EXPECT_LT(maxDiff(enc.decodeComplex(p), prod), 1e-7);
  EXPECT_LT(maxDiff(enc.decodeComplex(copy), v), 1e-8);

  // Rotation steps are reduced modulo the slot count.
  for (int step : {-1, s + 3, 5}) {
    HeaanPlaintext r(copy);
    r.rotate(step);
    CVec want(v.size());
    for (int i = 0; i < s; ++i)
      want[static_cast<size_t>(i)] = v[static_cast<size_t>(((i + step) % s + s) % s)];
    EXPECT_LT(maxDiff(enc.decodeComplex(r), want), 1e-8) << step;
  }

  // Moving down from 3 to 1 changes only the level, and the decoded values must stay the same.
  copy.setChainIndex(1);
  EXPECT_EQ(copy.getChainIndex(), 1);
  EXPECT_LT(maxDiff(enc.decodeComplex(copy), v), 1e-8);

  std::stringstream ss;
  // save returns the number of bytes written, and load must report that same count.
  std::streamoff written = copy.save(ss);
  HeaanPlaintext back(he);
  EXPECT_EQ(back.load(ss), written);
  EXPECT_EQ(back.getChainIndex(), 1);
  EXPECT_EQ(back.getCurrentDevice(), std::make_pair(DEVICE_CPU, 0));
  EXPECT_LT(maxDiff(enc.decodeComplex(back), v), 1e-8);

  // A failed load leaves the plaintext as it was.
  std::string bytes = ss.str();
  // Half of the saved body must make load throw and leave back at chain index 1.
  std::stringstream truncated(bytes.substr(0, bytes.size() / 2));
  EXPECT_ANY_THROW(back.load(truncated));
  EXPECT_EQ(back.getChainIndex(), 1);
}

} // namespace
} // namespace tilecrypt
