#ifndef SRC_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H
#define SRC_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H

#include <complex>
#include <memory>
#include <vector>

#include "hebase/mockup/TrackingPlaintext.h"

namespace tilecrypt {

class MockupContext;

/// The plaintext of the mockup context: its slot values in the clear, with a
/// chain index and a scale tag.
class MockupPlaintext : public TrackingPlaintext
{
  friend class MockupEncoder;

public:
  explicit MockupPlaintext(const MockupContext& he);
  MockupPlaintext(const MockupPlaintext& src) = default;
  ~MockupPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Chain index, scale, slot count and the slot values (as doubles).
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// Any chain index in [0, top], also a higher one than the current.
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;

  /// -1 when the context does not support explicit chain indexes.
  int getChainIndex() const override;

  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

  const std::vector<std::complex<long double>>& getRawVals() const
  {
    return rawVals;
  }

private:
  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  const MockupContext& mockupHe;
};

} // namespace tilecrypt

#endif
