#ifndef TILECRYPT_ENGINE_MESSAGEOPS_H
#define TILECRYPT_ENGINE_MESSAGEOPS_H

// Operations on the encoded message that the stand-ins' libraries offer
// beside the evaluator's arithmetic.
//
// - raisePlaintextLevel: a plaintext moved to a higher level by the exact
//   centred lift of its coefficients (the message and scale are unchanged).
//   The lift is exact for every coefficient below a quarter of the level's
//   modulus, which the encoder guarantees.
// - multiplyByImaginaryUnit: every slot times i, as a multiplication by the
//   monomial X^(N/2) (zeta^(5^k N/2) = i for every slot k): exact, no level,
//   no change of scale, no key.
// - removeImaginaryPart: every slot z becomes its real part, as
//   z + conj(z) = 2 Re(z) with the scale doubled (no level is used); needs
//   the conjugation key.
//
// All of them validate their operands first and leave them unchanged on
// failure (std::invalid_argument).

#include <cstddef>

#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/Evaluator.h"
#include "engine/Keys.h"
#include "engine/Plaintext.h"

namespace tilecrypt::engine {

void raisePlaintextLevel(const CkksContext& ctx, Plaintext& p, size_t level);
void multiplyByImaginaryUnit(const CkksContext& ctx, Ciphertext& a);
void removeImaginaryPart(const Evaluator& eval, Ciphertext& a, const GaloisKeys& keys);

}  // namespace tilecrypt::engine

#endif
