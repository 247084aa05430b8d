/*
 * Declares the TFHE evaluator as a subclass of AbstractBitwiseEvaluator, overriding its interface
 * methods and adding three gate methods of its own. Only a forward-declared context and the
 * abstract ciphertext type are needed, since every method takes operands by reference and returns
 * new ciphertexts through shared_ptr.
 */
#ifndef SRC_HEBASE_PALISADE_PALISADETFHEEVALUATOR_H
#define SRC_HEBASE_PALISADE_PALISADETFHEEVALUATOR_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hebase/mockup/AbstractBitwiseEvaluator.h"

namespace tilecrypt {

// A forward declaration is enough because the constructor takes the context only by reference.
class PalisadeTfheContext;

/// The TFHE backend's bitwise evaluator: unsigned strict comparisons and
/// bitwise gates over PalisadeTfheCiphertexts of one context; every other
/// operation of the interface refuses. Stateless; operands are never
/// changed, and concurrent calls are safe while nobody changes them in place.
class PalisadeTfheEvaluator : public AbstractBitwiseEvaluator
{
public:
  // explicit stops a context from converting implicitly into an evaluator; the definition keeps
  // nothing from it.
  explicit PalisadeTfheEvaluator(const PalisadeTfheContext& he);
  ~PalisadeTfheEvaluator() override;

  std::shared_ptr<AbstractCiphertext> getMSB(
    const AbstractCiphertext& c) const override;
  std::shared_ptr<AbstractCiphertext> getFlippedMSB(
    const AbstractCiphertext& c) const override;
  // hamming and combine take extra int arguments defined by the base interface; their definitions
  // leave them unnamed and throw.
  std::shared_ptr<AbstractCiphertext> hamming(const AbstractCiphertext& c,
                                              int a,
                                              int b) const override;
  // The signedness, bit-count and scale accessors are declared as overrides, but their definitions
  // only throw std::runtime_error.
  void setIsSigned(AbstractCiphertext& c, bool isSigned) const override;
  bool getIsSigned(const AbstractCiphertext& c) const override;
  std::vector<std::shared_ptr<AbstractCiphertext>> split(
    const AbstractCiphertext& c) const override;
  std::shared_ptr<AbstractCiphertext> combine(
    const std::vector<std::shared_ptr<AbstractCiphertext>>& bits,
    int a,
    int b,
    int c) const override;
  std::shared_ptr<AbstractCiphertext> isEqual(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> multiply(const AbstractCiphertext& a,
                                               const AbstractCiphertext& b,
                                               int n) const override;
  std::shared_ptr<AbstractCiphertext> add(const AbstractCiphertext& a,
                                          const AbstractCiphertext& b,
                                          int n) const override;
  std::shared_ptr<AbstractCiphertext> sub(const AbstractCiphertext& a,
                                          const AbstractCiphertext& b,
                                          int n) const override;
  // multiplyBit throws, like add, sub and multiply, whose n argument is unnamed in their
  // definitions.
  std::shared_ptr<AbstractCiphertext> multiplyBit(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> bitwiseXor(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> bitwiseXnor(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> bitwiseOr(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  int getNumBits(const AbstractCiphertext& c) const override;
  void setNumBits(AbstractCiphertext& c, int numBits) const override;
  int getDefaultNumBits() const override;
  void debugPrintWithBinary(const AbstractCiphertext& c,
                            const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const override;
  double getScale(const AbstractCiphertext& c) const override;
  std::shared_ptr<AbstractCiphertext> max(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> min(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  // isGreater and isLess are the comparisons with working definitions; isGreaterEqual and
  // isLessEqual throw.
  std::shared_ptr<AbstractCiphertext> isGreater(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> isLess(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> isGreaterEqual(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;
  std::shared_ptr<AbstractCiphertext> isLessEqual(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const override;

  // bitwiseAnd, bitwiseNor and bitwiseNand carry no override specifier, unlike the gates above,
  // yet run the same copy-and-apply path in their definitions.
  std::shared_ptr<AbstractCiphertext> bitwiseAnd(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const;
  std::shared_ptr<AbstractCiphertext> bitwiseNor(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const;
  std::shared_ptr<AbstractCiphertext> bitwiseNand(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const;
};

} // namespace tilecrypt

#endif
