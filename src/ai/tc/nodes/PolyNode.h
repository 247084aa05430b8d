/*
 * Declares the polynomial activation node with its read limits, three coefficient sets and
 * scale-handling hooks. coeffs is the model's polynomial, actualCoeffs its form rescaled to the
 * current scales, and encryptedCoeffs the tiles that are saved and loaded with them.
 */
#ifndef SRC_AI_TC_NODES_POLYNODE_H
#define SRC_AI_TC_NODES_POLYNODE_H

#include "ai/tc/nodes/TcNode.h"
#include "hebase/CTile.h"
#include "math/FunctionEvaluator.h"

namespace tilecrypt {

class TTShape;

/// The polynomial activation: the square or a polynomial by its
/// coefficients (coeffs[i] multiplies x^i), with the scale algebra of the
/// encrypted activation layer.
class PolyNode : public TcNode
{
public:
  static const std::string polyActivation;
  static const std::string squareActivation;
  static constexpr int64_t MAX_TYPE_LENGTH = 10240;
  // MAX_COEFFS caps each coefficient vector that load reads; MAX_ENCRYPTED_COEFFS caps the tile
  // count.
  static constexpr int MAX_COEFFS = 100000;
  static constexpr size_t MAX_ENCRYPTED_COEFFS = 100;

  std::vector<double> coeffs;
  std::string activationType;
  // Set by computeNormFactor in normalized "poly" mode; computeActualCoeffs negates its target
  // scale when this is true.
  bool leadingCoeffNegative = false;
  // Entry i is coeffs[i] times outputScale / inputScale^i, negated when the leading coefficient is
  // negative. It is emptied by stepClearConfidentialInfo when parameters are encrypted.
  std::vector<double> actualCoeffs;
  std::vector<CTile> encryptedCoeffs;

  PolyNode();
  PolyNode(const PolyNode& src) = default;
  ~PolyNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return POLY_NODE; }
  std::string getTypeAsString() const override { return "Polynomial"; }
  /// Refuses an unknown activation type and a "poly" node without
  /// coefficients.
  void stepValidateAndInitPlainInfo() override;
  void stepClearConfidentialInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                 CTileTensor& output) const override;
  bool isOutputScaleIndependentOfInputScale() const override;
  void initScaleHandlingMembers() override;
  void setInputScaleFactor(double newScaleFactor, int index) override;
  void setOutputScaleFactor(double newScaleFactor) override;
  bool isEncryptedParameters() const override;

  /// The polynomial is exactly -x.
  bool isNegate() const;
  bool isNormalizedPolyMode() const;
  EvalType getPolyEvalType() const;
  bool getRequiresCompress(const TTShape& shape) const;
  void computeActualCoeffs();
  // Returns the magnitude of the leading coefficient in normalized "poly" mode and 1 otherwise. It
  // is non-const because it records the leading coefficient's sign.
  double computeNormFactor();

private:
  int getDegree() const;
};

} // namespace tilecrypt

#endif
