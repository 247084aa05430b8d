#ifndef SRC_CIRCUIT_CIRCUITPLAINTEXT_H
#define SRC_CIRCUIT_CIRCUITPLAINTEXT_H

#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"

namespace tilecrypt {

class CircuitContext;
class DoubleTensor;
class ComplexTensor;
class TTShape;

/// The plaintext of a CircuitContext: the slot values it was encoded from,
/// its chain index, its device and the id under which the circuit knows it.
/// Nothing is encoded for real; a ciphertext-plaintext operation records the
/// values as a plaintext input node, unless encodedInCircuit says that the
/// value is produced by nodes of the circuit (encodeWithMTile).
///
/// Cleartext at rest: save() writes the values in the clear.
///
/// One plaintext is used by one thread at a time.
class CircuitPlaintext : public AbstractPlaintext
{
public:
  explicit CircuitPlaintext(const CircuitContext& context);
  ~CircuitPlaintext() override;

  /// A copy with the same id: both stand for one circuit input.
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  /// The count is bounded by the slot count; a failed load changes nothing.
  std::streamoff load(std::istream& in) override;
  /// Stores the device; records nothing.
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  /// Only with explicit chain indexes; never above the current one.
  void setChainIndex(int chainIndex) override;
  /// The chain index with explicit chain indexes, otherwise -1.
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

  uint64_t getId() const { return id; }
  bool isEncodedInCircuit() const { return encodedInCircuit; }
  const std::vector<std::complex<double>>& getValues() const { return values; }
  /// The stored chain index, whatever the traits.
  int getStoredChainIndex() const { return chainIndex; }

private:
  friend class CircuitEncoder;
  friend class CircuitContext;

  void drawId();

  std::vector<std::complex<double>> values;
  int32_t chainIndex = -1;
  std::pair<DeviceType, int> device{DEVICE_CPU, 0};
  uint64_t id = 0;
  const CircuitContext* circuitContext;
  bool encodedInCircuit = false;
};

/// The encoder of a CircuitContext. Encoding keeps the values; encrypting
/// hands them to a CircuitCiphertext and records an input node; decrypting
/// gives back the values the ciphertext was encrypted from.
class CircuitEncoder : public AbstractEncoder
{
public:
  explicit CircuitEncoder(const CircuitContext& context);
  ~CircuitEncoder() override;

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;
  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;
  void encrypt(AbstractCiphertext& c,
               const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p,
               const AbstractCiphertext& c) const override;
  using AbstractEncoder::encodeEncrypt;
  void encodeEncrypt(AbstractCiphertext& c,
                     const std::vector<double>& vals,
                     int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex) const override;
  std::vector<double> decryptDecodeDouble(
    const AbstractCiphertext& c) const override;
  std::vector<std::complex<double>> decryptDecodeComplex(
    const AbstractCiphertext& c) const override;
  const HeContext& getHeContext() const override;

  /// Stores vals under tensorId in the circuit's repository (the first
  /// tensor under an id stays) and records two nodes: a cut of tile
  /// tileIndex from the stored tensor and its encoding at chainIndex; p then
  /// stands for the encoding. p's values are zeros (only their count is
  /// used).
  void encodeWithMTile(AbstractPlaintext& p,
                       int tensorId,
                       const DoubleTensor& vals,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const;
  void encodeWithMTile(AbstractPlaintext& p,
                       int tensorId,
                       const ComplexTensor& vals,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const;

private:
  void encodeValues(CircuitPlaintext& p,
                    std::vector<std::complex<double>> vals,
                    int chainIndex) const;
  void recordMTile(AbstractPlaintext& p,
                   int tensorId,
                   int tileIndex,
                   int chainIndex) const;

  const CircuitContext* circuitContext;
  double defaultScale = 1.0;
};

} // namespace tilecrypt

#endif
