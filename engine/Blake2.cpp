/*
 * Implements BLAKE2b hashing and the BLAKE2Xb extendable output built on it. Blake2b keeps a
 * chaining value, a 128-bit byte counter and a one-block buffer. update compresses only blocks
 * known not to be the last, and final zero-pads the buffered bytes and compresses them with the
 * last-block flag. Blake2xb absorbs key and message through a root Blake2b into H0, then derives
 * each 64-byte output block by one compression of H0 under a per-block parameter block; finishRoot
 * must run before any output, and squeeze and outputBlock both call it. On x86-64 with GCC-style
 * compilers, squeeze computes runs of four full blocks in vector lanes when the CPU has AVX2 or
 * AVX-512VL.
 */
#include "engine/Blake2.h"

#include <string.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tilecrypt::engine {

namespace {

// The eight IV words: initialState XORs the parameter block into them, and every compression also
// takes them as the lower half of its working vector, with the counter and last-block flag folded
// into words 12 to 14.
constexpr uint64_t kIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Message word order for each of the twelve rounds; rows 10 and 11 repeat rows 0 and 1, so
// TC_B2_ROUND(r) indexes this table directly by round number without any modulo.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Valid for n in 1..63 only, since n = 0 would shift by 64, which C++ leaves undefined; the rounds
// use only 32, 24, 16 and 63.
inline uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

#if defined(__x86_64__) && defined(__GNUC__)
// Vector rotation (macros: 32-byte vectors are not passed to functions
// compiled without AVX). AVX2 has no 64-bit rotation: rotations by whole
// bytes are byte shuffles and by 63 an add; AVX-512 VL rotates directly.
#define rotr64x4(x, n) (kWideVariant == 0 ? TC_B2_ROTR4_##n(x) : (((x) >> (n)) | ((x) << (64 - (n)))))
// Swapping the two 32-bit halves of each 64-bit lane is the rotation by 32.
#define TC_B2_ROTR4_32(x) ((U64x4)__builtin_shuffle((U32x8)(x), (U32x8){1, 0, 3, 2, 5, 4, 7, 6}))
// Each lane's eight bytes are permuted only among themselves, giving the same result as the scalar
// rotation named in the macro.
#define TC_B2_ROTR4_24(x)                                                                            \
  ((U64x4)__builtin_shuffle((U8x32)(x), (U8x32){3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, \
                                                19, 20, 21, 22, 23, 16, 17, 18, 27, 28, 29, 30, 31, 24, \
                                                25, 26}))
#define TC_B2_ROTR4_16(x)                                                                           \
  ((U64x4)__builtin_shuffle((U8x32)(x), (U8x32){2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, \
                                                18, 19, 20, 21, 22, 23, 16, 17, 26, 27, 28, 29, 30, 31, \
                                                24, 25}))
// Rotation right by 63 equals rotation left by 1: x + x is x shifted left by one, and x >> 63
// moves the top bit to bit 0.
#define TC_B2_ROTR4_63(x) (((x) >> 63) | ((x) + (x)))
#endif

// Reads eight bytes as a little-endian word; memcpy avoids alignment requirements on p, and
// big-endian hosts assemble it from p[7] down to p[0].
inline uint64_t load64(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
#else
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
#endif
}

// Writes v as eight little-endian bytes, the inverse of load64.
inline void store64(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, 8);
#else
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
#endif
}

// Always byte by byte and little-endian; only toBytes uses it, for the 32-bit fields of the
// parameter block.
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// explicit_bzero is a clear the compiler may not drop as a dead store; both destructors and
// outputState use it on hash state.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Writes the first outLength bytes of the little-endian chaining value.
void outputState(const uint64_t h[8], uint8_t* out, size_t outLength) {
  // The whole chaining value is serialized first so any outLength up to 64 can be copied; the
  // temporary is cleared afterwards.
  uint8_t full[64];
  for (int i = 0; i < 8; ++i) store64(full + 8 * i, h[i]);
  std::memcpy(out, full, outLength);
  wipe(full, sizeof full);
}

}  // namespace

// Wire layout: bytes 0 to 3 hold the single-byte fields, 4, 8 and 12 the 32-bit fields, 16 and 17
// node depth and inner length; 18 to 31 stay zero, salt starts at 32, personalisation at 48.
std::array<uint8_t, 64> Blake2b::Params::toBytes() const {
  std::array<uint8_t, 64> b{};
  b[0] = digestLength;
  b[1] = keyLength;
  b[2] = fanout;
  b[3] = depth;
  store32(&b[4], leafLength);
  store32(&b[8], nodeOffset);
  store32(&b[12], xofLength);
  b[16] = nodeDepth;
  b[17] = innerLength;
  std::memcpy(&b[32], salt.data(), kSaltBytes);
  std::memcpy(&b[48], personal.data(), kPersonalBytes);
  return b;
}

// The parameter block, read as eight little-endian words, is XORed into the IV, so every parameter
// field changes the starting state.
void Blake2b::initialState(uint64_t h[8], const Params& params) {
  std::array<uint8_t, 64> p = params.toBytes();
  for (int i = 0; i < 8; ++i) h[i] = kIV[i] ^ load64(&p[8 * i]);
}

// The mixing step on four state words and two message words. rotr64 is resolved where the macro
// expands, so inside nodes4Body it becomes the vector rotation.
#define TC_B2_G(a, b, c, d, x, y) \
  do {                            \
    a = a + b + (x);              \
    d = rotr64(d ^ a, 32);        \
    c = c + d;                    \
    b = rotr64(b ^ c, 24);        \
    a = a + b + (y);              \
    d = rotr64(d ^ a, 16);        \
    c = c + d;                    \
    b = rotr64(b ^ c, 63);        \
  } while (0)

// Four column mixes followed by four diagonal mixes; it needs locals v0..v15 and an array m in
// scope, which both the scalar and the vector code provide.
#define TC_B2_ROUND(r)                                                    \
  do {                                                                    \
    TC_B2_G(v0, v4, v8, v12, m[kSigma[r][0]], m[kSigma[r][1]]);           \
    TC_B2_G(v1, v5, v9, v13, m[kSigma[r][2]], m[kSigma[r][3]]);           \
    TC_B2_G(v2, v6, v10, v14, m[kSigma[r][4]], m[kSigma[r][5]]);          \
    TC_B2_G(v3, v7, v11, v15, m[kSigma[r][6]], m[kSigma[r][7]]);          \
    TC_B2_G(v0, v5, v10, v15, m[kSigma[r][8]], m[kSigma[r][9]]);          \
    TC_B2_G(v1, v6, v11, v12, m[kSigma[r][10]], m[kSigma[r][11]]);        \
    TC_B2_G(v2, v7, v8, v13, m[kSigma[r][12]], m[kSigma[r][13]]);         \
    TC_B2_G(v3, v4, v9, v14, m[kSigma[r][14]], m[kSigma[r][15]]);         \
  } while (0)

namespace {

// Scalar compression on already-loaded message words, shared by compress and outputBlock; t0 and
// t1 are the byte count including this block, so an H0 block passes 64.
inline void compressWords(uint64_t h[8], const uint64_t m[16], uint64_t t0, uint64_t t1,
                          bool lastBlock) {
  uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
  uint64_t v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  uint64_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
  uint64_t v12 = kIV[4] ^ t0, v13 = kIV[5] ^ t1;
  // Inverting word 14 marks the last block; word 15 is never altered here, so no last-node flag is
  // set.
  uint64_t v14 = lastBlock ? ~kIV[6] : kIV[6];
  uint64_t v15 = kIV[7];

  TC_B2_ROUND(0);
  TC_B2_ROUND(1);
  TC_B2_ROUND(2);
  TC_B2_ROUND(3);
  TC_B2_ROUND(4);
  TC_B2_ROUND(5);
  TC_B2_ROUND(6);
  TC_B2_ROUND(7);
  TC_B2_ROUND(8);
  TC_B2_ROUND(9);
  TC_B2_ROUND(10);
  TC_B2_ROUND(11);

  // Feed-forward: both halves of the working vector are folded back into the old chaining value.
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TC_B2_WIDE 1
// Four BLAKE2Xb output nodes at once, one per vector lane. The nodes share
// the message (H0 and padding) and differ only in the node offset, so the
// message words are scalars broadcast to all lanes.
typedef uint64_t U64x4 __attribute__((vector_size(32)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));

// Variant 0: AVX2, 1: AVX-512 VL.
template <int Variant>
inline __attribute__((always_inline)) void nodes4Body(const uint64_t base[8], const uint64_t m[16],
                                                      uint32_t first, uint8_t* out) {
  constexpr int kWideVariant = Variant;
  // Lane k computes node first + k. squeeze's limit keeps first + 3 below 2^32, so each offset
  // fits the 32-bit node-offset field.
  const U64x4 offsets = {uint64_t(first), uint64_t(first) + 1, uint64_t(first) + 2,
                         uint64_t(first) + 3};
  // base is the chaining value for a 64-byte node at offset 0; XORing the offset into word 1 gives
  // each lane its own node, and the digest length needs no change because all four nodes are full.
  U64x4 v0 = U64x4{} + base[0], v1 = offsets ^ base[1], v2 = U64x4{} + base[2],
        v3 = U64x4{} + base[3];
  U64x4 v4 = U64x4{} + base[4], v5 = U64x4{} + base[5], v6 = U64x4{} + base[6],
        v7 = U64x4{} + base[7];
  // The per-lane word 1 is kept for the feed-forward, because base[1] lacks the offset.
  const U64x4 h1 = v1;
  U64x4 v8 = U64x4{} + kIV[0], v9 = U64x4{} + kIV[1], v10 = U64x4{} + kIV[2],
        v11 = U64x4{} + kIV[3];
  // Counter 64, the length of H0, and the inverted word 14 of a last block, matching compressWords
  // in outputBlock.
  U64x4 v12 = U64x4{} + (kIV[4] ^ 64), v13 = U64x4{} + kIV[5], v14 = U64x4{} + ~kIV[6],
        v15 = U64x4{} + kIV[7];
#define rotr64 rotr64x4
  TC_B2_ROUND(0);
  TC_B2_ROUND(1);
  TC_B2_ROUND(2);
  TC_B2_ROUND(3);
  TC_B2_ROUND(4);
  TC_B2_ROUND(5);
  TC_B2_ROUND(6);
  TC_B2_ROUND(7);
  TC_B2_ROUND(8);
  TC_B2_ROUND(9);
  TC_B2_ROUND(10);
  TC_B2_ROUND(11);
#undef rotr64
  U64x4 r[8];
  r[0] = v0 ^ v8 ^ base[0];
  r[1] = v1 ^ v9 ^ h1;
  r[2] = v2 ^ v10 ^ base[2];
  r[3] = v3 ^ v11 ^ base[3];
  r[4] = v4 ^ v12 ^ base[4];
  r[5] = v5 ^ v13 ^ base[5];
  r[6] = v6 ^ v14 ^ base[6];
  r[7] = v7 ^ v15 ^ base[7];
  // Lanes are stored one after another, so out receives 256 bytes: node first at out and node
  // first + 3 at out + 192.
  for (int lane = 0; lane < 4; ++lane)
    for (int i = 0; i < 8; ++i) store64(out + 64 * lane + 8 * i, r[i][lane]);
}

// The target attribute allows AVX2 or AVX-512 code in a file built without those flags; wideLevel
// decides at run time which of the two, if either, may be called.
__attribute__((target("avx2"))) void nodes4Avx2(const uint64_t base[8], const uint64_t m[16],
                                                uint32_t first, uint8_t* out) {
  nodes4Body<0>(base, m, first, out);
}

__attribute__((target("avx512f,avx512vl"))) void nodes4Avx512(const uint64_t base[8],
                                                              const uint64_t m[16],
                                                              uint32_t first, uint8_t* out) {
  nodes4Body<1>(base, m, first, out);
}

// 0: scalar only, 1: AVX2, 2: AVX-512VL. TILECRYPT_ENGINE_PORTABLE=1 keeps
// the scalar code.
int wideLevel() {
  // Initialized once, on the first call, and reused by every later squeeze.
  static const int level = [] {
    const char* env = std::getenv("TILECRYPT_ENGINE_PORTABLE");
    // Only a value whose first character is '1' forces the scalar code.
    if (env && env[0] == '1') return 0;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return 2;
    if (__builtin_cpu_supports("avx2")) return 1;
    return 0;
  }();
  return level;
}
#endif

}  // namespace

// Loads the block as sixteen little-endian words, then runs the shared scalar compression.
void Blake2b::compress(uint64_t h[8], const uint8_t block[kBlockBytes], uint64_t t0, uint64_t t1,
                       bool lastBlock) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  compressWords(h, m, t0, t1, lastBlock);
}

#undef TC_B2_ROUND
#undef TC_B2_G

Blake2b::Blake2b(size_t digestLength) : Blake2b(digestLength, nullptr, 0) {}

Blake2b::Blake2b(size_t digestLength, const void* key, size_t keyLength) {
  if (digestLength < 1 || digestLength > kMaxDigestBytes)
    throw std::invalid_argument("BLAKE2b digest length must be 1..64 bytes, got " +
                                std::to_string(digestLength));
  if (keyLength > kMaxKeyBytes)
    throw std::invalid_argument("BLAKE2b key length must be 0..64 bytes, got " +
                                std::to_string(keyLength));
  Params p;
  p.digestLength = static_cast<uint8_t>(digestLength);
  p.keyLength = static_cast<uint8_t>(keyLength);
  init(p, key, keyLength);
}

Blake2b::Blake2b(const Params& params, const void* key, size_t keyLength) {
  if (params.digestLength < 1 || params.digestLength > kMaxDigestBytes)
    throw std::invalid_argument("BLAKE2b digest length must be 1..64 bytes, got " +
                                std::to_string(params.digestLength));
  // Besides the range check, the key length in a caller's parameter block must equal the length of
  // the key given.
  if (keyLength > kMaxKeyBytes || params.keyLength != keyLength)
    throw std::invalid_argument("BLAKE2b key length must be 0..64 bytes and match the parameter block");
  init(params, key, keyLength);
}

Blake2b::~Blake2b() {
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

// Resets all state from a parameter block; a key, if any, fills the start of a zeroed 128-byte
// buffer that counts as one full block.
void Blake2b::init(const Params& params, const void* key, size_t keyLength) {
  if (keyLength > 0 && key == nullptr) throw std::invalid_argument("BLAKE2b key is null");
  initialState(h_, params);
  t_[0] = t_[1] = 0;
  bufLen_ = 0;
  digestLength_ = params.digestLength;
  finalized_ = false;
  std::memset(buf_, 0, sizeof buf_);
  // Example: a 32-byte key and an empty message leave bufLen_ = 128, so final compresses the
  // padded key block alone with counter 128 and the last-block flag.
  if (keyLength > 0) {
    std::memcpy(buf_, key, keyLength);
    bufLen_ = kBlockBytes;  // the padded key block is the first message block
  }
}

void Blake2b::update(const void* data, size_t length) {
  if (finalized_) throw std::logic_error("BLAKE2b update after final");
  if (length == 0) return;
  // Null data is accepted when length is 0, because that case has already returned.
  if (data == nullptr) throw std::invalid_argument("BLAKE2b input is null");
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // The buffer always keeps the last (possibly full) block until more data
  // arrives, because the final block is compressed with the last-block flag.
  if (bufLen_ + length > kBlockBytes) {
    // Example: bufLen_ = 100, length = 200: 28 bytes fill the buffer, which is compressed; the
    // loop compresses one more block since 172 > 128, and the last 44 bytes are buffered. Input
    // that exactly fills the buffer is not compressed yet.
    size_t fill = kBlockBytes - bufLen_;
    std::memcpy(buf_ + bufLen_, in, fill);
    in += fill;
    length -= fill;
    t_[0] += kBlockBytes;
    // Carries into the high counter word when the low word wraps past 2^64.
    if (t_[0] < kBlockBytes) ++t_[1];
    compress(h_, buf_, t_[0], t_[1], false);
    bufLen_ = 0;
    // Strictly greater, so the input's last whole block is left for the buffer copy below.
    while (length > kBlockBytes) {
      t_[0] += kBlockBytes;
      if (t_[0] < kBlockBytes) ++t_[1];
      compress(h_, in, t_[0], t_[1], false);
      in += kBlockBytes;
      length -= kBlockBytes;
    }
  }
  std::memcpy(buf_ + bufLen_, in, length);
  bufLen_ += length;
}

void Blake2b::final(void* out, size_t outLength) {
  if (finalized_) throw std::logic_error("BLAKE2b final called twice");
  if (outLength != digestLength_)
    throw std::invalid_argument("BLAKE2b output length " + std::to_string(outLength) +
                                " differs from the digest length " + std::to_string(digestLength_));
  if (out == nullptr) throw std::invalid_argument("BLAKE2b output buffer is null");
  // The counter ends at the total byte count, key block included; the partial block is zero-padded
  // before the last compression.
  t_[0] += bufLen_;
  if (t_[0] < bufLen_) ++t_[1];
  std::memset(buf_ + bufLen_, 0, kBlockBytes - bufLen_);
  compress(h_, buf_, t_[0], t_[1], true);
  outputState(h_, static_cast<uint8_t*>(out), outLength);
  finalized_ = true;
}

// The output length serves as the digest length, so final's length check is met.
void Blake2b::hash(void* out, size_t outLength, const void* data, size_t dataLength, const void* key,
                   size_t keyLength) {
  Blake2b h(outLength, key, keyLength);
  h.update(data, dataLength);
  h.final(out, outLength);
}

// ---------------------------------------------------------------- BLAKE2Xb

namespace {

// Root parameter block: 64-byte digest, sequential mode (fanout 1, depth 1), and the declared
// length or kUnknownLength in the XOF field; salt and personalisation stay zero when null.
Blake2b::Params rootParams(uint32_t outputLength, size_t keyLength, const uint8_t* salt,
                           const uint8_t* personal) {
  // 0 is refused because it is neither a length nor kUnknownLength; kUnknownLength passes
  // unchanged.
  if (outputLength == 0)
    throw std::invalid_argument("BLAKE2Xb output length must be 1..2^32-2 bytes or unknown");
  if (keyLength > Blake2b::kMaxKeyBytes)
    throw std::invalid_argument("BLAKE2Xb key length must be 0..64 bytes, got " +
                                std::to_string(keyLength));
  Blake2b::Params p;
  p.digestLength = 64;
  p.keyLength = static_cast<uint8_t>(keyLength);
  p.fanout = 1;
  p.depth = 1;
  p.leafLength = 0;
  p.nodeOffset = 0;
  p.xofLength = outputLength;
  p.nodeDepth = 0;
  p.innerLength = 0;
  if (salt) std::memcpy(p.salt.data(), salt, Blake2b::kSaltBytes);
  if (personal) std::memcpy(p.personal.data(), personal, Blake2b::kPersonalBytes);
  return p;
}

}  // namespace

// Both root_ and params_ are built from the same root parameter block; params_ then becomes the
// output-node template, keeping the XOF length, salt and personalisation.
Blake2xb::Blake2xb(uint32_t outputLength, const void* key, size_t keyLength, const uint8_t* salt,
                   const uint8_t* personal)
    : root_(rootParams(outputLength, keyLength, salt, personal), key, keyLength),
      params_(rootParams(outputLength, keyLength, salt, personal)) {
  // Output-node parameters; digest length and node offset vary per block.
  params_.keyLength = 0;
  params_.fanout = 0;
  params_.depth = 0;
  params_.leafLength = 64;
  params_.nodeDepth = 0;
  params_.innerLength = 64;
}

Blake2xb::~Blake2xb() {
  wipe(h0_, sizeof h0_);
  wipe(nodeMessage_, sizeof nodeMessage_);
  wipe(block_, sizeof block_);
}

// Absorption is allowed only before the first output.
void Blake2xb::update(const void* data, size_t length) {
  if (rootDone_) throw std::logic_error("BLAKE2Xb update after output started");
  root_.update(data, length);
}

void Blake2xb::finishRoot() {
  // Idempotent, so squeeze and outputBlock can call it on every entry.
  if (rootDone_) return;
  root_.final(h0_, 64);
  Blake2b::Params p = params_;
  p.digestLength = 64;
  p.nodeOffset = 0;
  // Chaining value of a full node at offset 0; outputBlock and the vector path change only the
  // fields that vary per block instead of rebuilding the parameter block.
  Blake2b::initialState(nodeBase_, p);
  for (int i = 0; i < 8; ++i) nodeMessage_[i] = load64(h0_ + 8 * i);
  // H0 fills the first 64 bytes of the message block and zeros the rest, the same zero padding
  // final applies.
  for (int i = 8; i < 16; ++i) nodeMessage_[i] = 0;
  rootDone_ = true;
}

size_t Blake2xb::outputBlock(uint32_t index, uint8_t out[64]) {
  finishRoot();
  size_t size = 64;
  // Example, declared length 100: block 0 yields 64 bytes, block 1 starts at 64 with 36 left and
  // yields 36, block 2 starts at 128 and throws. With unknown length every block is 64 bytes.
  if (params_.xofLength != kUnknownLength) {
    uint64_t start = uint64_t(index) * 64;
    if (start >= params_.xofLength)
      throw std::out_of_range("BLAKE2Xb block " + std::to_string(index) +
                              " lies beyond the declared output length");
    uint64_t left = params_.xofLength - start;
    if (left < 64) size = static_cast<size_t>(left);
  }
  // Only the digest length (byte 0) and the node offset (word 1) differ
  // from the precomputed chaining value.
  uint64_t h[8];
  std::memcpy(h, nodeBase_, sizeof h);
  // Byte 0 holds the digest length; XOR with 64 ^ size turns the 64 in nodeBase_ into size, e.g.
  // size 36: 64 ^ (64 ^ 36) = 36.
  h[0] ^= uint64_t(64 ^ size);
  // The node offset is the low half of word 1 (bytes 8 to 11); the XOF length in the high half
  // stays untouched.
  h[1] ^= index;
  // Counter 64 for the 64-byte H0 and the last-block flag: one compression per output block.
  compressWords(h, nodeMessage_, 64, 0, true);
  outputState(h, out, size);
  return size;
}

void Blake2xb::squeeze(void* out, size_t length) {
  finishRoot();
  // For unknown length the stream ends after 2^32 blocks of 64 bytes, i.e. 2^38 bytes.
  const uint64_t limit = params_.xofLength == kUnknownLength ? (uint64_t(1) << 32) * 64
                                                             : uint64_t(params_.xofLength);
  // Checked before anything is written, so a request running past the end writes nothing;
  // position_ never exceeds limit, so limit - position_ cannot underflow.
  if (length > limit - position_)
    throw std::out_of_range("BLAKE2Xb output exhausted: " + std::to_string(length) +
                            " bytes requested, " + std::to_string(limit - position_) + " left");
  uint8_t* dst = static_cast<uint8_t*>(out);
  while (length > 0) {
    uint32_t index = static_cast<uint32_t>(position_ / 64);
    size_t offset = static_cast<size_t>(position_ % 64);
    // Block-aligned reads of at least one block skip the cache and write straight into out.
    if (offset == 0 && length >= 64) {
#ifdef TC_B2_WIDE
      // Runs of four full nodes (the last node of a declared length may be
      // short, but it is never inside such a run: length <= limit - position).
      int level = length >= 256 ? wideLevel() : 0;
      if (level > 0) {
        size_t groups = length / 256;
        for (size_t g = 0; g < groups; ++g) {
          if (level == 2)
            nodes4Avx512(nodeBase_, nodeMessage_, index, dst);
          else
            nodes4Avx2(nodeBase_, nodeMessage_, index, dst);
          index += 4;
          dst += 256;
          position_ += 256;
          length -= 256;
        }
        continue;
      }
#endif
      // Writes 64 bytes, or fewer only for the short last block of a declared length.
      size_t n = outputBlock(index, dst);
      dst += n;
      length -= n;
      position_ += n;
      continue;
    }
    // Unaligned or short reads go through block_, so consecutive small squeezes compute a block
    // once. Example: squeeze(44) from 0 caches block 0; a following squeeze(30) copies its last 20
    // bytes, then computes block 1 for 10.
    if (cachedBlock_ != int64_t(index)) {
      outputBlock(index, block_);
      cachedBlock_ = index;
    }
    size_t avail = 64 - offset;
    // A declared length may end inside this block, so avail shrinks to the bytes left.
    if (params_.xofLength != kUnknownLength) {
      uint64_t left = limit - position_;
      if (left < avail) avail = static_cast<size_t>(left);
    }
    size_t n = length < avail ? length : avail;
    std::memcpy(dst, block_ + offset, n);
    dst += n;
    length -= n;
    position_ += n;
  }
}

void Blake2xb::hash(void* out, size_t outLength, const void* data, size_t dataLength, const void* key,
                    size_t keyLength) {
  // outLength is a size_t, so values above 2^32-2, kUnknownLength among them, are refused before
  // narrowing.
  if (outLength == 0 || outLength > kMaxDeclaredLength)
    throw std::invalid_argument("BLAKE2Xb output length must be 1..2^32-2 bytes");
  Blake2xb x(static_cast<uint32_t>(outLength), key, keyLength);
  x.update(data, dataLength);
  x.squeeze(out, outLength);
}

}  // namespace tilecrypt::engine
