#ifndef SRC_HEBASE_IMPL_VECTORMESSAGE_H
#define SRC_HEBASE_IMPL_VECTORMESSAGE_H

#include <complex>
#include <vector>

#include "hebase/impl/AbstractMessage.h"

namespace tilecrypt {

/// The standard message: a plain vector of complex values.
class VectorMessage : public AbstractMessage
{
public:
  /// A message with no values.
  explicit VectorMessage(const HeContext& he);
  VectorMessage(const VectorMessage& src);
  ~VectorMessage() override;

  /// Keeps an exact copy of vals, which must not hold more values than the
  /// context has slots.
  void set(const std::vector<std::complex<double>>& vals) override;

  /// The number of values held.
  int slotCount() const override;

  /// Does nothing: the values stay on the CPU.
  void toDevice(DeviceType type, int deviceId) override;

  const std::vector<std::complex<double>>& getVals() const { return vals; }

private:
  std::vector<std::complex<double>> vals;
};

} // namespace tilecrypt

#endif
