/*
 * Keeps bytes of AES data under FHE as tiles[byte][bit], one CTile per bit, where slot b of every
 * tile belongs to block b. heEncrypt builds the tiles from plain blocks and sets packed; the
 * validate step behind most methods throws until packed is set. Accessors reach a byte by flat
 * index or by row and column, or reach every bit as one flat list. Bootstrap and reduceNoise
 * refresh all bits in parallel loops, debugPrint and decryptBlocks read values back unless the
 * subclass refuses through printsBlocks, and save and load write and read the same fields in the
 * same order. Copies duplicate every CTile; moves hand the tiles over and leave the source with
 * none.
 */
#include "math/aes/impl/AesElement.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/aes/impl/AesUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Thrown by validate and by load whenever packed is false.
[[noreturn]] void throwNotPacked()
{
  throw std::runtime_error("This AES element has not been packed yet");
}

// Checks one byte's tiles; chainIndex is that of tiles[0][0].
void validateByte(const std::vector<std::shared_ptr<CTile>>& vec,
                  bool validateSameChainIndex,
                  int chainIndex)
{
  // A byte is exactly eight tiles, none null or empty; with validateSameChainIndex a single tile
  // at another chain index fails the check.
  always_assert(vec.size() == AesUtils::numBitsInByte);
  for (const auto& ptr : vec) {
    always_assert(ptr != nullptr);
    always_assert(!ptr->isEmpty());
    always_assert(!validateSameChainIndex ||
                  ptr->getChainIndex() == chainIndex);
  }
}

// tiles[0][0] when present and not empty, for the chain index check.
int firstChainIndex(const std::vector<std::vector<std::shared_ptr<CTile>>>& t)
{
  // The -1 is never compared: a missing or empty first tile already fails the asserts in
  // validateTiles or validateByte.
  if (t.empty() || t[0].empty() || t[0][0] == nullptr || t[0][0]->isEmpty())
    return -1;
  return t[0][0]->getChainIndex();
}

void validateTiles(const std::vector<std::vector<std::shared_ptr<CTile>>>& tiles,
                   bool validateSameChainIndex)
{
  always_assert(!tiles.empty());
  // Checked before firstChainIndex reads tiles[0][0].
  always_assert(tiles.at(0).size() == AesUtils::numBitsInByte);
  const int chainIndex = firstChainIndex(tiles);
  for (const auto& vec : tiles)
    validateByte(vec, validateSameChainIndex, chainIndex);
}

} // namespace

void AesElement::refuseKeyMaterial() const
{
  // A subclass that returns false from printsBlocks (both bitwise key and hash table classes do)
  // makes every decryption through decryptBlocks throw.
  if (!printsBlocks())
    throw std::runtime_error(
      "This AES element holds key material, which is never printed decrypted");
}

AesElement::AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out)
  : he(he), verbosity(verbosity), out(out)
{
}

AesElement::AesElement(const AesElement& other)
  : SaveableBasic(other),
    he(other.he),
    packed(other.packed),
    numBlocks(other.numBlocks),
    lsbFirst(other.lsbFirst),
    verbosity(other.verbosity),
    out(other.out)
{
  // Each CTile is copied into a new object, so later in-place work on the copy leaves the
  // original's tiles untouched.
  deepCopyFromOther(other);
}

AesElement& AesElement::operator=(const AesElement& other)
{
  if (this == &other)
    return *this;
  // he and out are references and keep the values of this element; only the tiles and flags come
  // from other.
  deepCopyFromOther(other);
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  return *this;
}

AesElement::AesElement(AesElement&& other) noexcept
  : SaveableBasic(other),
    he(other.he),
    packed(other.packed),
    numBlocks(other.numBlocks),
    lsbFirst(other.lsbFirst),
    tiles(std::move(other.tiles)),
    verbosity(other.verbosity),
    out(other.out)
{
  // A moved-from vector is only valid but unspecified, so clearing it leaves other with no tiles
  // for certain.
  other.tiles.clear();
}

AesElement& AesElement::operator=(AesElement&& other) noexcept
{
  if (this == &other)
    return *this;
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  tiles = std::move(other.tiles);
  other.tiles.clear();
  return *this;
}

AesElement::~AesElement() = default;

void AesElement::deepCopyFromOther(const AesElement& other)
{
  // Null entries stay null; every other tile is copied into a new CTile, and tiles is replaced
  // only once the whole copy is built.
  std::vector<std::vector<std::shared_ptr<CTile>>> copy(other.tiles.size());
  for (size_t i = 0; i < other.tiles.size(); ++i) {
    copy[i].resize(other.tiles[i].size());
    for (size_t j = 0; j < other.tiles[i].size(); ++j)
      if (other.tiles[i][j] != nullptr)
        copy[i][j] = std::make_shared<CTile>(*other.tiles[i][j]);
  }
  tiles = std::move(copy);
}

void AesElement::validateData(const std::vector<std::vector<uint8_t>>& blocks) const
{
  // Blocks must be non-empty, at most one per slot, and all of one nonzero length.
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES element");
  if (blocks.size() > static_cast<size_t>(he.slotCount()))
    throw std::runtime_error(
      "Number of AES blocks exceeds the maximal number (determined by the "
      "number of slots of the HeContext). Number of given AES blocks= " +
      std::to_string(blocks.size()) +
      ". Maximal possible number of AES blocks= " +
      std::to_string(he.slotCount()));
  if (blocks[0].empty())
    throw std::runtime_error("An empty AES block was given");
  for (const auto& block : blocks)
    if (block.size() != blocks[0].size())
      throw std::runtime_error(
        "All AES blocks should be of the same size. Received first block of "
        "size " +
        std::to_string(blocks[0].size()) +
        " bytes and another block exists with size " +
        std::to_string(block.size()) + " bytes");
}

void AesElement::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                           int chainIndex,
                           bool lsbFirst)
{
  if (packed)
    throw std::runtime_error("This AES element has already been packed");
  validateData(blocks);
  // Bytes per block, e.g. 16 for a data block or 32 for a 256-bit key.
  const int n = static_cast<int>(blocks[0].size());
  if (n > AesUtils::maxNumBytesInElement)
    throw std::runtime_error("An AES element holds at most " +
                             std::to_string(AesUtils::maxNumBytesInElement) +
                             " bytes per block");
  const int slots = he.slotCount();
  const Encoder enc(he);
  std::vector<std::vector<std::shared_ptr<CTile>>> res(
    n, std::vector<std::shared_ptr<CTile>>(AesUtils::numBitsInByte));
  // One tile per (byte, bit) pair: k = 13 is byte 1, bit 5. Slot b holds that bit of block b, and
  // slots from blocks.size() on stay 0.
  TileLoop::run(n * AesUtils::numBitsInByte, true, [&](int k) {
    const int i = k / AesUtils::numBitsInByte;
    const int j = k % AesUtils::numBitsInByte;
    std::vector<int> bits(slots, 0);
    for (size_t b = 0; b < blocks.size(); ++b)
      bits[b] = AesUtils::getBitAt(blocks[b][i], j, lsbFirst) ? 1 : 0;
    auto c = std::make_shared<CTile>(he);
    enc.encodeEncrypt(*c, bits, chainIndex);
    res[i][j] = c;
  });
  // Stored so that decryptBlocks puts each bit back at the position it was taken from.
  this->lsbFirst = lsbFirst;
  numBlocks = static_cast<uint32_t>(blocks.size());
  tiles = std::move(res);
  packed = true;
  // Called after packed is set, because debugPrint validates the element first.
  debugPrintInternal("encrypted under FHE");
}

void AesElement::validate(bool validateSameChainIndex) const
{
  if (!packed)
    throwNotPacked();
  validateTiles(tiles, validateSameChainIndex);
}

int AesElement::getNumUsedTiles() const
{
  validate(true);
  // E.g. 16 bytes give 128 tiles.
  return AesUtils::numBitsInByte * static_cast<int>(tiles.size());
}

std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row, int col)
{
  // Bytes are stored column by column, four rows per column: row 1, column 2 is byte 9. at throws
  // std::out_of_range past the end.
  return tiles.at(row + 4 * col);
}

const std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row,
                                                               int col) const
{
  return tiles.at(row + 4 * col);
}

std::shared_ptr<CTile> AesElement::getBitByByte(int byteIndex, int bitIndex)
{
  return tiles.at(byteIndex).at(bitIndex);
}

std::shared_ptr<const CTile> AesElement::getBitByByte(int byteIndex,
                                                      int bitIndex) const
{
  return tiles.at(byteIndex).at(bitIndex);
}

std::shared_ptr<CTile> AesElement::getBitByRowCol(int row, int col, int bit)
{
  return getByte(row, col).at(bit);
}

std::shared_ptr<const CTile> AesElement::getBitByRowCol(int row,
                                                        int col,
                                                        int bit) const
{
  return getByte(row, col).at(bit);
}

std::vector<std::shared_ptr<CTile>> AesElement::getFlattenedCTiles() const
{
  // Chain indexes may differ here. Flat index 8 * byte + bit; the pointers are shared, so in-place
  // work on the result changes this element's tiles.
  validate(false);
  std::vector<std::shared_ptr<CTile>> res;
  res.reserve(tiles.size() * AesUtils::numBitsInByte);
  for (const auto& byte : tiles)
    res.insert(res.end(), byte.begin(), byte.end());
  return res;
}

std::shared_ptr<CTile> AesElement::getBitFlattened(int index)
{
  return getFlattenedCTiles().at(index);
}

std::shared_ptr<const CTile> AesElement::getBitFlattened(int index) const
{
  return getFlattenedCTiles().at(index);
}

int AesElement::getChainIndex() const
{
  // validate(true) has proved all tiles share one chain index, so tiles[0][0] speaks for all of
  // them.
  validate(true);
  return tiles[0][0]->getChainIndex();
}

void AesElement::setChainIndex(int chainIndex)
{
  validate(true);
  for (auto& byte : tiles)
    for (auto& bit : byte)
      bit->setChainIndex(chainIndex);
}

void AesElement::alignChainIndexes()
{
  // Unlike most methods this does not validate first, so it works on bits left at different chain
  // indexes, e.g. by gfMultInplace. Every bit gets the lowest index found: indexes 5 and 7 both
  // end at 5.
  int low = getBitByByte(0, 0)->getChainIndex();
  int high = low;
  for (const auto& byte : tiles)
    for (const auto& bit : byte) {
      always_assert(bit != nullptr);
      low = std::min(low, bit->getChainIndex());
      high = std::max(high, bit->getChainIndex());
    }
  if (low == high)
    return;
  for (auto& byte : tiles)
    for (auto& bit : byte) {
      always_assert(bit != nullptr);
      bit->setChainIndex(low);
    }
}

std::pair<DeviceType, int> AesElement::getCurrentDevice() const
{
  validate(false);
  return tiles[0][0]->getCurrentDevice();
}

bool AesElement::shouldParallelize() const
{
  // Runs the tile loops in parallel unless the tiles sit on a GPU.
  return getCurrentDevice().first != DEVICE_GPU;
}

void AesElement::bootstrap()
{
  validate(true);
  const BootstrapEvaluator& bs = he.getBootstrapEvaluator();
  const int numBytes = static_cast<int>(tiles.size());
  // Two-ciphertext bootstrapping refreshes bits in pairs (0,1), (2,3), (4,5), (6,7), four calls
  // per byte: k = 9 is byte 2, bits 2 and 3.
  if (he.getTraits().getSupportsBootstrapTwoCiphertexts()) {
    TileLoop::run(numBytes * 4, shouldParallelize(), [&](int k) {
      const int i = k / 4;
      const int p = k % 4;
      bs.bootstrapReal(*tiles[i][2 * p], *tiles[i][2 * p + 1]);
    });
  } else {
    TileLoop::run(numBytes * AesUtils::numBitsInByte, shouldParallelize(),
                  [&](int k) {
                    tiles[k / AesUtils::numBitsInByte]
                         [k % AesUtils::numBitsInByte]
                           ->bootstrap();
                  });
  }
  debugPrintInternal("finished bootstrap");
}

void AesElement::reduceNoise()
{
  // Each bit becomes x^2(3 - 2x), which keeps 0 and 1 fixed and moves nearby values closer, e.g.
  // 0.9 becomes 0.81 * 1.2 = 0.972; the two products take two levels.
  TimerSectionGuard timer("AesElement::reduceNoise");
  validate(true);
  CTile three(he);
  // Encrypted at the element's chain index so that it can be combined with the bits by sub.
  Encoder(he).encodeEncrypt(three, 3, getChainIndex());
  // At most numBytesInAesBlock bytes are treated.
  const int numBytes =
    std::min(static_cast<int>(tiles.size()), AesUtils::numBytesInAesBlock);
  TileLoop::run(numBytes * AesUtils::numBitsInByte, shouldParallelize(),
                [&](int k) {
                  CTile& x = *tiles[k / AesUtils::numBitsInByte]
                                   [k % AesUtils::numBitsInByte];
                  CTile t(three);
                  t.sub(x);
                  t.sub(x);
                  x.square();
                  x.multiply(t);
                });
  debugPrintInternal("finished reduceNoise");
}

void AesElement::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  validate(true);
  // At or below VERBOSITY_LOW nothing is printed, at VERBOSITY_REGULAR only the title and chain
  // index, above it also timing, memory and noise, and the blocks only above VERBOSITY_DETAILED
  // and only when printsBlocks allows.
  if (verbosity <= VERBOSITY_LOW)
    return;
  if (verbosity > VERBOSITY_REGULAR)
    out << std::endl;
  out << "AES " << title << ", chain index: " << getChainIndex() << std::endl;
  if (verbosity == VERBOSITY_REGULAR)
    return;
  const auto now = std::chrono::steady_clock::now();
  // The first print has no earlier time, so it shows no interval.
  if (lastPrintTime.has_value())
    out << "Time since last print (s): "
        << std::chrono::duration_cast<std::chrono::seconds>(now -
                                                            *lastPrintTime)
             .count()
        << std::endl;
  lastPrintTime = now;
  out << "Memory used (MB): " << MemoryUtils::getUsedRam() << std::endl;
  if (he.hasSecretKey()) {
    const Encoder enc(he);
    double sum = 0;
    double maxNoise = 0;
    for (const auto& byte : tiles)
      for (const auto& bit : byte)
        for (double v : enc.decryptDecodeDouble(*bit)) {
          // Noise is the distance to the nearest integer, e.g. 0.98 gives 0.02; the average counts
          // every slot, used by a block or not.
          const double noise = std::abs(v - std::round(v));
          sum += noise;
          maxNoise = std::max(maxNoise, noise);
        }
    out << "Average noise: "
        << sum / (static_cast<double>(tiles.size()) * AesUtils::numBitsInByte *
                  he.slotCount())
        << std::endl;
    out << "Max noise: " << maxNoise << std::endl;
  }
  if (verbosity == VERBOSITY_DETAILED || !printsBlocks())
    return;
  out << "AES blocks (hex):" << std::endl;
  debugPrintAesBlocks(out, false, false);
}

void AesElement::debugPrintInternal(const std::string& title) const
{
  debugPrint(title, verbosity, out);
}

std::vector<std::vector<uint8_t>> AesElement::decryptBlocks(
  uint32_t first,
  uint32_t count) const
{
  // Refused before any decryption happens.
  refuseKeyMaterial();
  const int numBytes =
    std::min(static_cast<int>(tiles.size()), AesUtils::numBytesInAesBlock);
  const Encoder enc(he);
  std::vector<std::vector<uint8_t>> res(
    count, std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  for (int i = 0; i < numBytes; ++i)
    for (int j = 0; j < AesUtils::numBitsInByte; ++j) {
      // One value per slot; slot first + b becomes block b of the result.
      const std::vector<int> v = enc.decryptDecodeInt(*getBitByByte(i, j));
      for (uint32_t b = 0; b < count; ++b)
        res[b][i] ^=
          static_cast<uint8_t>(v.at(first + b) << (lsbFirst ? j : 7 - j));
    }
  return res;
}

void AesElement::debugPrintAesBlocks(std::ostream& out,
                                     bool asMatrix,
                                     bool asBits) const
{
  // Decrypts the slots from 0 to numBlocks - 1.
  const std::vector<std::vector<uint8_t>> blocks = decryptBlocks(0, numBlocks);
  for (uint32_t b = 0; b < numBlocks; ++b)
    AesUtils::printAesBlock(blocks[b], static_cast<int>(b), out, asMatrix,
                            asBits);
}

void AesElement::debugPrintAesBlock(unsigned int index,
                                    std::ostream& out,
                                    bool asMatrix,
                                    bool asBits) const
{
  // index is a slot number; decryptBlocks reads it with at, so an index past the slot count
  // throws.
  AesUtils::printAesBlock(decryptBlocks(index, 1).at(0),
                          static_cast<int>(index), out, asMatrix, asBits);
}

std::streamoff AesElement::save(std::ostream& out) const
{
  validate(true);
  const std::streampos start = out.tellp();
  BinIoUtils::writeBool(out, packed);
  BinIoUtils::writeUint32(out, numBlocks);
  BinIoUtils::writeBool(out, lsbFirst);
  // Header order is packed, numBlocks, lsbFirst, byte count, bits per byte, then the tiles byte by
  // byte; load reads them back in the same order.
  BinIoUtils::writeDimInt(out, static_cast<int>(tiles.size()));
  BinIoUtils::writeDimInt(out, static_cast<int>(tiles.at(0).size()));
  for (const auto& byte : tiles)
    for (const auto& bit : byte)
      bit->save(out);
  // Bytes written, taken from the stream positions before and after.
  return out.tellp() - start;
}

std::streamoff AesElement::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Everything is read into locals, so that a failed load leaves the
  // element as it was.
  const bool newPacked = BinIoUtils::readBool(in);
  const uint32_t newNumBlocks = BinIoUtils::readUint32(in);
  const bool newLsbFirst = BinIoUtils::readBool(in);
  const int bytesSize = BinIoUtils::readDimInt(in);
  const int bitsSize = BinIoUtils::readDimInt(in);
  // Dimensions are checked before any tile is allocated or read.
  always_assert(bytesSize <= AesUtils::maxNumBytesInElement);
  always_assert(bytesSize > 0);
  always_assert(bitsSize == AesUtils::numBitsInByte);
  if (newNumBlocks > static_cast<uint32_t>(he.slotCount()))
    throw std::runtime_error(
      "Input stream is corrupt: an AES element of " +
      std::to_string(newNumBlocks) + " blocks where the context has " +
      std::to_string(he.slotCount()) + " slots");
  if (!newPacked)
    throwNotPacked();
  std::vector<std::vector<std::shared_ptr<CTile>>> newTiles(bytesSize);
  for (auto& byte : newTiles)
    for (int j = 0; j < bitsSize; ++j) {
      auto c = std::make_shared<CTile>(he);
      c->load(in);
      byte.push_back(c);
    }
  // The same checks as validate(true), run before any member is replaced.
  validateTiles(newTiles, true);
  packed = newPacked;
  numBlocks = newNumBlocks;
  lsbFirst = newLsbFirst;
  tiles = std::move(newTiles);
  return in.tellg() - start;
}

} // namespace tilecrypt
