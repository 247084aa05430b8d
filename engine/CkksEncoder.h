#ifndef TILECRYPT_ENGINE_CKKSENCODER_H
#define TILECRYPT_ENGINE_CKKSENCODER_H

// CKKS encoding through the canonical embedding. Slot k holds the value of
// the message polynomial at zeta^(5^k), zeta = exp(i*pi/N); the slots at
// zeta^(-5^k) hold the conjugates, so the polynomial is real. Rotating the
// slots left by r is the automorphism X -> X^(5^r); conjugation is
// X -> X^(2N-1). Encoding and decoding run a length-N/2 FFT.
//
// A value v encodes as round(v * scale) in the coefficients; coefficients
// beyond 64 bits are rounded exactly and reduced word by word. Encoding fails
// (std::invalid_argument) when a scaled coefficient reaches a quarter of the
// level's modulus or a value is not finite.

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "engine/CkksContext.h"
#include "engine/Plaintext.h"

namespace tilecrypt::engine {

class CkksEncoder {
 public:
  explicit CkksEncoder(ContextPtr ctx);

  size_t slotCount() const { return slots_; }
  const ContextPtr& context() const { return ctx_; }

  // Fewer values than slots are padded with zeros.
  void encode(const std::vector<double>& values, double scale, size_t level, Plaintext& out) const;
  void encode(const std::vector<std::complex<double>>& values, double scale, size_t level,
              Plaintext& out) const;
  // The same value in every slot.
  void encode(double value, double scale, size_t level, Plaintext& out) const;
  void encode(std::complex<double> value, double scale, size_t level, Plaintext& out) const;

  void decode(const Plaintext& in, std::vector<double>& out) const;
  void decode(const Plaintext& in, std::vector<std::complex<double>>& out) const;

  // Real coefficients of a plaintext divided by its scale (for inspection).
  std::vector<double> coefficients(const Plaintext& in) const;

 private:
  void encodeCoefficients(const double* coeffs, double scale, size_t level, Plaintext& out) const;
  void fft(std::complex<double>* a, bool inverse) const;

  ContextPtr ctx_;
  size_t n_ = 0;
  size_t slots_ = 0;
  int logSlots_ = 0;
  std::vector<std::complex<double>> roots_;      // exp(2 pi i k / slots), k < slots/2
  std::vector<std::complex<double>> twist_;      // zeta^j, j < slots
  std::vector<uint32_t> slotIndex_;              // slot k -> FFT index (5^k - 1)/4
  std::vector<uint32_t> bitrev_;
};

}  // namespace tilecrypt::engine

#endif
