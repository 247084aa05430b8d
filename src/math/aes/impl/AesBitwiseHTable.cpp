#include "math/aes/impl/AesBitwiseHTable.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/aes/impl/AesUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

void requireWholeBlock(const std::vector<uint8_t>& block)
{
  if (block.size() < static_cast<size_t>(AesUtils::numBytesInAesBlock))
    throw std::out_of_range("A GF(2^128) operand needs " +
                            std::to_string(AesUtils::numBytesInAesBlock) +
                            " bytes; given " + std::to_string(block.size()));
}

} // namespace

AesBitwiseHTable::AesBitwiseHTable(const HeContext& he, Verbosity verbosity)
  : AesElement(he, verbosity, std::cout)
{
}

AesBitwiseHTable::~AesBitwiseHTable() = default;

bool AesBitwiseHTable::isLow(int margin) const
{
  return he.getBootstrappable() &&
         getChainIndex() <= he.getMinChainIndexForBootstrapping() + margin;
}

void AesBitwiseHTable::refreshBeforeXor()
{
  if (!he.getBootstrappable())
    return;
  const int ci = getChainIndex();
  const int minBs = he.getMinChainIndexForBootstrapping();
  if (ci == minBs + 2) {
    reduceNoise();
    bootstrap();
  } else if (ci <= minBs) {
    bootstrap();
  }
}

void AesBitwiseHTable::xorInplace(const AesBitwiseHTable& other)
{
  TimerSectionGuard timer("AesBitwiseHTable::xorInplace(const AesBitwiseHTable&)");
  validate(true);
  other.validate(true);
  always_assert(other.getNumBytes() == getNumBytes());
  if (isLow(0))
    bootstrap();
  const auto mine = getFlattenedCTiles();
  const auto theirs = other.getFlattenedCTiles();
  TileLoop::run(static_cast<int>(mine.size()), shouldParallelize(),
                [&](int i) { AesUtils::bitwiseXor(*mine[i], *theirs[i]); });
}

void AesBitwiseHTable::xorInplace(const std::vector<std::shared_ptr<CTile>>& bits)
{
  TimerSectionGuard timer(
    "AesBitwiseHTable::xorInplace(const vector<shared_ptr<CTile>>&)");
  validate(true);
  always_assert(getNumBytes() == AesUtils::numBytesInAesBlock);
  if (bits.size() < static_cast<size_t>(AesUtils::numBitsInAesBlock))
    throw std::out_of_range("A GF(2^128) operand needs " +
                            std::to_string(AesUtils::numBitsInAesBlock) +
                            " bit tiles; given " + std::to_string(bits.size()));
  for (const auto& bit : bits)
    always_assert(bit != nullptr);
  refreshBeforeXor();
  const auto mine = getFlattenedCTiles();
  // The operand lists each byte least significant bit first; this value
  // most significant bit first.
  TileLoop::run(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    const int byte = i / AesUtils::numBitsInByte;
    const int bit = i % AesUtils::numBitsInByte;
    AesUtils::bitwiseXor(*mine[i],
                         *bits[AesUtils::numBitsInByte * byte + 7 - bit]);
  });
}

void AesBitwiseHTable::xnorInplace(const std::vector<uint8_t>& block)
{
  TimerSectionGuard timer("AesBitwiseHTable::xnorInplace");
  validate(true);
  always_assert(getNumBytes() == AesUtils::numBytesInAesBlock);
  requireWholeBlock(block);
  refreshBeforeXor();
  const auto mine = getFlattenedCTiles();
  TileLoop::run(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int i) {
    const int d = AesUtils::getBitAt(block, i, false) ? 1 : 0;
    // 1 - (bit - d)^2: 1 exactly where the bits agree.
    CTile& b = *mine[i];
    b.addScalar(-d);
    b.square();
    b.negate();
    b.addScalar(1);
  });
}

void AesBitwiseHTable::rotateAndXorInplace()
{
  TimerSectionGuard timer("AesBitwiseHTable::rotateAndXorInplace");
  validate(true);
  const auto bits = getFlattenedCTiles();
  const int slots = he.slotCount();
  for (int r = 1; r < slots; r *= 2) {
    refreshBeforeXor();
    TileLoop::run(static_cast<int>(bits.size()), shouldParallelize(),
                  [&](int k) {
                    CTile t(*bits[k]);
                    t.rotate(r);
                    AesUtils::bitwiseXor(*bits[k], t);
                  });
  }
  numBlocks = static_cast<uint32_t>(slots);
}

namespace {

/// Before a tile enters an XOR (one level): on a context that bootstraps,
/// cleaned of noise and bootstrapped at the minimum chain index for
/// bootstrapping plus 2, bootstrapped at the minimum.
void prepareBitForXor(const HeContext& he, CTile& x)
{
  if (!he.getBootstrappable())
    return;
  const int ci = x.getChainIndex();
  const int minBs = he.getMinChainIndexForBootstrapping();
  if (ci == minBs + 2) {
    // 3x^2 - 2x^3 pulls a bit towards 0 or 1 (two levels).
    CTile t(x);
    t.add(x);
    t.negate();
    t.addScalar(3);
    x.square();
    x.multiply(t);
    x.bootstrap();
  } else if (ci <= minBs) {
    x.bootstrap();
  }
}

} // namespace

void AesBitwiseHTable::gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks)
{
  TimerSectionGuard timer("AesBitwiseHTable::gfMultInplace");
  validate(true);
  always_assert(getNumBytes() == AesUtils::numBytesInAesBlock);
  const int slots = he.slotCount();
  if (blocks.size() > static_cast<size_t>(slots))
    throw std::invalid_argument(
      "AesBitwiseHTable::gfMultInplace - more blocks (" +
      std::to_string(blocks.size()) + ") than slots (" +
      std::to_string(slots) + ")");
  for (const auto& block : blocks)
    requireWholeBlock(block);
  const int n = AesUtils::numBitsInAesBlock;
  const bool parallel = shouldParallelize();

  // Z = sum over i of x_i V_i, V_0 = Y, V_(i+1) = V_i * alpha, x_i the plain
  // bits. Round i runs when bit i is set in some slot (round 0 always, so
  // that an all-zero operand gives 0); V is not shifted past the last one.
  std::vector<std::vector<int>> masks(n, std::vector<int>(blocks.size(), 0));
  std::vector<int> rounds = {0};
  for (int i = 0; i < n; ++i) {
    bool used = false;
    for (size_t j = 0; j < blocks.size(); ++j)
      if (AesUtils::getBitAt(blocks[j], i, false)) {
        masks[i][j] = 1;
        used = true;
      }
    if (used && i > 0)
      rounds.push_back(i);
  }

  // The bits of every V_i used. Multiplying by alpha moves bit pointers and
  // XORs the last bit into bits 1, 2 and 7 (the wrap puts it into bit 0):
  // three new tiles per round, every other bit shared with V_(i-1). The
  // bits keep their own chain index, so that V costs a few levels over all
  // rounds rather than one per round.
  std::vector<std::shared_ptr<CTile>> v(n);
  std::vector<std::shared_ptr<CTile>> distinct;
  {
    const auto mine = getFlattenedCTiles();
    for (int k = 0; k < n; ++k)
      v[k] = std::make_shared<CTile>(*mine[k]);
    distinct = v;
  }
  std::vector<std::vector<std::shared_ptr<CTile>>> vOfRound;
  for (int i = 0, r = 0; r < static_cast<int>(rounds.size()); ++i) {
    if (i == rounds[r]) {
      vOfRound.push_back(v);
      ++r;
      if (r == static_cast<int>(rounds.size()))
        break;
    }
    const std::shared_ptr<CTile> low = v[n - 1];
    std::rotate(v.rbegin(), v.rbegin() + 1, v.rend());
    for (int bit : {1, 2, 7}) {
      prepareBitForXor(he, *v[bit]);
      prepareBitForXor(he, *low);
      auto sum = std::make_shared<CTile>(*v[bit]);
      AesUtils::bitwiseXor(*sum, *low);
      v[bit] = sum;
      distinct.push_back(sum);
    }
  }
  // Every V bit keeps two levels for its product and the first XOR.
  if (he.getBootstrappable()) {
    const int minBs = he.getMinChainIndexForBootstrapping();
    TileLoop::run(static_cast<int>(distinct.size()), parallel, [&](int k) {
      if (distinct[k]->getChainIndex() <= minBs + 1)
        distinct[k]->bootstrap();
    });
  }
  int maxCi = 0;
  for (const auto& t : distinct)
    maxCi = std::max(maxCi, t->getChainIndex());
  // From here each V bit lives as long as a round still to run holds it.
  distinct = {};
  v = {};

  // Per bit, the products are summed by a balanced XOR tree, kept as a stack
  // of partial sums of 2^h terms: seven levels for 128 terms. Rounds go in
  // chunks, so that only a chunk's plaintext masks are held at once.
  constexpr int chunk = 16;
  std::vector<std::vector<std::pair<int, CTile>>> stacks(n);
  auto mergeTop = [&](std::vector<std::pair<int, CTile>>& stack) {
    CTile b = std::move(stack.back().second);
    stack.pop_back();
    CTile& a = stack.back().second;
    prepareBitForXor(he, a);
    prepareBitForXor(he, b);
    AesUtils::bitwiseXor(a, b);
    ++stack.back().first;
  };
  const Encoder enc(he);
  const int numRounds = static_cast<int>(rounds.size());
  for (int first = 0; first < numRounds; first += chunk) {
    const int count = std::min(chunk, numRounds - first);
    std::vector<PTile> plain(count, PTile(he));
    TileLoop::run(count, parallel, [&](int c) {
      enc.encode(plain[c], masks[rounds[first + c]], maxCi);
    });
    TileLoop::run(n, parallel, [&](int k) {
      auto& stack = stacks[k];
      for (int c = 0; c < count; ++c) {
        CTile t(*vOfRound[first + c][k]);
        t.multiplyPlain(plain[c]);
        stack.emplace_back(0, std::move(t));
        while (stack.size() >= 2 &&
               stack[stack.size() - 1].first == stack[stack.size() - 2].first)
          mergeTop(stack);
      }
    });
    for (int c = 0; c < count; ++c)
      vOfRound[first + c] = {};
  }
  const auto mine = getFlattenedCTiles();
  TileLoop::run(n, parallel, [&](int k) {
    auto& stack = stacks[k];
    while (stack.size() >= 2)
      mergeTop(stack);
    *mine[k] = std::move(stack.back().second);
  });
  alignChainIndexes();
}

} // namespace tilecrypt
