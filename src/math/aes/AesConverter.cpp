/*
 * Runs AES under FHE on a bit-sliced state to turn blocks encrypted with AES into FHE-encrypted
 * numbers, in CTR, ECB and GCM modes. encryptAesBatchEcb drives the forward rounds over an
 * AesState. Between steps it calls the handleCi methods, which bootstrap, lower or clean the state
 * by a fixed plan when the bootstrap gap is 5 to 13. CTR decryption encrypts the counters and XORs
 * the known ciphertext bits into the key-stream tiles, one batch of up to slot-count blocks at a
 * time, before NumbersExtractor turns the bits into numbers. GCM adds a GHASH over the H table
 * groups and an AND tree whose encrypted verdict multiplies every number.
 */
#include "math/aes/AesConverter.h"

#include <algorithm>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseHTable.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "math/aes/impl/AesUtils.h"
#include "math/aes/impl/NumbersExtractor.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

using Bits = std::vector<std::shared_ptr<CTile>>;
using Blocks = std::vector<std::vector<uint8_t>>;

// Ceiling division. For example, 10 blocks with 4 slots gives (10 + 3) / 4 = 3 batches, and 0
// blocks gives 0.
size_t numBatches(size_t numBlocks, int slots)
{
  return (numBlocks + slots - 1) / slots;
}

// A linear membership test that keeps the gap cases of the chain-index plan short.
bool oneOf(int g, std::initializer_list<int> values)
{
  for (int v : values)
    if (g == v)
      return true;
  return false;
}

// Moves the state k levels down through setChainIndex, so that it sits where the plan expects it.
void lowerBy(AesState& state, int k)
{
  state.setChainIndex(state.getChainIndex() - k);
}

} // namespace

// Every mode depends on bootstrapping, so a context without it is refused here, before any work.
// The key must already be prepared. numRounds is one less than the number of round keys: for
// example, 11 round keys give 10 rounds, with key 0 added before round 1.
AesConverter::AesConverter(const HeContext& he,
                           const AesKey& key,
                           Verbosity verbosity,
                           std::ostream& out)
  : he(he), key(key), verbosity(verbosity), out(out)
{
  if (!he.getBootstrappable())
    throw std::runtime_error("AES converter requires bootstrappable HE context");
  key.validatePrepared();
  numRounds = static_cast<int32_t>(key.getRoundKeys().size()) - 1;
}

void AesConverter::setHTable(std::shared_ptr<const AesHTable> table)
{
  hTable = std::move(table);
}

int AesConverter::getNumUsedTiles() const
{
  return key.getNumUsedTiles() + (hTable ? hTable->getNumUsedTiles() : 0);
}

// On a GPU the tile loops run serially; on any other device they run in parallel.
bool AesConverter::shouldParallelize() const
{
  return he.getDefaultDevice().first != DEVICE_GPU;
}

void AesConverter::printStepTitle(const std::string& title) const
{
  // Nothing is printed at VERBOSITY_NONE. Above VERBOSITY_LOW, a blank line separates each title
  // from the detailed output of the step before it.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (verbosity > VERBOSITY_LOW)
    out << std::endl;
  out << "*** Starting AES " << title << " ***" << std::endl;
}

int AesConverter::minBs() const
{
  return he.getMinChainIndexForBootstrapping();
}

int AesConverter::getBootstrapGap() const
{
  // For example, a context that bootstraps back to index 12 with a minimum of 3 gives a gap of 9.
  return he.getChainIndexAfterBootstrapping() - minBs();
}

bool AesConverter::shouldManuallyHandleCi() const
{
  const int g = getBootstrapGap();
  // Outside gaps 5 to 13 every handleCi method returns at once, and the rounds depend on automatic
  // bootstrapping.
  return g >= 5 && g <= 13;
}

bool AesConverter::isAboveMinBsCi(int ci, int n) const
{
  return ci - minBs() >= n;
}

int AesConverter::getCiToEncrypt() const
{
  // Without the plan, the blocks are encrypted at the first round key's chain index. With it, the
  // index is chosen relative to m = minBs: gap 8 takes m + 8 when the key allows, else m + 7; gaps
  // 12 and 13 take m + 10 when the key is at least 10 above m; gaps 6, 7, 12 and 13 take m + 7
  // when the key is at least 7 above m; all others take m + 4. Example: m = 3, g = 12 and the key
  // at 11 gives 8 < 10, then 8 >= 7, so the result is 10.
  const int keyCi = key.getRoundKeys().at(0)->getChainIndex();
  if (!shouldManuallyHandleCi())
    return keyCi;
  const int g = getBootstrapGap();
  const int m = minBs();
  if (g == 8) {
    always_assert(isAboveMinBsCi(keyCi, 7));
    return keyCi - m >= 8 ? m + 8 : m + 7;
  }
  always_assert(isAboveMinBsCi(keyCi, 4));
  if (keyCi - m >= 10 && (g == 12 || g == 13))
    return m + 10;
  if (keyCi - m >= 7 && oneOf(g, {6, 7, 12, 13}))
    return m + 7;
  return m + 4;
}

// Example: gap 8 with a minimum of 3 gives 11, and gap 14 with a minimum of 3 gives 17.
int AesConverter::getChainIndexAtAddRoundKey(int bootstrapGap,
                                             int minChainIndexForBootstrapping)
{
  // Gaps 5 to 13 follow the converter's own bootstrapping plan; any other
  // gap adds the round keys right after a bootstrap.
  switch (bootstrapGap) {
  case 5:
  case 6:
  case 7:
  case 9:
  case 10:
  case 11:
    return minChainIndexForBootstrapping + 4;
  case 8:
    return minChainIndexForBootstrapping + 8;
  case 12:
  case 13:
    return minChainIndexForBootstrapping + 10;
  default:
    return minChainIndexForBootstrapping + bootstrapGap;
  }
}

// If the gap is 8 and the state is two above the minimum, noise is reduced, the state is
// bootstrapped and its index is pinned to m + 7. Otherwise a state at the minimum is bootstrapped
// first. top is read after that bootstrap, so a state that the bootstrap brought back to m + g
// counts as being at the top. A state at the top is lowered by one for gaps 7 and 13 and by two
// for gap 8. Gaps 10 and 11 lower the state by one and two in every case. Noise is then reduced
// for gaps 5 and 9 to 11, and for gaps 6 to 8, 12 and 13 only at the top.
void AesConverter::handleCiAfterSubBytes(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  const int m = minBs();
  const int rel = state.getChainIndex() - m;
  if (rel == 2 && g == 8) {
    state.reduceNoise();
    state.bootstrap();
    state.setChainIndex(m + 7);
    return;
  }
  if (rel == 0)
    state.bootstrap();
  const bool top = state.getChainIndex() == m + g;
  if ((g == 7 && top) || g == 10 || (g == 13 && top))
    lowerBy(state, 1);
  else if ((g == 8 && top) || g == 11)
    lowerBy(state, 2);
  if (g == 5 || oneOf(g, {9, 10, 11}) || (top && oneOf(g, {6, 7, 8, 12, 13})))
    state.reduceNoise();
}

// Gap 8 two levels above the minimum cleans and bootstraps, with no pinning. Otherwise a state at
// the minimum is bootstrapped, then gap 5 always drops one level and gaps 7 and 13 drop one only
// at the top. Noise is reduced at the top for gaps 6, 7, 8, 12 and 13, and three above the minimum
// for gaps 12 and 13. rel is taken before any bootstrap, so the rel == 3 tests use the index from
// before.
void AesConverter::handleCiAfterMixColumns(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  const int m = minBs();
  const int rel = state.getChainIndex() - m;
  if (g == 8 && rel == 2) {
    state.reduceNoise();
    state.bootstrap();
    return;
  }
  if (rel == 0)
    state.bootstrap();
  const bool top = state.getChainIndex() == m + g;
  if (g == 5 || (top && (g == 7 || g == 13)))
    lowerBy(state, 1);
  if ((top && oneOf(g, {6, 7, 8, 12})) || (g == 12 && rel == 3) ||
      (g == 13 && (top || rel == 3)))
    state.reduceNoise();
}

// Bootstraps a state at the minimum, then drops one level at the top for gap 7. Noise is reduced
// two above the minimum or at the top for gap 8, and at the top for gap 12.
void AesConverter::handleCiAfterAddRoundKey(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  const int m = minBs();
  const int rel = state.getChainIndex() - m;
  if (rel == 0)
    state.bootstrap();
  const bool top = state.getChainIndex() == m + g;
  if (g == 7 && top)
    lowerBy(state, 1);
  else if ((g == 8 && (rel == 2 || top)) || (g == 12 && top))
    state.reduceNoise();
  // A state that the steps above leave at the minimum is bootstrapped, so that the next round's
  // SubBytes does not start with no level to spend.
  if (state.getChainIndex() == m)
    state.bootstrap();
}

// Under the plan, the last round always bootstraps between ShiftRows and the final AddRoundKey.
void AesConverter::handleCiAtEnd(AesState& state) const
{
  if (shouldManuallyHandleCi())
    state.bootstrap();
}

// Under the plan, a key-stream tile at the minimum is bootstrapped before the squaring that
// follows in doDecryptAesBatchCtr.
void AesConverter::handleCiCtrMode(CTile& tile) const
{
  if (shouldManuallyHandleCi() && tile.getChainIndex() == minBs())
    tile.bootstrap();
}

// Without the plan, only automatic bootstrapping keeps the rounds going, so a context with neither
// is refused. Round 0 is only AddRoundKey. Rounds 1 to numRounds - 1 are full rounds, and the last
// round skips MixColumns. The handleCi calls between the steps carry out the plan, and the final
// reduceNoise cleans the state before its bit tiles are returned.
Bits AesConverter::encryptAesBatchEcb(const Blocks& blocks) const
{
  if (!shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error("AES converter requires HE context with automatic "
                             "bootstrapping for the given HE context");
  const auto& roundKeys = key.getRoundKeys();
  AesState state(he, true, verbosity, out);
  // The blocks enter at the index that getCiToEncrypt picks, so the plan's level checks line up
  // from round 1.
  state.heEncrypt(blocks, getCiToEncrypt());
  state.addRoundKey(*roundKeys.at(0));
  for (int n = 1; n < numRounds; ++n) {
    printStepTitle("round " + std::to_string(n));
    state.subBytes();
    handleCiAfterSubBytes(state);
    state.shiftRows();
    state.mixColumns();
    handleCiAfterMixColumns(state);
    state.addRoundKey(*roundKeys.at(n));
    handleCiAfterAddRoundKey(state);
  }
  printStepTitle("round " + std::to_string(numRounds));
  state.subBytes();
  state.shiftRows();
  handleCiAtEnd(state);
  state.addRoundKey(*roundKeys.at(numRounds));
  state.reduceNoise();
  return state.getFlattenedCTiles();
}

// For each of the 128 bit positions p (byte p / 8, bit p % 8), encodes the ciphertext bit of every
// block in that block's slot, with 0 in unused slots. This is subtracted from the encrypted
// key-stream bit and the result squared: for bits s and c, (s - c)^2 equals s XOR c, which gives
// the plaintext bit. Example: p = 13 reads bit 5 of byte 1. blocks may not outnumber the slots,
// because cipherBits has one entry per slot.
Bits AesConverter::doDecryptAesBatchCtr(const Blocks& blocks,
                                        const Blocks& counters) const
{
  TimerSectionGuard timer("AesConverter::doDecryptAesBatchCtr");
  const Encoder enc(he);
  Bits stream = encryptAesBatchEcb(counters);
  const int slots = he.slotCount();
  TileLoop::run(AesUtils::numBitsInAesBlock, shouldParallelize(), [&](int p) {
    const int byte = p / AesUtils::numBitsInByte;
    const int bit = p % AesUtils::numBitsInByte;
    std::vector<int> cipherBits(slots, 0);
    for (size_t j = 0; j < blocks.size(); ++j)
      cipherBits[j] = AesUtils::getBitAt(blocks[j].at(byte), bit, true) ? 1 : 0;
    PTile plain(he);
    // The plaintext is encoded at the tile's own chain index so that subPlain can combine the two.
    enc.encode(plain, cipherBits, stream[p]->getChainIndex());
    stream[p]->subPlain(plain);
    handleCiCtrMode(*stream[p]);
    stream[p]->square();
  });
  return stream;
}

// Builds one counter per block from the IV, then processes the blocks in batches of slot-count
// blocks, one result entry per batch. Example: 10 blocks with 4 slots gives batches of 4, 4 and 2,
// so three entries.
std::vector<Bits> AesConverter::decryptAesCtr(const std::vector<uint8_t>& iv,
                                              const Blocks& blocks,
                                              const NumberConfig& config) const
{
  TimerSectionGuard timer("AesConverter::decryptAesCtr");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  Blocks counters;
  AesUtils::generateCounters(counters, iv, static_cast<int>(blocks.size()),
                             false);
  const int slots = he.slotCount();
  std::vector<Bits> res;
  for (size_t i = 0; i < numBatches(blocks.size(), slots); ++i) {
    const Bits bits = doDecryptAesBatchCtr(MathUtils::getBatch(blocks, i, slots),
                                           MathUtils::getBatch(counters, i, slots));
    res.push_back(NumbersExtractor::extract(bits, config));
  }
  return res;
}

// Runs the rounds with the round keys in reverse order, from numRounds down to 0. Each round
// applies ShiftRows and SubBytes, then the round key, then MixColumns except in round 0, and a
// noise reduction closes each round. No plan applies, so a context without automatic bootstrapping
// is refused.
Bits AesConverter::decryptAesBatchEcb(const Blocks& blocks,
                                      const NumberConfig& config) const
{
  TimerSectionGuard timer("AesConverter::decryptAesBatchEcb");
  if (!he.getAutomaticBootstrapping())
    throw std::runtime_error("AES decryption in ECB mode requires HE context "
                             "with automatic bootstrapping");
  const auto& roundKeys = key.getRoundKeys();
  AesState state(he, false, verbosity, out);
  state.heEncrypt(blocks, -1);
  state.addRoundKey(*roundKeys.at(numRounds));
  for (int r = numRounds - 1; r >= 1; --r) {
    printStepTitle("round " + std::to_string(r));
    state.shiftRows();
    state.subBytes();
    state.addRoundKey(*roundKeys.at(r));
    state.mixColumns();
    state.reduceNoise();
  }
  printStepTitle("round 0");
  state.shiftRows();
  state.subBytes();
  state.addRoundKey(*roundKeys.at(0));
  state.reduceNoise();
  return NumbersExtractor::extract(state.getFlattenedCTiles(), config);
}

// Validates once, then splits the blocks into batches as decryptAesCtr does. The result has one
// entry of numbers per batch.
std::vector<Bits> AesConverter::decryptAesEcb(const Blocks& blocks,
                                              const NumberConfig& config) const
{
  TimerSectionGuard timer("AesConverter::decryptAesEcb");
  AesUtils::validateAesBlocks(blocks);
  const int slots = he.slotCount();
  std::vector<Bits> res;
  for (size_t i = 0; i < numBatches(blocks.size(), slots); ++i)
    res.push_back(decryptAesBatchEcb(MathUtils::getBatch(blocks, i, slots), config));
  return res;
}

namespace {

// Refreshes the listed tiles in one parallel loop, every tile once: pairs
// (first[k], second[k]) together where the scheme bootstraps two real
// ciphertexts at once, else one by one.
void bootstrapPairs(const HeContext& he,
                    const std::vector<CTile*>& first,
                    const std::vector<CTile*>& second,
                    bool parallel)
{
  const BootstrapEvaluator& bs = he.getBootstrapEvaluator();
  // When the scheme can bootstrap two real ciphertexts in one call, each pair costs one call.
  // second needs an entry for every index of first.
  const bool twoAtOnce = he.getTraits().getSupportsBootstrapTwoCiphertexts();
  TileLoop::run(static_cast<int>(first.size()), parallel, [&](int k) {
    if (twoAtOnce) {
      bs.bootstrapReal(*first[k], *second[k]);
    } else {
      first[k]->bootstrap();
      second[k]->bootstrap();
    }
  });
}

} // namespace

std::vector<Bits> AesConverter::decryptAesGcm(CTile& authResult,
                                              const std::vector<uint8_t>& iv,
                                              const Blocks& blocks,
                                              const std::vector<uint8_t>& tag,
                                              const NumberConfig& config) const
{
  TimerSectionGuard timer("AesConverter::decryptAesGcm");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(blocks);
  AesUtils::validateGcmNumBlocks(blocks.size());
  const size_t n = blocks.size();
  const int slots = he.slotCount();
  const size_t numBatchesOfBlocks = numBatches(n, slots);
  // r is the size of a partial last batch, and so the slot where J0 falls. Example: n = 10 with 4
  // slots gives r = 2. The last batch holds J0 + 9 and J0 + 10 in slots 0 and 1 and J0 in slot 2,
  // where the ciphertext bit is 0, so squaring leaves E_K(J0)'s bits in that slot.
  const int r = static_cast<int>(n % slots);
  if (tag.size() != AesUtils::numBytesInAesBlock)
    throw std::invalid_argument(
      "The given tag is not of valid size. Given tag size= " +
      std::to_string(tag.size()) + ". Expected tag size= " +
      std::to_string(AesUtils::numBytesInAesBlock));
  if (!isHTableSet())
    throw std::runtime_error("AesConverter::decryptAesGcm - H table is not set.");
  if (hTable->getSizeMaxAuthGroup() < n)
    throw std::runtime_error(
      "AesConverter::decryptAesGcm - H table too small to authenticated the "
      "given number of blocks. H table size: " +
      std::to_string(hTable->getSizeMaxAuthGroup()) +
      ". Given number of blocks: " + std::to_string(n));

  // J0 + 1, ..., J0 + n, then J0 itself: with a partial last batch J0 lands in
  // its first free slot, whose CTR output is then E_K(J0).
  Blocks counters;
  AesUtils::generateCounters(counters, iv, static_cast<int>(n), true);
  std::vector<Bits> res;
  Bits encryptedIv;
  for (size_t b = 0; b < numBatchesOfBlocks; ++b) {
    Bits bits = doDecryptAesBatchCtr(MathUtils::getBatch(blocks, b, slots),
                                     MathUtils::getBatch(counters, b, slots));
    // Only a partial last batch carries E_K(J0), in slot r.
    if (b + 1 == numBatchesOfBlocks && r != 0)
      encryptedIv = bits;
    res.push_back(NumbersExtractor::extract(bits, config));
  }
  printStepTitle("authentication");
  // Full batches leave no free slot. J0 is therefore encrypted alone and lands in slot 0, which
  // matches r = 0.
  if (r == 0)
    encryptedIv = encryptAesBatchEcb({iv});

  always_assert(encryptedIv.at(0) != nullptr);
  const int encryptedIvCi = encryptedIv.at(0)->getChainIndex();
  for (const auto& tilePtr : encryptedIv)
    always_assert(tilePtr != nullptr &&
                  tilePtr->getChainIndex() == encryptedIvCi);
  const int minBs = he.getMinChainIndexForBootstrapping();
  // All 128 tiles share one chain index, checked above. At or below the minimum they are
  // bootstrapped in pairs (0, 1), (2, 3) and so on, which covers every tile.
  if (encryptedIvCi <= minBs) {
    std::vector<CTile*> even, odd;
    for (size_t k = 0; k + 1 < encryptedIv.size(); k += 2) {
      even.push_back(encryptedIv[k].get());
      odd.push_back(encryptedIv[k + 1].get());
    }
    bootstrapPairs(he, even, odd, shouldParallelize());
  }

  // Every batch has the same count of numbers.
  const size_t numNumbers = res.at(0).size();
  always_assert(!res.at(0).empty() && res.at(0).at(0) != nullptr);
  // The numbers are bootstrapped when at or below the minimum, so that they can take the final
  // multiplication. Their chain index becomes the target for authResult, so that both factors meet
  // at one level.
  if (res[0][0]->getChainIndex() <= minBs)
    TileLoop::run(static_cast<int>(res.size() * numNumbers), shouldParallelize(),
                  [&](int k) { res[k / numNumbers][k % numNumbers]->bootstrap(); });
  const int targetChainIndex = res[0][0]->getChainIndex();
  authenticateAesBlocks(authResult, blocks, tag, encryptedIv, r, targetChainIndex);
  // k runs over every number of every batch, and k / numNumbers picks the batch. A tag mismatch
  // turns each number into 0.
  TileLoop::run(static_cast<int>(res.size() * numNumbers), shouldParallelize(),
                [&](int k) {
                  res[k / numNumbers].at(k % numNumbers)->multiply(authResult);
                });
  if (verbosity > VERBOSITY_LOW)
    out << "AES finished multiplying the AES-decrypted blocks by the "
           "authentication results, chain index: "
        << res[0][0]->getChainIndex() << std::endl;
  return res;
}

void AesConverter::authenticateAesBlocks(CTile& authResult,
                                         const Blocks& blocks,
                                         const std::vector<uint8_t>& tag,
                                         Bits encryptedIv,
                                         int ivSlot,
                                         int targetChainIndex) const
{
  TimerSectionGuard timer("AesConverter::authenticateAesBlocks");
  always_assert(hTable != nullptr);
  hTable->validateInit();
  hTable->validateLegal();
  const int minBs = he.getMinChainIndexForBootstrapping();
  const int slots = he.slotCount();
  const bool parallel = shouldParallelize();

  // GHASH over C_1 ... C_n and the length block L (no associated data),
  // reversed so that entry k meets H^(k + 1): slot k mod S of group k / S.
  Blocks xs = blocks;
  // The length block holds 128 times n, the bit length of the ciphertext; for example, 3 blocks
  // give 384.
  xs.push_back(AesUtils::bigIntToAesBlock(
    AesUtils::BigInt(AesUtils::numBitsInAesBlock) *
    AesUtils::BigInt(static_cast<uint64_t>(blocks.size()))));
  // Example for n = 2: xs becomes [L, C2, C1], which meet H, H^2 and H^3 in turn. The GHASH is
  // therefore C1·H^3 XOR C2·H^2 XOR L·H.
  std::reverse(xs.begin(), xs.end());
  // The n + 1 entries need no more groups than the table holds, because its size is checked to be
  // at least n.
  const size_t numGroups = numBatches(xs.size(), slots);
  AesBitwiseHTable acc(he, VERBOSITY_NONE);
  for (size_t g = 0; g < numGroups; ++g) {
    // Each group is copied, so the shared table stays unchanged. The group's slots are multiplied
    // by the plain blocks, and the products across the slots are then XORed together.
    AesBitwiseHTable t(*hTable->getHTableBatches().at(g));
    t.gfMultInplace(MathUtils::getBatch(xs, g, slots));
    t.debugPrint("finished multiplying batch of encrypted AES blocks by the "
                 "corresponding H table batch",
                 verbosity, out);
    t.rotateAndXorInplace();
    t.debugPrint("finished computing the XOR of the resulted products",
                 verbosity, out);
    // A group one level or less above the minimum is bootstrapped before noise reduction.
    if (t.getChainIndex() <= minBs + 1)
      t.bootstrap();
    t.reduceNoise();
    // The first group becomes the accumulator. Each later group is bootstrapped again if it sits
    // at the minimum before it is XORed in.
    if (g == 0) {
      acc = std::move(t);
    } else {
      if (t.getChainIndex() <= minBs)
        t.bootstrap();
      acc.xorInplace(t);
    }
  }
  // XORing with E_K(J0) completes the computed tag. The XNOR with the given tag then leaves 1 in
  // each bit position where the two agree.
  acc.xorInplace(encryptedIv);
  acc.debugPrint("finished computing the XOR of the result and the "
                 "initialization vector (IV)",
                 verbosity, out);
  acc.xnorInplace(tag);
  acc.debugPrint("finished generating indicator of whether the result and "
                 "the tag are equal",
                 verbosity, out);
  if (acc.getChainIndex() <= minBs + 1)
    acc.bootstrap();
  acc.reduceNoise();

  // AND of the 128 agreement bits by a product tree of seven levels.
  const Bits bits = acc.getFlattenedCTiles();
  const int numBits = static_cast<int>(bits.size());
  // At step a, tile g takes the product with tile g + a, for every multiple g of 2a. With 128
  // bits, a runs through 1, 2, 4, ..., 64 and numPairs through 64 down to 1, until tile 0 holds
  // the AND of all bits. bits[0] stands for the chain index of all live tiles.
  for (int a = 1; a < numBits; a *= 2) {
    const int numPairs = numBits / (2 * a);
    if (bits[0]->getChainIndex() <= minBs) {
      std::vector<CTile*> first, second;
      for (int g = 0; g + a < numBits; g += 2 * a) {
        first.push_back(bits[g].get());
        second.push_back(bits[g + a].get());
      }
      bootstrapPairs(he, first, second, parallel);
    }
    TileLoop::run(numPairs, parallel, [&](int p) {
      const int g = 2 * a * p;
      bits[g]->multiply(*bits[g + a]);
    });
  }
  authResult = *bits[0];
  if (authResult.getChainIndex() <= minBs)
    authResult.bootstrap();

  // Only the IV slot saw E_K(J0): keep it and spread it over every slot.
  std::vector<int> mask(slots, 0);
  // ivSlot must be below the slot count; at.() throws otherwise.
  mask.at(ivSlot) = 1;
  PTile plain(he);
  Encoder(he).encode(plain, mask, authResult.getChainIndex());
  authResult.multiplyPlain(plain);
  authResult.innerSum(1, slots, false);
  // A bootstrap raises an index that is below the target. An index above the target is lowered,
  // including one that the bootstrap raised past it. The final multiplication then finds both
  // factors at the same level whenever the levels allow.
  if (authResult.getChainIndex() < targetChainIndex)
    authResult.bootstrap();
  if (authResult.getChainIndex() > targetChainIndex)
    authResult.setChainIndex(targetChainIndex);
}

} // namespace tilecrypt
