/*
 * Converts residues from base B to the target moduli in two stages. The constructor fills matrix_
 * once with (B/b_i) mod c_j. convert() then works on blocks of 256 coefficients handed out by
 * parallelFor. For each block it first scales every input residue by (B/b_i)^-1 mod b_i, using
 * Shoup multiplication. It then forms each target residue as a dot product of those scaled values
 * with the matching matrix_ row.
 */
#include "engine/BaseConverter.h"

#include <algorithm>

#include "engine/Parallel.h"

namespace tilecrypt::engine {

BaseConverter::BaseConverter(const RnsBase& from, const std::vector<Modulus>& to)
    : from_(from), to_(to) {
  const size_t k = from_.size();
  matrix_.resize(to_.size() * k);
  for (size_t j = 0; j < to_.size(); ++j) {
    for (size_t i = 0; i < k; ++i) {
      // The punctured product B/b_i is larger than one word, so modWord reduces it word by word
      // into c_j.
      matrix_[j * k + i] = bigint::modWord(from_.puncturedProduct(i), to_[j]);
    }
  }
}

void BaseConverter::convert(const uint64_t* const* in, uint64_t* const* out, size_t n) const {
  const size_t k = from_.size();
  const size_t m = to_.size();
  constexpr size_t kBlock = 256;
  // Partial sums stay below 2^127 for at most 32 products of two 61-bit values.
  constexpr size_t kLazyTerms = 32;
  const size_t blocks = (n + kBlock - 1) / kBlock;
  // The second argument estimates the work per block as kBlock * k * (m + 1) multiplications: k
  // for the scaling stage and k * m for the dot products.
  parallelFor(blocks, kBlock * k * (m + 1), [&](size_t b) {
    const size_t start = b * kBlock;
    const size_t len = std::min(kBlock, n - start);
    // The stack buffer covers up to 8 input moduli. For larger bases, ys is switched to a heap
    // vector of kBlock * k words.
    uint64_t y[kBlock * 8];
    std::vector<uint64_t> yHeap;
    uint64_t* ys = y;
    if (k > 8) {
      yHeap.resize(kBlock * k);
      ys = yHeap.data();
    }
    for (size_t i = 0; i < k; ++i) {
      const uint64_t q = from_[i].value();
      const ShoupConst& c = from_.invPunctured(i);
      const uint64_t* src = in[i] + start;
      uint64_t* dst = ys + i * kBlock;
      for (size_t t = 0; t < len; ++t) dst[t] = mulShoup(src[t], c.value, c.shoup, q);
    }
    for (size_t j = 0; j < m; ++j) {
      const Modulus& mod = to_[j];
      const uint64_t* row = matrix_.data() + j * k;
      uint64_t* dst = out[j] + start;
      // Up to 32 terms accumulate in 128 bits before a single reduction. For more terms, the sum
      // is reduced after each group of 32 and the result carried into the next group. With k = 40,
      // for example, that is one group of 32 and one of 8.
      if (k <= kLazyTerms) {
        for (size_t t = 0; t < len; ++t) {
          u128 acc = 0;
          for (size_t i = 0; i < k; ++i) acc += static_cast<u128>(ys[i * kBlock + t]) * row[i];
          dst[t] = reduce128(acc, mod);
        }
      } else {
        for (size_t t = 0; t < len; ++t) {
          uint64_t r = 0;
          for (size_t i0 = 0; i0 < k; i0 += kLazyTerms) {
            u128 acc = r;
            const size_t i1 = std::min(k, i0 + kLazyTerms);
            for (size_t i = i0; i < i1; ++i) acc += static_cast<u128>(ys[i * kBlock + t]) * row[i];
            r = reduce128(acc, mod);
          }
          dst[t] = r;
        }
      }
    }
  });
}

}  // namespace tilecrypt::engine
