#ifndef SRC_AI_MODELIOENCODERIMPL_H
#define SRC_AI_MODELIOENCODERIMPL_H

#include <optional>
#include <vector>

namespace tilecrypt {

/// The layout work behind ModelIoEncoder. Today it offers the input shape
/// check shared with the plain models.
class ModelIoEncoderImpl
{
public:
  /// Accepts a given shape that matches expected up to trailing dimensions
  /// of size 1 (added or dropped) and, when batchDim is set, any size at the
  /// batch dimension.
  static void validateGivenInputShape(const std::vector<int>& given,
                                      const std::vector<int>& expected,
                                      std::optional<int> batchDim);
};

} // namespace tilecrypt

#endif
