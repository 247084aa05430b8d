#ifndef TILECRYPT_ENGINE_CPUFEATURES_H
#define TILECRYPT_ENGINE_CPUFEATURES_H

// Runtime selection of the hand-vectorised kernels. The portable kernels are
// always built; the vector ones run only when the processor has the
// instructions and vector kernels are enabled (they are by default; setting
// the environment variable TILECRYPT_ENGINE_PORTABLE=1 disables them at start).

namespace tilecrypt::engine {

// AVX-512 F/DQ/VL with the 52-bit integer multiply-add (IFMA) extension.
bool cpuHasAvx512Ifma();

bool vectorKernelsEnabled();
// Switches the vector kernels on or off for the whole process (used by tests
// to exercise both paths). Returns the previous setting.
bool setVectorKernelsEnabled(bool enabled);

// True when the IFMA kernels may run now.
inline bool useIfmaKernels() { return vectorKernelsEnabled() && cpuHasAvx512Ifma(); }

}  // namespace tilecrypt::engine

#endif
