/*
 * Carries out the AES round steps on a bit-sliced state in which every bit is a ciphertext tile
 * holding 0 or 1, so XOR becomes (a - b)^2 through AesUtils::bitwiseXor and AND becomes a product.
 * shiftRows and the column rotations inside mixColumns only move tile pointers, and multByX
 * rotates the bit pointers of each byte before folding the old top bit back in. subBytes builds
 * nibble indicators for each byte from monomials of its bits. It multiplies a high and a low
 * indicator into a one-hot table over the 256 byte values, then sums the entries whose S-box
 * output has the bit set. The encrypted zero and one made at construction start each indicator sum
 * and serve as the empty monomial.
 */
#include "math/aes/impl/AesState.h"

#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

using Tiles = std::vector<std::shared_ptr<CTile>>;

// Encrypts the integer v into a fresh tile; used for the state's constant 0 and 1.
std::shared_ptr<CTile> encryptInt(const HeContext& he, int v)
{
  auto c = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*c, v, -1);
  return c;
}

} // namespace

// zero is held by value and one through a shared pointer, since getLiterals returns one as literal
// 0 in a vector of shared tile pointers.
AesState::AesState(const HeContext& he,
                   bool forward,
                   Verbosity verbosity,
                   std::ostream& out)
  : AesElement(he, verbosity, out),
    forward(forward),
    zero(*encryptInt(he, 0)),
    one(encryptInt(he, 1))
{
}

// Direction and constants are copied here; the bit tiles come from the AesElement copy
// constructor. mixColumns uses such a copy as the unchanged input while this state is rewritten.
AesState::AesState(const AesState& other)
  : AesElement(other),
    numByteValues(other.numByteValues),
    forward(other.forward),
    zero(other.zero),
    one(other.one)
{
}

AesState::~AesState() = default;

void AesState::parallelFor(int n, const std::function<void(int)>& body) const
{
  // Every caller's body touches a different tile for each index and only reads the others, so the
  // iterations do not interfere.
  TileLoop::run(n, shouldParallelize(), body);
}

void AesState::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                         int chainIndex)
{
  TimerSectionGuard timer("AesState::heEncrypt");
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES state");
  // Only the first block is checked here; with the base requirement that all blocks share one
  // size, every block must be 16 bytes. The true fixes least-significant-bit-first order, which
  // multByX and subBytes assume.
  if (blocks[0].size() != AesUtils::numBytesInAesBlock)
    throw std::runtime_error(
      "AES state should have blocks of size " +
      std::to_string(AesUtils::numBytesInAesBlock) +
      " bytes each. Received a block of size " +
      std::to_string(blocks[0].size()) + " bytes");
  AesElement::heEncrypt(blocks, chainIndex, true);
}

void AesState::validate(bool validateSameChainIndex) const
{
  // Only a 16-byte element is a state; the base call checks packing and, when asked, one shared
  // chain index.
  always_assert(tiles.size() == AesUtils::numBytesInAesBlock);
  AesElement::validate(validateSameChainIndex);
}

int AesState::getNumUsedTiles() const
{
  // The bit tiles, plus the encrypted zero (always held by value) and the encrypted one when it is
  // set.
  return AesElement::getNumUsedTiles() + 1 + (one != nullptr ? 1 : 0);
}

std::streamoff AesState::save(std::ostream&) const
{
  throw std::runtime_error("Saving AesState is not supported");
}

std::streamoff AesState::load(std::istream&)
{
  throw std::runtime_error("Loading AesState is not supported");
}

void AesState::addRoundKey(const AesBitwiseKey& key)
{
  TimerSectionGuard timer("AesState::addRoundKey");
  // All bits must start at one chain index. Bit i of the flat order is bit i % 8 of byte i / 8;
  // key tiles are only read, and each state bit loses one level to the squaring in bitwiseXor.
  validate(true);
  parallelFor(AesUtils::numBitsInAesBlock, [&](int i) {
    const int byte = i / AesUtils::numBitsInByte;
    const int bit = i % AesUtils::numBitsInByte;
    AesUtils::bitwiseXor(*tiles[byte][bit], *key.getBitByByte(byte, bit));
  });
  debugPrintInternal("finished addRoundKey");
}

void AesState::shift(bool isRow, bool toLower, int index)
{
  always_assert(index >= 0 && index < numBytesInAesRow);
  // step 1 moves toward the lower index, step 3 (that is -1 mod 4) toward the higher. Example with
  // toLower on a row holding a, b, c, d: position k takes old k + 1, giving b, c, d, a. Old
  // pointers are gathered first so nothing is overwritten before it is read.
  const int step = toLower ? 1 : numBytesInAesRow - 1;
  std::vector<Tiles> old(numBytesInAesRow);
  for (int k = 0; k < numBytesInAesRow; ++k)
    old[k] = isRow ? getByte(index, k) : getByte(k, index);
  for (int k = 0; k < numBytesInAesRow; ++k) {
    const Tiles& src = old[MathUtils::mod(k + step, numBytesInAesRow)];
    if (isRow)
      getByte(index, k) = src;
    else
      getByte(k, index) = src;
  }
}

void AesState::shiftRows()
{
  TimerSectionGuard timer("AesState::shiftRows");
  validate(true);
  // Row r is rotated r times, toward the lower index in the cipher and toward the higher in the
  // inverse; row 0 stays. No ciphertext work is done, so no level is used.
  for (int r = 1; r < numBytesInAesRow; ++r)
    for (int t = 0; t < r; ++t)
      shift(true, forward, r);
  debugPrintInternal("finished shiftRows");
}

void AesState::multByX()
{
  TimerSectionGuard timer("AesState::multByX");
  validate(true);
  for (auto& byte : tiles) {
    // Rotating the bit pointers multiplies by x without reduction: the old bit 7 lands in bit 0.
    std::shared_ptr<CTile> top = byte[7];
    for (int j = 7; j > 0; --j)
      byte[j] = byte[j - 1];
    byte[0] = top;
  }
  // XORing the new bit 0 into bits 1, 3 and 4 adds 0x1B exactly when the old top bit was set.
  // Example: 0x80 rotates to 0x01 and then becomes 0x1B.
  static const int reduced[] = {1, 3, 4};
  parallelFor(AesUtils::numBytesInAesBlock * 3, [&](int i) {
    Tiles& byte = tiles[i / 3];
    AesUtils::bitwiseXor(*byte[reduced[i % 3]], *byte[0]);
  });
  // Only bits 1, 3 and 4 lost a level, so the other bits are lowered to match.
  alignChainIndexes();
}

void AesState::xorAllBitsByOffsets(const AesState& other,
                                   const std::vector<int>& offsets)
{
  TimerSectionGuard timer("AesState::xorAllBitsByOffsets");
  always_assert(offsets.size() == 2);
  const int own = AesElement::getChainIndex();
  const int others = other.AesElement::getChainIndex();
  // Index i maps to column i / 32, row (i / 8) % 4 and bit i % 8. Example: i = 40 is column 1, row
  // 1, bit 0, which is byte 5.
  parallelFor(AesUtils::numBitsInAesBlock, [&](int i) {
    const int col = i / 32;
    const int row = (i / 8) % 4;
    const int bit = i % 8;
    CTile& target = *getBitByRowCol(row, col, bit);
    const CTile& a = *other.getBitByRowCol((row + offsets[0]) % 4, col, bit);
    const CTile& b = *other.getBitByRowCol((row + offsets[1]) % 4, col, bit);
    if (others > own) {
      // Combined at the higher level first: this state loses one level.
      CTile t(a);
      AesUtils::bitwiseXor(t, b);
      AesUtils::bitwiseXor(target, t);
    } else {
      AesUtils::bitwiseXor(target, a);
      AesUtils::bitwiseXor(target, b);
    }
  });
}

void AesState::mixColumns()
{
  TimerSectionGuard timer("AesState::mixColumns");
  validate(true);
  // copy keeps the input a while this state is rewritten in place.
  AesState copy(*this);
  // Rotating each column toward the lower index makes row r of this state hold a[r + 1].
  for (int c = 0; c < numBytesInAesRow; ++c)
    shift(false, true, c);
  // this[r] = a[r + 1] ^ a[r + 2] ^ a[r + 3]
  xorAllBitsByOffsets(copy, {2, 3});
  // copy becomes 2a, so XORing its rows r and r + 1 adds 2 a[r] ^ 2 a[r + 1].
  copy.multByX();
  // this[r] = 2 a[r] ^ 3 a[r + 1] ^ a[r + 2] ^ a[r + 3]
  xorAllBitsByOffsets(copy, {0, 1});
  if (!forward) {
    // Adding 4 (a[r] ^ a[r + 2]) and 8 (a[0] ^ a[1] ^ a[2] ^ a[3]) gives the
    // coefficients 14, 11, 13, 9 of the inverse.
    copy.multByX();
    // copy is now 4a; per column and bit, u holds 4 (a[0] ^ a[2]) and v holds 4 (a[1] ^ a[3]).
    // Rows 0 and 2 take u and rows 1 and 3 take v, since a[r] ^ a[r + 2] is the same pair for both
    // rows of one parity.
    std::vector<Tiles> u(4, Tiles(8)), v(4, Tiles(8));
    parallelFor(32, [&](int i) {
      const int col = i / 8;
      const int bit = i % 8;
      u[col][bit] = std::make_shared<CTile>(*copy.getBitByRowCol(0, col, bit));
      AesUtils::bitwiseXor(*u[col][bit], *copy.getBitByRowCol(2, col, bit));
      v[col][bit] = std::make_shared<CTile>(*copy.getBitByRowCol(1, col, bit));
      AesUtils::bitwiseXor(*v[col][bit], *copy.getBitByRowCol(3, col, bit));
    });
    parallelFor(AesUtils::numBitsInAesBlock, [&](int i) {
      const int col = i / 32;
      const int row = (i / 8) % 4;
      const int bit = i % 8;
      AesUtils::bitwiseXor(*getBitByRowCol(row, col, bit),
                           row % 2 == 0 ? *u[col][bit] : *v[col][bit]);
    });
    copy.multByX();
    // copy is now 8a, and w is 8 times the XOR of all four rows, added to every row. Trace for
    // a[r]: 2 ^ 4 ^ 8 = 14, and for a[r + 3]: 1 ^ 8 = 9.
    std::vector<Tiles> w(4, Tiles(8));
    parallelFor(32, [&](int i) {
      const int col = i / 8;
      const int bit = i % 8;
      w[col][bit] = std::make_shared<CTile>(*copy.getBitByRowCol(0, col, bit));
      // Pairing rows 1 and 2, then 0 and 3, keeps the XOR tree two deep.
      CTile t(*copy.getBitByRowCol(1, col, bit));
      AesUtils::bitwiseXor(t, *copy.getBitByRowCol(2, col, bit));
      AesUtils::bitwiseXor(*w[col][bit], *copy.getBitByRowCol(3, col, bit));
      AesUtils::bitwiseXor(*w[col][bit], t);
    });
    parallelFor(AesUtils::numBitsInAesBlock, [&](int i) {
      const int col = i / 32;
      const int row = (i / 8) % 4;
      const int bit = i % 8;
      AesUtils::bitwiseXor(*getBitByRowCol(row, col, bit), *w[col][bit]);
    });
  }
  // Brings every bit to the lowest chain index among them, so the next step passes validate(true).
  alignChainIndexes();
  debugPrintInternal("finished mixColumns");
}

std::shared_ptr<CTile> AesState::getMultiply(std::shared_ptr<CTile> a,
                                             std::shared_ptr<CTile> b)
{
  // The product goes into a new tile constructed from *a; neither argument is multiplied in place.
  auto res = std::make_shared<CTile>(*a);
  res->multiply(*b);
  return res;
}

int AesState::getLiteralCoeffInIndicator(size_t literal,
                                         size_t indicator,
                                         size_t numBits)
{
  TimerSectionGuard timer("AesState::getLiteralCoeffInIndicator");
  // The indicator of value n is the product over the nibble's bits of x_i where n has the bit and
  // 1 - x_i where it does not. Expanding it, monomial m appears only if it contains every bit of
  // n, with sign (-1) to the number of extra bits. Example: n = 0101 and m = 0111 give -1; m =
  // 0100 lacks bit 0 of n and gives 0.
  int flips = 0;
  for (size_t i = 0; i < numBits; ++i) {
    const bool inLiteral =
      AesUtils::getBitAt(static_cast<uint8_t>(literal), i, true);
    const bool inIndicator =
      AesUtils::getBitAt(static_cast<uint8_t>(indicator), i, true);
    if (!inLiteral && inIndicator)
      return 0;
    if (inLiteral && !inIndicator)
      ++flips;
  }
  return flips % 2 ? -1 : 1;
}

std::vector<std::shared_ptr<CTile>> AesState::getLiterals(size_t byteIndex,
                                                          bool lowNibble) const
{
  TimerSectionGuard timer("AesState::getLiterals");
  const Tiles& byte = tiles.at(byteIndex);
  const int first = lowNibble ? 0 : 4;
  // Literal m is the product of the nibble bits set in m: l[1], l[2], l[4] and l[8] are the bits
  // themselves, and l[0] is the encrypted one.
  Tiles l(16);
  l[0] = one;
  l[1] = byte.at(first);
  l[2] = byte.at(first + 1);
  l[4] = byte.at(first + 2);
  l[8] = byte.at(first + 3);
  // Pairs take one product of two bits; triples and the full product take one more on top of a
  // pair, so the deepest literal is two products down.
  l[3] = getMultiply(l[1], l[2]);
  l[5] = getMultiply(l[1], l[4]);
  l[9] = getMultiply(l[1], l[8]);
  l[6] = getMultiply(l[2], l[4]);
  l[10] = getMultiply(l[2], l[8]);
  l[12] = getMultiply(l[4], l[8]);
  l[7] = getMultiply(l[3], l[4]);
  l[11] = getMultiply(l[3], l[8]);
  l[13] = getMultiply(l[5], l[8]);
  l[14] = getMultiply(l[6], l[8]);
  l[15] = getMultiply(l[3], l[12]);
  return l;
}

std::vector<std::vector<std::shared_ptr<CTile>>> AesState::calcFourBitIndicators(
  bool lowNibble) const
{
  TimerSectionGuard timer("AesState::calcFourBitIndicators");
  // Each indicator starts from a copy of zero and adds or subtracts its literals; additions use no
  // level, so the indicators sit at the literals' depth.
  std::vector<Tiles> res(AesUtils::numBytesInAesBlock, Tiles(16));
  parallelFor(AesUtils::numBytesInAesBlock, [&](int k) {
    const Tiles literals = getLiterals(k, lowNibble);
    for (size_t n = 0; n < 16; ++n) {
      auto ind = std::make_shared<CTile>(zero);
      for (size_t m = 0; m < 16; ++m) {
        const int coeff = getLiteralCoeffInIndicator(m, n, 4);
        if (coeff == 1)
          ind->add(*literals[m]);
        else if (coeff == -1)
          ind->sub(*literals[m]);
      }
      res[k][n] = ind;
    }
  });
  return res;
}

void AesState::subBytes()
{
  TimerSectionGuard timer("AesState::subBytes");
  validate(true);
  const std::vector<uint8_t>& box = forward ? AesUtils::sbox : AesUtils::sboxInv;
  const std::vector<Tiles> low = calcFourBitIndicators(true);
  const std::vector<Tiles> high = calcFourBitIndicators(false);
  // Bytes are handled one after another, so only one 256-entry table exists at a time.
  for (int k = 0; k < AesUtils::numBytesInAesBlock; ++k) {
    // Entry v is 1 exactly where byte k equals v.
    Tiles table(numByteValues);
    // High indicator times low indicator is 1 only when both nibbles match, so exactly one entry
    // per slot is 1. Values whose output byte is 0 would add no bit and are left null.
    parallelFor(numByteValues, [&](int v) {
      if (box[v] == 0)
        return;
      table[v] = std::make_shared<CTile>(*high[k][getBits4to7(v)]);
      table[v]->multiply(*low[k][getBits0to3(v)]);
    });
    parallelFor(AesUtils::numBitsInByte, [&](int b) {
      CTile& bit = *tiles[k][b];
      // Reset to zero at table[0]'s chain index so the additions match levels. table[0] is never
      // null: sbox[0] is the affine constant, and so sboxInv[0], the x with sbox[x] = 0, is not 0
      // either.
      bit = zero;
      bit.setChainIndex(table[0]->getChainIndex());
      // A sum over the one-hot entries gives exactly bit b of box[byte], 0 or 1.
      for (int v = 0; v < numByteValues; ++v)
        if (table[v] != nullptr && AesUtils::getBitAt(box[v], b, true))
          bit.add(*table[v]);
    });
  }
  debugPrintInternal("finished subBytes");
}

} // namespace tilecrypt
