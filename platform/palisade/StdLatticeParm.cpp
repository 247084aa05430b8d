/*
 * Builds the standard lattice tables once from the engine's security bounds and answers lookups in
 * them. Both lookups call initializeLookups first, so the tables are filled on first use. Only the
 * ternary distribution gets entries, for ring dimensions 1024 through 2^17 at each of the three
 * security levels.
 */
#include "platform/palisade/StdLatticeParm.h"

#include <deque>
#include <mutex>

#include "engine/Security.h"

namespace tilecrypt::palisade {

std::map<usint, const StdLatticeParm*> StdLatticeParm::byRing[3][3];
std::map<usint, const StdLatticeParm*> StdLatticeParm::byLogQ[3][3];
std::atomic<bool> StdLatticeParm::initialized{false};

namespace {

std::once_flag lookupsOnce;

}  // namespace

void StdLatticeParm::initializeLookups() {
  std::call_once(lookupsOnce, [] {
    // A deque keeps element addresses stable while entries are appended, so the pointers stored in
    // both tables stay valid.
    static std::deque<StdLatticeParm> entries;
    const int bits[3] = {128, 192, 256};
    for (usint n = 1024; n <= (usint{1} << 17); n *= 2) {
      for (int level = 0; level < 3; ++level) {
        const int maxQ = engine::maxModulusBits(n, bits[level]);
        if (maxQ <= 0) continue;
        entries.emplace_back(HEStd_ternary, n, static_cast<SecurityLevel>(level), static_cast<usint>(maxQ));
        byRing[HEStd_ternary][level][n] = &entries.back();
        byLogQ[HEStd_ternary][level][static_cast<usint>(maxQ)] = &entries.back();
      }
    }
    initialized.store(true, std::memory_order_release);
  });
}

usint StdLatticeParm::FindRingDim(DistributionType distType, SecurityLevel minSecLev, usint logQ) {
  initializeLookups();
  if (distType < 0 || distType > 2 || minSecLev < 0 || minSecLev > 2) return 0;
  usint previous = 0;
  for (const auto& [maxQ, entry] : byLogQ[distType][minSecLev]) {
    // byLogQ is ordered by modulus bits, so the first entry whose maximum reaches logQ wins. For
    // example, with maxima of 50 and 110, a logQ of 100 returns the ring dimension of the 110-bit
    // entry.
    if (maxQ >= logQ && previous < logQ) return entry->getRingDim();
    previous = maxQ;
  }
  return 0;
}

usint StdLatticeParm::FindMaxQ(DistributionType distType, SecurityLevel minSecLev, usint ringDim) {
  initializeLookups();
  if (distType < 0 || distType > 2 || minSecLev < 0 || minSecLev > 2) return 0;
  const auto& table = byRing[distType][minSecLev];
  auto it = table.find(ringDim);
  return it == table.end() ? 0 : it->second->getMaxLogQ();
}

}  // namespace tilecrypt::palisade
