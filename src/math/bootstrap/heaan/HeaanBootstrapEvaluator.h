#ifndef SRC_MATH_BOOTSTRAP_HEAAN_HEAANBOOTSTRAPEVALUATOR_H
#define SRC_MATH_BOOTSTRAP_HEAAN_HEAANBOOTSTRAPEVALUATOR_H

#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {

class CTile;
class HeaanCiphertext;
class HeaanContext;

/// The bootstrap evaluator of the HEaaN backend: refreshes one complex (or
/// real) ciphertext, or two real ones at once, to the preset's chain index
/// after bootstrapping, in the default range (values within 1) or the
/// extended one.
class HeaanBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// A target chain index of -1 becomes the context's; another one than the
  /// context's is refused, as is the extended range on a preset without it.
  HeaanBootstrapEvaluator(const HeaanContext& he, const BootstrapConfig& config);
  ~HeaanBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  /// a and b hold real values; both are refreshed with one bootstrapping.
  void bootstrapReal(CTile& a, CTile& b) const override;

  /// Relinearizes c and makes every pending rescale.
  void verifyRelinRescaled(HeaanCiphertext& c) const;
};

} // namespace tilecrypt

#endif
