/*
 * Builds the CRT constants for a set of coprime moduli once, in the constructor, and uses them to
 * convert between a multi-word integer and its residues: decompose reduces the integer by each
 * modulus, compose rebuilds the value in [0, Q), and composeCentered maps it to a sign and a
 * magnitude.
 */
#include "engine/RnsBase.h"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace tilecrypt::engine {

RnsBase::RnsBase(const std::vector<uint64_t>& moduli) {
  if (moduli.empty()) throw std::invalid_argument("an RNS base needs at least one modulus");
  for (size_t i = 0; i < moduli.size(); ++i) {
    // Pairs are checked before each modulus is stored, so a failing base throws without building
    // any constants.
    for (size_t j = 0; j < i; ++j) {
      if (std::gcd(moduli[i], moduli[j]) != 1) {
        throw std::invalid_argument("RNS moduli " + std::to_string(moduli[j]) + " and " +
                                    std::to_string(moduli[i]) + " are not coprime");
      }
    }
    moduli_.emplace_back(moduli[i]);
  }
  const size_t k = moduli_.size();
  product_ = {1};
  for (const auto& m : moduli_) {
    product_ = bigint::mulWord(product_, m.value());
    log2Product_ += std::log2(static_cast<double>(m.value()));
  }
  halfProduct_ = bigint::half(product_);
  punctured_.resize(k);
  invPunctured_.resize(k);
  for (size_t i = 0; i < k; ++i) {
    bigint::Words p = {1};
    for (size_t j = 0; j < k; ++j) {
      if (j != i) p = bigint::mulWord(p, moduli_[j].value());
    }
    punctured_[i] = p;
    uint64_t inv = invMod(bigint::modWord(p, moduli_[i]), moduli_[i]);
    invPunctured_[i] = ShoupConst(inv, moduli_[i].value());
  }
}

std::vector<uint64_t> RnsBase::values() const {
  std::vector<uint64_t> v;
  v.reserve(moduli_.size());
  for (const auto& m : moduli_) v.push_back(m.value());
  return v;
}

bigint::Words RnsBase::compose(const uint64_t* residues) const {
  bigint::Words acc = {0};
  for (size_t i = 0; i < moduli_.size(); ++i) {
    const uint64_t q = moduli_[i].value();
    // residues[i] is reduced first, so inputs at or above q_i are accepted. For moduli {3, 5} and
    // residues {2, 3}, y becomes {1, 1} and acc = 5 + 3 = 8.
    uint64_t y = mulShoup(reduce64(residues[i], moduli_[i]), invPunctured_[i], q);
    bigint::addInPlace(acc, bigint::mulWord(punctured_[i], y));
  }
  while (bigint::compare(acc, product_) >= 0) bigint::subInPlace(acc, product_);
  bigint::trim(acc);
  return acc;
}

bigint::Words RnsBase::composeCentered(const uint64_t* residues, bool& negative) const {
  bigint::Words v = compose(residues);
  // With Q = 15, the value 13 exceeds halfProduct_ and returns magnitude 2 with negative set.
  negative = bigint::compare(v, halfProduct_) > 0;
  if (negative) {
    bigint::Words m = product_;
    bigint::subInPlace(m, v);
    return m;
  }
  return v;
}

void RnsBase::decompose(const bigint::Words& value, uint64_t* residues) const {
  for (size_t i = 0; i < moduli_.size(); ++i) residues[i] = bigint::modWord(value, moduli_[i]);
}

}  // namespace tilecrypt::engine
