/*
 * Checks the serialization layer. ByteWriter and ByteReader must round-trip each primitive,
 * string, vector and array in little-endian order. Truncated, oversized or ill-formed input must
 * throw std::runtime_error. Object frames must round-trip through streams and through memory, with
 * or without Zstd. Damaged frames must be refused: bad header fields, bodies over the caller's
 * maxBody cap, truncation, trailing bytes and corrupted compressed data. A frame with any single
 * byte damaged must either throw or decode to no more than the cap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Serialization.h"

using namespace tilecrypt::engine;

TEST(ByteStream, RoundTripsEveryKind) {
  ByteWriter w;
  w.u8(0xab);
  w.u16(0xbeef);
  w.u32(0xdeadbeef);
  w.u64(0x0123456789abcdefULL);
  w.i32(-5);
  // The minimum int64, negative zero and infinity check that bit patterns are kept exactly.
  w.i64(std::numeric_limits<int64_t>::min());
  w.f64(-0.0);
  w.f64(std::numeric_limits<double>::infinity());
  w.f64(1.0 / 3);
  w.boolean(true);
  w.string("tile");
  w.vector(std::vector<uint64_t>{1, 2, 3});
  w.vector(std::vector<double>{});
  const int32_t arr[3] = {-1, 0, 7};
  w.array(arr, 3);
  // Little-endian layout.
  EXPECT_EQ(w.data()[1], 0xef);
  // Bytes 1 and 2 hold 0xbeef low byte first, right after the single u8.
  EXPECT_EQ(w.data()[2], 0xbe);

  std::vector<uint8_t> bytes = w.take();
  ByteReader r(bytes);
  EXPECT_EQ(r.u8(), 0xab);
  EXPECT_EQ(r.u16(), 0xbeef);
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.u64(), 0x0123456789abcdefULL);
  EXPECT_EQ(r.i32(), -5);
  EXPECT_EQ(r.i64(), std::numeric_limits<int64_t>::min());
  double z = r.f64();
  EXPECT_TRUE(z == 0.0 && std::signbit(z));
  EXPECT_EQ(r.f64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.f64(), 1.0 / 3);
  EXPECT_TRUE(r.boolean());
  // The argument is the largest length accepted; "tile" fits in 10.
  EXPECT_EQ(r.string(10), "tile");
  // The reader takes a count and then that many elements; a maximum of 3 is exactly enough here.
  EXPECT_EQ(r.vector<uint64_t>(3), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(r.vector<double>(0).empty());
  int32_t back[3];
  r.array(back, 3);
  EXPECT_EQ(back[0], -1);
  EXPECT_EQ(back[2], 7);
  // Every written byte has been consumed.
  EXPECT_TRUE(r.atEnd());
  EXPECT_NO_THROW(r.expectEnd());
}

TEST(ByteStream, RejectsMalformedInput) {
  // Builds a byte buffer by running the callback on a fresh writer.
  auto bytesOf = [](const std::function<void(ByteWriter&)>& f) {
    ByteWriter w;
    f(w);
    return w.take();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::function<void(ByteReader&)> read;
  } cases[] = {
      {"short integer", {1, 2, 3}, [](ByteReader& r) { r.u32(); }},
      {"count above maximum", bytesOf([](ByteWriter& w) { w.vector(std::vector<uint32_t>(5)); }),
       [](ByteReader& r) { r.vector<uint32_t>(4); }},
      {"huge count, few bytes", bytesOf([](ByteWriter& w) { w.u64(uint64_t(1) << 60); }),
       [](ByteReader& r) { r.vector<uint64_t>(std::numeric_limits<size_t>::max()); }},
      {"count overflowing byte size", bytesOf([](ByteWriter& w) { w.u64(~uint64_t(0)); w.u64(0); }),
       [](ByteReader& r) { r.vector<uint64_t>(std::numeric_limits<size_t>::max()); }},
      {"string beyond data", bytesOf([](ByteWriter& w) { w.u64(10); w.u8('a'); }),
       [](ByteReader& r) { r.string(100); }},
      {"array beyond data", {1, 2, 3, 4}, [](ByteReader& r) { int64_t x; r.array(&x, 1); }},
      {"invalid boolean", {2}, [](ByteReader& r) { r.boolean(); }},
      {"trailing bytes", {1, 2}, [](ByteReader& r) { r.u8(); r.expectEnd(); }},
  };
  // Each reader must throw before it touches memory beyond data: a count above its maximum, a
  // count far larger than the bytes left, a count whose byte size wraps around when multiplied, or
  // a boolean byte other than 0 or 1.
  for (auto& c : cases) {
    ByteReader r(c.data);
    EXPECT_THROW(c.read(r), std::runtime_error) << c.name;
  }
}

namespace {

std::vector<uint8_t> sampleBody(size_t n) {
  std::vector<uint8_t> v(n);
  // The pattern repeats with period 13, so Zstd can compress it well.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) % 13);
  return v;
}

}  // namespace

TEST(ObjectFrame, RoundTripsThroughStreamsAndMemory) {
  for (Compression mode : {Compression::None, Compression::Zstd}) {
    std::vector<uint8_t> body = sampleBody(5000), empty;
    std::stringstream ss;
    // Two frames go back to back into one stream; each load must consume exactly one frame so the
    // next one can follow.
    saveObject(ss, ObjectType::Ciphertext, body, mode);
    saveObject(ss, ObjectType::SecretKey, empty, mode);
    EXPECT_EQ(loadObject(ss, ObjectType::Ciphertext, body.size()), body);
    EXPECT_EQ(loadObject(ss, ObjectType::SecretKey, 0), empty);
    // After both loads nothing remains in the stream.
    EXPECT_EQ(ss.peek(), std::char_traits<char>::eof());

    std::vector<uint8_t> frame = encodeObject(ObjectType::Plaintext, body, mode);
    if (mode == Compression::Zstd) {
      // The periodic body must shrink once compressed.
      EXPECT_LT(frame.size(), body.size());
    }
    EXPECT_EQ(decodeObject(frame, ObjectType::Plaintext, body.size()), body);
  }
}

TEST(ObjectFrame, RejectsCorruptFrames) {
  const std::vector<uint8_t> body = sampleBody(3000);
  const std::vector<uint8_t> plain = encodeObject(ObjectType::Ciphertext, body, Compression::None);
  const std::vector<uint8_t> packed = encodeObject(ObjectType::Ciphertext, body, Compression::Zstd);
  // edit and cut take the frame by value, so each case gets its own altered copy and plain and
  // packed stay intact.
  auto edit = [](std::vector<uint8_t> f, size_t at, uint8_t v) {
    f[at] = v;
    return f;
  };
  auto cut = [](std::vector<uint8_t> f, size_t n) {
    f.resize(n);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    size_t maxBody;
  } cases[] = {
      {"bad magic", edit(plain, 0, 'X'), 3000},
      {"newer version", edit(plain, 4, 2), 3000},
      {"version zero", edit(plain, 4, 0), 3000},
      {"other type", edit(plain, 6, 4), 3000},
      {"unknown compression", edit(plain, 8, 7), 3000},
      {"reserved byte set", edit(plain, 10, 1), 3000},
      {"body larger than allowed", plain, 2999},
      {"huge declared body", edit(plain, 19, 0x7f), 3000},
      {"truncated header", cut(plain, 10), 3000},
      {"truncated body", cut(plain, plain.size() - 1), 3000},
      {"truncated zstd body", cut(packed, packed.size() - 3), 3000},
      {"trailing byte", [&] { auto f = plain; f.push_back(0); return f; }(), 3000},
      {"zstd output above maximum", packed, 2999},
      {"zstd body damaged", edit(packed, packed.size() / 2, packed[packed.size() / 2] ^ 0x55), 3000},
      {"zstd checksum damaged", edit(packed, packed.size() - 1, packed.back() ^ 1), 3000},
      {"plain body declared zstd", edit(plain, 8, 1), 3000},
  };
  for (auto& c : cases) {
    // The raw-pointer overload takes the expected type as a plain uint16_t code.
    EXPECT_THROW(decodeObject(c.frame.data(), c.frame.size(), uint16_t(ObjectType::Ciphertext), c.maxBody),
                 std::runtime_error)
        << c.name;
    if (std::string(c.name) == "trailing byte") continue;  // a stream may hold more objects
    std::stringstream ss(std::string(c.frame.begin(), c.frame.end()));
    // The stream loader must refuse the same frames.
    EXPECT_THROW(loadObject(ss, ObjectType::Ciphertext, c.maxBody), std::runtime_error) << c.name;
  }
}

TEST(ObjectFrame, SingleByteDamageNeverCrashes) {
  const std::vector<uint8_t> body = sampleBody(700);
  for (Compression mode : {Compression::None, Compression::Zstd}) {
    const std::vector<uint8_t> frame = encodeObject(ObjectType::PublicKey, body, mode);
    for (size_t at = 0; at < frame.size(); ++at) {
      std::vector<uint8_t> f = frame;
      // 0xa5 flips several bits at each position in turn, across header and body.
      f[at] ^= 0xa5;
      try {
        std::vector<uint8_t> out = decodeObject(f.data(), f.size(), uint16_t(ObjectType::PublicKey), 700);
        // A decode that succeeds must still respect the 700-byte cap.
        EXPECT_LE(out.size(), 700u);
      } catch (const std::runtime_error&) {
      }
    }
  }
}
