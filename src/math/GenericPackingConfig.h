#ifndef SRC_MATH_GENERICPACKINGCONFIG_H
#define SRC_MATH_GENERICPACKINGCONFIG_H

#include <optional>

namespace tilecrypt {

/// How a tensor is packed when the computation that consumes it is unknown.
enum GenericPackingOption
{
  /// Pack as densely as possible; a batch dimension is not needed and is
  /// ignored when given.
  LOW_SPACE = 0,
  /// The batch dimension is never spread over slots: each element of the
  /// batch lies in tiles of its own.
  SEPARATE_ELEMENTS = 1,
  /// The batch dimension alone fills the slots.
  BATCH_PACKING = 2
};

/// User configuration of generic packing.
struct GenericPackingConfig
{
  GenericPackingOption option = LOW_SPACE;

  /// Index of the batch dimension of the tensor to pack; required by
  /// SEPARATE_ELEMENTS and BATCH_PACKING.
  std::optional<int> batchDim;
};

} // namespace tilecrypt

#endif
