/*
 * Gives SEAL-shaped memory types over plain heap allocation. MemoryPoolHandle is just an
 * initialised flag, and MemoryManager always returns the initialised one. DynArray is a non-owning
 * read-only view, and util::Pointer owns a zero-initialised array. The allocate_* helpers refuse
 * an uninitialised handle or an overflowing size before allocating.
 */
#ifndef TILECRYPT_PLATFORM_SEAL_MEMORY_H
#define TILECRYPT_PLATFORM_SEAL_MEMORY_H

// Memory pools and arrays. The engine allocates with the standard allocator,
// so a pool handle only records whether it is usable; every initialised
// handle refers to the one global pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tilecrypt::seal {

class MemoryPoolHandle {
 public:
  MemoryPoolHandle() = default;

  static MemoryPoolHandle Global() { return MemoryPoolHandle(true); }
  // New creates no separate pool; its handle equals Global's.
  static MemoryPoolHandle New() { return MemoryPoolHandle(true); }

  explicit operator bool() const { return initialized_; }
  // Only the flag is compared, so two initialised handles are always equal, and so are two
  // default-constructed ones.
  bool operator==(const MemoryPoolHandle& o) const { return initialized_ == o.initialized_; }
  bool operator!=(const MemoryPoolHandle& o) const { return !(*this == o); }

 private:
  explicit MemoryPoolHandle(bool initialized) : initialized_(initialized) {}
  bool initialized_ = false;
};

class MemoryManager {
 public:
  MemoryManager() = delete;
  static MemoryPoolHandle GetPool() { return MemoryPoolHandle::Global(); }
};

// A read-only view of the coefficient array of a plaintext or ciphertext.
template <class T>
class DynArray {
 public:
  DynArray() = default;
  // Holds a raw pointer without ownership; it stays valid only while the storage it was made from
  // is alive and not reallocated.
  DynArray(const T* data, size_t size, size_t capacity) : data_(data), size_(size), capacity_(capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const T* cbegin() const { return data_; }
  const T* cend() const { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  // Unchecked access; at below throws std::out_of_range for any index at or past size.
  const T& operator[](size_t i) const { return data_[i]; }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("index must be within [0, size)");
    return data_[i];
  }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

namespace util {

// An owned array allocated "from a pool".
template <class T>
class Pointer {
 public:
  Pointer() = default;
  // The trailing parentheses value-initialise the array, so numeric elements start at zero.
  explicit Pointer(size_t count) : data_(new T[count]()), size_(count) {}

  T* get() { return data_.get(); }
  const T* get() const { return data_.get(); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return static_cast<bool>(data_); }
  bool is_set() const { return static_cast<bool>(data_); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
};

inline Pointer<uint64_t> allocate_uint(size_t count, const MemoryPoolHandle& pool) {
  // An uninitialised handle is refused even though allocation ignores the pool, matching the pool
  // rule of the wrappers.
  if (!pool) throw std::invalid_argument("pool is uninitialized");
  return Pointer<uint64_t>(count);
}

inline Pointer<uint64_t> allocate_poly(size_t coeff_count, size_t coeff_modulus_size,
                                       const MemoryPoolHandle& pool) {
  // Guards the product against size_t overflow; the zero test avoids dividing by zero. On 64-bit,
  // 2^62 coefficients with 8 primes throws, and 0 primes yields an empty allocation.
  if (coeff_modulus_size != 0 && coeff_count > SIZE_MAX / coeff_modulus_size) {
    throw std::logic_error("unsigned overflow");
  }
  return allocate_uint(coeff_count * coeff_modulus_size, pool);
}

}  // namespace util

}  // namespace tilecrypt::seal

#endif
