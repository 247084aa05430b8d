#ifndef SRC_CIRCUIT_CIRCUITCIPHERTEXT_H
#define SRC_CIRCUIT_CIRCUITCIPHERTEXT_H

#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "hebase/AbstractCiphertext.h"

namespace tilecrypt {

class CircuitContext;
class CircuitPlaintext;

/// The ciphertext of a CircuitContext. It holds no encrypted data: it stands
/// for the result of one node of the circuit being recorded (its id), and
/// every operation on it appends a node of the matching kind and moves it on
/// to that node. It keeps the values it was encrypted from (decryption gives
/// them back unchanged), its chain index and its device.
///
/// A ciphertext that was never encrypted, loaded or cloned from one that was
/// names no node; operations on it are refused before anything is recorded.
///
/// Cleartext at rest: save() writes the values it was encrypted from in the
/// clear.
///
/// One ciphertext is used by one thread at a time; many ciphertexts of one
/// context may record at once.
class CircuitCiphertext : public AbstractCiphertext
{
public:
  /// Most values a saved ciphertext may hold.
  static constexpr int32_t MAX_LOADED_VALUES = 100000;

  explicit CircuitCiphertext(const CircuitContext& context);
  ~CircuitCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& p) override;
  void addPlainRaw(const AbstractPlaintext& p) override;
  void subPlain(const AbstractPlaintext& p) override;
  void subPlainRaw(const AbstractPlaintext& p) override;
  void multiplyPlain(const AbstractPlaintext& p) override;
  void multiplyPlainRaw(const AbstractPlaintext& p) override;
  void square() override;
  void squareRaw() override;
  void addScalar(int v) override;
  void addScalar(double v) override;
  using AbstractCiphertext::addScalar;
  void multiplyScalar(int v) override;
  void multiplyScalar(double v) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyImaginaryUnit() override;
  void nullifyImaginaryPart() override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  using AbstractCiphertext::innerSum;
  void innerSum(int rot1, int rot2, bool reverse) override;
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  int slotCount() const override;
  /// Not supported: throws "Not implemented" and records nothing.
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override;

  /// Draws the next node id and makes it this ciphertext's.
  uint64_t setNewId();
  uint64_t getId() const { return id; }
  bool hasId() const { return idAssigned; }
  const std::vector<std::complex<double>>& getValues() const { return values; }

  void validateCompatibility(const CircuitCiphertext& other) const;
  void validateCompatibility(const CircuitPlaintext& other) const;

private:
  friend class CircuitEncoder;
  friend class CircuitBootstrapEvaluator;

  template <typename NodeT>
  void binaryOp(const AbstractCiphertext& other, int chainIndex);
  template <typename NodeT>
  void binaryOp(const AbstractPlaintext& other, int chainIndex);
  template <typename NodeT>
  void unaryOp(int chainIndex);
  template <typename NodeT, typename ParamT>
  void unaryOpWithParam(ParamT param, int chainIndex);
  /// Refuses a ciphertext that names no node.
  void validateHasId() const;
  /// The chain index one below the current one (0 and -1 stay).
  int lowered() const;
  /// Moves to a new id and fills the node's id, inputs, chain index and
  /// device; returns the node.
  template <typename NodeT, typename... Args>
  std::shared_ptr<NodeT> makeNode(const std::vector<uint64_t>& inputs,
                                  int chainIndex,
                                  Args&&... args);

  std::vector<std::complex<double>> values;
  int32_t chainIndex = -1;
  std::pair<DeviceType, int> device{DEVICE_CPU, 0};
  uint64_t id = 0;
  bool idAssigned = false;
  const CircuitContext* circuitContext;
};

} // namespace tilecrypt

#endif
