#ifndef SRC_AI_TENSORCIRCUITUTILS_H
#define SRC_AI_TENSORCIRCUITUTILS_H

#include <memory>
#include <string>
#include <vector>

#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class HeContext;
class TcNode;
class TensorDimensionMapping;
class TileTensor;
class TTShape;

/// What the encrypted layers need around tile tensors. Nothing here decrypts
/// except the explicit logical-tensor extraction and comparison (used in
/// tests and diagnostics) and the node prints at extra-detailed verbosity on
/// a context that holds the secret key.
class TensorCircuitUtils
{
public:
  TensorCircuitUtils() = delete;

  /// The content (decrypted when encrypted, which needs the secret key)
  /// divided by the scale, in the original dimensions of the mapping.
  static DoubleTensor extractLogicalTensor(const TileTensor& tt,
                                           const TensorDimensionMapping& mapping,
                                           double scale);

  /// Throws std::runtime_error when some element of the result's logical
  /// tensor is off by more than maxAbs and by a relative error above 1e-3;
  /// the message names both errors. A result dimension of size 1 is
  /// repeated to the expected size first (a duplicated dimension); a longer
  /// one (a batch filled up to its tile size) is cut to the expected size.
  static void compareWithExpected(const CTileTensor& result,
                                  const TensorDimensionMapping& mapping,
                                  double scale,
                                  const DoubleTensor& expected,
                                  double maxAbs,
                                  bool verbose,
                                  const std::string& title = "");

  /// With automatic bootstrapping: whether an operation consuming `levels`
  /// chain indexes would leave the tensor below the minimal chain index for
  /// bootstrapping. Throws std::invalid_argument when it is already below.
  static bool isBootstrapNeeded(const CTileTensor& c, int levels);
  static void bootstrapIfNeededInPlace(CTileTensor& c, int levels, bool verbose);
  /// The given pointer when nothing is needed, else a bootstrapped copy.
  static std::shared_ptr<const CTileTensor> bootstrapIfNeeded(
    std::shared_ptr<const CTileTensor> c,
    int levels,
    bool verbose);

  /// Sums a gradient in an output's layout down to an input's layout
  /// `shape`: over the dimensions where the input has original size 1; where
  /// the gradient already has size 1 there, it is multiplied by
  /// outputSizes[d] (unless outputSizes is empty). Then duplicates where the
  /// input is fully duplicated.
  static void reduceSumToShape(CTileTensor& c,
                               const TTShape& shape,
                               const std::vector<int>& outputSizes);

  /// One line: title, mapping and logical shape, scale; a null mapping or a
  /// scale of 0 or below shows as "unknown".
  static void printTensorMetadata(const std::string& title,
                                  const TensorDimensionMapping* mapping,
                                  const TTShape& shape,
                                  double scale);
  static void printNodeInputsInfo(
    const TcNode& node,
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    bool gradients);
  static void printNodeWeightsInfo(const TcNode& node);
  static void printOutputInfo(const TcNode& node,
                              const CTileTensor& output,
                              bool gradient);

  /// The logical tensor packed by the mapping into `shape` and encrypted at
  /// the chain index.
  static CTileTensor packLogicalTensor(const HeContext& he,
                                       const DoubleTensor& logical,
                                       const TTShape& shape,
                                       const TensorDimensionMapping& mapping,
                                       int chainIndex);

  /// The block matrix product b x a (MatrixEvaluator, tile layout (d, d, t))
  /// computed homomorphically: a plaintext b is encrypted under the public
  /// key at a's chain index first, so a is never decrypted. The result's
  /// first dimension is b's, the others a's; its chain index is the one the
  /// product consumed down to.
  static CTileTensor matrixMultiplication(const CTileTensor& a,
                                          const TensorDimensionMapping& aMapping,
                                          const TileTensor& b,
                                          const TensorDimensionMapping& bMapping);
};

} // namespace tilecrypt

#endif
