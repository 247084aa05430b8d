#ifndef SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H
#define SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "hebase/Encoder.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {

class HeContext;
class CTile;
class SealBootstrapUtils;

/// CKKS bootstrapping of the SEAL backend. A ciphertext is lowered to chain
/// index 0, raised to the encoding chain index (sparse-secret
/// encapsulation), moved from coefficients to slots, reduced modulo the
/// first prime of the chain, and moved back, ending at the target chain
/// index. Real data (also duplicated reals) takes the real path; with
/// supportComplexData both halves of the slots are kept.
///
/// The transforms are prepared at the first bootstrapping (computed, or
/// loaded from the files of earlier runs), under a lock; afterwards
/// bootstrap may be called from several threads.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Throws std::invalid_argument for a range other than the default and
  /// std::runtime_error for a chain too short for the configuration.
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  /// The transforms and the reduction only: no lowering, no raising.
  void bootstrapMockup(CTile& c) const override;

  void internalBootstrapReal(CTile& c) const;
  void internalBootstrapComplex(CTile& c) const;
  void dropChainIndexTo0(CTile& c) const;
  void remod(CTile& c) const;
  std::pair<CTile, CTile> coef2slot(const CTile& c) const;
  void mod(CTile& c) const;
  void modComplex(CTile& a, CTile& b) const;
  void modByMockSin(CTile& c) const;
  void modByMockMod(CTile& c) const;
  void slot2coef(CTile& c) const;
  void slot2coefComplex(CTile& a, CTile& b) const;

  /// The utilities, with their transforms prepared.
  const SealBootstrapUtils& getUtils() const;

private:
  std::unique_ptr<SealBootstrapUtils> utils;
  Encoder encoder;
  int numSlots;
  uint64_t firstMod;
  mutable std::once_flag preparedFlag;

  /// The test reductions: every real part x becomes reduce(x, R), decrypted
  /// and encrypted again at the decoding chain index.
  void modByMock(CTile& c, double (*reduce)(double, double)) const;
};

} // namespace tilecrypt

#endif
