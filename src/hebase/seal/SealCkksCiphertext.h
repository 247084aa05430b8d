#ifndef SRC_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H
#define SRC_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "hebase/AbstractCiphertext.h"
#include "platform/seal/Seal.h"

namespace tilecrypt {

class SealCkksContext;

/// One SEAL CKKS ciphertext of a SealCkksContext. Its scale is the SEAL
/// ciphertext's scale and its chain index is that of the SEAL level its
/// parameter id names. Every operation works in place through the context's
/// SEAL evaluator; operands must already be at the same level (CTile
/// equalises them) and, for additions, at the same scale.
class SealCkksCiphertext : public AbstractCiphertext
{
  friend class SealCkksEncoder;

public:
  /// An empty ciphertext (size 0, no level, scale 1.0).
  explicit SealCkksCiphertext(const SealCkksContext& he);
  SealCkksCiphertext(const SealCkksCiphertext& src);
  ~SealCkksCiphertext() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// The SEAL ciphertext without compression; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Replaces the ciphertext only when the data fits the context.
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  /// multiplyRaw, relinearize, rescale.
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& p) override;
  void addPlainRaw(const AbstractPlaintext& p) override;
  void subPlain(const AbstractPlaintext& p) override;
  void subPlainRaw(const AbstractPlaintext& p) override;
  /// multiplyPlainRaw, rescale.
  void multiplyPlain(const AbstractPlaintext& p) override;
  void multiplyPlainRaw(const AbstractPlaintext& p) override;
  void square() override;
  void squareRaw() override;

  /// Factors from -4 to 6 by additions; others by an unscaled plaintext.
  /// Neither consumes a chain index nor changes the scale.
  void multiplyScalar(int value) override;
  /// By a plaintext at the default scale, then rescales.
  void multiplyScalar(double value) override;
  using AbstractCiphertext::multiplyScalar;

  void relinearize() override;
  /// rescaleRaw, then the scale rule: the accurate scale of the new chain
  /// index when on the table, else (accurate scaling off) the previous scale
  /// divided by 2 to the bit count of the dropped prime.
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;

  /// Left rotation by n (negative: right).
  void rotate(int n) override;
  /// Rotations of this ciphertext by each of the steps, as rotate() gives
  /// them; with the default rotation keys they share one decomposition
  /// (hoisting), which makes each much cheaper than a plain rotation.
  std::vector<std::shared_ptr<SealCkksCiphertext>> rotateHoisted(
    const std::vector<int>& steps) const;

  /// Lowers to chainIndex; raising or a negative target throws and changes
  /// nothing.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  int getChainIndex() const override;
  /// Raises a ciphertext at chain index 0 to chainIndex, keeping the
  /// scale, by sparse-secret encapsulation: it then decrypts to the old
  /// message plus q_0 * I per coefficient with small I (the first step of
  /// bootstrapping). Needs a bootstrappable context; a ciphertext above 0 or
  /// a chain index outside 0 .. top throws and changes nothing.
  void remod(int chainIndex) override;
  int slotCount() const override;
  bool isEmpty() const override;
  bool isTransparent() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Switches the modulus down to the level with that parameter id.
  void setChainIndex(const seal::parms_id_type& parmsId);
  /// Whether the scale equals the accurate scale of the chain index.
  bool followsAccurateScaling() const;
  /// Sets the scale to the accurate scale of the chain index.
  void alignWithAccurateScaling();
  /// Multiplies by 1 encoded at the given scale: the scale is multiplied by
  /// it, values and chain index stay.
  void multiplyByOneWithScale(double scale);

  const seal::Ciphertext& getCiphertext() const { return ct; }
  /// Takes over the data of other, a ciphertext of the same context.
  void takeFrom(SealCkksCiphertext&& other);
  /// Takes over c, a ciphertext of this context's evaluator (throws and
  /// changes nothing otherwise).
  void takeFrom(seal::Ciphertext&& c);

private:
  const SealCkksContext& he;
  seal::Ciphertext ct;
};

} // namespace tilecrypt

#endif
