/*
 * Plain helpers for the FHE AES code: S-box tables built from their definition, bit access in
 * either order, key-schedule words, the GCM product in GF(2^128) and hash-key powers, counter
 * blocks, input checks and a plain encryption through OpenSSL EVP. bitwiseXor is the one piece
 * that works on ciphertext tiles, computing the XOR of 0/1 values as a squared difference. Blocks
 * are 16-byte vectors throughout, and byte 0 is the most significant one when a block acts as a
 * number.
 */
#include "math/aes/impl/AesUtils.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "hebase/CTile.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

namespace {

// Multiplies in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. For each bit of b it adds (XORs) the
// current a, then doubles a; on overflow of bit 7 it subtracts the modulus, which is 0x1B once x^8
// drops out. Example: 0x80 times 0x02 adds nothing in the first pass and a becomes 0x1B; the
// second pass adds it, giving 0x1B.
uint8_t gfMul8(uint8_t a, uint8_t b)
{
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1)
      p ^= a;
    const bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (carry)
      a ^= 0x1B;
    b >>= 1;
  }
  return p;
}

uint8_t rotl8(uint8_t x, int s)
{
  // Callers pass s from 1 to 4.
  return static_cast<uint8_t>((x << s) | (x >> (8 - s)));
}

// The S-box from its definition: the inverse in GF(2^8) (0 maps to 0)
// followed by the affine map b ^ rotl(b,1..4) ^ 0x63.
std::vector<uint8_t> makeSbox()
{
  std::vector<uint8_t> s(256);
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    // Finds the inverse by trying every y. 0 has no inverse and keeps inv at 0, so s[0] is just
    // the constant 0x63.
    for (int y = 1; y < 256 && x != 0; ++y)
      if (gfMul8(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inv = static_cast<uint8_t>(y);
        break;
      }
    s[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^
                                rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

std::vector<uint8_t> invert(const std::vector<uint8_t>& s)
{
  // s must be a permutation of 0 to 255; each output entry is then written exactly once.
  std::vector<uint8_t> inv(256);
  for (int x = 0; x < 256; ++x)
    inv[s[x]] = static_cast<uint8_t>(x);
  return inv;
}

// Frees the OpenSSL cipher context on every exit.
struct CipherContext
{
  // Null if allocation fails, which encryptUnderPlainAes checks before use. Copying is deleted so
  // the context is freed once.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* selectCipher(AesModeOfOperation mode, size_t keyBytes)
{
  // Key lengths other than 16 and 24 bytes all select the 256-bit cipher, so the caller checks the
  // length first. A mode outside the three cases leaves the switch and throws.
  switch (mode) {
  case AES_ECB:
    return keyBytes == 16 ? EVP_aes_128_ecb()
           : keyBytes == 24 ? EVP_aes_192_ecb()
                            : EVP_aes_256_ecb();
  case AES_CTR:
    return keyBytes == 16 ? EVP_aes_128_ctr()
           : keyBytes == 24 ? EVP_aes_192_ctr()
                            : EVP_aes_256_ctr();
  case AES_GCM:
    return keyBytes == 16 ? EVP_aes_128_gcm()
           : keyBytes == 24 ? EVP_aes_192_gcm()
                            : EVP_aes_256_gcm();
  }
  throw std::invalid_argument("Unknown AES mode of operation " +
                              std::to_string(static_cast<int>(mode)));
}

} // namespace

// One round key per round plus one for the initial addition: 10, 12 and 14 rounds.
const std::map<int, int> AesUtils::keySizeToNumRoundKeys = {{128, 11},
                                                            {192, 13},
                                                            {256, 15}};
const std::vector<uint8_t> AesUtils::sbox = makeSbox();
// The inverse table comes from a second makeSbox run; both tables are built during static
// initialization.
const std::vector<uint8_t> AesUtils::sboxInv = invert(makeSbox());

bool AesUtils::getBitAt(uint8_t byte, size_t i, bool lsbFirst)
{
  always_assert(i < numBitsInByte);
  // Example: 0x01 with i = 0 gives 1 when lsbFirst is set, and 0 otherwise, since bit 0 is then
  // the top bit.
  return lsbFirst ? (byte >> i) & 1 : (byte >> (7 - i)) & 1;
}

bool AesUtils::getBitAt(const std::vector<uint8_t>& block,
                        size_t i,
                        bool lsbFirst)
{
  always_assert(i < numBitsInAesBlock);
  // Bit i of a block is bit i % 8 of byte i / 8. With lsbFirst false, bit 0 is the top bit of byte
  // 0, the order gfMult reads. A short block makes at() throw.
  return getBitAt(block.at(i / numBitsInByte), i % numBitsInByte, lsbFirst);
}

void AesUtils::subWord(std::vector<uint8_t>& word)
{
  // Applies the S-box to the first four bytes only.
  for (size_t k = 0; k < 4; ++k)
    word.at(k) = sbox[word.at(k)];
}

void AesUtils::rotWord(std::vector<uint8_t>& word)
{
  // a b c d becomes b c d a.
  const uint8_t first = word.at(0);
  word.at(0) = word.at(1);
  word.at(1) = word.at(2);
  word.at(2) = word.at(3);
  word.at(3) = first;
}

std::vector<uint8_t> AesUtils::rcon(int i)
{
  always_assert(i > 0 && i < 11);
  // Round constants are powers x^(i - 1) in GF(2^8): the first eight are plain powers of two, and
  // x^8 and x^9 reduce to 0x1B and 0x36. i runs from 1 to 10, the most the schedule asks for
  // (AES-128, word 40).
  const uint8_t rc = i <= 8 ? static_cast<uint8_t>(1 << (i - 1))
                     : i == 9 ? 0x1B
                              : 0x36;
  return {rc, 0, 0, 0};
}

void AesUtils::xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  // Only the first 16 bytes are XORed; both vectors need at least that many or at() throws.
  for (size_t k = 0; k < numBytesInAesBlock; ++k)
    a.at(k) ^= b.at(k);
}

void AesUtils::shiftInplace(std::vector<uint8_t>& v)
{
  // Shifts the whole vector right by one bit with byte 0 most significant: each byte's new top bit
  // is the low bit of the byte before it. Going from the end means v[k - 1] is still unshifted
  // when it is read. Example: {0x01, 0x00} becomes {0x00, 0x80}.
  for (size_t k = v.size(); k-- > 0;) {
    const uint8_t carry = k > 0 ? static_cast<uint8_t>(v[k - 1] << 7) : 0;
    v[k] = static_cast<uint8_t>((v[k] >> 1) | carry);
  }
}

std::vector<uint8_t> AesUtils::gfMult(const std::vector<uint8_t>& x,
                                      const std::vector<uint8_t>& y)
{
  std::vector<uint8_t> r(numBytesInAesBlock, 0);
  // R is 0xE1 followed by fifteen zero bytes, the reduction term in this bit order.
  r[0] = 0xE1;
  std::vector<uint8_t> z(numBytesInAesBlock, 0);
  std::vector<uint8_t> v = y;
  // For each bit of x, top bit of byte 0 first, z gains v when the bit is set. v is then
  // multiplied by x, a right shift in this order, and a 1 shifted out of the last byte is folded
  // back by XORing R.
  for (size_t i = 0; i < numBitsInAesBlock; ++i) {
    if (getBitAt(x, i, false))
      xorInplace(z, v);
    const bool low = v.at(numBytesInAesBlock - 1) & 1;
    shiftInplace(v);
    if (low)
      xorInplace(v, r);
  }
  return z;
}

std::vector<std::vector<uint8_t>> AesUtils::generateHTable(
  const std::vector<uint8_t>& h,
  unsigned n)
{
  // res[k] is h to the power k + 1: res[0] is h and each later entry is one more product with h. n
  // = 0 makes res.at(0) throw std::out_of_range.
  std::vector<std::vector<uint8_t>> res(n);
  res.at(0) = h;
  for (unsigned k = 1; k < n; ++k)
    res[k] = gfMult(h, res[k - 1]);
  return res;
}

AesUtils::BigInt AesUtils::aesBlockToBigInt(const std::vector<uint8_t>& block)
{
  // Big-endian: {0x01, 0x02} gives 0x0102.
  BigInt res = 0;
  for (uint8_t b : block) {
    res <<= 8;
    res |= b;
  }
  return res;
}

std::vector<uint8_t> AesUtils::bigIntToAesBlock(const BigInt& value)
{
  // Keeps the low 16 bytes of the magnitude, big-endian, and drops the sign through abs. Example:
  // 0x0102 gives fourteen zero bytes, then 0x01 and 0x02.
  std::vector<uint8_t> res(numBytesInAesBlock, 0);
  BigInt v = abs(value);
  for (size_t k = numBytesInAesBlock; k-- > 0;) {
    res[k] = static_cast<uint8_t>(static_cast<unsigned>(v & 0xFF));
    v >>= 8;
  }
  return res;
}

void AesUtils::generateCounters(std::vector<std::vector<uint8_t>>& counters,
                                const std::vector<uint8_t>& iv,
                                int numBlocks,
                                bool gcm)
{
  // With gcm, the first data counter is iv + 1 and an extra last entry holds iv itself. Example:
  // iv ending 00 00 00 01 and numBlocks 2 give counters ending 02, then 03, then iv. Without gcm
  // the counters start at iv.
  counters.resize(static_cast<size_t>(numBlocks) + (gcm ? 1 : 0));
  // The block as 128 bits, incremented with the carry into the upper half
  // by hand, so that all-ones wraps to zero.
  std::vector<uint8_t> c = bigIntToAesBlock(aesBlockToBigInt(iv));
  auto increment = [&c] {
    for (size_t k = numBytesInAesBlock; k-- > 0;)
      if (++c[k] != 0)
        break;
  };
  if (gcm)
    increment();
  for (auto& entry : counters) {
    entry = c;
    increment();
  }
  if (gcm)
    counters.back() = iv;
}

std::vector<uint8_t> AesUtils::getEmptyIv()
{
  // The last four bytes are the counter 00 00 00 01, so this passes validateIv.
  return {0x74, 0x69, 0x6C, 0x65, 0x63, 0x72, 0x79, 0x70,
          0x74, 0x2D, 0x69, 0x76, 0x00, 0x00, 0x00, 0x01};
}

void AesUtils::validateIv(const std::vector<uint8_t>& iv)
{
  if (iv.size() != numBytesInAesBlock)
    throw std::invalid_argument(
      "The given IV is not of valid size. Given IV size= " +
      std::to_string(iv.size()) +
      ". Expected IV size= " + std::to_string(numBytesInAesBlock));
  // The first 12 bytes are free; the last four, read as a big-endian counter, must equal 1.
  if (iv[12] != 0 || iv[13] != 0 || iv[14] != 0 || iv[15] != 1)
    throw std::invalid_argument(
      "The given IV is not valid. The 4 last bytes, which represent the "
      "counter, must equal 0x00000001");
}

void AesUtils::validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks)
{
  // Empty input is refused, as is any block that is not exactly 16 bytes.
  if (blocks.empty())
    throw std::invalid_argument("No AES blocks were given");
  for (const auto& block : blocks)
    if (block.size() != numBytesInAesBlock)
      throw std::invalid_argument(
        "AES block of size " + std::to_string(block.size()) +
        " bytes was given. Expecting each block to have" +
        std::to_string(numBytesInAesBlock) + " bytes");
}

void AesUtils::validateGcmNumBlocks(uint64_t numBlocks)
{
  // Counts above maxNumGcmBlocks are refused.
  if (numBlocks > maxNumGcmBlocks)
    throw std::invalid_argument(
      "A GCM message holds at most " + std::to_string(maxNumGcmBlocks) +
      " blocks. Given number of blocks: " + std::to_string(numBlocks));
}

std::vector<std::vector<uint8_t>> AesUtils::expandPlain(
  const std::vector<uint8_t>& key)
{
  // A key length missing from the map makes at() throw std::out_of_range here.
  const int numRoundKeys =
    keySizeToNumRoundKeys.at(static_cast<int>(8 * key.size()));
  const size_t nk = key.size() / 4;
  if (nk != 4 && nk != 6 && nk != 8)
    throw std::invalid_argument(
      "This plain key size is not supported. Plain key size: " +
      std::to_string(key.size()));
  const size_t numWords = 4 * static_cast<size_t>(numRoundKeys);
  std::vector<std::vector<uint8_t>> w(numWords, std::vector<uint8_t>(4, 0));
  for (size_t i = 0; i < nk; ++i)
    for (size_t k = 0; k < 4; ++k)
      w[i][k] = key[4 * i + k];
  // Each word is the word nk back XORed with temp. temp is the previous word, after RotWord,
  // SubWord and the round constant at every nk-th word, and after SubWord alone at i % nk == 4 for
  // 256-bit keys. AES-128 gives 44 words and so 11 round keys.
  for (size_t i = nk; i < numWords; ++i) {
    std::vector<uint8_t> temp = w[i - 1];
    if (i % nk == 0) {
      rotWord(temp);
      subWord(temp);
      temp[0] ^= rcon(static_cast<int>(i / nk))[0];
    } else if (nk > 6 && i % nk == 4) {
      subWord(temp);
    }
    for (size_t k = 0; k < 4; ++k)
      w[i][k] = w[i - nk][k] ^ temp[k];
  }
  std::vector<std::vector<uint8_t>> res(numRoundKeys,
                                        std::vector<uint8_t>(16, 0));
  // Round key r takes words 4r to 4r + 3. Byte d is byte d % 4 of word d / 4, the same row d % 4
  // and column d / 4 layout as the state.
  for (int r = 0; r < numRoundKeys; ++r)
    for (size_t d = 0; d < 16; ++d)
      res[r][d] = w[4 * r + d / 4][d % 4];
  return res;
}

std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
AesUtils::encryptUnderPlainAes(const std::vector<uint8_t>& key,
                               const std::vector<std::vector<uint8_t>>& plainMsg,
                               AesModeOfOperation mode,
                               const std::vector<uint8_t>& iv)
{
  // Encrypts the joined blocks in one context with one update per block, and returns the
  // ciphertext blocks and a 16-byte tag. Only GCM fills the tag; for ECB and CTR it stays zero. No
  // additional authenticated data is fed in.
  for (const auto& block : plainMsg)
    always_assert(block.size() == numBytesInAesBlock);
  always_assert(mode == AES_ECB || iv.size() == numBytesInAesBlock);
  // A shorter key would be read past its end as an AES-256 key.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw std::invalid_argument("Unsupported AES key size: " +
                                std::to_string(8 * key.size()) + "-bit");

  const std::vector<uint8_t> keyBuf = key;
  const std::vector<uint8_t> ivBuf = iv;
  std::vector<uint8_t> in;
  in.reserve(plainMsg.size() * numBytesInAesBlock);
  for (const auto& block : plainMsg)
    in.insert(in.end(), block.begin(), block.end());
  // One spare block beyond the input leaves room for the output of EncryptFinal.
  std::vector<uint8_t> out(in.size() + numBytesInAesBlock);

  CipherContext c;
  if (c.ctx == nullptr)
    handleErrors();
  const EVP_CIPHER* cipher = selectCipher(mode, key.size());
  if (EVP_EncryptInit_ex(c.ctx, cipher, nullptr, keyBuf.data(),
                         mode == AES_ECB ? nullptr : ivBuf.data()) != 1)
    handleErrors();
  // With ECB padding off, whole blocks map to whole blocks and Final adds nothing.
  if (mode == AES_ECB && EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
    handleErrors();

  int ciphertextLen = 0;
  for (size_t k = 0; k < plainMsg.size(); ++k) {
    int tmpLen = 0;
    if (EVP_EncryptUpdate(c.ctx, out.data() + numBytesInAesBlock * k, &tmpLen,
                          in.data() + numBytesInAesBlock * k,
                          numBytesInAesBlock) != 1)
      handleErrors();
    // Each mode used here emits one full block for each full-block update.
    always_assert(tmpLen == numBytesInAesBlock);
    ciphertextLen += tmpLen;
  }
  always_assert(static_cast<size_t>(ciphertextLen) ==
                numBytesInAesBlock * plainMsg.size());
  int finalLen = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + ciphertextLen, &finalLen) != 1)
    handleErrors();

  std::vector<uint8_t> tag(numBytesInAesBlock, 0);
  // The GCM tag can be read only after EncryptFinal.
  if (mode == AES_GCM &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, numBytesInAesBlock,
                          tag.data()) != 1)
    handleErrors();

  std::vector<std::vector<uint8_t>> res(plainMsg.size());
  for (size_t k = 0; k < plainMsg.size(); ++k)
    res[k].assign(out.begin() + numBytesInAesBlock * k,
                  out.begin() + numBytesInAesBlock * (k + 1));
  return {res, tag};
}

void AesUtils::handleErrors()
{
  // Drains the whole OpenSSL error queue into one message, joined by semicolons, and always
  // throws. An empty queue gives "unknown".
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty())
      text += "; ";
    text += buf;
  }
  throw std::runtime_error("OpenSSL error: " +
                           (text.empty() ? std::string("unknown") : text));
}

void AesUtils::bitwiseXor(CTile& a, const CTile& b)
{
  // (a - b)^2 = a + b - 2ab, which is a XOR b on 0/1 values: 1 and 0 or 0 and 1 give 1, and equal
  // bits give 0. a is overwritten, and the squaring costs one level.
  a.sub(b);
  a.square();
}

void AesUtils::bitwiseXor(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b)
{
  // The pointer overloads only check for null and forward.
  always_assert(a != nullptr && b != nullptr);
  bitwiseXor(*a, *b);
}

void AesUtils::bitwiseXor(CTile& a, std::shared_ptr<CTile> b)
{
  always_assert(b != nullptr);
  bitwiseXor(a, *b);
}

void AesUtils::bitwiseXor(std::shared_ptr<CTile> a, const CTile& b)
{
  always_assert(a != nullptr);
  bitwiseXor(*a, b);
}

void AesUtils::printAesBlock(const std::vector<uint8_t>& block,
                             int index,
                             std::ostream& out,
                             bool asMatrix,
                             bool inBinary)
{
  // The text is built in a local stream, so the hex and fill flags never reach out and the block
  // is written in one call.
  std::ostringstream s;
  auto writeByte = [&s, inBinary](uint8_t b) {
    if (inBinary)
      for (int i = 7; i >= 0; --i)
        s << ((b >> i) & 1);
    else
      s << std::hex << std::setw(2) << std::setfill('0')
        << static_cast<unsigned>(b) << std::dec;
  };
  s << index << ": ";
  if (asMatrix) {
    s << "\n";
    for (size_t r = 0; r < 4; ++r) {
      for (size_t c = 0; c < 4; ++c) {
        // Row r prints bytes r, r + 4, r + 8 and r + 12, the state's column-major layout; binary
        // writes bits from high to low.
        writeByte(block.at(r + 4 * c));
        s << " ";
      }
      s << "\n";
    }
  } else {
    for (uint8_t b : block)
      writeByte(b);
    s << "\n";
  }
  out << s.str();
}

} // namespace tilecrypt
