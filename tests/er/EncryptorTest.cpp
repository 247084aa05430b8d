// Blinding on P-256: SHA-256, hashing to the curve against the published
// vectors of the suite P256_XMD:SHA-256_SSWU_RO_, the commuting blindings
// of two parties, and the point texts that a peer may send.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "er/Encryptor.h"
#include "er/impl/HashToCurveP256.h"

using namespace tilecrypt;
using namespace tilecrypt::er;

namespace {

std::string hex(const uint8_t* data, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble is written before the low one, in lower-case digits.
    s += digits[data[i] >> 4];
    s += digits[data[i] & 0xF];
  }
  return s;
}

std::string bnHex(const BIGNUM* b)
{
  // BN_bn2binpad pads to 32 big-endian bytes and returns -1 if the value does not fit, which the
  // EXPECT catches.
  uint8_t buf[32];
  EXPECT_EQ(BN_bn2binpad(b, buf, 32), 32);
  return hex(buf, 32);
}

RecordLinkageConfig smallConfig()
{
  // The last test shows that a configuration with only the fields set is refused, so the band
  // setting is needed as well.
  RecordLinkageConfig c;
  c.setRecordsFields({"first", "last"}, "first");
  c.setNumBandsAndSizeBands(2, 3);
  return c;
}

std::string serialized(const Encryptor& e, const EC_POINT* p)
{
  SerializedPoint s;
  e.serializePoint(s, p);
  return s.toText();
}

TEST(EncryptorTest, Sha256MatchesThePublishedVectors)
{
  RecordLinkageConfig config = smallConfig();
  Encryptor e(config);
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, digest] : cases) {
    const Hash256 h = e.sha256(text);
    EXPECT_EQ(hex(h.data.data(), 32), digest) << text;
  }
}

TEST(EncryptorTest, Hash256OrdersByUnsignedBytes)
{
  Hash256 a, b;
  // a and b differ only in their last byte, so every operator must look at all 32 bytes.
  a.data[31] = 1;
  b.data[31] = 2;
  EXPECT_TRUE(a < b && b > a && a <= b && !(a >= b) && a != b);
  Hash256 hi, lo;
  // 0x80 sorts above 0x7f only when bytes are compared as unsigned. With a signed char, it would
  // be -128.
  hi.data[0] = 0x80;
  lo.data[0] = 0x7f;
  EXPECT_GT(hi, lo);
  EXPECT_TRUE(a == a && a <= a && a >= a && !(a < a));
}

TEST(EncryptorTest, ExpandMessageXmdMatchesThePublishedVectors)
{
  const std::string dst = "QUUX-V01-CS02-with-expander-SHA256-128";
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"", "68a985b87eb6b46952128911f2a4412bbc302a9d759667f87f7a21d803f07235"},
    {"abc", "d8ccab23b5985ccea865c6c97b6e5b8350e794e603b4b97902f53a8a0d605615"},
  };
  for (const auto& [msg, expected] : cases) {
    // The last argument asks for 32 output bytes, the length of the published strings.
    const std::vector<uint8_t> out = impl::HashToCurveP256::expandMessageXmd(
      reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), dst, 32);
    EXPECT_EQ(hex(out.data(), out.size()), expected) << msg;
  }
}

TEST(EncryptorTest, HashToCurveMatchesThePublishedVectors)
{
  RecordLinkageConfig config = smallConfig();
  impl::HashToCurveP256 h2c(config.getEcGroup());
  const std::string dst = "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_";
  struct Case
  {
    std::string msg, px, py, u0, u1;
  };
  const std::vector<Case> cases = {
    {"", "2c15230b26dbc6fc9a37051158c95b79656e17a1a920b11394ca91c44247d3e4",
     "8a7a74985cc5c776cdfe4b1f19884970453912e9d31528c060be9ab5c43e8415",
     "ad5342c66a6dd0ff080df1da0ea1c04b96e0330dd89406465eeba11582515009",
     "8c0f1d43204bd6f6ea70ae8013070a1518b43873bcd850aafa0a9e220e2eea5a"},
    {"abc", "0bb8b87485551aa43ed54f009230450b492fead5f1cc91658775dac4a3388a0f",
     "5c41b3d0731a27a7b14bc0bf0ccded2d8751f83493404c84a88e71ffd424212e",
     "afe47f2ea2b10465cc26ac403194dfb68b7f5ee865cda61e9f3e07a537220af1",
     "379a27833b0bfe6f7bdca08e1e83c760bf9a338ab335542704edcd69ce9e46e0"},
    {"abcdef0123456789",
     "65038ac8f2b1def042a5df0b33b1f4eca6bff7cb0f9c6c1526811864e544ed80",
     "cad44d40a656e7aff4002a8de287abc8ae0482b5ae825822bb870d6df9b56ca3", "",
     ""},
    {"q128_" + std::string(128, 'q'),
     "4be61ee205094282ba8a2042bcb48d88dfbb609301c49aa8b078533dc65a0b5d",
     "98f8df449a072c4721d241a3b1236d3caccba603f916ca680f4539d2bfb3c29e", "",
     ""},
    {"a512_" + std::string(512, 'a'),
     "457ae2981f70ca85d8e24c308b14db22f3e3862c5ea0f652ca38b5e49cd64bc5",
     "ecb9f0eadc9aeed232dabc53235368c1394c78de05dd96893eefa62b0f4757dc", "",
     ""},
  };
  BN_CTX* ctx = impl::threadBnCtx();
  const EC_GROUP* g = config.getEcGroup();
  for (const Case& c : cases) {
    const auto* msg = reinterpret_cast<const uint8_t*>(c.msg.data());
    // Cases with empty u0 and u1 check only the final point.
    if (!c.u0.empty()) {
      impl::BigNum u0 = impl::newBigNum(), u1 = impl::newBigNum();
      h2c.hashToField(msg, c.msg.size(), dst, u0.get(), u1.get(), ctx);
      EXPECT_EQ(bnHex(u0.get()), c.u0) << c.msg;
      EXPECT_EQ(bnHex(u1.get()), c.u1) << c.msg;
    }
    impl::EcPoint p(EC_POINT_new(g));
    h2c.hashToCurve(p.get(), msg, c.msg.size(), dst, ctx);
    impl::BigNum x = impl::newBigNum(), y = impl::newBigNum();
    // EC_POINT_get_affine_coordinates returns 1 on success. ASSERT stops the test before it
    // compares unset coordinates.
    ASSERT_EQ(EC_POINT_get_affine_coordinates(g, p.get(), x.get(), y.get(),
                                              ctx),
              1);
    // Only the first 16 characters label a failure, which keeps the message short for the 128- and
    // 512-character inputs.
    EXPECT_EQ(bnHex(x.get()), c.px) << c.msg.substr(0, 16);
    EXPECT_EQ(bnHex(y.get()), c.py) << c.msg.substr(0, 16);
  }
}

TEST(EncryptorTest, BlindingsCommuteAndOneSideAloneDiffers)
{
  RecordLinkageConfig config = smallConfig();
  Encryptor a(config), b(config);
  std::set<std::string> seen;
  for (const std::string value : {"alice", "bob", ""}) {
    const Hash256 h = a.sha256(value);
    EcPoint ab = a.encryptHashSideA(h);
    EcPoint ba = b.encryptHashSideA(h);
    // Each Encryptor has its own keys, so the same hash blinded by the A side of two parties gives
    // different points.
    EXPECT_NE(serialized(a, ab.get()), serialized(b, ba.get()));
    // Each party applies its B side to the other's point, so one path is a then b and the other is
    // b then a. The equality check below holds only if the two blindings commute.
    b.encryptPointSideB(ab.get());
    a.encryptPointSideB(ba.get());
    const std::string s = serialized(a, ab.get());
    EXPECT_EQ(s, serialized(b, ba.get())) << value;
    // Hybrid texts start with 06 or 07, according to the parity of y.
    EXPECT_TRUE(s.substr(0, 2) == "06" || s.substr(0, 2) == "07");
    // insert returns false in second if the text was already present, which would mean two
    // distinct values gave the same point.
    EXPECT_TRUE(seen.insert(s).second) << "distinct values collide";
  }
  // Blinding many hashes at once gives the points of one at a time.
  std::vector<Hash256> hs;
  for (int i = 0; i < 5; ++i)
    hs.push_back(a.sha256("value " + std::to_string(i)));
  std::vector<SerializedPoint> many(hs.size());
  // The batch writes serialized points, which must match serializing the points blinded one at a
  // time.
  a.encryptHashesSideA(hs.data(), hs.size(), many.data());
  for (size_t i = 0; i < hs.size(); ++i) {
    EcPoint one = a.encryptHashSideA(hs[i]);
    EXPECT_EQ(many[i].toText(), serialized(a, one.get())) << i;
  }
  // A count of zero must be accepted without error.
  a.encryptHashesSideA(hs.data(), 0, many.data());

  // A fresh pair of keys gives other points for the same value.
  Encryptor c(config);
  EcPoint p = a.encryptHashSideA(a.sha256("alice"));
  EcPoint q = c.encryptHashSideA(c.sha256("alice"));
  EXPECT_NE(serialized(a, p.get()), serialized(c, q.get()));
}

TEST(EncryptorTest, SerializationRoundTripsInOpenSslsHybridText)
{
  RecordLinkageConfig config = smallConfig();
  Encryptor e(config);
  EcPoint p = e.encryptHashSideA(e.sha256("carol"));
  SerializedPoint s;
  e.serializePoint(s, p.get());
  // OpenSSL's hybrid hex must match toText character for character, including the case of the
  // digits.
  char* text = EC_POINT_point2hex(config.getEcGroup(), p.get(),
                                  POINT_CONVERSION_HYBRID, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(s.toText(), std::string(text));
  // The text is allocated by OpenSSL and must be released with OPENSSL_free.
  OPENSSL_free(text);

  EcPoint q = e.newPoint();
  e.deserializePoint(q.get(), s);
  // EC_POINT_cmp returns 0 when the points are equal.
  EXPECT_EQ(EC_POINT_cmp(config.getEcGroup(), p.get(), q.get(), nullptr), 0);
  // Lower-case digits name the same point.
  std::string lower = s.toText();
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  e.deserializePoint(q.get(), SerializedPoint::fromText(lower));
  // Serializing the point read from the lower-case text gives back the original text, so the
  // output case does not depend on the input.
  EXPECT_EQ(serialized(e, q.get()), s.toText());

  std::stringstream bytes;
  s.save(bytes);
  // The 130 bytes are the 2-digit prefix plus two 64-digit coordinates.
  EXPECT_EQ(bytes.str().size(), SerializedPoint::LENGTH);
  SerializedPoint t;
  t.load(bytes);
  EXPECT_EQ(t, s);
  EXPECT_EQ(bytes.tellg(), std::streampos(130));
  std::istringstream shortStream(s.toText().substr(0, 129));
  // A 129-character stream must throw, and the next check shows that t keeps its old value.
  EXPECT_THROW(t.load(shortStream), std::runtime_error);
  EXPECT_EQ(t, s);

  std::ostringstream dbg;
  s.debugPrint("p", VERBOSITY_REGULAR, dbg);
  // Each character prints as the two digits of its code: "06" as "3036".
  EXPECT_EQ(dbg.str().size(), 3 + 260 + 1u);
  EXPECT_EQ(dbg.str().substr(0, 6), "p: 303");
  std::ostringstream none;
  s.debugPrint("p", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
}

TEST(EncryptorTest, RefusesPointTextsThatAreNotCurvePoints)
{
  RecordLinkageConfig config = smallConfig();
  Encryptor e(config);
  EcPoint p = e.encryptHashSideA(e.sha256("dave"));
  const std::string valid = serialized(e, p.get());
  const bool odd = valid[1] == '7';

  // fromText checks only the length here and throws invalid_argument for 128 or 132 characters.
  // The 130-character texts below must pass fromText, because EXPECT_THROW expects runtime_error
  // from the whole expression.
  EXPECT_THROW(SerializedPoint::fromText(valid.substr(0, 128)),
               std::invalid_argument);
  EXPECT_THROW(SerializedPoint::fromText(valid + "00"), std::invalid_argument);

  std::string offCurve = valid;
  // Changing the last digit alters y while x stays the same.
  offCurve[129] = offCurve[129] == '0' ? '1' : '0';
  std::string wrongParity = valid;
  // The prefix is switched to the other hybrid code while the coordinates stay the same, so the
  // parity byte no longer matches y.
  wrongParity[1] = odd ? '6' : '7';
  const std::string prime =
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
  const std::vector<std::pair<std::string, std::string>> refused = {
    {"bad digit", "0G" + valid.substr(2)},
    {"embedded NUL", valid.substr(0, 64) + '\0' + valid.substr(65)},
    {"blank", valid.substr(0, 100) + ' ' + valid.substr(101)},
    {"compressed form", "02" + valid.substr(2)},
    {"uncompressed form", "04" + valid.substr(2)},
    {"off the curve", offCurve},
    {"wrong parity byte", wrongParity},
    {"coordinate at the prime", "06" + prime + valid.substr(66)},
    {"infinity padded", "00" + std::string(128, '0')},
    {"all zero", std::string(130, '0')},
  };
  EcPoint target = e.encryptHashSideA(e.sha256("erin"));
  const std::string before = serialized(e, target.get());
  // After each refusal, the target must still serialize as before, so a failed deserializePoint
  // leaves its output point unchanged.
  for (const auto& [label, text] : refused) {
    EXPECT_THROW(e.deserializePoint(target.get(),
                                    SerializedPoint::fromText(text)),
                 std::runtime_error)
      << label;
    EXPECT_EQ(serialized(e, target.get()), before) << label;
  }
  EcPoint inf = e.newPoint();
  SerializedPoint s;
  // The point from newPoint cannot be serialized and must throw instead.
  EXPECT_THROW(e.serializePoint(s, inf.get()), std::runtime_error);
}

TEST(EncryptorTest, RefusesAConfigurationThatIsNotFullyInitialized)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"a"}, "a");
  try {
    Encryptor e(config);
    FAIL() << "constructed";
  } catch (const std::runtime_error& ex) {
    // The exact message is compared, so the wording is part of what this test checks.
    EXPECT_STREQ(ex.what(), "RecordLinkageConfig is not fully initialized");
  }
}

} // namespace
