// Lattigo ciphertexts, plaintexts and the encoder against the clear
// computation, their flag rules and error texts.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "LattigoTestUtils.h"
#include "hebase/mockup/MockupContext.h"

namespace tilecrypt {
namespace {

using namespace lattigotest;

// Takes v by value and rewrites the copy with f(value, index), so the caller's input stays intact
// while the result becomes the expected clear output.
std::vector<double> applyClear(std::vector<double> v, const std::function<double(double, size_t)>& f)
{
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = f(v[i], i);
  return v;
}

TEST(LattigoCiphertext, OperationsMatchTheClearComputation)
{
  // The shared insecure context has 4096 slots and top chain index 2, so fresh ciphertexts start
  // at index 2.
  const LattigoContext& he = insecureContext();
  const size_t n = static_cast<size_t>(he.slotCount());
  // Different seeds keep x and y distinct, so a case that used the wrong operand would show up in
  // the error.
  const auto x = randomValues(n, 1), y = randomValues(n, 2);
  LattigoPlaintext py(he);
  // py is encoded at the top chain index so the plaintext operations meet fresh ciphertexts at the
  // same level.
  LattigoEncoder(he).encode(py, y, he.getTopChainIndex());
  // Each case pairs an in-place encrypted operation with its slot-wise clear formula and the
  // number of chain levels the operation is expected to consume.
  struct Case
  {
    const char* what;
    std::function<void(LattigoCiphertext&)> op;
    std::function<double(double, size_t)> clear;
    // This is 1 where a multiplication rescales, 0 for additions, raw scalar multiplication,
    // negation and rotations, and 2 for setChainIndex(0) from the top index 2.
    int chainIndexDrop;
  };
  // The rotation cases expect slot i to hold x[(i + k) mod n]. A step of 3 + n gives the same
  // result as 3, and for -7 with n = 4096 slot 0 receives x[4089].
  const std::vector<Case> cases = {
    {"add", [&](LattigoCiphertext& c) { c.add(encrypt(he, y)); }, [&](double a, size_t i) { return a + y[i]; }, 0},
    {"sub", [&](LattigoCiphertext& c) { c.sub(encrypt(he, y)); }, [&](double a, size_t i) { return a - y[i]; }, 0},
    {"multiply", [&](LattigoCiphertext& c) { c.multiply(encrypt(he, y)); },
     [&](double a, size_t i) { return a * y[i]; }, 1},
    {"square", [&](LattigoCiphertext& c) { c.square(); }, [&](double a, size_t) { return a * a; }, 1},
    {"multiplyRaw, relinearize, rescale",
     [&](LattigoCiphertext& c) {
       // multiplyRaw leaves the product unrelinearized and sets the flag. relinearize clears it,
       // and rescale alone drops the chain index by one, matching multiply.
       c.multiplyRaw(encrypt(he, y));
       EXPECT_TRUE(c.getNeedsRelinearization());
       c.relinearize();
       EXPECT_FALSE(c.getNeedsRelinearization());
       c.rescale();
     },
     [&](double a, size_t i) { return a * y[i]; }, 1},
    {"addPlain", [&](LattigoCiphertext& c) { c.addPlain(py); }, [&](double a, size_t i) { return a + y[i]; }, 0},
    {"subPlain", [&](LattigoCiphertext& c) { c.subPlainRaw(py); }, [&](double a, size_t i) { return a - y[i]; }, 0},
    {"multiplyPlain", [&](LattigoCiphertext& c) { c.multiplyPlain(py); },
     [&](double a, size_t i) { return a * y[i]; }, 1},
    {"addScalar", [&](LattigoCiphertext& c) { c.addScalar(3); }, [&](double a, size_t) { return a + 3; }, 0},
    {"multiplyScalar", [&](LattigoCiphertext& c) { c.multiplyScalar(2.0); }, [&](double a, size_t) { return 2 * a; },
     1},
    {"multiplyScalarRaw", [&](LattigoCiphertext& c) { c.multiplyScalarRaw(-1.5); },
     [&](double a, size_t) { return -1.5 * a; }, 0},
    {"negate", [&](LattigoCiphertext& c) { c.negate(); }, [&](double a, size_t) { return -a; }, 0},
    {"rotate 3", [&](LattigoCiphertext& c) { c.rotate(3); }, [&](double, size_t i) { return x[(i + 3) % n]; }, 0},
    {"rotate 3 + slots", [&](LattigoCiphertext& c) { c.rotate(3 + static_cast<int>(n)); },
     [&](double, size_t i) { return x[(i + 3) % n]; }, 0},
    {"rotate -7", [&](LattigoCiphertext& c) { c.rotate(-7); },
     [&](double, size_t i) { return x[(i + n - 7) % n]; }, 0},
    {"setChainIndex", [&](LattigoCiphertext& c) { c.setChainIndex(0); }, [&](double a, size_t) { return a; }, 2},
  };
  // Every case starts from a fresh encryption of x, so no case sees another's result.
  for (const Case& c : cases) {
    LattigoCiphertext ct = encrypt(he, x);
    const int before = ct.getChainIndex();
    c.op(ct);
    // For example, multiply starting from index 2 must end at index 1.
    EXPECT_EQ(ct.getChainIndex(), before - c.chainIndexDrop) << c.what;
    EXPECT_LT(maxError(decrypt(he, ct), applyClear(x, c.clear)), 1e-3) << c.what;
  }
  // Copies are independent; the scale is the library's.
  LattigoCiphertext a = encrypt(he, x);
  // b is copy-constructed and then negated; a must still decrypt to x, so mutating the copy does
  // not reach the original.
  LattigoCiphertext b(a);
  b.negate();
  EXPECT_LT(maxError(decrypt(he, a), x), 1e-3);
  // The scale is exactly 2^30, matching the 30 fractional bits of the insecure requirement.
  EXPECT_EQ(a.getScale(), std::pow(2.0, 30));
}

TEST(LattigoCiphertext, FlagRulesAndErrorTexts)
{
  const LattigoContext& he = insecureContext();
  const auto x = randomValues(static_cast<size_t>(he.slotCount()), 3);
  LattigoCiphertext c = encrypt(he, x);
  // Multiplying by itself raw sets the relinearization flag; the saved bytes are then snapshotted
  // to detect any later change.
  c.multiplyRaw(c);
  std::ostringstream first;
  c.save(first);
  // A second raw product while the flag is set is refused, and the byte comparison below shows the
  // refusal left the first product untouched.
  expectError([&] { c.multiplyRaw(c); }, "was multiplyRaw twice without linearization in between.");
  std::ostringstream after;
  c.save(after);
  EXPECT_EQ(after.str(), first.str());  // the first product stays
  // Once relinearized, the ciphertext accepts a new raw product.
  c.relinearize();
  c.multiplyRaw(encrypt(he, x));
  c.relinearize();

  // At chain index 0 no rescale is possible, so rescale, multiply and multiplyScalar all fail with
  // the same message. Each refusal is checked to leave the saved bytes unchanged.
  LattigoCiphertext low = encrypt(he, x, 0);
  std::ostringstream lowBefore;
  low.save(lowBefore);
  for (auto op : std::vector<std::function<void()>>{[&] { low.rescale(); }, [&] { low.multiply(low); },
                                                   [&] { low.multiplyScalar(2.0); }}) {
    expectError(op, "Can't reascale. The modulo chain is in level 0.");
    std::ostringstream now;
    low.save(now);
    EXPECT_EQ(now.str(), lowBefore.str());
  }
  LattigoCiphertext mid = encrypt(he, x, 1);
  // Setting the current index is accepted; only an increase is refused.
  mid.setChainIndex(1);
  expectError([&] { mid.setChainIndex(2); }, "newChainIndex must be smaller than current chain index.");
  // These three calls are expected to throw with their own messages.
  expectError([&] { mid.setScale(1); }, "LattigoCiphertext::setScale not implemented");
  expectError([&] { mid.conjugate(); }, "LattigoCiphertext::conjugate not implemented");
  expectError([&] { mid.conjugateRaw(); }, "LattigoCiphertext::conjugateRaw not implemented");

  // Empty operands are refused, whichever side.
  LattigoCiphertext empty(he);
  // A ciphertext constructed from the context alone holds no data.
  EXPECT_TRUE(empty.isEmpty());
  // add reports the addRaw text, and the empty operand is refused whether it is the receiver or
  // the argument.
  expectError([&] { empty.add(mid); }, "LattigoCiphertext::addRaw - Ciphertext is empty.");
  expectError([&] { mid.add(empty); }, "LattigoCiphertext::addRaw - Ciphertext is empty.");
  expectError([&] { mid.multiplyRaw(empty); }, "LattigoCiphertext::multiplyRaw - Ciphertext is empty.");
  // Operands of another backend fail the cast.
  MockupContext mock;
  // The mockup context yields a ciphertext of another concrete type. Binary operations fail its
  // cast to a Lattigo ciphertext with std::bad_cast.
  mock.init(HeConfigRequirement::insecure(4096, 2, 30, 10));
  auto other = mock.createAbstractCipher();
  EXPECT_THROW(mid.add(*other), std::bad_cast);
  EXPECT_THROW(mid.multiply(*other), std::bad_cast);
  EXPECT_THROW(mid.multiplyRaw(*other), std::bad_cast);
  EXPECT_THROW(mid.subRaw(*other), std::bad_cast);

  // Rotations need keys.
  HeConfigRequirement none = insecureRequirement();
  // With NO_ROTATIONS even a zero step is refused.
  none.publicFunctions.rotate = NO_ROTATIONS;
  auto noRot = makeContext(none);
  LattigoCiphertext r = encrypt(*noRot, x);
  expectError([&] { r.rotate(0); }, "The used LattigoCiphertext does not support rotation");
  HeConfigRequirement custom = insecureRequirement();
  custom.publicFunctions.rotate = CUSTOM_ROTATIONS;
  // Only step 2 gets a key, so rotate(1) is refused.
  custom.publicFunctions.rotationSteps = {2};
  auto fewRot = makeContext(custom);
  LattigoCiphertext s = encrypt(*fewRot, x);
  expectError([&] { s.rotate(1); }, "The required rotation is not supported.");
  HeConfigRequirement noRelin = insecureRequirement();
  // Without relinearization support square is refused, since squaring needs it.
  noRelin.publicFunctions.relinearize = false;
  auto plainOnly = makeContext(noRelin);
  LattigoCiphertext t = encrypt(*plainOnly, x);
  expectError([&] { t.square(); }, "The used LattigoContext does not support relinearization.");
}

TEST(LattigoCiphertext, SavedFormRoundTripsAndBadLengthsAreRefused)
{
  const LattigoContext& he = insecureContext();
  const auto x = randomValues(static_cast<size_t>(he.slotCount()), 4);
  LattigoCiphertext c = encrypt(he, x, 1);
  // The raw product sets the relinearization flag, so the first saved byte is 1.
  c.multiplyRaw(c);
  std::stringstream s;
  // save returns the number of bytes written, checked against the stream's size.
  const std::streamoff written = c.save(s);
  const std::string bytes = s.str();
  EXPECT_EQ(written, static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(bytes[0], 1);  // the flag, then a 4-byte length
  int32_t len = 0;
  // The length field counts exactly the bytes after the 5-byte header.
  std::memcpy(&len, bytes.data() + 1, 4);
  EXPECT_EQ(static_cast<size_t>(len), bytes.size() - 5);
  LattigoCiphertext back(he);
  std::istringstream in(bytes);
  // load returns the bytes read and restores the flag and the chain index.
  EXPECT_EQ(back.load(in), written);
  EXPECT_FALSE(back.isEmpty());
  EXPECT_TRUE(back.getNeedsRelinearization());
  EXPECT_EQ(back.getChainIndex(), 1);
  // Relinearizing and rescaling finish the square that was saved half-done, and the result is
  // compared with x squared.
  back.relinearize();
  back.rescale();
  EXPECT_LT(maxError(decrypt(he, back), applyClear(x, [](double a, size_t) { return a * a; })), 1e-3);

  LattigoCiphertext target = encrypt(he, x);
  std::ostringstream before;
  target.save(before);
  // The lambda builds a corrupt copy: it truncates to keep bytes, clears the flag and overwrites
  // the length. If a failed load still applied the flag, the check that the flag stays false would
  // catch it.
  auto withLength = [&](int32_t l, size_t keep) {
    std::string b = bytes.substr(0, keep);
    b[0] = 0;
    std::memcpy(&b[1], &l, 4);
    return b;
  };
  // The four inputs are a negative length, a length of 2^30 + 1, the true length with the stream 3
  // bytes short, and a stream too short to hold the header.
  for (const std::string& bad : {withLength(-1, bytes.size()), withLength(int32_t(1) << 30 | 1, bytes.size()),
                                 withLength(len, bytes.size() - 3), withLength(len, 3)}) {
    std::istringstream bin(bad);
    EXPECT_THROW(target.load(bin), std::exception);
    std::ostringstream now;
    target.save(now);
    // After each refused load the target saves the same bytes as before and keeps its flag false.
    EXPECT_EQ(now.str(), before.str());
    EXPECT_FALSE(target.getNeedsRelinearization());
  }
}

TEST(LattigoEncoderAndPlaintext, EncodingRulesAndPlaintextPersistence)
{
  const LattigoContext& he = insecureContext();
  LattigoEncoder enc(he);
  LattigoPlaintext p(he);
  // A plaintext that was never encoded reports chain index -1.
  EXPECT_EQ(p.getChainIndex(), -1);
  // Three values are encoded into 4096 slots; decoding returns all 4096, with the unused slots
  // near zero.
  enc.encode(p, std::vector<double>{0.5, -0.25, 0.125}, 2);
  std::vector<double> d = enc.decodeDouble(p);
  ASSERT_EQ(d.size(), 4096u);
  EXPECT_NEAR(d[1], -0.25, 1e-6);
  EXPECT_NEAR(d[3], 0, 1e-6);
  EXPECT_NEAR(d[4095], 0, 1e-6);
  std::vector<double> many(5000, 0.5);
  // Encoding 5000 values into 4096 slots does not throw, and decoding still gives 4096 values.
  enc.encode(p, many, 1);
  EXPECT_EQ(enc.decodeDouble(p).size(), 4096u);
  // The test expects the imaginary part 0.7 to decode as exactly 0.0 while the real part survives.
  enc.encode(p, std::vector<std::complex<double>>{{0.5, 0.7}}, 2);
  EXPECT_NEAR(enc.decodeComplex(p)[0].real(), 0.5, 1e-6);
  EXPECT_EQ(enc.decodeComplex(p)[0].imag(), 0.0);
  EXPECT_EQ(p.getScale(), std::pow(2.0, 30));
  // setScale on a plaintext is expected to throw with its own message.
  expectError([&] { p.setScale(2); }, "LattigoPlaintext::setScale - Not implemented");

  // A copy shares the library plaintext; re-encoding the copy leaves p.
  LattigoPlaintext q(p);
  // Changing the copy's chain index does not move p, which stays at 2, and the copy still decodes
  // to 0.5.
  q.setChainIndex(0);
  EXPECT_EQ(q.getChainIndex(), 0);
  EXPECT_EQ(p.getChainIndex(), 2);
  EXPECT_NEAR(enc.decodeDouble(q)[0], 0.5, 1e-6);

  // Decrypting sets the ciphertext's chain index.
  LattigoPlaintext out(he);
  // The ciphertext is at chain index 1, and decryption gives the plaintext that same index.
  enc.decrypt(out, encrypt(he, randomValues(4096, 1), 1));
  EXPECT_EQ(out.getChainIndex(), 1);

  std::stringstream s;
  p.save(s);
  const std::string bytes = s.str();
  // The saved plaintext has two 4-byte fields followed by 8 bytes for each of the 4096 slots.
  EXPECT_EQ(bytes.size(), 4u + 4u + 8u * 4096u);
  LattigoPlaintext back(he);
  std::istringstream in(bytes);
  back.load(in);
  EXPECT_EQ(back.getChainIndex(), 2);
  EXPECT_LT(maxError(enc.decodeDouble(back), enc.decodeDouble(p)), 1e-6);
  // A failed load leaves the plaintext as it was.
  std::string bad = bytes;
  const int32_t three = 3;
  // Writing 3 into the second 4-byte field makes the load throw; the plaintext keeps index 2 and
  // its values.
  std::memcpy(&bad[4], &three, 4);
  std::istringstream badIn(bad);
  EXPECT_THROW(back.load(badIn), std::exception);
  EXPECT_EQ(back.getChainIndex(), 2);
  EXPECT_LT(maxError(enc.decodeDouble(back), enc.decodeDouble(p)), 1e-6);
}

} // namespace
} // namespace tilecrypt
