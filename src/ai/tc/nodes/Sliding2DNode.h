#ifndef SRC_AI_TC_NODES_SLIDING2DNODE_H
#define SRC_AI_TC_NODES_SLIDING2DNODE_H

#include "ai/tc/nodes/TcNode.h"
#include "math/Padding2d.h"

namespace tilecrypt {

/// How validation sets a sliding window's padding.
enum PaddingMode : int32_t
{
  PADDING_VALID = 0,
  PADDING_SAME = 1,
  PADDING_EXPLICIT = 2
};

/// A two-dimensional window slid over a 4-D image: kernel sizes, strides,
/// zero padding and its mode, the saved form and the output-shape rule.
class Sliding2DNode : public TcNode
{
public:
  int kernelRows = 0;
  int kernelCols = 0;
  int strideRows = 0;
  int strideCols = 0;
  Padding2d padding;
  int paddingMode = PADDING_EXPLICIT;

  Sliding2DNode();
  explicit Sliding2DNode(const std::vector<std::string>& weightNames);
  Sliding2DNode(const Sliding2DNode& src) = default;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  /// Refuses kernel sizes and strides below 1, a negative padding and a
  /// window larger than the padded image.
  void stepValidateAndInitPlainInfo() override;

protected:
  /// [batch, ...] in the circuit's layout to [rows, cols, channels, batch].
  DoubleTensor toKernelOrder(const DoubleTensor& input) const;
  /// Back from [rows, cols, channels, batch] to the circuit's layout.
  void fromKernelOrder(DoubleTensor& t) const;
  /// True when the window sums run on the circuit's own (batch-first) layout
  /// instead of the kernel order: a 4D input with a batch large enough for
  /// the kernels' inner loops, which run over the batch.
  static bool runsOnBatchFirst(const DoubleTensor& input);
};

} // namespace tilecrypt

#endif
