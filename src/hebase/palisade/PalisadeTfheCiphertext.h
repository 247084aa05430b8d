#ifndef SRC_HEBASE_PALISADE_PALISADETFHECIPHERTEXT_H
#define SRC_HEBASE_PALISADE_PALISADETFHECIPHERTEXT_H

#include <memory>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "platform/palisade/BinFHEContext.h"

namespace tilecrypt {

class PalisadeTfheContext;

/// An encrypted non-negative integer of numBits bits, one LWE ciphertext per
/// bit, least significant first. Every computation is built from
/// bootstrapped binfhe gates: bitwise gates position by position,
/// single-bit addition (XOR) and multiplication (AND), bitwise complement,
/// and unsigned strict comparison by a ripple of multiplexers from the lowest
/// bit up. Copies share the LWE ciphertexts (which are never changed) but
/// own their vector.
///
/// Thread safety: operations returning new ciphertexts only read their
/// operands; the in-place ones (addRaw, multiplyRaw, negate,
/// bitwiseOperation) must not run concurrently with other uses of the same
/// ciphertext. Independent bits are evaluated in parallel.
class PalisadeTfheCiphertext : public AbstractCiphertext
{
public:
  using LweVector = std::vector<palisade::LWECiphertext>;

  /// numBits fresh encryptions of zero.
  explicit PalisadeTfheCiphertext(const PalisadeTfheContext& he);
  /// The given bits in order, padded with fresh encryptions of zero to
  /// numBits.
  PalisadeTfheCiphertext(const PalisadeTfheContext& he, LweVector& given);
  /// The first numBits bits of src; std::out_of_range when it has fewer.
  PalisadeTfheCiphertext(const PalisadeTfheCiphertext& src);
  ~PalisadeTfheCiphertext() override;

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
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  /// Bitwise complement: v becomes 2^numBits - 1 - v.
  void negate() override;
  void rotate(int n) override;
  void setChainIndex(int chainIndex) override;
  /// -1: these ciphertexts have no chain index.
  int getChainIndex() const override;
  int slotCount() const override;
  bool isEmpty() const override;

  /// The bit that is a where sel is 1 and b where sel is 0.
  static palisade::LWECiphertext mux(const palisade::LWECiphertext& sel,
                                     const palisade::LWECiphertext& a,
                                     const palisade::LWECiphertext& b,
                                     const PalisadeTfheContext& he);
  /// One step of the comparison ripple: where a and b agree, prev stands;
  /// otherwise a decides (greater) or b decides (less).
  static palisade::LWECiphertext compareBit(const palisade::LWECiphertext& a,
                                            const palisade::LWECiphertext& b,
                                            const palisade::LWECiphertext& prev,
                                            bool greater,
                                            const PalisadeTfheContext& he);

  /// In place: entry n becomes gate(entry n, other's entry n). Refuses (with
  /// std::out_of_range, before changing anything) an other with fewer bits.
  void bitwiseOperation(palisade::BINGATE gate, PalisadeTfheCiphertext other);
  std::shared_ptr<PalisadeTfheCiphertext> getBitwiseOperation(
    palisade::BINGATE gate,
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;
  std::shared_ptr<PalisadeTfheCiphertext> getBitwiseOr(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;
  std::shared_ptr<PalisadeTfheCiphertext> getBitwiseAnd(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;
  std::shared_ptr<PalisadeTfheCiphertext> getBitwiseXor(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;
  std::shared_ptr<PalisadeTfheCiphertext> getBitwiseNor(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;
  std::shared_ptr<PalisadeTfheCiphertext> getBitwiseNand(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;
  std::shared_ptr<PalisadeTfheCiphertext> getBitwiseXnor(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;

  /// Bit 0 holds a > b (greater) or a < b, unsigned and strict; the other
  /// bits are encryptions of zero.
  std::shared_ptr<PalisadeTfheCiphertext> isGreaterOrSmallerThan(
    const std::shared_ptr<PalisadeTfheCiphertext>& other,
    bool greater) const;
  std::shared_ptr<PalisadeTfheCiphertext> isGreaterThan(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;
  std::shared_ptr<PalisadeTfheCiphertext> isLessThan(
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const;

  const LweVector& getBits() const { return *bits; }
  /// Installs a new bit vector.
  void setBits(std::shared_ptr<LweVector> newBits);

private:
  const PalisadeTfheContext& context;
  std::shared_ptr<LweVector> bits;

  /// Gate on this ciphertext's bits and other's, in parallel over the bits.
  LweVector gateBits(palisade::BINGATE gate,
                     const PalisadeTfheCiphertext& other) const;
};

} // namespace tilecrypt

#endif
