#ifndef SRC_AI_TC_TCCOMPUTEFORWARDPLAIN_H
#define SRC_AI_TC_TCCOMPUTEFORWARDPLAIN_H

#include <memory>
#include <vector>

#include "math/DoubleTensor.h"

namespace tilecrypt {

class TensorCircuit;

/// Runs a tensor circuit forward on cleartext tensors and leaves every
/// node's output in the caller's vector, element i for the node of index i.
class TcComputeForwardPlain
{
public:
  explicit TcComputeForwardPlain(std::vector<DoubleTensor>& outputs);

  /// Only the first input is used. outputs must hold one element per node.
  void apply(const TensorCircuit& circuit,
             const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);

private:
  std::vector<DoubleTensor>& outputs;
};

} // namespace tilecrypt

#endif
