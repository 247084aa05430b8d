#ifndef SRC_HEBASE_ABSTRACTPLAINTEXT_H
#define SRC_HEBASE_ABSTRACTPLAINTEXT_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;

/// The interface every backend plaintext implements. A PTile holds one.
class AbstractPlaintext : public Printable
{
protected:
  /// The context that created this plaintext; it must outlive it.
  const HeContext& he;

  explicit AbstractPlaintext(const HeContext& he);
  AbstractPlaintext(const AbstractPlaintext& src) = default;

public:
  AbstractPlaintext& operator=(const AbstractPlaintext&) = delete;
  ~AbstractPlaintext() override;

  /// Prints the bookkeeping and the decoded slot values.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// An independent deep copy.
  virtual std::shared_ptr<AbstractPlaintext> doClone() const = 0;

  virtual std::streamoff save(std::ostream& out) const = 0;
  virtual std::streamoff load(std::istream& in) = 0;

  virtual void toDevice(DeviceType type, int deviceId);
  virtual std::pair<DeviceType, int> getCurrentDevice() const;

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  virtual int slotCount() const = 0;

  /// Whether every slot is zero; throws by default.
  virtual bool isAllZeroes() const;

  /// An estimate of the bytes the plaintext occupies, or -1 for none.
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  /// Slot-wise product with another plaintext; throws by default.
  virtual void multiplyPlain(const AbstractPlaintext& other);

  /// Cyclic rotation of the slots; throws by default.
  virtual void rotate(int n);

  /// setChainIndex(getChainIndex() - 1).
  void reduceChainIndex();

  /// setChainIndex(other.getChainIndex()).
  void setChainIndex(const AbstractPlaintext& other);

  const HeContext& getHeContext() const { return he; }
};

} // namespace tilecrypt

#endif
