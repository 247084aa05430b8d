#include "math/aes/AesConverter.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "math/aes/impl/AesUtils.h"
#include "math/aes/impl/NumbersExtractor.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

using Bits = std::vector<std::shared_ptr<CTile>>;
using Blocks = std::vector<std::vector<uint8_t>>;

size_t numBatches(size_t numBlocks, int slots)
{
  return (numBlocks + slots - 1) / slots;
}

bool oneOf(int g, std::initializer_list<int> values)
{
  for (int v : values)
    if (g == v)
      return true;
  return false;
}

void lowerBy(AesState& state, int k)
{
  state.setChainIndex(state.getChainIndex() - k);
}

} // namespace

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

int AesConverter::getNumUsedTiles() const
{
  return key.getNumUsedTiles();
}

bool AesConverter::shouldParallelize() const
{
  return he.getDefaultDevice().first != DEVICE_GPU;
}

void AesConverter::printStepTitle(const std::string& title) const
{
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
  return he.getChainIndexAfterBootstrapping() - minBs();
}

bool AesConverter::shouldManuallyHandleCi() const
{
  const int g = getBootstrapGap();
  return g >= 5 && g <= 13;
}

bool AesConverter::isAboveMinBsCi(int ci, int n) const
{
  return ci - minBs() >= n;
}

int AesConverter::getCiToEncrypt() const
{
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
  if (state.getChainIndex() == m)
    state.bootstrap();
}

void AesConverter::handleCiAtEnd(AesState& state) const
{
  if (shouldManuallyHandleCi())
    state.bootstrap();
}

void AesConverter::handleCiCtrMode(CTile& tile) const
{
  if (shouldManuallyHandleCi() && tile.getChainIndex() == minBs())
    tile.bootstrap();
}

Bits AesConverter::encryptAesBatchEcb(const Blocks& blocks) const
{
  if (!shouldManuallyHandleCi() && !he.getAutomaticBootstrapping())
    throw std::runtime_error("AES converter requires HE context with automatic "
                             "bootstrapping for the given HE context");
  const auto& roundKeys = key.getRoundKeys();
  AesState state(he, true, verbosity, out);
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
    enc.encode(plain, cipherBits, stream[p]->getChainIndex());
    stream[p]->subPlain(plain);
    handleCiCtrMode(*stream[p]);
    stream[p]->square();
  });
  return stream;
}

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

} // namespace tilecrypt
