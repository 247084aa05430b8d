/*
 * Declares the backend interface behind BitwiseEvaluator. Each pure virtual takes backend
 * ciphertexts by reference and either returns a new ciphertext through a shared_ptr, answers a
 * query, or changes the ciphertext passed in. Every member is const.
 */
#ifndef SRC_HEBASE_MOCKUP_ABSTRACTBITWISEEVALUATOR_H
#define SRC_HEBASE_MOCKUP_ABSTRACTBITWISEEVALUATOR_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"

namespace tilecrypt {

// A forward declaration is enough, since the interface passes ciphertexts only by reference and by
// shared_ptr.
class AbstractCiphertext;

/// Integer and bit-level operations on ciphertexts that hold integers as
/// encrypted bits, implemented by a backend whose scheme works on bits. The
/// bit layout, the signedness and width of the integers, and the meaning of
/// the int arguments belong to the backend.
class AbstractBitwiseEvaluator
{
public:
  // Virtual, so deleting a backend through a pointer to this base runs the backend's own
  // destructor.
  virtual ~AbstractBitwiseEvaluator();

  // Results come back as new ciphertexts; the input is reachable only through a const reference.
  virtual std::shared_ptr<AbstractCiphertext> getMSB(
    const AbstractCiphertext& c) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> getFlippedMSB(
    const AbstractCiphertext& c) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> hamming(
    const AbstractCiphertext& c, int a, int b) const = 0;
  // With setNumBits, one of the two members that change the ciphertext passed in rather than
  // returning a new one.
  virtual void setIsSigned(AbstractCiphertext& c, bool isSigned) const = 0;
  virtual bool getIsSigned(const AbstractCiphertext& c) const = 0;

  /// One ciphertext per bit.
  virtual std::vector<std::shared_ptr<AbstractCiphertext>> split(
    const AbstractCiphertext& c) const = 0;

  /// Joins bit ciphertexts back into one.
  virtual std::shared_ptr<AbstractCiphertext> combine(
    const std::vector<std::shared_ptr<AbstractCiphertext>>& bits,
    int a,
    int b,
    int c) const = 0;

  // The two-operand operations take both sides by const reference and return the result as a
  // separate ciphertext.
  virtual std::shared_ptr<AbstractCiphertext> isEqual(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> multiply(
    const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> add(
    const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> sub(
    const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> multiplyBit(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> bitwiseXor(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> bitwiseXnor(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> bitwiseOr(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;

  virtual int getNumBits(const AbstractCiphertext& c) const = 0;
  virtual void setNumBits(AbstractCiphertext& c, int numBits) const = 0;

  /// The width the backend gives new integers.
  virtual int getDefaultNumBits() const = 0;

  // Output goes to the stream passed in, not to a fixed console.
  virtual void debugPrintWithBinary(const AbstractCiphertext& c,
                                    const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const = 0;
  // The scale is asked of the evaluator for a given ciphertext, not of the ciphertext's own
  // getScale.
  virtual double getScale(const AbstractCiphertext& c) const = 0;

  // Comparisons and extremes also return ciphertexts, so their results stay encrypted.
  virtual std::shared_ptr<AbstractCiphertext> max(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> min(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> isGreater(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> isLess(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> isGreaterEqual(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual std::shared_ptr<AbstractCiphertext> isLessEqual(
    const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
};

} // namespace tilecrypt

#endif
