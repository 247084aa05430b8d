/*
 * Simulates a ciphertext that keeps its slot values in the clear as complex long doubles, together
 * with a stored scale. Each operation applies plain arithmetic to the values, increments a counter
 * in the tracking base, and ends by passing the values and chain index to the context through
 * updateSeenValues. Composite operations chain raw steps with relinearize and rescale. These two
 * only count, and rescale lowers the chain index, but neither one alters the values or the scale.
 * Binary operations require a MockupCiphertext or MockupPlaintext on the same device, with the
 * same number of values and, unless the context manages indexes automatically, the same chain
 * index.
 */
#include "hebase/mockup/MockupCiphertext.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/mockup/MockupValuesIo.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {


MockupCiphertext::MockupCiphertext(const MockupContext& he)
    : TrackingCiphertext(he), mockupHe(he)
{
}

// src is an lvalue here, so the base part is copied; only the value vector is moved.
MockupCiphertext::MockupCiphertext(MockupCiphertext&& src) noexcept
    : TrackingCiphertext(src),
      rawVals(std::move(src.rawVals)),
      scale(src.scale),
      mockupHe(src.mockupHe)
{
}

MockupCiphertext::~MockupCiphertext() = default;

void MockupCiphertext::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  // The full listing is printed only at low verbosity or when the context has a secret key.
  if (verbosity <= VERBOSITY_LOW || mockupHe.hasSecretKey()) {
    AbstractCiphertext::debugPrint(title, verbosity, out);
    return;
  }
  std::ostringstream header;
  AbstractCiphertext::debugPrint(title, VERBOSITY_LOW, header);
  std::string text = header.str();
  // The trailing newline is dropped so that the marker lands on the header line.
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  out << text << " NO SECRET KEY" << std::endl;
}

std::shared_ptr<AbstractCiphertext> MockupCiphertext::doClone() const
{
  TimerSectionGuard section("MockupCiphertext::doClone");
  // As with the empty ciphertext, a chain index of -1 skips the C_COPY count.
  if (getChainIndex() != -1)
    increaseOpCounter(RunStats::C_COPY);
  return std::make_shared<MockupCiphertext>(*this);
}

std::streamoff MockupCiphertext::save(std::ostream& out) const
{
  TilecryptTimer timer("MockupCiphertext::save");
  std::streampos start = out.tellp();
  TrackingCiphertext::save(out);
  // The scale and values follow the base's fields, and load reads them in that order.
  MockupValuesIo::write(out, scale, rawVals);
  return out.tellp() - start;
}

std::streamoff MockupCiphertext::load(std::istream& in)
{
  TilecryptTimer timer("MockupCiphertext::load");
  std::streampos start = in.tellg();
  // New values are read into locals, so a failed read leaves scale and rawVals untouched; only
  // chainIndex needs restoring.
  int prevChainIndex = chainIndex;
  double newScale;
  std::vector<std::complex<long double>> newVals;
  try {
    TrackingCiphertext::load(in);
    MockupValuesIo::read(in, newScale, newVals);
  } catch (...) {
    chainIndex = prevChainIndex;
    throw;
  }
  scale = newScale;
  rawVals = std::move(newVals);
  updateSeenValues();
  return in.tellg() - start;
}

void MockupCiphertext::updateSeenValues() const
{
  // Every method that changes values or the chain index ends with this call, so the context sees
  // each intermediate state.
  mockupHe.updateSeenValues(rawVals, getChainIndex());
}

// ---------------------------------------------------------------------------
// Checks

void MockupCiphertext::validateSameDevice(const AbstractCiphertext& other) const
{
  if (getCurrentDevice() != other.getCurrentDevice())
    throw std::runtime_error("Operands are not in the same device (CPU / GPU).");
}

void MockupCiphertext::validateSameDevice(const AbstractPlaintext& other) const
{
  if (getCurrentDevice() != other.getCurrentDevice())
    throw std::runtime_error("Operands are not in the same device (CPU / GPU).");
}

void MockupCiphertext::validateSize(size_t otherSize) const
{
  // Unequal lengths would let the element-wise loops read past the other vector.
  if (rawVals.size() != otherSize)
    throw std::invalid_argument(
      "mismatching sizes. 'this' size: " + std::to_string(rawVals.size()) +
      ", while 'other' size: " + std::to_string(otherSize));
}

void MockupCiphertext::validateCompatibility(const MockupCiphertext& other) const
{
  validateSameDevice(other);
  validateSize(other.rawVals.size());
  // Chain indexes are compared only when the context does not manage them itself.
  if (!mockupHe.getTraits().getAutomaticallyManagesChainIndices() &&
      getChainIndex() != other.getChainIndex())
    throw std::invalid_argument(
      "MockupCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(getChainIndex()) +
      ", other ciphertext: " + std::to_string(other.getChainIndex()));
}

void MockupCiphertext::validateCompatibility(const MockupPlaintext& other) const
{
  validateSameDevice(other);
  validateSize(other.getRawVals().size());
  if (!mockupHe.getTraits().getAutomaticallyManagesChainIndices() &&
      getChainIndex() != other.getChainIndex())
    throw std::invalid_argument(
      "MockupCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(getChainIndex()) +
      ", other plaintext: " + std::to_string(other.getChainIndex()));
}

// ---------------------------------------------------------------------------
// Raw arithmetic

void MockupCiphertext::addRaw(const AbstractCiphertext& other)
{
  TilecryptTimer timer("MockupCiphertext::addRaw");
  validateSameDevice(other);
  // A non-mockup operand makes this reference cast throw std::bad_cast.
  const MockupCiphertext& o = dynamic_cast<const MockupCiphertext&>(other);
  validateCompatibility(o);
  increaseOpCounter(RunStats::ADD_RAW);
  // Element-wise addition is safe because validateCompatibility ensured equal sizes.
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] += o.rawVals[i];
  updateSeenValues();
}

void MockupCiphertext::subRaw(const AbstractCiphertext& other)
{
  TilecryptTimer timer("MockupCiphertext::subRaw");
  validateSameDevice(other);
  const MockupCiphertext& o = dynamic_cast<const MockupCiphertext&>(other);
  validateCompatibility(o);
  increaseOpCounter(RunStats::SUB_RAW);
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] -= o.rawVals[i];
  updateSeenValues();
}

void MockupCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TilecryptTimer timer("MockupCiphertext::multiplyRaw");
  validateSameDevice(other);
  const MockupCiphertext& o = dynamic_cast<const MockupCiphertext&>(other);
  validateCompatibility(o);
  increaseOpCounter(RunStats::MULTIPLY_RAW);
  // The product is taken slot by slot, and the scale is left unchanged.
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] *= o.rawVals[i];
  updateSeenValues();
}

void MockupCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("MockupCiphertext::addPlainRaw");
  const MockupPlaintext& o = dynamic_cast<const MockupPlaintext&>(p);
  // The plaintext's device is checked inside validateCompatibility.
  validateCompatibility(o);
  increaseOpCounter(RunStats::ADD_PLAIN_RAW);
  const auto& vals = o.getRawVals();
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] += vals[i];
  updateSeenValues();
}

void MockupCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("MockupCiphertext::subPlainRaw");
  const MockupPlaintext& o = dynamic_cast<const MockupPlaintext&>(p);
  validateCompatibility(o);
  increaseOpCounter(RunStats::SUB_PLAIN_RAW);
  const auto& vals = o.getRawVals();
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] -= vals[i];
  updateSeenValues();
}

void MockupCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("MockupCiphertext::multiplyPlainRaw");
  validateSameDevice(p);
  const MockupPlaintext& o = dynamic_cast<const MockupPlaintext&>(p);
  validateCompatibility(o);
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  const auto& vals = o.getRawVals();
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] *= vals[i];
  updateSeenValues();
}

void MockupCiphertext::squareRaw()
{
  TilecryptTimer timer("MockupCiphertext::squareRaw");
  increaseOpCounter(RunStats::SQUARE_RAW);
  // A single operand needs no compatibility check.
  for (auto& z : rawVals)
    z *= z;
  updateSeenValues();
}

void MockupCiphertext::negate()
{
  TilecryptTimer timer("MockupCiphertext::negate");
  increaseOpCounter(RunStats::NEGATE);
  for (auto& z : rawVals)
    z = -z;
  updateSeenValues();
}

void MockupCiphertext::conjugateRaw()
{
  TilecryptTimer timer("MockupCiphertext::conjugate");
  increaseOpCounter(RunStats::CONJUGATE);
  for (auto& z : rawVals)
    z = std::conj(z);
  updateSeenValues();
}

void MockupCiphertext::multiplyImaginaryUnit()
{
  TimerSectionGuard section("MockupCiphertext::multiplyImaginaryUnit()");
  increaseOpCounter(RunStats::MULTIPLY_IMAGINARY_UNIT);
  // Multiplying by i maps a+bi to -b+ai; for example, 3+2i becomes -2+3i.
  const std::complex<long double> i(0, 1);
  for (auto& z : rawVals)
    z *= i;
  updateSeenValues();
}

void MockupCiphertext::multiplyScalar(int v)
{
  TimerSectionGuard section("MockupCiphertext::multiplyScalar(int)");
  // Counted as a plaintext product, without rescaling, so the chain index stays.
  increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW);
  const long double k = v;
  for (auto& z : rawVals)
    z *= k;
  updateSeenValues();
}

void MockupCiphertext::multiplyByChangingScale(double factor)
{
  TilecryptTimer timer("MockupCiphertext::multiplyByChangingScale");
  // The values are scaled directly, with no counter and no change to the stored scale; a factor of
  // 0.5 turns 4 into 2.
  const long double f = factor;
  for (auto& z : rawVals)
    z *= f;
  updateSeenValues();
}

// ---------------------------------------------------------------------------
// Composite operations

void MockupCiphertext::add(const AbstractCiphertext& other)
{
  TimerSectionGuard section("MockupCiphertext::add");
  validateSameDevice(other);
  addRaw(other);
}

void MockupCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSectionGuard section("MockupCiphertext::sub");
  validateSameDevice(other);
  subRaw(other);
}

void MockupCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSectionGuard section("MockupCiphertext::multiply");
  validateSameDevice(other);
  multiplyRaw(other);
  // The product's values are not divided by the scale. Only the counters move, and the chain index
  // goes down.
  relinearize();
  rescale();
}

void MockupCiphertext::square()
{
  TimerSectionGuard section("MockupCiphertext::square");
  squareRaw();
  relinearize();
  rescale();
}

void MockupCiphertext::addPlain(const AbstractPlaintext& p)
{
  TimerSectionGuard section("MockupCiphertext::addPlain");
  addPlainRaw(p);
}

void MockupCiphertext::subPlain(const AbstractPlaintext& p)
{
  TimerSectionGuard section("MockupCiphertext::subPlain");
  subPlainRaw(p);
}

void MockupCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  TimerSectionGuard section("MockupCiphertext::multiplyPlain");
  multiplyPlainRaw(p);
  // A plaintext product skips relinearization, as in the empty ciphertext.
  rescale();
}

void MockupCiphertext::relinearize()
{
  increaseOpCounter(RunStats::RELINEARIZE);
}

void MockupCiphertext::rescale() { rescaleRaw(); }

void MockupCiphertext::rescaleRaw()
{
  increaseOpCounter(RunStats::RESCALE_RAW);
  reduceChainIndex();
}

void MockupCiphertext::conjugate() { conjugateRaw(); }

// The scale is stored and saved, but no arithmetic here reads it.
void MockupCiphertext::setScale(double s) { scale = s; }

double MockupCiphertext::getScale() const { return scale; }

// ---------------------------------------------------------------------------
// Chain index and rotation

void MockupCiphertext::setChainIndex(int ci)
{
  if (!mockupHe.getTraits().getSupportsExplicitChainIndices())
    return;
  // The chain index must lie in [0, top] and must not exceed the current one, so this call can
  // only lower it.
  if (ci < 0 || ci > mockupHe.getTopChainIndex() || ci > chainIndex)
    throw std::invalid_argument(
      "Given chain index is out of range or higher than current. Given CI= " +
      std::to_string(ci) + " current CI= " + std::to_string(chainIndex));
  chainIndex = ci;
  updateSeenValues();
  mockupHe.addChainIndex(ci);
}

int MockupCiphertext::getChainIndex() const
{
  if (!mockupHe.getTraits().getSupportsExplicitChainIndices())
    return -1;
  return chainIndex;
}

int MockupCiphertext::slotCount() const { return mockupHe.slotCount(); }

// A ciphertext with no values counts as empty.
bool MockupCiphertext::isEmpty() const { return rawVals.empty(); }

void MockupCiphertext::rotate(int n)
{
  TilecryptTimer timer("MockupCiphertext::rotate");
  increaseRotationCounter(n);
  // The rotation is counted even when there are no slots, and returning early also avoids a modulo
  // by zero.
  if (rawVals.empty())
    return;
  long long size = static_cast<long long>(rawVals.size());
  // Slot i receives slot i + n (cyclically).
  long long shift = ((static_cast<long long>(n) % size) + size) % size;
  std::rotate(rawVals.begin(), rawVals.begin() + shift, rawVals.end());
}

void MockupCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TilecryptTimer timer("MockupCiphertext::innerSum");
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // Offsets double from rot1 while they stay below rot2. For example, with rot1=1, rot2=4 and
  // values [a,b,c,d], the first step gives [a+b,b+c,c+d,d+a] and the second leaves a+b+c+d in
  // every slot.
  for (long long k = rot1; k < rot2; k *= 2) {
    std::shared_ptr<AbstractCiphertext> c = doClone();
    c->rotate(reverse ? -static_cast<int>(k) : static_cast<int>(k));
    add(*c);
  }
}

} // namespace tilecrypt
