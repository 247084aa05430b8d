/*
 * Adapts the TFHE ciphertext type to the AbstractBitwiseEvaluator interface. Each working
 * operation (isGreater, isLess and the six two-input bitwise gates) goes through apply. apply
 * downcasts both abstract operands and copies them. It then times the call and invokes the
 * matching PalisadeTfheCiphertext member, with the left copy as receiver and the right copy as its
 * argument. Every other override calls refuse and throws std::runtime_error naming the operation,
 * and the evaluator keeps no state between calls.
 */
#include "hebase/palisade/PalisadeTfheEvaluator.h"

#include <stdexcept>

#include "hebase/palisade/PalisadeTfheCiphertext.h"
#include "hebase/palisade/PalisadeTfheContext.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

namespace {

// [[noreturn]] lets each refusing override end without a return statement although it declares a
// non-void result; the message starts with the operation name, e.g. "max not yet implemented".
[[noreturn]] void refuse(const std::string& op)
{
  throw std::runtime_error(op + " not yet implemented");
}

using Op = std::shared_ptr<PalisadeTfheCiphertext> (PalisadeTfheCiphertext::*)(
  const std::shared_ptr<PalisadeTfheCiphertext>&) const;

// Copies both operands (their first numBits bits) and applies the ciphertext
// operation with a as the first input.
std::shared_ptr<AbstractCiphertext> apply(const char* section,
                                          Op op,
                                          const AbstractCiphertext& a,
                                          const AbstractCiphertext& b)
{
  // The timer lives for the whole call, so the recorded section covers the two copies as well as
  // the ciphertext operation itself.
  TilecryptTimer timer(section);
  // A reference dynamic_cast throws std::bad_cast when an operand belongs to another backend,
  // before any work is done; the caller's objects are only read.
  PalisadeTfheCiphertext left(dynamic_cast<const PalisadeTfheCiphertext&>(a));
  PalisadeTfheCiphertext right(dynamic_cast<const PalisadeTfheCiphertext&>(b));
  // The member operation takes its second input by shared_ptr, so the right operand is wrapped in
  // one here.
  auto shared = std::make_shared<PalisadeTfheCiphertext>(right);
  // Calls through the member pointer on the local left copy; the returned PalisadeTfheCiphertext
  // pointer converts implicitly to the abstract result type.
  return (left.*op)(shared);
}

} // namespace

// The context argument is unnamed and unused, so the evaluator keeps no reference to it and does
// not depend on its lifetime.
PalisadeTfheEvaluator::PalisadeTfheEvaluator(const PalisadeTfheContext&) {}

PalisadeTfheEvaluator::~PalisadeTfheEvaluator() = default;

// This override and every one after it up to isLessEqual ends in refuse, so signedness, bit
// counts, splitting, combining, arithmetic, equality, min, max and the non-strict comparisons all
// throw std::runtime_error.
std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::getMSB(
  const AbstractCiphertext&) const
{
  refuse("getMSB");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::getFlippedMSB(
  const AbstractCiphertext&) const
{
  refuse("getFlippedMSB");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::hamming(
  const AbstractCiphertext&, int, int) const
{
  refuse("hamming");
}

// Because refuse throws at once, the operand passed in is left exactly as it was.
void PalisadeTfheEvaluator::setIsSigned(AbstractCiphertext&, bool) const
{
  refuse("setIsSigned");
}

bool PalisadeTfheEvaluator::getIsSigned(const AbstractCiphertext&) const
{
  refuse("getIsSigned");
}

std::vector<std::shared_ptr<AbstractCiphertext>> PalisadeTfheEvaluator::split(
  const AbstractCiphertext&) const
{
  refuse("split");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::combine(
  const std::vector<std::shared_ptr<AbstractCiphertext>>&, int, int, int) const
{
  refuse("combine");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::isEqual(
  const AbstractCiphertext&, const AbstractCiphertext&) const
{
  refuse("isEqual");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::multiply(
  const AbstractCiphertext&, const AbstractCiphertext&, int) const
{
  refuse("multiply");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::add(
  const AbstractCiphertext&, const AbstractCiphertext&, int) const
{
  refuse("add");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::sub(
  const AbstractCiphertext&, const AbstractCiphertext&, int) const
{
  refuse("sub");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::multiplyBit(
  const AbstractCiphertext&, const AbstractCiphertext&) const
{
  refuse("multiplyBit");
}

// getNumBits and getDefaultNumBits throw too, so callers cannot read a bit width from this
// evaluator.
int PalisadeTfheEvaluator::getNumBits(const AbstractCiphertext&) const
{
  refuse("getNumBits");
}

void PalisadeTfheEvaluator::setNumBits(AbstractCiphertext&, int) const
{
  refuse("setNumBits");
}

int PalisadeTfheEvaluator::getDefaultNumBits() const
{
  refuse("getDefaultNumBits");
}

void PalisadeTfheEvaluator::debugPrintWithBinary(const AbstractCiphertext&,
                                                 const std::string&,
                                                 Verbosity,
                                                 std::ostream&) const
{
  refuse("debugPrintWithBinary");
}

double PalisadeTfheEvaluator::getScale(const AbstractCiphertext&) const
{
  refuse("getScale");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::max(
  const AbstractCiphertext&, const AbstractCiphertext&) const
{
  refuse("max");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::min(
  const AbstractCiphertext&, const AbstractCiphertext&) const
{
  refuse("min");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::isGreaterEqual(
  const AbstractCiphertext&, const AbstractCiphertext&) const
{
  refuse("isGreaterEqual");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::isLessEqual(
  const AbstractCiphertext&, const AbstractCiphertext&) const
{
  refuse("isLessEqual");
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::isGreater(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  // isGreater(a, b) becomes a.isGreaterThan(b) on the copies; the section string names the timed
  // region.
  return apply("PalisadeTfheEvaluator::isGreater",
               &PalisadeTfheCiphertext::isGreaterThan, a, b);
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::isLess(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  // Operand order is kept as passed: isLess(a, b) becomes a.isLessThan(b), not isGreater with
  // swapped inputs.
  return apply("PalisadeTfheEvaluator::isLess",
               &PalisadeTfheCiphertext::isLessThan, a, b);
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::bitwiseOr(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  // Each gate below follows the same pattern and differs only in the timer label and the member
  // pointer.
  return apply("PalisadeTfheEvaluator::bitwiseOr",
               &PalisadeTfheCiphertext::getBitwiseOr, a, b);
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::bitwiseAnd(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  return apply("PalisadeTfheEvaluator::bitwiseAnd",
               &PalisadeTfheCiphertext::getBitwiseAnd, a, b);
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::bitwiseXor(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  return apply("PalisadeTfheEvaluator::bitwiseXor",
               &PalisadeTfheCiphertext::getBitwiseXor, a, b);
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::bitwiseNor(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  return apply("PalisadeTfheEvaluator::bitwiseNor",
               &PalisadeTfheCiphertext::getBitwiseNor, a, b);
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::bitwiseNand(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  return apply("PalisadeTfheEvaluator::bitwiseNand",
               &PalisadeTfheCiphertext::getBitwiseNand, a, b);
}

std::shared_ptr<AbstractCiphertext> PalisadeTfheEvaluator::bitwiseXnor(
  const AbstractCiphertext& a, const AbstractCiphertext& b) const
{
  return apply("PalisadeTfheEvaluator::bitwiseXnor",
               &PalisadeTfheCiphertext::getBitwiseXnor, a, b);
}

} // namespace tilecrypt
