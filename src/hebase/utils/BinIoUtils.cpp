/*
 * Encodes and decodes the primitive values of the binary save format. Scalars are copied byte for
 * byte through writeEndiannessSafe and readEndiannessSafe. Vectors and strings carry a leading
 * int32 count. Every reader treats a short read as a corrupt stream and throws. Counts read from
 * the stream are checked against caller limits before use, and reservations are capped so that
 * memory grows only as data actually arrives.
 */
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace tilecrypt {

void writeEndiannessSafe(std::ostream& out, const char* data, int numBytes)
{
  // The supported platforms are little-endian: the bytes are stored as they
  // are in memory.
  out.write(data, numBytes);
}

void readEndiannessSafe(std::istream& in, char* data, int numBytes)
{
  // No count check here; every caller compares gcount with the size it asked for.
  in.read(data, numBytes);
}

namespace {

// Largest number of elements (or string bytes) allocated ahead of the data
// that fills them; larger values grow as the data actually arrives, so a
// stream that claims a large count but ends early fails before a large
// allocation.
constexpr size_t MAX_UNCONFIRMED_ELEMENTS = 1 << 16;

template <typename T>
void writeScalar(std::ostream& out, T val)
{
  // Copying a value as raw bytes is only defined for trivially copyable types, so other types fail
  // at compile time.
  static_assert(std::is_trivially_copyable<T>::value, "scalar expected");
  writeEndiannessSafe(out, reinterpret_cast<const char*>(&val), sizeof(T));
}

[[noreturn]] void throwTruncated()
{
  throw std::runtime_error("Input stream is corrupt: unexpected end of data");
}

// A stream that does not throw on its own still never yields values it did
// not hold: a short read is reported as a corrupt stream.
template <typename T>
T readScalar(std::istream& in)
{
  static_assert(std::is_trivially_copyable<T>::value, "scalar expected");
  // Zero-initialized, so val never holds indeterminate bytes, even on paths where the read does
  // not fill it.
  T val{};
  readEndiannessSafe(in, reinterpret_cast<char*>(&val), sizeof(T));
  // Both the stream state and the byte count are checked, so a stream set not to throw still
  // cannot return a partly filled value.
  if (!in || in.gcount() != static_cast<std::streamsize>(sizeof(T)))
    throwTruncated();
  return val;
}

template <typename T, typename Reader>
std::vector<T> readVector(std::istream& in, int32_t maxCount, Reader reader)
{
  // A negative or too large count throws before any allocation.
  int32_t count = BinIoUtils::readInt32Checked(in, 0, maxCount);
  std::vector<T> res;
  // For a claimed count of 1000000, only 65536 slots are reserved; the vector grows past that only
  // as elements are actually read.
  res.reserve(std::min(static_cast<size_t>(count), MAX_UNCONFIRMED_ELEMENTS));
  for (int32_t i = 0; i < count; ++i) {
    T val = reader(in);
    // Rechecked after each element, so a reader that leaves the stream failed without throwing
    // still stops the loop.
    if (!in)
      throwTruncated();
    res.push_back(std::move(val));
  }
  return res;
}

template <typename T, typename Writer>
void writeVector(std::ostream& out, const std::vector<T>& vals, Writer writer)
{
  // The count is stored as int32, so larger vectors cannot be represented.
  if (vals.size() > static_cast<size_t>(INT32_MAX))
    throw std::runtime_error("Cannot save a vector of " +
                             std::to_string(vals.size()) +
                             " elements: at most 2147483647 are allowed");
  BinIoUtils::writeInt32(out, static_cast<int32_t>(vals.size()));
  for (const T& val : vals)
    writer(out, val);
}

} // namespace

void BinIoUtils::writeBool(std::ostream& out, bool val)
{
  // A bool takes exactly one byte, 1 or 0.
  char c = val ? 1 : 0;
  out.write(&c, 1);
}

void BinIoUtils::writeInt16(std::ostream& out, int16_t val)
{
  writeScalar(out, val);
}

void BinIoUtils::writeInt32(std::ostream& out, int32_t val)
{
  writeScalar(out, val);
}

void BinIoUtils::writeUint32(std::ostream& out, uint32_t val)
{
  writeScalar(out, val);
}

void BinIoUtils::writeDimInt(std::ostream& out, int val)
{
  writeInt32(out, static_cast<int32_t>(val));
}

void BinIoUtils::writeOptionalDimInt(std::ostream& out, std::optional<int> val)
{
  // The presence flag comes first; the value follows only when present, so an empty optional takes
  // one byte.
  writeBool(out, val.has_value());
  if (val.has_value())
    writeDimInt(out, *val);
}

void BinIoUtils::writeInt64(std::ostream& out, int64_t val)
{
  writeScalar(out, val);
}

void BinIoUtils::writeUint64(std::ostream& out, uint64_t val)
{
  writeScalar(out, val);
}

void BinIoUtils::writeSizeT(std::ostream& out, size_t val)
{
  // Always stored as 8 bytes, whatever the width of size_t on the writing platform.
  writeScalar(out, static_cast<uint64_t>(val));
}

void BinIoUtils::writeResultType(std::ostream& out, uint64_t val)
{
  writeScalar(out, val);
}

void BinIoUtils::writeDouble(std::ostream& out, double val)
{
  writeScalar(out, val);
}

void BinIoUtils::writeLongDouble(std::ostream& out, long double val)
{
  // Stored as an 8-byte double, so precision beyond double is not kept; readLongDouble widens it
  // back.
  writeDouble(out, static_cast<double>(val));
}

void BinIoUtils::writeComplex(std::ostream& out, std::complex<double> val)
{
  // The real part is written before the imaginary part; readComplex reads them in the same order.
  writeDouble(out, val.real());
  writeDouble(out, val.imag());
}

void BinIoUtils::writeString(std::ostream& out, const std::string& val)
{
  // The stored length is size + 1, so the size must stay below INT32_MAX for that sum to fit in
  // int32.
  if (val.size() >= static_cast<size_t>(INT32_MAX))
    throw std::runtime_error("Cannot save a string of " +
                             std::to_string(val.size()) +
                             " bytes: at most 2147483646 are allowed");
  // For "ab" the stream holds int32 3, then 'a', 'b' and a zero byte.
  writeInt32(out, static_cast<int32_t>(val.size() + 1));
  out.write(val.data(), static_cast<std::streamsize>(val.size()));
  char zero = 0;
  out.write(&zero, 1);
}

void BinIoUtils::writeDoubleVector(std::ostream& out,
                                   const std::vector<double>& vals)
{
  writeVector(out, vals, writeDouble);
}

void BinIoUtils::writeComplexVector(
  std::ostream& out,
  const std::vector<std::complex<double>>& vals)
{
  writeVector(out, vals, writeComplex);
}

void BinIoUtils::writeDimIntVector(std::ostream& out,
                                   const std::vector<int>& vals)
{
  writeVector(out, vals, writeDimInt);
}

void BinIoUtils::writeInt32Vector(std::ostream& out,
                                  const std::vector<int>& vals)
{
  writeVector(out, vals, [](std::ostream& o, int v) {
    writeInt32(o, static_cast<int32_t>(v));
  });
}

void BinIoUtils::writeUint64Vector(std::ostream& out,
                                   const std::vector<uint64_t>& vals)
{
  writeVector(out, vals, writeUint64);
}

void BinIoUtils::writeStringVector(std::ostream& out,
                                   const std::vector<std::string>& vals)
{
  writeVector(out, vals, writeString);
}

bool BinIoUtils::readBool(std::istream& in)
{
  char c = 0;
  in.read(&c, 1);
  // Any nonzero byte reads as true, not only 1.
  if (!in || in.gcount() != 1)
    throwTruncated();
  return c != 0;
}

int16_t BinIoUtils::readInt16(std::istream& in)
{
  return readScalar<int16_t>(in);
}

int32_t BinIoUtils::readInt32(std::istream& in)
{
  return readScalar<int32_t>(in);
}

uint32_t BinIoUtils::readUint32(std::istream& in)
{
  return readScalar<uint32_t>(in);
}

int BinIoUtils::readDimInt(std::istream& in)
{
  return readInt32(in);
}

std::optional<int> BinIoUtils::readOptionalDimInt(std::istream& in)
{
  // Mirrors writeOptionalDimInt: the value is read only when the flag byte is set.
  if (!readBool(in))
    return std::nullopt;
  return readDimInt(in);
}

int64_t BinIoUtils::readInt64(std::istream& in)
{
  return readScalar<int64_t>(in);
}

uint64_t BinIoUtils::readUint64(std::istream& in)
{
  return readScalar<uint64_t>(in);
}

size_t BinIoUtils::readSizeT(std::istream& in)
{
  // Reads the fixed 8-byte form written by writeSizeT.
  return static_cast<size_t>(readScalar<uint64_t>(in));
}

uint64_t BinIoUtils::readResultType(std::istream& in)
{
  return readScalar<uint64_t>(in);
}

double BinIoUtils::readDouble(std::istream& in)
{
  return readScalar<double>(in);
}

long double BinIoUtils::readLongDouble(std::istream& in)
{
  return static_cast<long double>(readDouble(in));
}

std::complex<double> BinIoUtils::readComplex(std::istream& in)
{
  double re = readDouble(in);
  double im = readDouble(in);
  return std::complex<double>(re, im);
}

std::string BinIoUtils::readString(std::istream& in, int64_t maxLength)
{
  int32_t len;
  // With maxLength -1 the stored length is not compared with any limit, but the chunked read below
  // still bounds the allocation made ahead of the data.
  if (maxLength == -1) {
    len = readInt32(in);
  } else {
    // A caller limit above MAX_DATA_LIMIT is rejected before anything is read from the stream.
    if (static_cast<uint64_t>(maxLength) > MAX_DATA_LIMIT)
      throw std::runtime_error("Internal error. Maximum length too large");
    len = readInt32(in);
    if (len > maxLength)
      throw std::runtime_error(
        "Input stream is corrupt.\nAttempting to load from stream a string of "
        "size " +
        std::to_string(len) +
        " where the expected maximum at current position is " +
        std::to_string(maxLength));
  }
  // Every stored string holds at least its zero terminator, so a stored length of 0 or less cannot
  // be valid.
  if (len <= 0)
    throw std::runtime_error("illegal string");

  // Read in pieces, so that a claimed length is only allocated as the bytes
  // actually arrive.
  std::string res;
  size_t remaining = static_cast<size_t>(len);
  res.reserve(std::min(remaining, MAX_UNCONFIRMED_ELEMENTS));
  while (remaining > 0) {
    // A stored length of 100000 is read as 65536 bytes, then 34464; a stream that ends early
    // throws after at most one chunk beyond the bytes it held.
    size_t chunk = std::min(remaining, MAX_UNCONFIRMED_ELEMENTS);
    size_t pos = res.size();
    res.resize(pos + chunk);
    in.read(&res[pos], static_cast<std::streamsize>(chunk));
    if (static_cast<size_t>(in.gcount()) != chunk)
      throwTruncated();
    remaining -= chunk;
  }
  // The last stored byte must be the terminator written by writeString; it is then dropped from
  // the result.
  if (res.back() != 0)
    throw std::runtime_error("illegal string");
  res.pop_back();
  return res;
}

std::vector<std::string> BinIoUtils::readStringVector(std::istream& in,
                                                      int64_t maxNumElements,
                                                      int64_t maxElementLength)
{
  // Both limits are supplied by code, not by the stream, so a bad value is reported as an internal
  // error.
  if (maxNumElements <= 0 || maxElementLength <= 0)
    throw std::runtime_error("Internal error. Maximum number of elements and "
                             "element length must be positive");
  const int64_t limit31 = int64_t(1) << 31;
  // With both limits below 2^31 their product fits in 64 bits; 2^20 elements of at most 2^14 bytes
  // each give 2^34 bytes, which exceeds the 10 GiB limit and throws.
  if (maxNumElements >= limit31 || maxElementLength >= limit31)
    throw std::runtime_error("Internal error. Maximum number of elements "
                             "and/or element length too large");
  // Both factors are below 2^31, so the product fits in 64 bits.
  if (static_cast<uint64_t>(maxNumElements) *
        static_cast<uint64_t>(maxElementLength) >
      MAX_DATA_LIMIT)
    throw std::runtime_error("Internal error. Maximum amount of data too large");
  int32_t count = readInt32(in);
  // A negative count is rejected here, since casting it to size_t for the reservation would give a
  // huge value.
  if (count < 0 || count > maxNumElements)
    throw std::runtime_error(
      "Internal error. Number of elements exceeds maximum allowed");
  std::vector<std::string> res;
  res.reserve(std::min(static_cast<size_t>(count), MAX_UNCONFIRMED_ELEMENTS));
  for (int32_t i = 0; i < count; ++i)
    res.push_back(readString(in, maxElementLength));
  return res;
}

size_t BinIoUtils::readSizeTChecked(std::istream& in, size_t maxValue)
{
  // The check is done on the full 8-byte value, before narrowing to size_t.
  uint64_t v = readUint64(in);
  if (v > maxValue)
    throw std::runtime_error(
      "BinIoUtils::readSizeTChecked() failed: the loaded value (" +
      std::to_string(v) + ") is larger than the specified maximum (" +
      std::to_string(maxValue) + ").");
  return static_cast<size_t>(v);
}

int32_t BinIoUtils::readInt32Checked(std::istream& in,
                                     int32_t minValue,
                                     int32_t maxValue)
{
  int32_t v = readInt32(in);
  // Both bounds are inclusive.
  if (v > maxValue || v < minValue)
    throw std::runtime_error(
      "BinIoUtils::readInt32Checked() failed: The loaded value (" +
      std::to_string(v) + ") doesn't fall in the specified valid range ([" +
      std::to_string(minValue) + ", " + std::to_string(maxValue) + "]).");
  return v;
}

std::vector<double> BinIoUtils::readDoubleVector(std::istream& in,
                                                 int32_t maxCount)
{
  return readVector<double>(in, maxCount, readDouble);
}

std::vector<std::complex<double>> BinIoUtils::readComplexVector(
  std::istream& in,
  int32_t maxCount)
{
  return readVector<std::complex<double>>(in, maxCount, readComplex);
}

std::vector<int> BinIoUtils::readDimIntVector(std::istream& in,
                                              int32_t maxCount)
{
  return readVector<int>(in, maxCount, readDimInt);
}

std::vector<int> BinIoUtils::readInt32Vector(std::istream& in,
                                             int32_t maxCount)
{
  return readVector<int>(in, maxCount, readInt32);
}

std::vector<uint64_t> BinIoUtils::readUint64Vector(std::istream& in,
                                                   int32_t maxCount)
{
  return readVector<uint64_t>(in, maxCount, readUint64);
}

} // namespace tilecrypt
