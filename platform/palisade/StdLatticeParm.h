#ifndef TILECRYPT_PLATFORM_PALISADE_STDLATTICEPARM_H
#define TILECRYPT_PLATFORM_PALISADE_STDLATTICEPARM_H

// PALISADE's standard lattice parameter tables: for a distribution and a
// security level, the largest modulus (bits) of each ring dimension.
// Distribution 2 (ternary secrets) holds the engine's security table; the
// other distributions are empty (the engine has ternary secrets only).

#include <atomic>
#include <map>

#include "platform/palisade/PkeConstants.h"

namespace tilecrypt::palisade {

class StdLatticeParm {
 public:
  StdLatticeParm(DistributionType distType, usint ringDim, SecurityLevel minSecLev, usint maxLogQ)
      : distType_(distType), ringDim_(ringDim), minSecLev_(minSecLev), maxLogQ_(maxLogQ) {}

  DistributionType getDistType() const { return distType_; }
  usint getRingDim() const { return ringDim_; }
  SecurityLevel getMinSecLev() const { return minSecLev_; }
  usint getMaxLogQ() const { return maxLogQ_; }

  // Tables by [distribution][level], keyed by ring dimension and by maximal
  // modulus bits. Filled by initializeLookups (idempotent, thread-safe).
  static std::map<usint, const StdLatticeParm*> byRing[3][3];
  static std::map<usint, const StdLatticeParm*> byLogQ[3][3];
  // Set once the tables are filled (they are read-only from then on).
  static std::atomic<bool> initialized;
  static void initializeLookups();

  // The smallest ring dimension whose maximal modulus reaches logQ, 0 when
  // none (level 3, not set, gives 0 as well).
  static usint FindRingDim(DistributionType distType, SecurityLevel minSecLev, usint logQ);
  // The maximal modulus bits of a ring dimension, 0 when it has no entry.
  static usint FindMaxQ(DistributionType distType, SecurityLevel minSecLev, usint ringDim);

 private:
  DistributionType distType_;
  usint ringDim_;
  SecurityLevel minSecLev_;
  usint maxLogQ_;
};

}  // namespace tilecrypt::palisade

#endif
