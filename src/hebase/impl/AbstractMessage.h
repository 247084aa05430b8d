#ifndef SRC_HEBASE_IMPL_ABSTRACTMESSAGE_H
#define SRC_HEBASE_IMPL_ABSTRACTMESSAGE_H

#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;

/// A vector of complex slot values prepared for encoding.
class AbstractMessage : public Printable
{
protected:
  /// The creating context; it must outlive the message.
  const HeContext& he;

  explicit AbstractMessage(const HeContext& he);
  AbstractMessage(const AbstractMessage& src) = default;

public:
  AbstractMessage& operator=(const AbstractMessage&) = delete;
  ~AbstractMessage() override;

  /// Writes "AbstractMessage" with the title, and the current device on
  /// contexts that support GPUs. No line end.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  virtual void set(const std::vector<std::complex<double>>& vals) = 0;
  virtual int slotCount() const = 0;
  virtual void toDevice(DeviceType type, int deviceId) = 0;
  virtual std::pair<DeviceType, int> getCurrentDevice() const;

  const HeContext& getHeContext() const { return he; }
};

} // namespace tilecrypt

#endif
