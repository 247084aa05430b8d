#ifndef TILECRYPT_ENGINE_BOOTSTRAPPER_H
#define TILECRYPT_ENGINE_BOOTSTRAPPER_H

// CKKS bootstrapping of the engine (full slots), in two orders:
//
//   ModRaiseFirst:    ModRaise -> CoeffToSlot -> EvalMod -> SlotToCoeff; the
//                     input may sit at level 0 and comes back at the plan's
//                     output level.
//   SlotToCoeffFirst: SlotToCoeff at the input's level (dropped to
//                     slotToCoeffLevels() first, which it consumes down to
//                     level 0) -> ModRaise -> CoeffToSlot -> EvalMod.
//
// ModRaise lifts the level-0 ciphertext to the top level: it then holds
// t = m + q_0 I with a small integer polynomial I (|I| <= rangeBound() with
// overwhelming probability when the raise goes through the sparse secret of
// the encapsulation keys, or when the secret itself is that sparse).
// CoeffToSlot and SlotToCoeff are the embedding's butterfly stages grouped
// into one layer per level, each layer a baby-step/giant-step product with
// hoisted baby rotations and precomputed plaintexts (see SlotTransform.h).
// After CoeffToSlot the slots hold t_lo + i t_hi (divided by q_0 K', K' =
// rangeBound() + 1); conjugation splits real and imaginary parts without a
// level. EvalMod approximates sin(2 pi x) / (2 pi) = x - I (x = t / q_0):
// a Chebyshev interpolant of a scaled cos(2 pi (x - 1/4) / 2^r) followed by
// r double-angle steps u <- u^2 - a (the scaling folded into the constants,
// so each step is one product); the plan picks r and the degree that give
// the smallest error within the levels it has.
//
// Packing: complex input (two EvalMods), real input (one EvalMod: the
// imaginary part of the coefficient vector is never needed), or one complex
// input a + i b giving two real outputs a and b (bootstrapTwoReal).
// Extended range: inputs with |x| <= 2^kExtendedRangeBits are multiplied by
// 2^-kExtendedRangeBits first (one more level from the input) and by the
// integer 2^kExtendedRangeBits afterwards; the error grows by the same
// factor. The default range is |x| <= 1.
//
// Scales: the output carries exactly the requested scale (by default the
// input's); every constant is encoded at the scale that makes its rescale
// land on the next step's scale, so the chain's primes may differ in size.
// The EvalMod primes should be close to one another (the Chebyshev powers
// square their scales) and the output level must hold a scale of about
// q_0 times the output scale over the input scale.

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/ChebyshevEval.h"
#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/CkksEncoder.h"
#include "engine/CkksParams.h"
#include "engine/Evaluator.h"
#include "engine/Keys.h"
#include "engine/ModulusRaiser.h"
#include "engine/SlotTransform.h"

namespace tilecrypt::engine {

// Parameters for bootstrapping: q_0 of firstBits, outputLevel scaled primes
// about 2^scaleBits (as createScaledChainParams, levels 1 .. outputLevel),
// then bootLevels primes of bootBits for the bootstrapping stages (large
// primes keep the transforms' constants precise), then the special primes.
CkksParams createBootstrapParams(size_t polyDegree, int firstBits, int scaleBits, size_t outputLevel,
                                 size_t bootLevels, int bootBits, const std::vector<int>& specialBits,
                                 size_t dnum = 0, int securityLevel = 128);

enum class BootstrapOrder { ModRaiseFirst, SlotToCoeffFirst };
enum class BootstrapPacking { Complex, Real };

// Inputs up to 2^8 in magnitude with the extended range.
constexpr int kExtendedRangeBits = 8;

struct BootstrapOptions {
  BootstrapOrder order = BootstrapOrder::ModRaiseFirst;
  // Level of a bootstrapped ciphertext.
  size_t outputLevel = 0;
  // Levels of each linear stage; 0 lets the plan choose. SlotToCoeffFirst
  // defaults to 3 SlotToCoeff levels.
  size_t coeffToSlotLevels = 0;
  size_t slotToCoeffLevels = 0;
  // Hamming weight of the sparse secret around ModRaise (it bounds |I|);
  // 0: kEncapsulationHammingWeight, at most half the degree.
  size_t hammingWeight = 0;
};

class BootstrapPlan {
 public:
  // Distributes the levels between the top level and the output level
  // (std::invalid_argument when they cannot hold the stages).
  BootstrapPlan(const CkksContext& ctx, const BootstrapOptions& options);

  BootstrapOrder order() const { return order_; }
  size_t slots() const { return slots_; }
  size_t topLevel() const { return top_; }
  size_t outputLevel() const { return output_; }
  size_t coeffToSlotLevels() const { return cts_; }
  size_t evalModLevels() const { return evalMod_; }
  size_t slotToCoeffLevels() const { return stc_; }
  // Lowest input level: SlotToCoeff's levels first (SlotToCoeffFirst) or 0,
  // plus one with the extended range.
  size_t minInputLevel(bool extendedRange) const;
  size_t hammingWeight() const { return hammingWeight_; }
  // Bound K on |I| after ModRaise.
  size_t rangeBound() const { return rangeBound_; }
  size_t doubleAngles() const { return doubleAngles_; }
  size_t polynomialDegree() const { return coeffs_.size() - 1; }
  const std::vector<double>& polynomial() const { return coeffs_; }
  size_t babySteps() const { return babySteps_; }
  // Cleartext estimate of the largest error of EvalMod (before noise) in
  // units of q_0.
  double evalModError() const { return evalModError_; }

  // Level at which EvalMod starts and ends.
  size_t evalModInputLevel() const;
  size_t evalModOutputLevel() const;
  // Butterfly layers in application order: CoeffToSlot without its
  // normalization, SlotToCoeff for complex values.
  std::vector<DiagonalMatrix> coeffToSlotLayers() const;
  std::vector<DiagonalMatrix> slotToCoeffLayers() const;
  // Left rotation steps of every layer (the rotation-key list); bootstrapping
  // also needs the conjugation key and the relinearization key.
  std::vector<long> rotationSteps() const;

 private:
  BootstrapOrder order_;
  size_t slots_ = 0, logSlots_ = 0, top_ = 0, output_ = 0;
  size_t cts_ = 0, evalMod_ = 0, stc_ = 0;
  size_t hammingWeight_ = 0, rangeBound_ = 0, doubleAngles_ = 0, babySteps_ = 2;
  std::vector<double> coeffs_;
  double evalModError_ = 0;
};

// Keys of bootstrapping: relinearization, the plan's rotations with
// conjugation, and (for a dense secret) the encapsulation keys.
struct BootstrapKeys {
  const RelinKeys* relin = nullptr;
  const GaloisKeys* galois = nullptr;
  const EncapsulationKeys* encapsulation = nullptr;  // null: plain raise (sparse secret)
};

class Bootstrapper {
 public:
  // Encodes every transform plaintext of the plan (the boot constants).
  Bootstrapper(ContextPtr ctx, const BootstrapPlan& plan);

  const BootstrapPlan& plan() const { return plan_; }
  const ContextPtr& context() const { return ctx_; }
  // Bytes of the precomputed plaintexts.
  size_t constantsBytes() const;

  // a at minInputLevel() or above (relinearized, rescaled) comes back at the
  // plan's output level with `outputScale` (0: its own scale). Fails with
  // std::invalid_argument, a unchanged, for missing keys or a low level.
  void bootstrap(Ciphertext& a, const BootstrapKeys& keys, BootstrapPacking packing = BootstrapPacking::Complex,
                 bool extendedRange = false, double outputScale = 0) const;
  // in = a + i b with real a, b: outReal holds a, outImag holds b.
  void bootstrapTwoReal(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag, const BootstrapKeys& keys,
                        bool extendedRange = false, double outputScale = 0) const;

 private:
  enum class Output { Complex, Real, TwoReal };
  void run(const Ciphertext& in, Output out, bool extendedRange, double outputScale, const BootstrapKeys& keys,
           Ciphertext& first, Ciphertext& second) const;
  // x (slots in [-1, 1] times K') to (x - I) at the output level with `scale`.
  Ciphertext evalMod(const Ciphertext& x, const RelinKeys& relin, double scale) const;

  ContextPtr ctx_;
  BootstrapPlan plan_;
  Evaluator eval_;
  std::unique_ptr<ModulusRaiser> raiser_;
  ChebyshevEvaluator cheb_;
  std::vector<LinearTransform> cts_, stc_, stcReal_;
  std::vector<double> alphas_;  // scaling of the double-angle steps
  std::vector<long> steps_;     // the plan's rotation steps (keys checked per call)
  double stcHeadroom_ = 1;      // divided out by SlotToCoeff's last layer
};

}  // namespace tilecrypt::engine

#endif
