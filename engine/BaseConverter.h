#ifndef TILECRYPT_ENGINE_BASECONVERTER_H
#define TILECRYPT_ENGINE_BASECONVERTER_H

// Fast (approximate) RNS base conversion from a base B = {b_i} to moduli
// {c_j}: x -> sum_i [x_i * (B/b_i)^-1]_{b_i} * (B/b_i) mod c_j. The result is
// x + u*B for some 0 <= u < |B|, which key switching tolerates (mod-up) or
// corrects for (mod-down).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Modular.h"
#include "engine/RnsBase.h"

namespace tilecrypt::engine {

class BaseConverter {
 public:
  BaseConverter() = default;
  BaseConverter(const RnsBase& from, const std::vector<Modulus>& to);

  size_t fromSize() const { return from_.size(); }
  size_t toSize() const { return to_.size(); }
  const RnsBase& from() const { return from_; }
  const std::vector<Modulus>& to() const { return to_; }

  // in[i] points at n coefficients modulo b_i (in [0, b_i)); out[j] receives
  // n coefficients modulo c_j. Coefficient blocks run in parallel when large.
  void convert(const uint64_t* const* in, uint64_t* const* out, size_t n) const;

  // (B/b_i) mod c_target for i = 0 .. fromSize-1.
  const uint64_t* matrixRow(size_t target) const { return matrix_.data() + target * from_.size(); }

 private:
  RnsBase from_;
  std::vector<Modulus> to_;
  // (B/b_i) mod c_j, indexed [j * fromSize + i].
  std::vector<uint64_t> matrix_;
};

}  // namespace tilecrypt::engine

#endif
