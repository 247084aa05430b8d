/*
 * Default versions of the ciphertext operations a backend may keep, built only from its pure
 * operations (clone, rotate, add, multiply, plain arithmetic, scale and chain index) plus the
 * context's shared encoder and factories. A scalar is encoded into a fresh plaintext at the
 * ciphertext's chain index, by the encoder moved to the ciphertext's device, and is then passed to
 * the matching plain operation. Slot sums and slot products combine rotated clones into this
 * ciphertext in place. Most operations open a timer section that covers their whole scope.
 */
#include "hebase/AbstractCiphertext.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TilePrintUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

namespace {

/// Opens a nested section of the process-wide timer for one scope and closes
/// it on every exit.
class TimerSection
{
public:
  // The push lasts for the enclosing scope, and the destructor's pop keeps pushes and pops
  // balanced even when the operation throws.
  explicit TimerSection(const std::string& name) { TilecryptTimer::push(name); }
  ~TimerSection()
  {
    // An exception that leaves a destructor during stack unwinding ends the program, so a failing
    // pop is swallowed here.
    try {
      TilecryptTimer::pop();
    } catch (...) {
    }
  }
  TimerSection(const TimerSection&) = delete;
  TimerSection& operator=(const TimerSection&) = delete;
};

/// Complex scalars need a context whose slots hold complex values;
/// otherwise the imaginary part would be lost silently.
void requireComplexNumbers(const HeContext& he)
{
  if (!he.getTraits().getSupportsComplexNumbers())
    throw std::runtime_error(
      "HeContext does not support operations with complex numbers.");
}

/// The context's encoder, with its default device set to the device of c.
std::shared_ptr<AbstractEncoder> encoderOnDeviceOf(const HeContext& he,
                                                   const AbstractCiphertext& c)
{
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  std::pair<DeviceType, int> device = c.getCurrentDevice();
  // This changes the one encoder the context shares, and that encoder keeps this device after the
  // call returns.
  enc->setDefaultDevice(device.first, device.second);
  return enc;
}

/// v encoded into a new plaintext at the chain index of c, by the encoder on
/// the device of c.
template <typename V>
std::shared_ptr<AbstractPlaintext> encodeForCipher(const HeContext& he,
                                                   const AbstractCiphertext& c,
                                                   const V& v)
{
  std::shared_ptr<AbstractEncoder> enc = encoderOnDeviceOf(he, c);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  enc->encode(*p, v, c.getChainIndex());
  return p;
}

} // namespace

AbstractCiphertext::AbstractCiphertext(const HeContext& he) : he(he) {}

AbstractCiphertext::~AbstractCiphertext() = default;

void AbstractCiphertext::debugPrint(const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const
{
  TilecryptTimer timer("AbstractCiphertext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "CTile", title);
  bool fieldWritten = TilePrintUtils::printFields(out, traits, *this);
  if (verbosity == VERBOSITY_LOW) {
    out << std::endl;
    return;
  }
  bool mockup = traits.getIsMockup();
  // Decryption runs only where it can: multi-party contexts and contexts without a secret key
  // print a marker instead, while a mockup context decrypts in either case.
  if (he.isMultiParty() && !mockup) {
    out << " MULTI KEY" << std::endl;
    return;
  }
  if (!he.hasSecretKey() && !mockup) {
    out << " NO SECRET KEY" << std::endl;
    return;
  }
  if (mockup)
    out << " (MOCKUP)" << std::endl;
  std::vector<std::complex<double>> vals =
    he.getEncoder()->decryptDecodeComplex(*this);
  double maxVal =
    TilePrintUtils::printUsage(out, traits, *this, fieldWritten, vals);
  PrintUtils::printDouble(out, maxVal);
  out << std::endl;
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
}

void AbstractCiphertext::addScalar(int v)
{
  TimerSection section("AbstractCiphertext::addScalar(int)");
  addPlain(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::addScalar(double v)
{
  TimerSection section("AbstractCiphertext::addScalar(double)");
  addPlain(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::addScalar(const std::complex<double>& v)
{
  TimerSection section("AbstractCiphertext::addScalar(complex)");
  requireComplexNumbers(he);
  addPlain(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::multiplyScalar(int v)
{
  TimerSection section("AbstractCiphertext::multiplyScalar(int)");
  multiplyPlain(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::multiplyScalar(double v)
{
  TimerSection section("AbstractCiphertext::multiplyScalar(double)");
  multiplyPlain(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::multiplyScalar(const std::complex<double>& v)
{
  TimerSection section("AbstractCiphertext::multiplyScalar(complex)");
  requireComplexNumbers(he);
  multiplyPlain(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::multiplyScalarRaw(double v)
{
  TimerSection section("AbstractCiphertext::multiplyScalar(double)");
  multiplyPlainRaw(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::multiplyScalarRaw(const std::complex<double>& v)
{
  TimerSection section("AbstractCiphertext::multiplyScalar(complex)");
  requireComplexNumbers(he);
  multiplyPlainRaw(*encodeForCipher(he, *this, v));
}

void AbstractCiphertext::multiplyImaginaryUnit()
{
  TimerSection section("AbstractCiphertext::multiplyImaginaryUnit");
  requireComplexNumbers(he);
  // Every slot holds 0+1i, so a slot x+yi becomes -y+xi; for example, 3+4i becomes -4+3i.
  std::vector<std::complex<double>> vals(he.slotCount(),
                                         std::complex<double>(0, 1));
  multiplyPlain(*encodeForCipher(he, *this, vals));
}

void AbstractCiphertext::nullifyImaginaryPart()
{
  TimerSection section("AbstractCiphertext::nullifyImaginaryPart");
  // Without complex slots the values are already real, so the ciphertext is returned unchanged.
  if (!he.getTraits().getSupportsComplexNumbers())
    return;
  // x + conj(x) = 2·Re(x), and multiplyScalar(0.5) then halves it: a slot 3+4i becomes 3-4i + 3+4i
  // = 6, then 3.
  std::shared_ptr<AbstractCiphertext> c = doClone();
  c->conjugate();
  add(*c);
  multiplyScalar(0.5);
}

int AbstractCiphertext::getSize() const
{
  throw std::runtime_error(
    "getSize operation not implemented for this class of ciphertext");
}

void AbstractCiphertext::innerSum(int n) { innerSum(1, n, false); }

void AbstractCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TimerSection section("AbstractCiphertext::innerSum");
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // rot is long long, so doubling past the int range ends the loop instead of overflowing. Each
  // pass doubles the number of summed terms, spaced rot1 apart, which gives the smallest power of
  // two at or above rot2/rot1. innerSum(8) rotates by 1, 2 and 4, so slot i ends with slots
  // i..i+7; a bound of 6 takes the same three steps.
  for (long long rot = rot1; rot < rot2; rot *= 2) {
    std::shared_ptr<AbstractCiphertext> c = doClone();
    // reverse negates the offset, so the terms come from slots below i instead of above it.
    c->rotate(reverse ? -static_cast<int>(rot) : static_cast<int>(rot));
    add(*c);
  }
}

void AbstractCiphertext::multiplySlots(int n) { multiplySlots(1, n, false); }

void AbstractCiphertext::multiplySlots(int rot1, int rot2, bool reverse)
{
  TimerSection section("AbstractCiphertext::multiplySlots");
  if (rot1 < 1 || rot2 < 1)
    throw std::invalid_argument("Rotation offsets should be positive.");
  // This is the same doubling as innerSum, using products: multiplySlots(4) gives slot i the
  // product of slots i..i+3.
  for (long long rot = rot1; rot < rot2; rot *= 2) {
    std::shared_ptr<AbstractCiphertext> c = doClone();
    c->rotate(reverse ? -static_cast<int>(rot) : static_cast<int>(rot));
    multiply(*c);
  }
}

// A no-op in the base class, which fits getCurrentDevice always reporting CPU device 0.
void AbstractCiphertext::toDevice(DeviceType type, int deviceId) {}

std::pair<DeviceType, int> AbstractCiphertext::getCurrentDevice() const
{
  return {DEVICE_CPU, 0};
}

void AbstractCiphertext::remod(int chainIndex)
{
  throw std::runtime_error(
    "remod operation not implemented for this class of ciphertext");
}

void AbstractCiphertext::sumExpBySquaringLeftToRight(int n)
{
  TimerSection section("AbstractCiphertext::sumExpBySquaringLeftToRight");
  // n = 0 prints a report of zero rotations and leaves the ciphertext unchanged. A negative n
  // gives no bits and also leaves it unchanged, without the report.
  if (n == 0) {
    std::cout << "sumExpBySquaringLeftToRight() finished with " << 0
              << " rotations" << std::endl;
    return;
  }
  // Binary digits of n, least significant first.
  std::vector<int> bits;
  for (int m = n; m > 0; m >>= 1)
    bits.push_back(m & 1);
  std::shared_ptr<AbstractCiphertext> orig = doClone();
  int k = 1;
  // The top bit is skipped because the ciphertext already sums k = 1 slot. Each lower bit doubles
  // k by adding a copy rotated by k, and a set bit then adds one more slot. For n = 5 (binary
  // 101), k goes 1, 2, 4, then 5.
  for (int j = static_cast<int>(bits.size()) - 2; j >= 0; --j) {
    std::shared_ptr<AbstractCiphertext> c = doClone();
    c->rotate(k);
    add(*c);
    k *= 2;
    if (bits[j] == 1) {
      // After rotate(1), slot i holds slots i+1..i+k, so adding the untouched orig puts slot i at
      // the front of the run.
      rotate(1);
      add(*orig);
      k += 1;
    }
  }
}

void AbstractCiphertext::sumExpBySquaringRightToLeft(int n)
{
  TimerSection section("AbstractCiphertext::sumExpBySquaringRightToLeft");
  // For n of 1 or less the ciphertext is left as it is, since a single term is already its own
  // sum.
  if (n <= 1)
    return;
  std::shared_ptr<AbstractCiphertext> r;
  bool first = true;
  int numTerms = 1;
  // This ciphertext holds a run of numTerms slots that doubles on each pass. For each set bit, r
  // gains a new run in front, and its older runs are shifted by numTerms. The loop stops when n
  // reaches 1, and that top bit is covered by this ciphertext's own run. For n = 6: bit 1 makes r
  // a 2-slot run, this grows to 4 slots, and appending r rotated by 4 gives 6.
  while (true) {
    if (n & 1) {
      if (first) {
        r = doClone();
        first = false;
      } else {
        std::shared_ptr<AbstractCiphertext> t = doClone();
        r->rotate(numTerms);
        t->add(*r);
        r = t;
      }
    }
    std::shared_ptr<AbstractCiphertext> c = doClone();
    c->rotate(numTerms);
    add(*c);
    numTerms *= 2;
    n >>= 1;
    if (n == 1)
      break;
  }
  // r stays null when n is a power of two, because the doubled runs alone already cover n.
  if (r != nullptr) {
    r->rotate(numTerms);
    add(*r);
  }
}

void AbstractCiphertext::multiplyByChangingScale(double factor)
{
  TimerSection section("AbstractCiphertext::multiplyByChangingScale");
  // Dividing the scale by factor multiplies each decoded value by factor without touching the
  // ciphertext data; for example, a scale of 1024 with factor 4 becomes 256.
  setScale(getScale() / factor);
}

bool AbstractCiphertext::isTransparent() const { return false; }

void AbstractCiphertext::encryptZeroIfTransparent()
{
  TimerSection section("AbstractCiphertext::encryptZeroIfTransparent");
  if (!isTransparent())
    return;
  TimerSection inner(
    "AbstractCiphertext::encryptZeroIfTransparent - isTransparent True");
  // Mask the ciphertext with a fresh encryption of zero at the same chain
  // index and scale; its value is kept.
  std::shared_ptr<AbstractEncoder> enc = encoderOnDeviceOf(he, *this);
  // The encoder's default scale is set to this ciphertext's scale, so the zero has the same scale
  // before add. The base encoder's setDefaultScale throws, so this path needs an encoder that
  // overrides it. The encoder keeps this scale and device afterwards.
  enc->setDefaultScale(getScale());
  std::shared_ptr<AbstractCiphertext> zero = he.createAbstractCipher();
  enc->encodeEncrypt(*zero, 0, getChainIndex());
  add(*zero);
}

int64_t AbstractCiphertext::getEstimatedMemoryUsageBytes() const { return -1; }

void AbstractCiphertext::reduceChainIndex()
{
  setChainIndex(getChainIndex() - 1);
}

void AbstractCiphertext::setChainIndex(const AbstractCiphertext& other)
{
  setChainIndex(other.getChainIndex());
}

} // namespace tilecrypt
