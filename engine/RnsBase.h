#ifndef TILECRYPT_ENGINE_RNSBASE_H
#define TILECRYPT_ENGINE_RNSBASE_H

// A residue number system base: pairwise coprime moduli q_0 .. q_{k-1} with
// product Q. Holds the CRT constants: the punctured products Q/q_i, their
// inverses modulo q_i, and Q itself as a multi-word integer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/BigUInt.h"
#include "engine/Modular.h"

namespace tilecrypt::engine {

class RnsBase {
 public:
  RnsBase() = default;
  // Moduli must be non-empty and pairwise coprime (std::invalid_argument otherwise).
  explicit RnsBase(const std::vector<uint64_t>& moduli);

  size_t size() const { return moduli_.size(); }
  const Modulus& operator[](size_t i) const { return moduli_[i]; }
  const std::vector<Modulus>& moduli() const { return moduli_; }
  std::vector<uint64_t> values() const;

  const bigint::Words& product() const { return product_; }
  double log2Product() const { return log2Product_; }
  const bigint::Words& puncturedProduct(size_t i) const { return punctured_[i]; }
  // (Q/q_i)^-1 mod q_i with its Shoup constant.
  const ShoupConst& invPunctured(size_t i) const { return invPunctured_[i]; }

  // The integer in [0, Q) with the given residues (one per modulus).
  bigint::Words compose(const uint64_t* residues) const;
  // The same value in (-Q/2, Q/2]: magnitude and sign.
  bigint::Words composeCentered(const uint64_t* residues, bool& negative) const;
  // Residues of a non-negative integer.
  void decompose(const bigint::Words& value, uint64_t* residues) const;

 private:
  std::vector<Modulus> moduli_;
  bigint::Words product_;
  bigint::Words halfProduct_;
  std::vector<bigint::Words> punctured_;
  std::vector<ShoupConst> invPunctured_;
  double log2Product_ = 0;
};

}  // namespace tilecrypt::engine

#endif
