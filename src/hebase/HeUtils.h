#ifndef SRC_HEBASE_HEUTILS_H
#define SRC_HEBASE_HEUTILS_H

#include <vector>

namespace tilecrypt {

/// Helpers shared by the backends.
class HeUtils
{
public:
  /// The default rotation offsets: every power of two p below numSlots, then
  /// -p unless 2p equals numSlots.
  static std::vector<int> getPowerOf2Rotations(int numSlots);

  /// Total bit length of a CKKS modulus chain with one prime per level of the
  /// fractional size and a first and a special prime of the integer plus
  /// fractional size.
  static int getCkksPolyModulusLength(int multiplicationDepth,
                                      int integerPartPrecision,
                                      int fractionalPartPrecision);
};

} // namespace tilecrypt

#endif
