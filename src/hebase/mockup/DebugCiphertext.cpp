/*
 * Mirrors ciphertext operations on two ciphertexts: c1 from the debug context's first context and
 * c2 from its second. After each operation both are decrypted and checked to agree slot by slot
 * within the context's diffThreshold. Each mirrored operation ends in verifyAndLog, which appends
 * its name to a running log and calls assertSimilar. On the first slot that differs by more than
 * the threshold, the log and both ciphertexts are printed and a std::runtime_error is thrown.
 * Queries such as scale, chain index and emptiness read c1 alone, and copyFirstToSecond and
 * copySecondToFirst resynchronize the pair by re-encrypting one side's decrypted values into the
 * other.
 */
#include "hebase/mockup/DebugCiphertext.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/AbstractEncoder.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

const DebugCiphertext& asDebug(const AbstractCiphertext& c)
{
  // A reference dynamic_cast throws std::bad_cast when the operand is not a debug object, so
  // mixing a debug ciphertext with another backend's operand fails before either side changes.
  return dynamic_cast<const DebugCiphertext&>(c);
}

const DebugPlaintext& asDebug(const AbstractPlaintext& p)
{
  return dynamic_cast<const DebugPlaintext&>(p);
}

// The truncation toward zero of log2(x); 0 where the logarithm is not a
// finite number (x is 0, negative or not finite).
int truncatedLog2(double x)
{
  double l = std::log2(x);
  if (!std::isfinite(l))
    return 0;
  // Examples: 10 gives 3 (log2 about 3.32) and 0.3 gives -1 (log2 about -1.74), so inputs below 1
  // can give negative results.
  return static_cast<int>(l);
}

} // namespace

// No comparison runs at construction; the first check happens after the next mirrored operation.
DebugCiphertext::DebugCiphertext(const DebugContext& he,
                                 std::shared_ptr<AbstractCiphertext> c1,
                                 std::shared_ptr<AbstractCiphertext> c2)
    : AbstractCiphertext(he), debugHe(he), c1(std::move(c1)), c2(std::move(c2))
{
}

// Both sides are cloned through doClone, so the copy holds its own ciphertext objects and changes
// independently of its source.
DebugCiphertext::DebugCiphertext(const DebugCiphertext& src)
    : AbstractCiphertext(src),
      debugHe(src.debugHe),
      c1(src.c1->doClone()),
      c2(src.c2->doClone())
{
}

DebugCiphertext::~DebugCiphertext() = default;

std::shared_ptr<AbstractCiphertext> DebugCiphertext::doClone() const
{
  return std::make_shared<DebugCiphertext>(*this);
}

std::streamoff DebugCiphertext::save(std::ostream& out) const
{
  // The stream holds c1's bytes followed by c2's, and the returned count covers both.
  std::streamoff n = c1->save(out);
  return n + c2->save(out);
}

std::streamoff DebugCiphertext::load(std::istream& in)
{
  // Reads in the same order as save and then verifies the pair, so a stream whose halves disagree
  // throws after loading.
  std::streamoff n = c1->load(in);
  n += c2->load(in);
  verifyAndLog("load");
  return n;
}

// ---------------------------------------------------------------------------
// Mirrored operations

void DebugCiphertext::add(const AbstractCiphertext& other)
{
  // The same operation is applied to c1 with the other's c1 and to c2 with the other's c2, and
  // then the pair is verified.
  const DebugCiphertext& o = asDebug(other);
  c1->add(*o.c1);
  c2->add(*o.c2);
  verifyAndLog("add");
}

void DebugCiphertext::addRaw(const AbstractCiphertext& other)
{
  const DebugCiphertext& o = asDebug(other);
  c1->addRaw(*o.c1);
  c2->addRaw(*o.c2);
  verifyAndLog("addRaw");
}

void DebugCiphertext::sub(const AbstractCiphertext& other)
{
  const DebugCiphertext& o = asDebug(other);
  c1->sub(*o.c1);
  c2->sub(*o.c2);
  verifyAndLog("sub");
}

void DebugCiphertext::subRaw(const AbstractCiphertext& other)
{
  const DebugCiphertext& o = asDebug(other);
  c1->subRaw(*o.c1);
  c2->subRaw(*o.c2);
  verifyAndLog("subRaw");
}

void DebugCiphertext::multiply(const AbstractCiphertext& other)
{
  const DebugCiphertext& o = asDebug(other);
  c1->multiply(*o.c1);
  c2->multiply(*o.c2);
  verifyAndLog("multiply");
}

void DebugCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  const DebugCiphertext& o = asDebug(other);
  c1->multiplyRaw(*o.c1);
  c2->multiplyRaw(*o.c2);
  verifyAndLog("multiplyRaw");
}

void DebugCiphertext::addPlain(const AbstractPlaintext& p)
{
  const DebugPlaintext& o = asDebug(p);
  // Plaintext operands are split the same way: getP1 pairs with c1 and getP2 with c2.
  c1->addPlain(o.getP1());
  c2->addPlain(o.getP2());
  verifyAndLog("addPlain");
}

void DebugCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  const DebugPlaintext& o = asDebug(p);
  c1->addPlainRaw(o.getP1());
  c2->addPlainRaw(o.getP2());
  verifyAndLog("addPlainRaw");
}

void DebugCiphertext::subPlain(const AbstractPlaintext& p)
{
  const DebugPlaintext& o = asDebug(p);
  c1->subPlain(o.getP1());
  c2->subPlain(o.getP2());
  verifyAndLog("subPlain");
}

void DebugCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  const DebugPlaintext& o = asDebug(p);
  c1->subPlainRaw(o.getP1());
  c2->subPlainRaw(o.getP2());
  verifyAndLog("subPlainRaw");
}

void DebugCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  const DebugPlaintext& o = asDebug(p);
  c1->multiplyPlain(o.getP1());
  c2->multiplyPlain(o.getP2());
  verifyAndLog("multiplyPlain");
}

void DebugCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  const DebugPlaintext& o = asDebug(p);
  c1->multiplyPlainRaw(o.getP1());
  c2->multiplyPlainRaw(o.getP2());
  verifyAndLog("multiplyPlainRaw");
}

void DebugCiphertext::square()
{
  c1->square();
  c2->square();
  verifyAndLog("square");
}

void DebugCiphertext::squareRaw()
{
  c1->squareRaw();
  c2->squareRaw();
  verifyAndLog("squareRaw");
}

void DebugCiphertext::addScalar(int v)
{
  c1->addScalar(v);
  c2->addScalar(v);
  verifyAndLog("addScalar");
}

void DebugCiphertext::addScalar(double v)
{
  c1->addScalar(v);
  c2->addScalar(v);
  verifyAndLog("addScalar");
}

void DebugCiphertext::multiplyScalar(int v)
{
  c1->multiplyScalar(v);
  c2->multiplyScalar(v);
  // Unlike addScalar, the int and double overloads log distinct names.
  verifyAndLog("multiplyScalar-int");
}

void DebugCiphertext::multiplyScalar(double v)
{
  c1->multiplyScalar(v);
  c2->multiplyScalar(v);
  verifyAndLog("multiplyScalar-double");
}

void DebugCiphertext::relinearize()
{
  c1->relinearize();
  c2->relinearize();
  verifyAndLog("relinearize");
}

void DebugCiphertext::rescale()
{
  c1->rescale();
  c2->rescale();
  verifyAndLog("rescale");
}

void DebugCiphertext::rescaleRaw()
{
  c1->rescaleRaw();
  c2->rescaleRaw();
  verifyAndLog("rescaleRaw");
}

void DebugCiphertext::setScale(double scale)
{
  c1->setScale(scale);
  c2->setScale(scale);
  verifyAndLog("set scale " + std::to_string(scale));
}

// Read from c1 alone; c2's scale is not consulted.
double DebugCiphertext::getScale() const { return c1->getScale(); }

// conjugate and conjugateRaw do the same thing, with each side getting its own conjugate.
void DebugCiphertext::conjugate() { conjugateRaw(); }

void DebugCiphertext::conjugateRaw()
{
  c1->conjugate();
  c2->conjugate();
  verifyAndLog("conjugate");
}

void DebugCiphertext::negate()
{
  c1->negate();
  c2->negate();
  verifyAndLog("negate");
}

void DebugCiphertext::rotate(int n)
{
  c1->rotate(n);
  c2->rotate(n);
  verifyAndLog("rotate " + std::to_string(n));
}

void DebugCiphertext::setChainIndex(int chainIndex)
{
  c1->setChainIndex(chainIndex);
  c2->setChainIndex(chainIndex);
  verifyAndLog("setChainIndex");
}

// Taken from c1; the check after each operation compares values, not chain indexes.
int DebugCiphertext::getChainIndex() const { return c1->getChainIndex(); }

void DebugCiphertext::remod(int chainIndex) { c1->remod(chainIndex); }

// The slot count comes from the debug context, not from either side.
int DebugCiphertext::slotCount() const { return debugHe.slotCount(); }

void DebugCiphertext::multiplyByChangingScale(double factor)
{
  c1->multiplyByChangingScale(factor);
  c2->multiplyByChangingScale(factor);
  verifyAndLog("multiplyByChangingScale");
}

bool DebugCiphertext::isEmpty() const { return c1->isEmpty(); }

bool DebugCiphertext::isTransparent() const { return c1->isTransparent(); }

// ---------------------------------------------------------------------------
// Verification

void DebugCiphertext::addToLog(const std::string& s) { log += s + "\n"; }

// The name is appended before the check, so a failing operation is the last line of the printed
// log.
void DebugCiphertext::verifyAndLog(const std::string& s)
{
  addToLog(s);
  assertSimilar("After operation " + s);
}

void DebugCiphertext::assertSimilar(const std::string& title) const
{
  // A negative threshold turns all checking off, and zero demands exact equality.
  const double eps = debugHe.diffThreshold;
  if (eps < 0)
    return;
  // Without a secret key on both sides nothing can be compared, so the check only warns and
  // returns rather than throwing.
  if (!debugHe.getH1().hasSecretKey() || !debugHe.getH2().hasSecretKey()) {
    std::cout << "Warn: contexts don't have a secret key" << std::endl;
    return;
  }
  std::shared_ptr<AbstractEncoder> e1 = debugHe.getH1().getEncoder();
  e1->setDecryptAddedNoiseEnabled(false);
  std::shared_ptr<AbstractEncoder> e2 = debugHe.getH2().getEncoder();
  std::vector<double> r1 = e1->decryptDecodeDouble(*c1);
  std::vector<double> r2 = e2->decryptDecodeDouble(*c2);
  // Differing lengths throw before any slot is compared.
  if (r1.size() != r2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");

  if (debugHe.isVerbose()) {
    std::vector<double> diff(r1.size());
    for (size_t i = 0; i < r1.size(); ++i)
      diff[i] = r1[i] - r2[i];
    std::cout << title << std::endl;
    PrintUtils::printDoubleArrayProfile(std::cout, "c1", r1);
    PrintUtils::printDoubleArrayProfile(std::cout, "c2", r2);
    PrintUtils::printDoubleArrayProfile(std::cout, "diff", diff);
  }

  // Example: with eps 0.01, 1.005 against 1.0 gives d = 0.005 and passes, while 1.02 against 1.0
  // gives 0.02 and fails. Only the first failing slot is printed before the throw.
  for (size_t i = 0; i < r1.size(); ++i) {
    double d = std::abs(r1[i] - r2[i]);
    // A NaN on either side makes d a NaN, which is a mismatch too.
    if (d <= eps)
      continue;
    std::cout << "DebugCiphertext verification error:" << std::endl;
    c1->debugPrint("c1", VERBOSITY_REGULAR, std::cout);
    c2->debugPrint("c2", VERBOSITY_REGULAR, std::cout);
    std::cout << std::endl;
    std::cout << "Operation log (beta):" << std::endl;
    std::cout << log << std::endl;
    std::cout << "Slot: " << i << std::endl;
    std::cout << "c1 value: " << r1[i] << std::endl;
    std::cout << "c2 value: " << r2[i] << std::endl;
    std::cout << "Difference: " << d << std::endl;
    std::cout << "Difference threshold: " << eps << std::endl;
    throw std::runtime_error("DebugCiphertext verification error");
  }
}

// The absolute differences are summed over the decrypted values but divided by slotCount(); for
// example, diffs 0.1, 0, 0.2 and 0.1 with 4 slots give 0.1. Unlike assertSimilar, no threshold or
// secret-key check applies.
double DebugCiphertext::getMeanAbsoluteError() const
{
  std::vector<double> r1 = debugHe.getH1().getEncoder()->decryptDecodeDouble(*c1);
  std::vector<double> r2 = debugHe.getH2().getEncoder()->decryptDecodeDouble(*c2);
  if (r1.size() != r2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  double sum = 0;
  for (size_t i = 0; i < r1.size(); ++i)
    sum += std::abs(r1[i] - r2[i]);
  return sum / slotCount();
}

void DebugCiphertext::copyFirstToSecond()
{
  std::shared_ptr<AbstractEncoder> e1 = debugHe.getH1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugHe.getH2().getEncoder();
  // c2 is re-encrypted at c1's chain index from c1's complex values, so imaginary parts carry over
  // too.
  int ci = c1->getChainIndex();
  std::vector<std::complex<double>> values = e1->decryptDecodeComplex(*c1);
  e2->encodeEncrypt(*c2, values, ci);
}

void DebugCiphertext::copySecondToFirst()
{
  std::shared_ptr<AbstractEncoder> e1 = debugHe.getH1().getEncoder();
  std::shared_ptr<AbstractEncoder> e2 = debugHe.getH2().getEncoder();
  // When the scheme encodes with a scale, the first encoder's default scale is first set to c1's
  // current scale, so the re-encryption uses the scale c1 had.
  if (debugHe.getTraits().getSupportsScaledEncoding())
    e1->setDefaultScale(c1->getScale());
  int ci = c1->getChainIndex();
  std::vector<std::complex<double>> values = e2->decryptDecodeComplex(*c2);
  e1->encodeEncrypt(*c1, values, ci);
}

void DebugCiphertext::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  PrintUtils::printTitle(out, "DebugCiphertext", title);
  c1->debugPrint("c1: " + title, verbosity, out);
  c2->debugPrint("c2: " + title, verbosity, out);
  // The statistics need both sides decrypted.
  if (!debugHe.getH1().hasSecretKey() || !debugHe.getH2().hasSecretKey())
    return;

  std::vector<std::complex<double>> a =
    debugHe.getH1().getEncoder()->decryptDecodeComplex(*c1);
  std::vector<std::complex<double>> b =
    debugHe.getH2().getEncoder()->decryptDecodeComplex(*c2);
  // n is the smallest of the slot count (negative counts treated as 0) and both decrypted lengths,
  // so no index runs past either vector.
  size_t n = std::min({static_cast<size_t>(std::max(0, slotCount())),
                       a.size(), b.size()});
  bool scaled = debugHe.getH1().getTraits().getSupportsScaledEncoding();
  // Without scaled encoding s is 1 and the bit statistics are skipped entirely.
  double s = scaled ? c1->getScale() : 1.0;

  double errC = 0, errR = 0, errI = 0;
  double goodC = 0, goodR = 0, goodI = 0;
  double sumUsedC = 0, sumUsedR = 0, sumUsedI = 0;
  for (size_t i = 0; i < n; ++i) {
    double dC = std::abs(a[i] - b[i]);
    double dR = std::abs(a[i].real() - b[i].real());
    double dI = std::abs(a[i].imag() - b[i].imag());
    errC += dC;
    errR += dR;
    errI += dI;
    if (scaled) {
      // used counts the bits of the value at scale s, and good subtracts the bits taken by the
      // error. Example: s = 2^40, |a| = 1 and dC = 2^-20 give used 40, error bits 20 and good 20.
      int usedC = truncatedLog2(std::abs(a[i]) * s);
      goodC += usedC - std::max(0, truncatedLog2(dC * s));
      sumUsedC += usedC;
      int usedR = truncatedLog2(std::abs(a[i].real()) * s);
      goodR += usedR - std::max(0, truncatedLog2(dR * s));
      sumUsedR += usedR;
      int usedI = std::max(0, truncatedLog2(std::abs(a[i].imag()) * s));
      goodI += usedI - std::max(0, truncatedLog2(dI * s));
      sumUsedI += usedI;
    }
  }
  double dn = static_cast<double>(n);
  // The means divide by n, the number of slots actually compared.
  out << "Mean abs error complex/real/imag        (" << title
      << "): " << errC / dn << "/" << errR / dn << "/" << errI / dn
      << std::endl;
  if (scaled)
    out << "Mean (used/good) bits complex/real/imag (" << title << "): ("
        << sumUsedC / dn << "/" << goodC / dn << ")/(" << sumUsedR / dn << "/"
        << goodR / dn << ")/(" << sumUsedI / dn << "/" << goodI / dn << ")"
        << std::endl;
}

} // namespace tilecrypt
