#ifndef TILECRYPT_PLATFORM_HELIB_HELIBINTERNAL_H
#define TILECRYPT_PLATFORM_HELIB_HELIBINTERNAL_H

// Shared by the BGV and CKKS halves of the HElib stand-in.

#include <iterator>
#include <stdexcept>

#include "platform/helib/Helib.h"

namespace tilecrypt::helib::detail {

// Runs f, turning the engine's std::invalid_argument into LogicError.
template <class F>
auto translated(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    throw LogicError(e.what());
  }
}

// A CKKS context (power-of-two m); LogicError for parameters it refuses.
Context* buildCkksContext(long m, long r, long c, long bits);

// totalProduct over CKKS ciphertexts.
void ckksTotalProduct(Ctxt& out, const std::vector<Ctxt>& v);

// Drops the entries of a cache of shared rings whose ring no longer lives.
template <class Map>
void forgetExpired(Map& cache) {
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->second.expired() ? cache.erase(it) : std::next(it);
  }
}

// Reduces g modulo m into [0, m).
inline uint64_t galoisModM(long g, long m) { return static_cast<uint64_t>(((g % m) + m) % m); }

}  // namespace tilecrypt::helib::detail

#endif
