#ifndef TILECRYPT_ENGINE_SERIALIZATION_H
#define TILECRYPT_ENGINE_SERIALIZATION_H

// Binary framing for engine objects.
//
// ByteWriter / ByteReader: little-endian fixed-width integers, IEEE-754
// doubles, raw byte runs, and counted sequences (a uint64 count followed by
// the elements). Every read is bounded: a count is checked against the
// caller's maximum and against the bytes left before anything is allocated.
// Any malformed input throws std::runtime_error; nothing is read past the end.
//
// Object frame (all little-endian), 20 bytes of header then the body:
//   magic      4 bytes  "TCEO"
//   version    uint16   kFormatVersion
//   typeTag    uint16   what the body holds (ObjectType or caller-defined)
//   compression uint8   Compression
//   reserved   3 bytes  zero
//   bodySize   uint64   bytes of body that follow (compressed size if zstd)
// With zstd the body is one zstd frame that records its decompressed size;
// that size is checked against the caller's maximum before allocating, and
// the frame's content checksum is verified.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tilecrypt::engine {

class ByteWriter {
 public:
  ByteWriter() = default;

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { putLE(v, 2); }
  void u32(uint32_t v) { putLE(v, 4); }
  void u64(uint64_t v) { putLE(v, 8); }
  void i32(int32_t v) { putLE(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { putLE(static_cast<uint64_t>(v), 8); }
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }

  // Raw bytes, no count.
  void bytes(const void* data, size_t n);
  // uint64 count then the bytes.
  void blob(const void* data, size_t n);
  void blob(const std::vector<uint8_t>& v) { blob(v.data(), v.size()); }
  void string(const std::string& s) { blob(s.data(), s.size()); }

  // Arithmetic arrays, little-endian per element. array(): no count.
  template <class T>
  void array(const T* data, size_t n);
  // uint64 count then the elements.
  template <class T>
  void vector(const std::vector<T>& v) {
    u64(v.size());
    array(v.data(), v.size());
  }

  size_t size() const { return buf_.size(); }
  const std::vector<uint8_t>& data() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }
  void reserve(size_t n) { buf_.reserve(n); }

 private:
  void putLE(uint64_t v, int width);
  std::vector<uint8_t> buf_;
};

class ByteReader {
 public:
  ByteReader(const void* data, size_t size)
      : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit ByteReader(const std::vector<uint8_t>& v) : ByteReader(v.data(), v.size()) {}

  uint8_t u8() { return static_cast<uint8_t>(getLE(1)); }
  uint16_t u16() { return static_cast<uint16_t>(getLE(2)); }
  uint32_t u32() { return static_cast<uint32_t>(getLE(4)); }
  uint64_t u64() { return getLE(8); }
  int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(getLE(4))); }
  int64_t i64() { return static_cast<int64_t>(getLE(8)); }
  double f64();
  // Only 0 or 1 accepted.
  bool boolean();

  // Exactly n raw bytes.
  void bytes(void* out, size_t n);
  std::vector<uint8_t> blob(size_t maxCount);
  std::string string(size_t maxLength);

  template <class T>
  void array(T* out, size_t n);
  template <class T>
  std::vector<T> vector(size_t maxCount) {
    size_t n = count(maxCount, sizeof(T));
    std::vector<T> v(n);
    array(v.data(), n);
    return v;
  }

  // Reads a uint64 element count and checks it against maxCount and against
  // the bytes left (count * elementSize <= remaining()).
  size_t count(size_t maxCount, size_t elementSize);

  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  bool atEnd() const { return pos_ == size_; }
  // Throws if any bytes are left unread.
  void expectEnd() const;

 private:
  void need(size_t n) const;
  [[noreturn]] void throwTruncated(size_t count, size_t elementSize) const;
  uint64_t getLE(int width);

  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

enum class Compression : uint8_t { None = 0, Zstd = 1 };

// Type tags for engine objects. Tags from 0x100 up are free for other uses.
enum class ObjectType : uint16_t {
  Parameters = 1,
  Plaintext = 2,
  Ciphertext = 3,
  SecretKey = 4,
  PublicKey = 5,
  RelinKeys = 6,
  GaloisKeys = 7,
  KeySwitchKey = 8,
  EncapsulationKeys = 9,
};

constexpr uint16_t kFormatVersion = 1;
constexpr size_t kObjectHeaderBytes = 20;

struct ObjectHeader {
  uint16_t version = kFormatVersion;
  uint16_t typeTag = 0;
  Compression compression = Compression::None;
  uint64_t bodySize = 0;
};

// In-memory frame: header followed by the (possibly compressed) body.
std::vector<uint8_t> encodeObject(uint16_t typeTag, const std::vector<uint8_t>& body,
                                  Compression mode = Compression::None);
inline std::vector<uint8_t> encodeObject(ObjectType type, const std::vector<uint8_t>& body,
                                         Compression mode = Compression::None) {
  return encodeObject(static_cast<uint16_t>(type), body, mode);
}
// Decodes a whole frame (no trailing bytes allowed). Checks magic, version,
// type tag and compression mode; the body (after decompression) must be at
// most maxBodySize bytes.
std::vector<uint8_t> decodeObject(const void* data, size_t size, uint16_t expectedTypeTag,
                                  size_t maxBodySize);
inline std::vector<uint8_t> decodeObject(const std::vector<uint8_t>& frame, ObjectType type,
                                         size_t maxBodySize) {
  return decodeObject(frame.data(), frame.size(), static_cast<uint16_t>(type), maxBodySize);
}

// Stream forms. saveObject writes one frame; loadObject reads exactly one
// frame (the stream is left just after it). Stream failures and truncation
// throw std::runtime_error. Returns the body.
void saveObject(std::ostream& out, uint16_t typeTag, const std::vector<uint8_t>& body,
                Compression mode = Compression::None);
inline void saveObject(std::ostream& out, ObjectType type, const std::vector<uint8_t>& body,
                       Compression mode = Compression::None) {
  saveObject(out, static_cast<uint16_t>(type), body, mode);
}
std::vector<uint8_t> loadObject(std::istream& in, uint16_t expectedTypeTag, size_t maxBodySize);
inline std::vector<uint8_t> loadObject(std::istream& in, ObjectType type, size_t maxBodySize) {
  return loadObject(in, static_cast<uint16_t>(type), maxBodySize);
}

// Parses and checks a header (magic, version, compression mode, reserved
// bytes). Does not check the type tag.
ObjectHeader parseObjectHeader(const uint8_t header[kObjectHeaderBytes]);

// Raw body compression helpers. decompressZstd refuses frames whose
// declared size is unknown or above maxSize.
std::vector<uint8_t> compressZstd(const void* data, size_t size, int level = 3);
std::vector<uint8_t> decompressZstd(const void* data, size_t size, size_t maxSize);

// ---- template implementations ----

template <class T>
void ByteWriter::array(const T* data, size_t n) {
  static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                "arithmetic element type expected");
  if (n == 0) return;
  size_t old = buf_.size();
  buf_.resize(old + n * sizeof(T));
  uint8_t* dst = buf_.data() + old;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(dst, data, n * sizeof(T));
#else
  for (size_t i = 0; i < n; ++i) {
    uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, &data[i], sizeof(T));
    for (size_t b = 0; b < sizeof(T); ++b) dst[i * sizeof(T) + b] = tmp[sizeof(T) - 1 - b];
  }
#endif
}

template <class T>
void ByteReader::array(T* out, size_t n) {
  static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                "arithmetic element type expected");
  if (n == 0) return;
  if (n > remaining() / sizeof(T)) throwTruncated(n, sizeof(T));
  const uint8_t* src = p_ + pos_;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, src, n * sizeof(T));
#else
  for (size_t i = 0; i < n; ++i) {
    uint8_t tmp[sizeof(T)];
    for (size_t b = 0; b < sizeof(T); ++b) tmp[sizeof(T) - 1 - b] = src[i * sizeof(T) + b];
    std::memcpy(&out[i], tmp, sizeof(T));
  }
#endif
  pos_ += n * sizeof(T);
}

}  // namespace tilecrypt::engine

#endif
