#ifndef SRC_HEBASE_MOCKUP_EMPTYPLAINTEXT_H
#define SRC_HEBASE_MOCKUP_EMPTYPLAINTEXT_H

#include <memory>

#include "hebase/mockup/TrackingPlaintext.h"

namespace tilecrypt {

class EmptyContext;

/// The plaintext of the empty context: a chain index and a device, no
/// values and no scale.
class EmptyPlaintext : public TrackingPlaintext
{
public:
  explicit EmptyPlaintext(const EmptyContext& he);
  EmptyPlaintext(const EmptyPlaintext& src) = default;
  ~EmptyPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Any chain index in [0, top]; may raise the context's abort flag.
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  int getChainIndex() const override;

  /// Nothing; the scale is always 1.
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

private:
  const EmptyContext& emptyHe;
};

} // namespace tilecrypt

#endif
