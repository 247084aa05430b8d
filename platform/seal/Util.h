#ifndef TILECRYPT_PLATFORM_SEAL_UTIL_H
#define TILECRYPT_PLATFORM_SEAL_UTIL_H

// Number-theoretic helpers: the negacyclic NTT of one prime and modular
// inversion.

#include <cstddef>
#include <cstdint>

#include "engine/Ntt.h"
#include "platform/seal/Common.h"

namespace tilecrypt::seal::util {

// The NTT of one prime of a parameter set; refers to the engine's tables,
// which live as long as the context that made them.
class NTTTables {
 public:
  explicit NTTTables(const engine::NttTables& tables) : tables_(&tables), modulus_(tables.modulus().value()) {}

  size_t coeff_count() const { return tables_->size(); }
  int coeff_count_power() const { return tables_->logSize(); }
  const Modulus& modulus() const { return modulus_; }
  const engine::NttTables& engine() const { return *tables_; }

 private:
  const engine::NttTables* tables_;
  Modulus modulus_;
};

// In-place transforms of one residue row (N values) between coefficient and
// NTT form, in the order the engine stores NTT values. Outputs are reduced.
void ntt_negacyclic_harvey(uint64_t* operand, const NTTTables& tables);
void inverse_ntt_negacyclic_harvey(uint64_t* operand, const NTTTables& tables);
void inverse_ntt_negacyclic_harvey_lazy(uint64_t* operand, const NTTTables& tables);

// result = value^-1 mod modulus when it exists (then true), else false.
bool try_invert_uint_mod(uint64_t value, const Modulus& modulus, uint64_t& result);

}  // namespace tilecrypt::seal::util

#endif
