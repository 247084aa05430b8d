/*
 * Holds one site's side of the private set intersection: its UIDs, their data rows and a secret
 * from which every permutation and pad is derived. On construction the UIDs are placed by cuckoo
 * hashing into 2n bins, whose order is shuffled by a permutation tied to the site id. insertToHash
 * then writes each UID's bits into its bin and masks the table with the site's kind-1 pad. Any
 * holder of the same secret can regenerate that permutation and pad for a given site id.
 */
#include "ai/psi_federated_learning/RtsPsiManager.h"

#include <array>
#include <cmath>
#include <iostream>
#include <random>
#include <stdexcept>

#include "engine/Random.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/BitwiseEvaluator.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PseudoRandomGenerator.h"
#include "math/PTileTensor.h"

namespace tilecrypt {

namespace {

/// Evictions one insertion may make before its UID is given up.
constexpr int MAX_EVICTIONS = 1000;

} // namespace

RtsPsiManager::RtsPsiManager(const HeContext& psiHe,
                             const HeContext& flHe,
                             uint8_t rtsId,
                             const std::vector<uint64_t>& uids,
                             const DoubleTensor& data,
                             const std::vector<uint64_t>& clientsSecret,
                             uint8_t uidBits)
  : psiHe(psiHe),
    flHe(flHe),
    rtsId(rtsId),
    encoder(psiHe, NONE),
    uids(uids),
    data(data),
    clientsSecret(clientsSecret),
    uidBits(uidBits)
{
  TimerSectionGuard timer("RtsPsiManager::RtsPsiManager");
  // Data row i belongs to UID i.
  if (data.getDimSize(0) != int(uids.size()))
    throw std::runtime_error("Number of UIDs doesn't match number of samples.");
  if (uidBits > 64)
    throw std::invalid_argument("Invalid uidBits");
  if (clientsSecret.size() != clientsSecretWords)
    throw std::invalid_argument(
      "clientsSecret should be comprised of two 64 bit integers");
  if (uids.empty())
    throw std::invalid_argument("RtsPsiManager: a site needs at least one UID");
  // 2^29 UIDs give 2^30 bins, which still fits the int casts used for bin counts.
  if (uids.size() > (size_t(1) << 29))
    throw std::invalid_argument("RtsPsiManager: too many UIDs");
  // Without bitwise support, XOR and XNOR fall back to arithmetic on 0/1 values.
  if (psiHe.getTraits().getSupportsBitwiseOperations())
    bitwiseEvaluator = std::make_shared<BitwiseEvaluator>(psiHe);
  // Runs last, because it needs the secret and the UIDs set above.
  placeUids();
}

RtsPsiManager::~RtsPsiManager() = default;

std::vector<uint64_t> RtsPsiManager::generateClientsSecret()
{
  std::vector<uint64_t> res(2);
  // Fills two 64-bit words with secure random bytes, the form the constructor requires for
  // clientsSecret.
  engine::secureRandomBytes(res.data(), res.size() * sizeof(uint64_t));
  return res;
}

void RtsPsiManager::placeUids()
{
  const uint64_t n = uids.size();
  const uint64_t numBins = 2 * n;
  std::vector<uint64_t> perm;
  // Uses this site's own permutation, so other sites can recompute its bins from the shared secret
  // and this site's id.
  generateRandomPerm(perm, numBins, uint8_t(rtsId));
  std::vector<std::array<uint64_t, 2>> candidates(n);
  for (uint64_t i = 0; i < n; ++i)
    for (int j = 0; j < numHashFunctions; ++j)
      candidates[i][j] = perm[hash(uids[i], j, numBins)];

  // Cuckoo insertion: a UID whose two candidate bins are taken evicts the
  // occupant of one of them, which moves on to its other candidate.
  const int64_t FREE = -1;
  std::vector<int64_t> occupant(numBins, FREE);
  // numBins marks a UID that has no bin.
  uidsMapping.assign(n, numBins);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t cur = int64_t(i);
    // numBins stands for no previous bin.
    uint64_t cameFrom = numBins;
    // Each insertion allows up to MAX_EVICTIONS evictions. After the last one, the UID in hand,
    // which may not be UID i, is left without a bin.
    for (int step = 0; step <= MAX_EVICTIONS && cur != FREE; ++step) {
      const auto& c = candidates[cur];
      bool placed = false;
      for (uint64_t bin : c)
        if (occupant[bin] == FREE) {
          occupant[bin] = cur;
          uidsMapping[cur] = bin;
          placed = true;
          break;
        }
      if (placed) {
        cur = FREE;
        break;
      }
      if (step == MAX_EVICTIONS)
        break;
      // The evicted UID is not pushed back into the bin it just lost, so target is its other
      // candidate. On the first step cameFrom matches neither candidate, so c[0] is used.
      const uint64_t target = c[0] != cameFrom ? c[0] : c[1];
      const int64_t victim = occupant[target];
      occupant[target] = cur;
      uidsMapping[cur] = target;
      // The victim stays without a bin until a later step places it.
      uidsMapping[victim] = numBins;
      cameFrom = target;
      cur = victim;
    }
  }
  for (uint64_t i = 0; i < n; ++i)
    if (uidsMapping[i] == numBins)
      uninsertedUids.push_back(uids[i]);
  if (!uninsertedUids.empty())
    std::cerr << "WARNING: " << uninsertedUids.size()
              << " UIDs found no bin in the hash table and are left out of "
                 "the intersection."
              << std::endl;
}

uint64_t RtsPsiManager::hash(uint64_t uid, uint64_t index, uint64_t size) const
{
  // The engine is seeded from the UID's words and the hash index, so the same UID and index always
  // give the same value on every site.
  std::seed_seq seq{uint32_t(uid), uint32_t(uid >> 31), uint32_t(uid >> 62),
                    uint32_t(index)};
  std::mt19937 engine(seq);
  const uint32_t range = uint32_t(int32_t(size));
  if (range == 0)
    throw std::invalid_argument("RtsPsiManager::hash: no bins");
  // Rejection sampling avoids modulo bias by redrawing values at or above limit. Example: range 10
  // gives scaling 429496729 and limit 4294967290, so x in [0, limit) maps to 0..9.
  const uint32_t scaling = 0xFFFFFFFFu / range;
  const uint32_t limit = range * scaling;
  uint32_t x;
  do {
    x = uint32_t(engine());
  } while (x >= limit);
  return x / scaling;
}

void RtsPsiManager::generateRandomPerm(std::vector<uint64_t>& perm,
                                       uint64_t count,
                                       uint8_t rtsId) const
{
  // Seeded by the secret and the site id only, so every holder of the secret gets the same
  // permutation for a given site.
  PseudoRandomGenerator prng({clientsSecret[0], clientsSecret[1],
                              clientsSecret[0], clientsSecret[1],
                              uint64_t(rtsId), uint64_t(rtsId)});
  std::vector<uint64_t> res(count);
  for (uint64_t i = 0; i < count; ++i)
    res[i] = i;
  // Shuffles from the top: position i swaps with a position r drawn uniformly from [0, i). For
  // count 0 or 1 no swap runs.
  for (uint64_t i = count > 0 ? count - 1 : 0; i >= 1; --i) {
    // p bits cover [0, i), and r is redrawn while r >= i. Example: i = 5 gives p = 3 and one byte,
    // drawing in 0..7 with 5, 6 and 7 rejected. For i = 1, p is 0, no bytes are read and r is 0.
    const int p = i == 1 ? 0 : int(std::ceil(std::log2(double(i))));
    const int bytes = (p + 7) / 8;
    uint64_t r;
    do {
      uint8_t buf[8] = {0};
      prng.generate(buf, bytes);
      uint64_t v = 0;
      // Bytes are read little-endian into v.
      for (int b = bytes - 1; b >= 0; --b)
        v = (v << 8) | buf[b];
      r = p >= 64 ? v : (v & ((uint64_t(1) << p) - 1));
    } while (r >= i);
    std::swap(res[i], res[r]);
  }
  perm = std::move(res);
}

void RtsPsiManager::generateOtp(DoubleTensor& dest,
                                uint8_t rtsId,
                                uint8_t kind) const
{
  // The pad stream is keyed by the secret, a site id and a kind. In this code kind 1 masks hash
  // tables and kind 2 masks indicator vectors.
  PseudoRandomGenerator prng(
    {clientsSecret[0], clientsSecret[1], uint64_t(rtsId), uint64_t(kind)});
  const size_t n = size_t(dest.size());
  // Uses one bit per entry, least significant bit of each byte first, and n / 8 + 1 bytes always
  // cover n bits.
  std::vector<uint8_t> bytes(n / 8 + 1);
  prng.generate(bytes.data(), bytes.size());
  for (size_t q = 0; q < n; ++q)
    dest.at(int(q)) = (bytes[q / 8] >> (q % 8)) & 1 ? 1.0 : 0.0;
}

void RtsPsiManager::xorWithOtp(CTileTensor& t, uint8_t rtsId, uint8_t kind) const
{
  DoubleTensor pad(t.getShape().getOriginalSizes());
  generateOtp(pad, rtsId, kind);
  xorWithPad(t, pad);
}

void RtsPsiManager::xorWithPad(CTileTensor& t, const DoubleTensor& pad) const
{
  if (verbosity >= VERBOSITY_DETAILED)
    t.debugPrint(": xorWithOtp - source CTileTensor", VERBOSITY_REGULAR,
                 std::cout);
  if (verbosity >= VERBOSITY_DETAILED)
    pad.debugPrint("xorWithOtp - Generated OTP", VERBOSITY_LOW, std::cout);
  PTileTensor encoded(psiHe);
  // The pad must have t's original sizes, because it is encoded with t's shape.
  encoder.encode(encoded, t.getShape(), pad, -1);
  if (bitwiseEvaluator != nullptr) {
    CTileTensor encrypted(psiHe);
    // The bitwise evaluator XORs two ciphertexts, so the pad is encrypted first.
    encoder.encrypt(encrypted, encoded);
    t.applyBitwiseMethod(encrypted, *bitwiseEvaluator,
                         &BitwiseEvaluator::bitwiseXor, OTHER_ACTION_TYPE);
    return;
  }
  // For 0/1 values, (t - pad)^2 equals t XOR pad.
  t.subPlain(encoded);
  t.square();
}

void RtsPsiManager::uidToBin(DoubleTensor& dest, uint64_t idx, uint64_t uid) const
{
  // The table needs one column per UID bit plus the marker column.
  always_assert(dest.getDimSize(1) == uidBits + 1);
  always_assert(idx < uint64_t(dest.getDimSize(0)));
  always_assert(uidBits == 64 || uid < (1ULL << uidBits));
  for (int j = 0; j < uidBits; ++j)
    dest.at(int(idx), j) = (uid >> j) & 1 ? 1.0 : 0.0;
  // The marker column tells a bin holding UID 0 apart from an empty bin, which is all zeros.
  dest.at(int(idx), int(uidBits)) = 1.0;
}

TTShape RtsPsiManager::tableShape(int numBins) const
{
  TTDim bins(numBins, psiHe.slotCount(), 1, false, false, false);
  bins.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(bins);
  shape.addDim(TTDim(uidBits + 1, 1, 1, false, false, false));
  return shape;
}

void RtsPsiManager::insertToHash(CTileTensor& out)
{
  TimerSectionGuard timer("RtsPsiManager::insertToHash");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::insertToHash...\n" << std::endl;
  // Fits in int because the constructor caps the UIDs at 2^29.
  const int numBins = int(2 * uids.size());
  const TTShape shape = tableShape(numBins);
  DoubleTensor table({numBins, uidBits + 1});
  for (size_t i = 0; i < uids.size(); ++i)
    if (uidsMapping[i] < uint64_t(numBins))
      uidToBin(table, uidsMapping[i], uids[i]);
  if (verbosity >= VERBOSITY_DETAILED)
    table.debugPrint("UIDs after binning", VERBOSITY_LOW, std::cout);
  DoubleTensor pad({numBins, uidBits + 1});
  generateOtp(pad, uint8_t(rtsId), 1);
  if (verbosity >= VERBOSITY_DETAILED)
    pad.debugPrint("Generated OTP", VERBOSITY_LOW, std::cout);
  // Masks in plaintext with this site's kind-1 pad before encrypting, and generateIndicatorVector
  // regenerates the same pad from this site's id to unmask.
  for (int q = 0; q < table.size(); ++q) {
    const double d = table.at(q) - pad.at(q);
    table.at(q) = d * d;
  }
  if (verbosity >= VERBOSITY_DETAILED)
    table.debugPrint("UIDs after XORing with OTP", VERBOSITY_LOW, std::cout);
  encoder.encodeEncrypt(out, shape, table, -1);
  if (verbosity >= VERBOSITY_REGULAR)
    out.debugPrint("Output CTileTensor", Verbosity(verbosity), std::cout);
}

void RtsPsiManager::validateIndicatorVectorShape(const TTShape& shape,
                                                 bool checkNumUids) const
{
  // An indicator vector must have two dimensions, a single column with tile size 1 and interleaved
  // bins. With checkNumUids, its row count must also equal this site's UID count, as it does after
  // the aggregator's reordering.
  const bool valid =
    shape.getNumDims() == 2 && shape.getDim(1).getOriginalSize() == 1 &&
    shape.getDim(1).getTileSize() == 1 && shape.getDim(0).isInterleaved() &&
    (!checkNumUids || shape.getDim(0).getOriginalSize() == int(uids.size()));
  if (!valid)
    throw std::runtime_error(
      "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
}

} // namespace tilecrypt
