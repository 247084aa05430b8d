#ifndef SRC_AI_NN_LAYERS_HE_BINARYOPLAYER_H
#define SRC_AI_NN_LAYERS_HE_BINARYOPLAYER_H

#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// The base of the layers with two encrypted inputs. One input (the stable
/// operand, input 1 - indexOfOther) keeps its tile layout; the forward pass
/// brings the other operand into it (re-layout with the scale ratio folded
/// in, or an explicit multiplication by the ratio), duplicates either
/// operand where broadcasting needs it, bootstraps both when the operation
/// would exhaust them, and hands the aligned pair to performBinaryOp.
///
/// Saved form: the HeLayer record, the BinaryOpInfo record, indexOfOther
/// (int32); a derived layer appends its own fields.
class BinaryOpLayer : public HeLayer
{
public:
  BinaryOpLayer(const HeContext& he,
                const NeuralNetContext& nnContext,
                int layerIndex);
  BinaryOpLayer(const BinaryOpLayer& other);
  ~BinaryOpLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& res) const override;
  /// Empty: the layer holds no weight tiles.
  std::map<int, int> getUsedTiles() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  // ---- Operations of the derived layers -------------------------------------

  /// The broadcasting record from the node and the input layouts; the same
  /// record each time it is called.
  virtual BinaryOpInfo deduceInfo(
    const TcNode& node,
    const std::vector<TensorDimensionMapping>& inputLayouts) const = 0;
  /// res holds the aligned other operand and receives the result.
  virtual void performBinaryOp(CTileTensor& res,
                               const CTileTensor& stable,
                               int indexOfOther) const = 0;
  /// The tile layout the re-laid-out other operand takes: by default the
  /// stable input's expected shape reduced to incomplete tile sizes and
  /// interleaving.
  virtual TTShape getNewTileLayoutForOther() const;
  /// Multiplicative depth the operation consumes (operands are bootstrapped
  /// ahead of it when automatic bootstrapping is on).
  virtual int getConsumedDepth() const { return 0; }

  // ---- Helpers --------------------------------------------------------------

  const BinaryOpInfo& getInfo() const;
  int getIndexOfOther() const { return indexOfOther; }
  bool isMultiplicativeOp() const;
  bool shouldReorderDimsAndModifyTileLayoutOfOther() const;
  bool shouldExplicitlyMultOther() const;
  void clearAndDupOtherIfNeeded(CTileTensor& other) const;
  /// Replaces the pointer by a cleared and duplicated copy when needed; the
  /// tensor it pointed to is never changed.
  void clearAndDupStableIfNeeded(
    std::shared_ptr<const CTileTensor>& stable) const;

protected:
  /// The scale ratio of the node's other operand.
  double getScaleRatio() const;

  BinaryOpInfo info;
  int indexOfOther = -1;
};

} // namespace tilecrypt

#endif
