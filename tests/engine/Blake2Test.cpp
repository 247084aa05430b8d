/*
 * Tests the Blake2b hash class and the Blake2xb extendable-output class against fixed digests,
 * against each other, and against their argument and call-order rules. Small helpers turn bytes
 * into lowercase hex, build counting byte sequences and wrap the one-shot hash, so expected
 * digests can be written as strings. Blake2b is exercised one-shot, incrementally through update
 * then final, and with every parameter-block field set. Blake2xb is compared with a construction
 * built step by step from Blake2b instances: a root hash, then one node per output block. Both
 * classes are expected to throw when asked for output lengths they refuse or when used again after
 * output was taken.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Blake2.h"

using namespace tilecrypt::engine;

namespace {

// Each byte becomes two characters, high nibble first, so {0x0a, 0xff} gives "0aff".
std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The cast wraps, so byte i holds i mod 256; seq(3) is {0, 1, 2}.
std::vector<uint8_t> seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// With the default empty key the key size passed is 0, so the call is unkeyed; the output length
// defaults to the full 64 bytes.
std::vector<uint8_t> b2b(const std::string& msg, size_t outLen = 64, const std::vector<uint8_t>& key = {}) {
  std::vector<uint8_t> out(outLen);
  Blake2b::hash(out.data(), outLen, msg.data(), msg.size(), key.data(), key.size());
  return out;
}

}  // namespace

TEST(Blake2b, KnownDigests) {
  // RFC 7693 Appendix A.
  EXPECT_EQ(hex(b2b("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // An empty message must still produce a digest, so the compression of a final, empty block has
  // to run.
  EXPECT_EQ(hex(b2b("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(hex(b2b("The quick brown fox jumps over the lazy dog")),
            "a8add4bdddfd93e4877d2746e62817b116364a1fa7bc148d95090bc7333b3673"
            "f82401cf7aa2e4cb1ecd90296e3f14cb5413f8ed77be73045b13914cdcd6a918");
}

TEST(Blake2b, KeyedKnownDigests) {
  // Reference keyed test vectors: key 00..3f, input 00..(n-1).
  std::vector<uint8_t> key = seq(64);
  // The message pointer is null with length 0 here, so hash must accept a null message when its
  // length is zero.
  std::vector<uint8_t> out(64);
  Blake2b::hash(out.data(), 64, nullptr, 0, key.data(), key.size());
  EXPECT_EQ(hex(out),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
            "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
  uint8_t zero = 0;
  // One zero byte as the message, under the same key of bytes 00..3f.
  Blake2b::hash(out.data(), 64, &zero, 1, key.data(), key.size());
  EXPECT_EQ(hex(out),
            "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4"
            "187b0bc9fe30492b16b0d0bc4ef9b0f34c7003fac09a5ef1532e69430234cebd");
}

TEST(Blake2b, ParameterBlockLayout) {
  // Every parameter-block field set; digest cross-checked with an independent
  // BLAKE2b implementation.
  Blake2b::Params p;
  // Each field gets a distinct value, so a field written at the wrong offset or width changes the
  // digest.
  p.digestLength = 40;
  p.keyLength = 5;
  p.fanout = 3;
  p.depth = 7;
  // Multi-byte fields use distinct bytes, so a reversed byte order inside a field also changes the
  // digest.
  p.leafLength = 0x01020304;
  p.nodeOffset = 0x0a0b0c0d;
  p.xofLength = 0x11223344;
  p.nodeDepth = 9;
  p.innerLength = 33;
  for (int i = 0; i < 16; ++i) {
    p.salt[i] = static_cast<uint8_t>(100 + i);
    p.personal[i] = static_cast<uint8_t>(200 + i);
  }
  // The key length passed here (5) matches p.keyLength.
  Blake2b h(p, "kkkkk", 5);
  h.update("hello world", 11);
  std::vector<uint8_t> out(40);
  h.final(out.data(), out.size());
  EXPECT_EQ(hex(out),
            "d5eab2149eebf05594c65a143f35611d72d3391ef06b725c4d72d4c1101c9e4c33d84f1aa4cc6638");
}

TEST(Blake2b, IncrementalMatchesOneShotAcrossBlockBoundaries) {
  std::vector<uint8_t> msg = seq(300);
  std::vector<uint8_t> key = seq(17);
  // Lengths 127, 128 and 129 sit around the 128-byte block size: a message that fills its last
  // block exactly must keep that block until final marks it as the last one.
  for (size_t len : {0, 1, 127, 128, 129, 256, 257, 300}) {
    std::vector<uint8_t> whole(48);
    Blake2b::hash(whole.data(), 48, msg.data(), len, key.data(), key.size());
    for (size_t split : {size_t(0), size_t(1), len / 2, size_t(128), len}) {
      // Skips splits past the message end, for example split 128 when len is 127, or split 1 when
      // len is 0.
      if (split > len) continue;
      Blake2b h(48, key.data(), key.size());
      h.update(msg.data(), split);
      h.update(msg.data() + split, len - split);
      std::vector<uint8_t> parts(48);
      h.final(parts.data(), 48);
      EXPECT_EQ(whole, parts) << "len " << len << " split " << split;
    }
  }
}

TEST(Blake2b, DigestLengthIsPartOfTheHash) {
  // A shorter digest is not a prefix of the longer one.
  std::vector<uint8_t> d32 = b2b("abc", 32), d64 = b2b("abc", 64);
  // The digest length is part of the parameter block, so the first 32 bytes of the 64-byte digest
  // differ from the 32-byte digest.
  EXPECT_NE(std::vector<uint8_t>(d64.begin(), d64.begin() + 32), d32);
}

TEST(Blake2b, RejectsInvalidArguments) {
  std::vector<uint8_t> key(65);
  // Valid digest lengths are 1 to 64, and keys may be at most 64 bytes.
  EXPECT_THROW(Blake2b(0), std::invalid_argument);
  EXPECT_THROW(Blake2b(65), std::invalid_argument);
  EXPECT_THROW(Blake2b(32, key.data(), 65), std::invalid_argument);
  Blake2b h(32);
  uint8_t out[64];
  // final must be asked for exactly the length given at construction, so 64 is refused when 32 was
  // declared.
  EXPECT_THROW(h.final(out, 64), std::invalid_argument);
  // This successful final closes the hasher; the logic_error checks below rely on that state.
  h.final(out, 32);
  EXPECT_THROW(h.final(out, 32), std::logic_error);
  EXPECT_THROW(h.update("x", 1), std::logic_error);
}

namespace {

// BLAKE2Xb computed step by step with the generic BLAKE2b class.
std::vector<uint8_t> blake2xbReference(uint32_t xofLength, size_t outLen, const std::vector<uint8_t>& key,
                                       const std::vector<uint8_t>& msg) {
  // The root node hashes the keyed message into 64 bytes, with the declared XOF length in its
  // parameter block.
  Blake2b::Params root;
  root.digestLength = 64;
  root.keyLength = static_cast<uint8_t>(key.size());
  root.xofLength = xofLength;
  Blake2b r(root, key.data(), key.size());
  r.update(msg.data(), msg.size());
  uint8_t h0[64];
  r.final(h0, 64);
  std::vector<uint8_t> out;
  // Node i hashes the 64-byte root digest with nodeOffset i; its size is what remains, capped at
  // 64, so 100 bytes come from one 64-byte node and one 36-byte node.
  for (uint32_t i = 0; out.size() < outLen; ++i) {
    size_t size = outLen - out.size() < 64 ? outLen - out.size() : 64;
    // With an unknown length every node is a full 64 bytes, and the final resize trims the
    // surplus: 150 bytes take three nodes, 192 bytes, cut back to 150.
    if (xofLength == Blake2xb::kUnknownLength) size = 64;
    Blake2b::Params p;
    p.digestLength = static_cast<uint8_t>(size);
    p.keyLength = 0;
    p.fanout = 0;
    p.depth = 0;
    p.leafLength = 64;
    p.nodeOffset = i;
    p.xofLength = xofLength;
    p.nodeDepth = 0;
    p.innerLength = 64;
    Blake2b b(p);
    b.update(h0, 64);
    uint8_t block[64];
    b.final(block, size);
    out.insert(out.end(), block, block + size);
  }
  out.resize(outLen);
  return out;
}

}  // namespace

TEST(Blake2xb, MatchesConstructionFromBlake2b) {
  std::vector<uint8_t> key = seq(64), msg = seq(200);
  // Lengths cluster around the 64-byte node size; 1000 bytes are 15 full nodes plus one of 40
  // bytes.
  for (size_t len : {1, 63, 64, 65, 100, 256, 1000}) {
    std::vector<uint8_t> out(len);
    Blake2xb x(static_cast<uint32_t>(len), key.data(), key.size());
    x.update(msg.data(), msg.size());
    x.squeeze(out.data(), len);
    EXPECT_EQ(out, blake2xbReference(static_cast<uint32_t>(len), len, key, msg)) << len;
  }
  // Unknown length: every block is a full 64-byte node.
  std::vector<uint8_t> out(150);
  // Unkeyed, matching the empty key given to the reference below.
  Blake2xb x(Blake2xb::kUnknownLength);
  x.update(msg.data(), 10);
  x.squeeze(out.data(), out.size());
  EXPECT_EQ(out, blake2xbReference(Blake2xb::kUnknownLength, 150, {},
                                   std::vector<uint8_t>(msg.begin(), msg.begin() + 10)));
}

TEST(Blake2xb, StreamingAndLengthProperties) {
  std::vector<uint8_t> msg = seq(33);
  std::vector<uint8_t> whole(300);
  Blake2xb::hash(whole.data(), whole.size(), msg.data(), msg.size());

  // Reading in odd pieces gives the same bytes.
  Blake2xb x(300);
  x.update(msg.data(), msg.size());
  std::vector<uint8_t> pieces(300);
  size_t pos = 0;
  // The pieces 1, 7, 64, 100 and 128 add up to exactly 300 and cross node boundaries in the middle
  // of nodes.
  for (size_t step : {1, 7, 64, 100, 128}) {
    x.squeeze(pieces.data() + pos, step);
    pos += step;
  }
  EXPECT_EQ(pos, 300u);
  EXPECT_EQ(whole, pieces);
  // Output beyond the declared length is refused with out_of_range, and once output has been read,
  // update is refused with logic_error.
  EXPECT_THROW(x.squeeze(pieces.data(), 1), std::out_of_range);
  EXPECT_THROW(x.update("x", 1), std::logic_error);

  // The declared length changes every block.
  std::vector<uint8_t> other(301);
  // The declared length sits in every node's parameter block, so asking for 301 bytes changes even
  // the first node.
  Blake2xb::hash(other.data(), other.size(), msg.data(), msg.size());
  EXPECT_NE(std::vector<uint8_t>(other.begin(), other.begin() + 64),
            std::vector<uint8_t>(whole.begin(), whole.begin() + 64));

  // A declared length of zero is refused, both through the constructor and through the one-shot
  // hash.
  EXPECT_THROW(Blake2xb(0), std::invalid_argument);
  EXPECT_THROW(Blake2xb::hash(whole.data(), 0, nullptr, 0), std::invalid_argument);
}
