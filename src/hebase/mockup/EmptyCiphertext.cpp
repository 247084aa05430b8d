/*
 * Simulates a ciphertext that holds no slot values. Each arithmetic method checks that chain
 * indexes match, unless the context manages them automatically, and then increments an operation
 * counter in the tracking base. Composite forms chain their raw step with relinearize and rescale,
 * and only rescaling moves the chain index, through the base's reduceChainIndex. setChainIndex
 * marks the ciphertext as holding data and passes the new index to the context, which may raise
 * its abort flag. save and load append the has-data flag after the base's fields.
 */
#include "hebase/mockup/EmptyCiphertext.h"

#include <stdexcept>

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

EmptyCiphertext::EmptyCiphertext(const EmptyContext& he)
    : TrackingCiphertext(he), emptyHe(he)
{
}

EmptyCiphertext::~EmptyCiphertext() = default;

std::shared_ptr<AbstractCiphertext> EmptyCiphertext::doClone() const
{
  // A chain index of -1 means either that the context has no explicit chain indexes or that none
  // was set yet, and such a copy is not counted as C_COPY.
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::make_shared<EmptyCiphertext>(*this);
}

std::streamoff EmptyCiphertext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  TrackingCiphertext::save(out);
  // The flag follows the base's fields, so load must read them in the same order.
  BinIoUtils::writeBool(out, hasData);
  return out.tellp() - start;
}

std::streamoff EmptyCiphertext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // Only chainIndex is restored on failure. hasData keeps its old value because its assignment
  // never runs when the read throws.
  int prevChainIndex = chainIndex;
  try {
    TrackingCiphertext::load(in);
    hasData = BinIoUtils::readBool(in);
  } catch (...) {
    chainIndex = prevChainIndex;
    throw;
  }
  // Returns the number of bytes consumed, measured from the stream position.
  return in.tellg() - start;
}

void EmptyCiphertext::validateCompatibility(const AbstractCiphertext& other) const
{
  // With automatic chain index management the traits let operands at different levels meet, so no
  // check is made.
  if (emptyHe.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != other.getChainIndex())
    throw std::invalid_argument("mismatching chain indexes");
}

void EmptyCiphertext::validateCompatibility(const AbstractPlaintext& other) const
{
  if (emptyHe.getTraits().getAutomaticallyManagesChainIndices())
    return;
  if (getChainIndex() != other.getChainIndex())
    throw std::invalid_argument("mismatching chain indexes");
}

void EmptyCiphertext::addRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  // Nothing changes but the counter, and the chain index stays where it was.
  increaseOpCounter(RunStats::ADD_RAW);
}

void EmptyCiphertext::add(const AbstractCiphertext& other) { addRaw(other); }

void EmptyCiphertext::subRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::SUB_RAW);
}

void EmptyCiphertext::sub(const AbstractCiphertext& other) { subRaw(other); }

void EmptyCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  validateCompatibility(other);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
}

void EmptyCiphertext::multiply(const AbstractCiphertext& other)
{
  // One multiply counts three operations: MULTIPLY_RAW, RELINEARIZE and RESCALE_RAW. The chain
  // index is lowered once, by the rescale step.
  multiplyRaw(other);
  relinearize();
  rescale();
}

void EmptyCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  validateCompatibility(p);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
}

void EmptyCiphertext::addPlain(const AbstractPlaintext& p) { addPlainRaw(p); }

void EmptyCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  validateCompatibility(p);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
}

void EmptyCiphertext::subPlain(const AbstractPlaintext& p) { subPlainRaw(p); }

void EmptyCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  validateCompatibility(p);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  // A plaintext product needs no relinearization, so only the rescale follows.
  multiplyPlainRaw(p);
  rescale();
}

// Squaring has a single operand, so there is no compatibility check.
void EmptyCiphertext::squareRaw() { increaseOpCounter(RunStats::SQUARE_RAW); }

void EmptyCiphertext::square()
{
  squareRaw();
  relinearize();
  rescale();
}

void EmptyCiphertext::relinearize()
{
  increaseOpCounter(RunStats::RELINEARIZE);
}

void EmptyCiphertext::rescaleRaw()
{
  increaseOpCounter(RunStats::RESCALE_RAW);
  // The counter increments before the index is lowered, so the count still grows if
  // reduceChainIndex throws.
  reduceChainIndex();
}

void EmptyCiphertext::rescale() { rescaleRaw(); }

void EmptyCiphertext::negate() { increaseOpCounter(RunStats::NEGATE); }

void EmptyCiphertext::conjugateRaw() { increaseOpCounter(RunStats::CONJUGATE); }

void EmptyCiphertext::conjugate() { conjugateRaw(); }

void EmptyCiphertext::multiplyScalar(int)
{
  // A scalar product is counted as a plaintext product but is not rescaled, so the chain index is
  // kept.
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
}

void EmptyCiphertext::multiplyImaginaryUnit()
{
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
}

// Only the rotation by n is recorded, because there are no slots to move.
void EmptyCiphertext::rotate(int n) { increaseRotationCounter(n); }

void EmptyCiphertext::setScale(double) {}

double EmptyCiphertext::getScale() const { return 1.0; }

int EmptyCiphertext::slotCount() const { return emptyHe.slotCount(); }

// A ciphertext is empty until setChainIndex has been called on it, either directly or through
// encryption.
bool EmptyCiphertext::isEmpty() const { return !hasData; }

void EmptyCiphertext::multiplyByChangingScale(double)
{
  throw std::runtime_error("Not implemented");
}

void EmptyCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // The offsets double from rot1 while they stay below rot2; for example, rot1=1 and rot2=8 give
  // rotations by 1, 2 and 4, which means three clones, three rotations and three additions. A long
  // long counter keeps the doubling from overflowing int.
  for (long long i = rot1; i < rot2; i *= 2) {
    std::shared_ptr<AbstractCiphertext> t = doClone();
    t->rotate(reverse ? -static_cast<int>(i) : static_cast<int>(i));
    add(*t);
  }
}

void EmptyCiphertext::setChainIndex(int ci)
{
  // Without explicit chain indexes, only the data flag changes.
  if (!emptyHe.getTraits().getSupportsExplicitChainIndices()) {
    hasData = true;
    return;
  }
  // A first set, while chainIndex is still -1, accepts any value in [0, top]; after that only
  // equal or lower values pass. For example, with top 10 and current 6, a request for 7 throws and
  // a request for 4 is accepted.
  if (ci < 0 || ci > emptyHe.getTopChainIndex() ||
      (chainIndex != -1 && chainIndex < ci))
    throw std::invalid_argument(
      "Given chain index is out of range or higher than current");
  hasData = true;
  // The abort check runs before the new index is stored.
  emptyHe.checkAbort(ci);
  chainIndex = ci;
  emptyHe.addChainIndex(ci);
}

int EmptyCiphertext::getChainIndex() const
{
  if (!emptyHe.getTraits().getSupportsExplicitChainIndices())
    return -1;
  return chainIndex;
}

} // namespace tilecrypt
