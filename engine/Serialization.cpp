/*
 * Encodes engine objects as byte frames: ByteWriter and ByteReader build and parse little-endian
 * bodies, and the frame functions wrap a body in a 20-byte header of magic, format version, type
 * tag, compression mode, three reserved zero bytes and stored body size, optionally compressing
 * the body with zstd. Readers parse the header first and check the type tag and size limits before
 * reading or decompressing the body, so a corrupt size fails before any large allocation.
 * Malformed data raises std::runtime_error, while an unknown compression mode passed by a caller
 * raises std::invalid_argument.
 */
#include "engine/Serialization.h"

#include <zstd.h>

#include <istream>
#include <ostream>
#include <string>

namespace tilecrypt::engine {

namespace {

// parseObjectHeader rejects any input that does not start with these four bytes.
constexpr uint8_t kMagic[4] = {'T', 'C', 'E', 'O'};
// One mebibyte per stream read in loadObject.
constexpr size_t kReadChunk = size_t(1) << 20;

// Data-format errors share this path, so they all carry the same prefix and the std::runtime_error
// type.
[[noreturn]] void corrupt(const std::string& what) {
  throw std::runtime_error("serialized data is corrupt: " + what);
}

}  // namespace

// ---------------------------------------------------------------- ByteWriter

void ByteWriter::putLE(uint64_t v, int width) {
  // Lowest byte first, keeping only the low width bytes of v: putLE(0x0102, 2) appends 02 then 01.
  for (int i = 0; i < width; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::f64(double v) {
  uint64_t bits;
  // Copies the bit pattern, so ByteReader::f64 restores the exact value, including the sign of
  // zero and NaN payloads.
  std::memcpy(&bits, &v, 8);
  u64(bits);
}

void ByteWriter::bytes(const void* data, size_t n) {
  // An empty span returns before data is touched, so data may be null when n is 0.
  if (n == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + n);
}

void ByteWriter::blob(const void* data, size_t n) {
  // Length prefix as a u64; ByteReader::blob and ByteReader::string read it back through count.
  u64(n);
  bytes(data, n);
}

// ---------------------------------------------------------------- ByteReader

void ByteReader::throwTruncated(size_t count, size_t elementSize) const {
  throw std::runtime_error("serialized data is truncated: " + std::to_string(count) +
                           " elements of " + std::to_string(elementSize) + " bytes needed, only " +
                           std::to_string(remaining()) + " bytes left");
}

// Compares n with remaining() instead of adding it to the position, so a huge n cannot overflow.
void ByteReader::need(size_t n) const {
  if (n > remaining())
    throw std::runtime_error("serialized data is truncated: " + std::to_string(n) +
                             " bytes needed, only " + std::to_string(remaining()) + " left");
}

uint64_t ByteReader::getLE(int width) {
  need(static_cast<size_t>(width));
  uint64_t v = 0;
  // Walks from the highest byte down, so the first byte in the input ends up least significant,
  // mirroring putLE.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p_[pos_ + i];
  pos_ += width;
  return v;
}

double ByteReader::f64() {
  uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

bool ByteReader::boolean() {
  uint8_t b = u8();
  // Only 0 and 1 are accepted, so each boolean has a single encoding.
  if (b > 1) corrupt("invalid boolean value " + std::to_string(b));
  return b == 1;
}

void ByteReader::bytes(void* out, size_t n) {
  if (n == 0) return;
  need(n);
  std::memcpy(out, p_ + pos_, n);
  pos_ += n;
}

size_t ByteReader::count(size_t maxCount, size_t elementSize) {
  uint64_t n = u64();
  if (n > maxCount)
    corrupt("count " + std::to_string(n) + " exceeds the maximum " + std::to_string(maxCount));
  // Dividing remaining() rather than multiplying n cannot overflow; with 10 bytes left and 8-byte
  // elements at most 1 element passes, so callers can size storage from the count before reading
  // it. An elementSize of 0 skips this check.
  if (elementSize > 0 && n > remaining() / elementSize) throwTruncated(static_cast<size_t>(n), elementSize);
  return static_cast<size_t>(n);
}

std::vector<uint8_t> ByteReader::blob(size_t maxCount) {
  size_t n = count(maxCount, 1);
  std::vector<uint8_t> v(n);
  bytes(v.data(), n);
  return v;
}

std::string ByteReader::string(size_t maxLength) {
  size_t n = count(maxLength, 1);
  std::string s(n, '\0');
  // With n = 0, bytes returns without writing, so &s[0] is never written through.
  bytes(&s[0], n);
  return s;
}

void ByteReader::expectEnd() const {
  if (remaining() != 0)
    corrupt(std::to_string(remaining()) + " unexpected trailing bytes");
}

// ---------------------------------------------------------------- zstd

std::vector<uint8_t> compressZstd(const void* data, size_t size, int level) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (!ctx) throw std::runtime_error("zstd compression: out of memory");
  std::vector<uint8_t> out(ZSTD_compressBound(size));
  // Each step runs only if the previous one succeeded; the first error is reported after the
  // context is freed.
  size_t r = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  // The content size is stored in the frame because decompressZstd rejects frames without one.
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1);
  // Gives ZSTD_compress2 a non-null source for empty input.
  static const uint8_t empty = 0;
  if (!ZSTD_isError(r))
    r = ZSTD_compress2(ctx, out.data(), out.size(), size ? data : &empty, size);
  ZSTD_freeCCtx(ctx);
  if (ZSTD_isError(r))
    throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(r));
  // On success r is the compressed length; out was sized for the worst case.
  out.resize(r);
  return out;
}

std::vector<uint8_t> decompressZstd(const void* data, size_t size, size_t maxSize) {
  if (size == 0) corrupt("empty zstd body");
  // The declared size is checked against maxSize before any output is allocated.
  unsigned long long declared = ZSTD_getFrameContentSize(data, size);
  if (declared == ZSTD_CONTENTSIZE_ERROR) corrupt("invalid zstd frame");
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) corrupt("zstd frame without a content size");
  if (declared > maxSize)
    corrupt("decompressed size " + std::to_string(declared) + " exceeds the maximum " +
            std::to_string(maxSize));
  size_t frameSize = ZSTD_findFrameCompressedSize(data, size);
  if (ZSTD_isError(frameSize)) corrupt(std::string("invalid zstd frame: ") + ZSTD_getErrorName(frameSize));
  // The input must be exactly one frame; concatenated frames or trailing bytes are rejected.
  if (frameSize != size) corrupt("unexpected bytes after the zstd frame");
  std::vector<uint8_t> out(static_cast<size_t>(declared));
  uint8_t scratch = 0;
  // scratch provides a non-null destination when the frame declares no content.
  size_t r = ZSTD_decompress(declared ? out.data() : &scratch, static_cast<size_t>(declared), data, size);
  if (ZSTD_isError(r)) corrupt(std::string("zstd decompression failed: ") + ZSTD_getErrorName(r));
  // The decoded length must equal the declared size exactly.
  if (r != declared) corrupt("zstd frame decompressed to an unexpected size");
  return out;
}

// ---------------------------------------------------------------- frames

namespace {

void writeHeader(uint8_t* h, uint16_t typeTag, Compression mode, uint64_t bodySize) {
  std::memcpy(h, kMagic, 4);
  // Version, type tag and body size are little-endian; bytes 9 to 11 stay zero because
  // parseObjectHeader rejects anything else.
  h[4] = static_cast<uint8_t>(kFormatVersion);
  h[5] = static_cast<uint8_t>(kFormatVersion >> 8);
  h[6] = static_cast<uint8_t>(typeTag);
  h[7] = static_cast<uint8_t>(typeTag >> 8);
  h[8] = static_cast<uint8_t>(mode);
  h[9] = h[10] = h[11] = 0;
  for (int i = 0; i < 8; ++i) h[12 + i] = static_cast<uint8_t>(bodySize >> (8 * i));
}

void checkMode(Compression mode) {
  if (mode != Compression::None && mode != Compression::Zstd)
    throw std::invalid_argument("unknown compression mode " + std::to_string(int(mode)));
}

// Largest stored body that can hold at most maxBodySize bytes once decoded.
uint64_t maxStoredSize(Compression mode, size_t maxBodySize) {
  // An uncompressed body is stored as is, so the stored limit equals the decoded limit.
  if (mode == Compression::None) return maxBodySize;
  // For zstd the limit is the worst-case compressed size of maxBodySize bytes; the exact decoded
  // size is checked later by decompressZstd.
  size_t bound = ZSTD_compressBound(maxBodySize);
  if (ZSTD_isError(bound) || bound == 0) return UINT64_MAX;  // very large maxima: no extra bound
  return bound;
}

void checkHeaderAgainst(const ObjectHeader& h, uint16_t expectedTypeTag, size_t maxBodySize) {
  if (h.typeTag != expectedTypeTag)
    throw std::runtime_error("serialized object has type tag " + std::to_string(h.typeTag) +
                             ", expected " + std::to_string(expectedTypeTag));
  // Checked before any body bytes are read or allocated.
  if (h.bodySize > maxStoredSize(h.compression, maxBodySize))
    corrupt("body size " + std::to_string(h.bodySize) + " exceeds the maximum " +
            std::to_string(maxBodySize));
}

std::vector<uint8_t> finishBody(const ObjectHeader& h, std::vector<uint8_t>&& stored,
                                size_t maxBodySize) {
  if (h.compression == Compression::Zstd)
    return decompressZstd(stored.data(), stored.size(), maxBodySize);
  // Uncompressed stored bytes are the body itself and are moved out without copying.
  return std::move(stored);
}

}  // namespace

ObjectHeader parseObjectHeader(const uint8_t header[kObjectHeaderBytes]) {
  if (std::memcmp(header, kMagic, 4) != 0) corrupt("not an engine object (bad magic)");
  ObjectHeader h;
  h.version = static_cast<uint16_t>(header[4] | header[5] << 8);
  // Version 0 and any version above kFormatVersion are rejected; every version from 1 up to it is
  // accepted.
  if (h.version == 0 || h.version > kFormatVersion)
    throw std::runtime_error("unsupported serialization format version " +
                             std::to_string(h.version) + " (this build reads version " +
                             std::to_string(kFormatVersion) + ")");
  h.typeTag = static_cast<uint16_t>(header[6] | header[7] << 8);
  uint8_t mode = header[8];
  if (mode != static_cast<uint8_t>(Compression::None) && mode != static_cast<uint8_t>(Compression::Zstd))
    corrupt("unknown compression mode " + std::to_string(mode));
  h.compression = static_cast<Compression>(mode);
  if (header[9] || header[10] || header[11]) corrupt("reserved header bytes are not zero");
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | header[12 + i];
  h.bodySize = size;
  return h;
}

std::vector<uint8_t> encodeObject(uint16_t typeTag, const std::vector<uint8_t>& body,
                                  Compression mode) {
  checkMode(mode);
  std::vector<uint8_t> out;
  if (mode == Compression::Zstd) {
    // The header records the size of the compressed bytes, not of the body.
    std::vector<uint8_t> packed = compressZstd(body.data(), body.size());
    out.resize(kObjectHeaderBytes + packed.size());
    writeHeader(out.data(), typeTag, mode, packed.size());
    // memcpy is skipped for empty data, whose data() may be null.
    if (!packed.empty()) std::memcpy(out.data() + kObjectHeaderBytes, packed.data(), packed.size());
  } else {
    out.resize(kObjectHeaderBytes + body.size());
    writeHeader(out.data(), typeTag, mode, body.size());
    if (!body.empty()) std::memcpy(out.data() + kObjectHeaderBytes, body.data(), body.size());
  }
  return out;
}

std::vector<uint8_t> decodeObject(const void* data, size_t size, uint16_t expectedTypeTag,
                                  size_t maxBodySize) {
  if (size < kObjectHeaderBytes)
    throw std::runtime_error("serialized object is truncated: header incomplete");
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ObjectHeader h = parseObjectHeader(p);
  checkHeaderAgainst(h, expectedTypeTag, maxBodySize);
  size_t avail = size - kObjectHeaderBytes;
  // The body must fill the rest of the input exactly: fewer bytes are reported as truncation,
  // extra bytes as corruption.
  if (h.bodySize > avail)
    throw std::runtime_error("serialized object is truncated: body of " +
                             std::to_string(h.bodySize) + " bytes declared, " +
                             std::to_string(avail) + " present");
  if (h.bodySize < avail) corrupt(std::to_string(avail - h.bodySize) + " unexpected trailing bytes");
  // The stored bytes are copied so that finishBody can move them out or decompress them into its
  // result.
  std::vector<uint8_t> stored(p + kObjectHeaderBytes, p + size);
  return finishBody(h, std::move(stored), maxBodySize);
}

void saveObject(std::ostream& out, uint16_t typeTag, const std::vector<uint8_t>& body,
                Compression mode) {
  checkMode(mode);
  uint8_t header[kObjectHeaderBytes];
  if (mode == Compression::Zstd) {
    std::vector<uint8_t> packed = compressZstd(body.data(), body.size());
    writeHeader(header, typeTag, mode, packed.size());
    out.write(reinterpret_cast<const char*>(header), kObjectHeaderBytes);
    out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
  } else {
    writeHeader(header, typeTag, mode, body.size());
    out.write(reinterpret_cast<const char*>(header), kObjectHeaderBytes);
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  // One check after both writes covers the header too, since a failed write leaves the stream in a
  // failed state.
  if (!out) throw std::runtime_error("failed to write serialized object to the stream");
}

std::vector<uint8_t> loadObject(std::istream& in, uint16_t expectedTypeTag, size_t maxBodySize) {
  uint8_t header[kObjectHeaderBytes];
  in.read(reinterpret_cast<char*>(header), kObjectHeaderBytes);
  // gcount gives the bytes actually read, catching a stream that ends inside the header.
  if (static_cast<size_t>(in.gcount()) != kObjectHeaderBytes)
    throw std::runtime_error("serialized object is truncated: header incomplete");
  ObjectHeader h = parseObjectHeader(header);
  checkHeaderAgainst(h, expectedTypeTag, maxBodySize);
  // Read in chunks so that a corrupt size cannot make us allocate far more
  // than the stream actually holds.
  std::vector<uint8_t> stored;
  uint64_t left = h.bodySize;
  while (left > 0) {
    // Each pass reads at most kReadChunk bytes, so memory grows only as data arrives, and a stream
    // shorter than the declared size fails after at most one chunk beyond what it holds.
    size_t chunk = left < kReadChunk ? static_cast<size_t>(left) : kReadChunk;
    size_t old = stored.size();
    stored.resize(old + chunk);
    in.read(reinterpret_cast<char*>(stored.data() + old), static_cast<std::streamsize>(chunk));
    // The message reports how many body bytes arrived before the stream ended.
    if (static_cast<size_t>(in.gcount()) != chunk)
      throw std::runtime_error("serialized object is truncated: body of " +
                               std::to_string(h.bodySize) + " bytes declared, " +
                               std::to_string(old + static_cast<size_t>(in.gcount())) +
                               " present");
    left -= chunk;
  }
  return finishBody(h, std::move(stored), maxBodySize);
}

}  // namespace tilecrypt::engine
