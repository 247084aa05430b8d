/*
 * Maps the SEAL-style NTT calls onto the engine's tables and computes modular inverses with the
 * extended Euclidean algorithm.
 */
#include "platform/seal/Util.h"

namespace tilecrypt::seal::util {

void ntt_negacyclic_harvey(uint64_t* operand, const NTTTables& tables) { tables.engine().forward(operand); }

void inverse_ntt_negacyclic_harvey(uint64_t* operand, const NTTTables& tables) { tables.engine().inverse(operand); }

// This runs the same full inverse as the non-lazy call, so its output is reduced as well.
void inverse_ntt_negacyclic_harvey_lazy(uint64_t* operand, const NTTTables& tables) {
  tables.engine().inverse(operand);
}

bool try_invert_uint_mod(uint64_t value, const Modulus& modulus, uint64_t& result) {
  const uint64_t m = modulus.value();
  if (m < 2) return false;
  value %= m;
  if (value == 0) return false;
  // Extended Euclid on signed 128-bit integers.
  __int128 r0 = m, r1 = value, t0 = 0, t1 = 1;
  while (r1 != 0) {
    __int128 q = r0 / r1;
    __int128 r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    __int128 t2 = t0 - q * t1;
    t0 = t1;
    t1 = t2;
  }
  if (r0 != 1) return false;
  if (t0 < 0) t0 += m;
  result = static_cast<uint64_t>(t0);
  return true;
}

}  // namespace tilecrypt::seal::util
