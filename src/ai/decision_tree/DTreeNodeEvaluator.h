#ifndef SRC_AI_DECISION_TREE_DTREENODEEVALUATOR_H
#define SRC_AI_DECISION_TREE_DTREENODEEVALUATOR_H

#include <iostream>

#include "hebase/CTile.h"
#include "hebase/Tile.h"

namespace tilecrypt {

class HeContext;

/// The ciphertext arithmetic of an encrypted decision tree: comparing an
/// input with a threshold, negating a comparison, adding up a leaf's score
/// along its path and turning the score into the leaf's contribution.
/// Implementations hold no mutable state and may run on many threads at
/// once.
class DTreeNodeEvaluator
{
public:
  virtual ~DTreeNodeEvaluator();

  /// About 1 where x is above the threshold, 0 below it, 0.5 at equality.
  virtual CTile compare(const CTile& x, const Tile& threshold) const = 0;
  /// 1 - c.
  virtual CTile negateCompRes(const CTile& c) const = 0;
  virtual void addScore(CTile& score, const CTile& other) const = 0;
  /// leafValue where score is 0, 0 where score is 1 .. depth.
  virtual CTile computeLeafOutput(const CTile& score,
                                  const Tile& leafValue,
                                  int depth) const = 0;

  virtual void save(std::ostream& out) const = 0;
  virtual void load(std::istream& in) = 0;
};

/// Comparisons by the composite sign approximation of FunctionEvaluator on
/// (x - threshold) / maxAbsVal, which must stay within [-1, 1]: every
/// |x - threshold| must stay within maxAbsVal. Leaf outputs by the
/// indicator polynomial (1 - S/1)(1 - S/2)...(1 - S/depth), multiplied as a
/// balanced product.
class DTreeDefaultEvaluator : public DTreeNodeEvaluator
{
public:
  /// Values to be read by load.
  explicit DTreeDefaultEvaluator(const HeContext& context);
  DTreeDefaultEvaluator(const HeContext& context,
                        double maxAbsVal,
                        int gRep,
                        int fRep);
  ~DTreeDefaultEvaluator() override;

  CTile compare(const CTile& x, const Tile& threshold) const override;
  CTile negateCompRes(const CTile& c) const override;
  void addScore(CTile& score, const CTile& other) const override;
  CTile computeLeafOutput(const CTile& score,
                          const Tile& leafValue,
                          int depth) const override;

  /// factor * (S - a)(S - a - 1)...(S - b), times leafValue when mulByValue,
  /// for a <= b, as a balanced product.
  CTile sequenceOfMuls(const CTile& s,
                       int a,
                       int b,
                       const Tile& leafValue,
                       bool mulByValue,
                       double factor) const;

  /// double maxAbsVal, int32 gRep, int32 fRep.
  void save(std::ostream& out) const override;
  /// Leaves the evaluator unchanged when the stream is corrupt.
  void load(std::istream& in) override;

  double getMaxAbsVal() const { return maxAbsVal; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }

private:
  const HeContext* context;
  double maxAbsVal = 0.0;
  int gRep = 0;
  int fRep = 0;
};

} // namespace tilecrypt

#endif
