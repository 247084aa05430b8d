#ifndef TILECRYPT_ENGINE_CPUFEATURES_H
#define TILECRYPT_ENGINE_CPUFEATURES_H

// Runtime selection of the hand-vectorised kernels. The portable kernels are
// always built; the vector ones run only when the processor has the
// instructions and vector kernels are enabled (they are by default; setting
// the environment variable TILECRYPT_ENGINE_PORTABLE=1 disables them at start).
// The most capable kernels run: AVX-512 IFMA, else AVX2 with FMA for primes
// below 2^50; AVX-512 F for larger primes, else the portable code.

namespace tilecrypt::engine {

// AVX-512 F/DQ/VL with the 52-bit integer multiply-add (IFMA) extension.
bool cpuHasAvx512Ifma();
// AVX-512 F/DQ/VL (the 64-bit kernels).
bool cpuHasAvx512();
// AVX2 with FMA (the double-precision kernels, primes below 2^50).
bool cpuHasAvx2Fma();

bool vectorKernelsEnabled();
// Switches the vector kernels on or off for the whole process (used by tests
// to exercise both paths). Returns the previous setting.
bool setVectorKernelsEnabled(bool enabled);

// Runs the AVX2 kernels where AVX-512 ones would (to measure and test what
// processors with AVX2 alone do); also set at start by the environment
// variable TILECRYPT_ENGINE_AVX2=1. Returns the previous setting.
bool avx2KernelsForced();
bool setAvx2KernelsForced(bool forced);

// True when the IFMA kernels may run now.
inline bool useIfmaKernels() { return vectorKernelsEnabled() && !avx2KernelsForced() && cpuHasAvx512Ifma(); }
// True when the 64-bit AVX-512 kernels may run now (primes the IFMA kernels cannot take).
inline bool useAvx512Kernels() { return vectorKernelsEnabled() && !avx2KernelsForced() && cpuHasAvx512(); }
// True when the double-precision AVX2 kernels run for primes below 2^50
// (wherever the IFMA kernels do not).
inline bool useAvx2FmaKernels() { return vectorKernelsEnabled() && cpuHasAvx2Fma() && !useIfmaKernels(); }

}  // namespace tilecrypt::engine

#endif
