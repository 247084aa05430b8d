/*
 * Fixes the binary format of BinIoUtils with golden byte sequences for each writer and round trips
 * through one stream. It also checks the bounds that readers enforce before trusting stored
 * lengths and counts. Helpers write into a string, build raw bytes, or prefix arbitrary bytes with
 * a stored int32 length, so corrupt input can be crafted. errorOf turns a std::runtime_error into
 * its message, so exact error texts can be compared.
 */
#include <cmath>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "utils/SaveTestUtils.h"

using namespace tilecrypt;
using savetest::bytesOf;
using ::testing::HasSubstr;
using Bytes = std::vector<unsigned char>;

namespace {

std::string written(const std::function<void(std::ostream&)>& writer)
{
  std::ostringstream out;
  writer(out);
  return out.str();
}

std::string fromBytes(const Bytes& b)
{
  return std::string(b.begin(), b.end());
}

// Writes the length without checking it against the bytes that follow, so lengths that disagree
// with the data, negative ones included, can be fed to readers.
std::string storedString(int32_t len, const std::string& bytes)
{
  std::ostringstream out;
  BinIoUtils::writeInt32(out, len);
  out << bytes;
  return out.str();
}

template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

} // namespace

TEST(BinIoUtilsTest, GoldenBytesOfScalarsAndStrings)
{
  struct Case
  {
    std::string name;
    std::function<void(std::ostream&)> writer;
    Bytes expected;
  };
  // Integers and IEEE 754 doubles are little-endian, e.g. 0x01020304 as 4, 3, 2, 1. Strings store
  // an int32 length that counts a trailing zero byte, so "abc" stores 4 and the empty string 1.
  // Optionals store a presence byte before the value, and vectors store an int32 count before
  // their elements.
  std::vector<Case> cases = {
    {"bool true", [](std::ostream& o) { BinIoUtils::writeBool(o, true); }, {1}},
    {"bool false", [](std::ostream& o) { BinIoUtils::writeBool(o, false); }, {0}},
    {"int16", [](std::ostream& o) { BinIoUtils::writeInt16(o, -2); }, {0xFE, 0xFF}},
    {"int32", [](std::ostream& o) { BinIoUtils::writeInt32(o, 0x01020304); },
     {4, 3, 2, 1}},
    {"uint32 magic", [](std::ostream& o) { BinIoUtils::writeUint32(o, 0x54435250); },
     {0x50, 0x52, 0x43, 0x54}},
    {"dim int", [](std::ostream& o) { BinIoUtils::writeDimInt(o, -1); },
     {0xFF, 0xFF, 0xFF, 0xFF}},
    {"int64", [](std::ostream& o) { BinIoUtils::writeInt64(o, -2); },
     {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"size_t", [](std::ostream& o) { BinIoUtils::writeSizeT(o, 0x0102); },
     {2, 1, 0, 0, 0, 0, 0, 0}},
    {"double 1.0", [](std::ostream& o) { BinIoUtils::writeDouble(o, 1.0); },
     {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
    {"complex", [](std::ostream& o) { BinIoUtils::writeComplex(o, {1.0, -2.0}); },
     {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
    {"string abc", [](std::ostream& o) { BinIoUtils::writeString(o, "abc"); },
     {4, 0, 0, 0, 0x61, 0x62, 0x63, 0}},
    {"empty string", [](std::ostream& o) { BinIoUtils::writeString(o, ""); },
     {1, 0, 0, 0, 0}},
    {"optional empty",
     [](std::ostream& o) { BinIoUtils::writeOptionalDimInt(o, std::nullopt); },
     {0}},
    {"optional 7", [](std::ostream& o) { BinIoUtils::writeOptionalDimInt(o, 7); },
     {1, 7, 0, 0, 0}},
    {"empty vector", [](std::ostream& o) { BinIoUtils::writeDoubleVector(o, {}); },
     {0, 0, 0, 0}},
    {"int32 vector", [](std::ostream& o) { BinIoUtils::writeInt32Vector(o, {1, 2}); },
     {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
    {"string vector",
     [](std::ostream& o) { BinIoUtils::writeStringVector(o, {"a", ""}); },
     {2, 0, 0, 0, 2, 0, 0, 0, 0x61, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bytesOf(written(c.writer)), c.expected) << c.name;
}

TEST(BinIoUtilsTest, RoundTripOfEveryKind)
{
  std::stringstream s;
  // The embedded zero byte checks that strings are read by stored length, not up to the first
  // zero.
  std::string withZero("a\0b", 3);
  BinIoUtils::writeBool(s, true);
  BinIoUtils::writeInt16(s, -12345);
  BinIoUtils::writeInt32(s, INT32_MIN);
  BinIoUtils::writeUint32(s, UINT32_MAX);
  BinIoUtils::writeOptionalDimInt(s, 7);
  BinIoUtils::writeOptionalDimInt(s, std::nullopt);
  BinIoUtils::writeInt64(s, INT64_MIN);
  BinIoUtils::writeUint64(s, UINT64_MAX);
  BinIoUtils::writeResultType(s, 42);
  BinIoUtils::writeDouble(s, -0.1);
  BinIoUtils::writeComplex(s, {1.5, -2.5});
  BinIoUtils::writeString(s, withZero);
  BinIoUtils::writeDoubleVector(s, {1.5, 2.5});
  BinIoUtils::writeComplexVector(s, {{1, 2}, {3, 4}});
  BinIoUtils::writeDimIntVector(s, {4, 5, 6});
  BinIoUtils::writeUint64Vector(s, {UINT64_MAX});
  BinIoUtils::writeStringVector(s, {"x", "yz"});

  // Values are read back in the order written, and the final peek shows that nothing was left
  // unread.
  EXPECT_TRUE(BinIoUtils::readBool(s));
  EXPECT_EQ(BinIoUtils::readInt16(s), -12345);
  EXPECT_EQ(BinIoUtils::readInt32(s), INT32_MIN);
  EXPECT_EQ(BinIoUtils::readUint32(s), UINT32_MAX);
  EXPECT_EQ(BinIoUtils::readOptionalDimInt(s), std::optional<int>(7));
  EXPECT_EQ(BinIoUtils::readOptionalDimInt(s), std::nullopt);
  EXPECT_EQ(BinIoUtils::readInt64(s), INT64_MIN);
  EXPECT_EQ(BinIoUtils::readUint64(s), UINT64_MAX);
  EXPECT_EQ(BinIoUtils::readResultType(s), 42u);
  EXPECT_EQ(BinIoUtils::readDouble(s), -0.1);
  EXPECT_EQ(BinIoUtils::readComplex(s), std::complex<double>(1.5, -2.5));
  EXPECT_EQ(BinIoUtils::readString(s, 100), withZero);
  EXPECT_EQ(BinIoUtils::readDoubleVector(s, 2), std::vector<double>({1.5, 2.5}));
  EXPECT_EQ(BinIoUtils::readComplexVector(s, 10),
            std::vector<std::complex<double>>({{1, 2}, {3, 4}}));
  EXPECT_EQ(BinIoUtils::readDimIntVector(s, 3), std::vector<int>({4, 5, 6}));
  EXPECT_EQ(BinIoUtils::readUint64Vector(s, 1), std::vector<uint64_t>({UINT64_MAX}));
  // An element bound of 3 admits "yz" because its stored length counts the trailing zero.
  EXPECT_EQ(BinIoUtils::readStringVector(s, 2, 3),
            std::vector<std::string>({"x", "yz"}));
  EXPECT_EQ(s.peek(), EOF);
}

TEST(BinIoUtilsTest, BoolAndLongDoubleEncodings)
{
  // Any nonzero byte reads as true.
  std::istringstream in(fromBytes({2}));
  EXPECT_TRUE(BinIoUtils::readBool(in));

  long double third = 1.0L / 3.0L;
  std::string bytes = written([&](std::ostream& o) {
    BinIoUtils::writeLongDouble(o, third);
  });
  // A long double is stored as an 8-byte double, so it comes back rounded to double precision.
  ASSERT_EQ(bytes.size(), 8u);
  std::istringstream back(bytes);
  EXPECT_EQ(BinIoUtils::readLongDouble(back),
            static_cast<long double>(static_cast<double>(third)));
}

TEST(BinIoUtilsTest, ReadStringBounds)
{
  // A stored length equal to the bound is read; one above it is corrupt.
  std::string s99(99, 'x');
  // Stored length 100 is 99 characters plus the terminator, exactly the bound.
  std::istringstream ok(storedString(100, s99 + std::string(1, '\0')));
  EXPECT_EQ(BinIoUtils::readString(ok, 100), s99);

  std::istringstream tooLong(storedString(101, std::string(101, '\0')));
  EXPECT_EQ(errorOf([&] { BinIoUtils::readString(tooLong, 100); }),
            "Input stream is corrupt.\nAttempting to load from stream a string "
            "of size 101 where the expected maximum at current position is 100");

  // Empty string under any bound.
  for (int64_t bound : {int64_t(-1), int64_t(1), int64_t(5)}) {
    // A bound of -1 imposes no limit below the stored length, and 1 is enough for the single
    // stored byte of an empty string.
    std::istringstream in(fromBytes({1, 0, 0, 0, 0}));
    EXPECT_EQ(BinIoUtils::readString(in, bound), "") << bound;
  }

  // Bad bounds fail before anything is read.
  for (int64_t bound : {int64_t(-2), int64_t(0x280000001)}) {
    // Bounds below -1 or above 0x280000000, which is 10 GiB, are refused before the stream moves,
    // so tellg stays 0.
    std::istringstream in(storedString(4, std::string("abc\0", 4)));
    EXPECT_EQ(errorOf([&] { BinIoUtils::readString(in, bound); }),
              "Internal error. Maximum length too large");
    EXPECT_EQ(in.tellg(), 0);
  }
  std::istringstream atLimit(storedString(4, std::string("abc\0", 4)));
  EXPECT_EQ(BinIoUtils::readString(atLimit, 0x280000000), "abc");

  // A stored string must end in a zero byte.
  std::istringstream noZero(storedString(2, "AA"));
  EXPECT_EQ(errorOf([&] { BinIoUtils::readString(noZero, 10); }),
            "illegal string");

  for (int32_t len : {0, -5}) {
    // A length of zero or below is refused, since every stored string holds at least its
    // terminator.
    std::istringstream in(storedString(len, std::string(8, '\0')));
    EXPECT_ANY_THROW(BinIoUtils::readString(in, -1)) << len;
  }
}

TEST(BinIoUtilsTest, TruncatedDataFailsWithoutLargeAllocation)
{
  // Counts near the format's maximum on a stream that ends at once.
  std::istringstream str(storedString(INT32_MAX, "abc"));
  // The end-of-data error is expected, so a count of INT32_MAX on a 3-byte stream must not be
  // taken at face value.
  EXPECT_THAT(errorOf([&] { BinIoUtils::readString(str, -1); }),
              HasSubstr("unexpected end of data"));

  std::istringstream vec(storedString(INT32_MAX, "abc"));
  EXPECT_THAT(errorOf([&] { BinIoUtils::readDoubleVector(vec, INT32_MAX); }),
              HasSubstr("unexpected end of data"));

  // A stream set to throw reports its own failure.
  std::istringstream thrower(storedString(1000, "abc"));
  thrower.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  // With failbit in the exception mask, the stream's own std::ios_base::failure escapes instead of
  // a BinIoUtils error.
  EXPECT_THROW(BinIoUtils::readString(thrower, 10000), std::ios_base::failure);
}

TEST(BinIoUtilsTest, ReadStringVectorChecks)
{
  const std::string positive = "Internal error. Maximum number of elements and "
                               "element length must be positive";
  const std::string tooLarge = "Internal error. Maximum number of elements "
                               "and/or element length too large";
  const std::string tooMuch = "Internal error. Maximum amount of data too large";
  const std::string count =
    "Internal error. Number of elements exceeds maximum allowed";
  const int64_t max31 = (int64_t(1) << 31) - 1;
  struct Case
  {
    int64_t maxNum;
    int64_t maxLen;
    std::string error;
  };
  // Both bounds must be positive and below 2^31, and their product at most 10 GiB: 5 * (2^31 - 1)
  // = 10737418235 is within 10737418240, while 6 * (2^31 - 1) = 12884901882 is not.
  std::vector<Case> cases = {
    {0, 10, positive},
    {10, -1, positive},
    {int64_t(1) << 31, 1, tooLarge},
    {1, int64_t(1) << 31, tooLarge},
    {5, max31, ""}, // 5 * (2^31 - 1) stays within the 10 GiB limit
    {6, max31, tooMuch},
  };
  for (const Case& c : cases) {
    // The stream holds a count of 0, so the one valid pair of bounds reads an empty vector without
    // error.
    std::istringstream in(storedString(0, ""));
    EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(in, c.maxNum, c.maxLen); }),
              c.error.empty() ? "<no error>" : c.error)
      << c.maxNum << " " << c.maxLen;
  }
  // A stored count of 3 exceeds the maximum of 2 and -1 is negative; both give the same count
  // error.
  for (int32_t stored : {3, -1}) {
    std::istringstream in(storedString(stored, ""));
    EXPECT_EQ(errorOf([&] { BinIoUtils::readStringVector(in, 2, 10); }), count);
  }
  // Each element is bounded by the element length.
  std::string twoStrings =
    written([](std::ostream& o) { BinIoUtils::writeStringVector(o, {"ab", "abc"}); });
  std::istringstream in(twoStrings);
  // With element bound 3, "abc" is stored with length 4 and refused.
  EXPECT_THAT(errorOf([&] { BinIoUtils::readStringVector(in, 2, 3); }),
              HasSubstr("string of size 4 where the expected maximum"));
}

TEST(BinIoUtilsTest, CheckedScalarsAndVectorCounts)
{
  auto sizeT = [](uint64_t v) {
    return written([v](std::ostream& o) { BinIoUtils::writeSizeT(o, v); });
  };
  std::istringstream ok(sizeT(100000));
  // The maximum is inclusive: 100000 passes, 100001 fails.
  EXPECT_EQ(BinIoUtils::readSizeTChecked(ok, 100000), 100000u);
  std::istringstream above(sizeT(100001));
  EXPECT_EQ(errorOf([&] { BinIoUtils::readSizeTChecked(above, 100000); }),
            "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is "
            "larger than the specified maximum (100000).");

  std::istringstream low(storedString(-3, ""));
  // The range is inclusive at both ends, and -3 falls below -2.
  EXPECT_EQ(errorOf([&] { BinIoUtils::readInt32Checked(low, -2, 5); }),
            "BinIoUtils::readInt32Checked() failed: The loaded value (-3) doesn't "
            "fall in the specified valid range ([-2, 5]).");

  for (int32_t stored : {4, -1}) {
    std::istringstream in(storedString(stored, std::string(64, '\0')));
    // readDoubleVector checks its count with readInt32Checked over [0, max], so 4 above 3 and -1
    // below 0 both produce that function's message.
    EXPECT_EQ(errorOf([&] { BinIoUtils::readDoubleVector(in, 3); }),
              "BinIoUtils::readInt32Checked() failed: The loaded value (" +
                std::to_string(stored) +
                ") doesn't fall in the specified valid range ([0, 3]).");
  }
}
