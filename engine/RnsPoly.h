#ifndef TILECRYPT_ENGINE_RNSPOLY_H
#define TILECRYPT_ENGINE_RNSPOLY_H

// A polynomial of Z[X]/(X^N + 1) in RNS form: one row of N residues per
// modulus, rows stored one after the other. Which moduli the rows belong to
// is known to the owner (a plaintext, ciphertext or key at some level); the
// flag `ntt` says whether the rows hold NTT values or coefficients.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tilecrypt::engine {

// Leaves words made by resize() uninitialised (explicit values still fill).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class RnsPoly {
 public:
  RnsPoly() = default;
  RnsPoly(size_t n, size_t rows, bool ntt = true) : n_(n), rows_(rows), ntt_(ntt), data_(n * rows, 0) {}

  size_t degree() const { return n_; }
  size_t rows() const { return rows_; }
  bool isNtt() const { return ntt_; }
  void setNtt(bool ntt) { ntt_ = ntt; }

  uint64_t* row(size_t i) { return data_.data() + i * n_; }
  const uint64_t* row(size_t i) const { return data_.data() + i * n_; }
  uint64_t* data() { return data_.data(); }
  const uint64_t* data() const { return data_.data(); }
  size_t wordCount() const { return data_.size(); }

  void resize(size_t n, size_t rows) {
    n_ = n;
    rows_ = rows;
    data_.assign(n * rows, 0);
  }
  // For a caller that writes every value next: reuses the storage and
  // leaves the values unspecified (no zero-fill).
  void resizeForOverwrite(size_t n, size_t rows) {
    n_ = n;
    rows_ = rows;
    data_.resize(n * rows);
  }
  // Keeps the first `rows` rows. The storage shrinks only when a third or
  // more of it would be unused, so that successive rescalings stay cheap.
  void truncateRows(size_t rows) {
    if (rows < rows_) {
      rows_ = rows;
      data_.resize(n_ * rows);
      if (data_.capacity() > data_.size() + data_.size() / 2) data_.shrink_to_fit();
    }
  }
  void setZero() { std::fill(data_.begin(), data_.end(), 0); }

  bool operator==(const RnsPoly& o) const {
    return n_ == o.n_ && rows_ == o.rows_ && ntt_ == o.ntt_ && data_ == o.data_;
  }

 private:
  size_t n_ = 0;
  size_t rows_ = 0;
  bool ntt_ = true;
  std::vector<uint64_t, DefaultInitAllocator<uint64_t>> data_;
};

}  // namespace tilecrypt::engine

#endif
