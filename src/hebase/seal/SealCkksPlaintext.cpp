/*
 * Wraps one SEAL plaintext for the CKKS backend. It saves with zstd compression and loads against
 * the context. It moves between chain indexes either by mod switching or by decoding and
 * re-encoding. It also provides debugging views of its coefficients. preNtt is the core of the
 * inspection code: it copies the NTT-form data, applies the inverse NTT prime by prime, and
 * returns n*k residues, where block j holds the residues modulo prime j. getCoefsCRT transposes
 * these into one residue vector per coefficient, and crt joins each vector into a centred big
 * integer for printLongCoefs.
 */
#include "hebase/seal/SealCkksPlaintext.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

constexpr double EPSILON = std::numeric_limits<double>::epsilon();

// For magnitudes under 1 the tolerance is absolute; otherwise it is relative. Example: two scales
// near 2^40 get a tolerance of EPSILON*2^40, about 2.4e-4.
bool nearlyEqual(double s, double a)
{
  double m = std::max(std::fabs(a), std::fabs(s));
  double tolerance = m < 1 ? EPSILON : EPSILON * m;
  return std::fabs(s - a) < tolerance;
}

// Whether line i of an n-line print is shown under the print options, and
// writes the ":" line where the cut begins.
bool shownLine(size_t i, size_t n, std::ostream& out)
{
  int p = getPrintOptions().numPrintedElements;
  if (p == -1)
    return true;
  if (p >= 0 && i == static_cast<size_t>(p))
    out << ":" << std::endl;
  return !(p >= 0 && i >= static_cast<size_t>(p) && i != n - 1);
}

} // namespace

SealCkksPlaintext::SealCkksPlaintext(const SealCkksContext& he)
  : AbstractPlaintext(he), heContext(he), pt(seal::MemoryManager::GetPool())
{}

SealCkksPlaintext::SealCkksPlaintext(const SealCkksPlaintext& src) = default;

SealCkksPlaintext::~SealCkksPlaintext() = default;

std::shared_ptr<AbstractPlaintext> SealCkksPlaintext::doClone() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::streamoff SealCkksPlaintext::save(std::ostream& out) const
{
  return pt.save(out, seal::compr_mode_type::zstd);
}

std::streamoff SealCkksPlaintext::load(std::istream& in)
{
  // Loading needs the SEAL context, so it throws "Context not set" on an uninitialised context.
  return pt.load(heContext.getSealContext(), in);
}

int SealCkksPlaintext::getChainIndex() const
{
  std::shared_ptr<const seal::SEALContext> ctx = heContext.getSealContextPtr();
  // The level comes from matching the plaintext's parameter id against the context's table; an id
  // unknown to this context throws.
  return heContext.getChainIndexOfParmsId(pt.parms_id());
}

void SealCkksPlaintext::setChainIndex(int chainIndex)
{
  if (chainIndex < 0)
    throw std::runtime_error(
      "cannot set the chain index below zero, and asked to set to " +
      std::to_string(chainIndex));
  int current = getChainIndex();
  if (chainIndex == current)
    return;
  // Mod switching only drops primes, so raising the chain index must decode and re-encode at the
  // new level.
  bool reencode = current < chainIndex;
  // The short-circuit keeps followsAccurateScaling's assertion satisfied. A plaintext already at
  // its level's accurate scale is re-encoded even when going down, so it takes the target level's
  // accurate scale instead of keeping the old one.
  if (heContext.getUseAccurateScaling() && followsAccurateScaling())
    reencode = true;
  if (reencode) {
    std::shared_ptr<AbstractEncoder> enc = heContext.getEncoder();
    // Decoding as complex values keeps the imaginary parts, so the re-encoding carries them over.
    std::vector<std::complex<double>> vals = enc->decodeComplex(*this);
    enc->encode(*this, vals, chainIndex);
  } else {
    // Going down with any other scale keeps that scale and only removes the primes above the
    // target.
    heContext.getEvaluator().mod_switch_to_inplace(
      pt, heContext.getParmsId(chainIndex));
  }
}

void SealCkksPlaintext::setScale(double scale) { pt.set_scale(scale); }

double SealCkksPlaintext::getScale() const { return pt.scale(); }

int SealCkksPlaintext::slotCount() const { return heContext.slotCount(); }

bool SealCkksPlaintext::isAllZeroes() const { return pt.is_zero(); }

int64_t SealCkksPlaintext::getEstimatedMemoryUsageBytes() const
{
  // This allows 16 bytes per slot per prime. Example: 8192 slots at chain index 3 give 8192 * 4 *
  // 16 = 524288 bytes.
  int bytes = slotCount() * (getChainIndex() + 1) * 16;
  return static_cast<int64_t>(bytes);
}

bool SealCkksPlaintext::followsAccurateScaling() const
{
  // Precondition: callers must check that accurate scaling is on first.
  always_assert(heContext.getUseAccurateScaling());
  double a = heContext.getAccurateScale(getChainIndex());
  return nearlyEqual(pt.scale(), a);
}

// ---------------------------------------------------------------------------
// Coefficient inspection

SealCkksPlaintext::LongArray SealCkksPlaintext::getLongArray(
  const seal::DynArray<uint64_t>& source,
  int count) const
{
  // A negative count and a count beyond the source both throw before anything is allocated. Only
  // the first count elements are copied.
  if (count < 0)
    throw std::bad_array_new_length();
  if (static_cast<size_t>(count) > source.size())
    throw std::out_of_range("count exceeds the size of the array");
  LongArray res(new uint64_t[static_cast<size_t>(count)]);
  std::copy(source.cbegin(), source.cbegin() + count, res.get());
  if (count > 0 && res[0] != source[0])
    throw std::logic_error("problem casting array to long array");
  return res;
}

SealCkksPlaintext::LongArray SealCkksPlaintext::getLongArray(
  const seal::util::Pointer<uint64_t>& source,
  int count) const
{
  if (count < 0)
    throw std::bad_array_new_length();
  if (static_cast<size_t>(count) > source.size())
    throw std::out_of_range("count exceeds the size of the array");
  LongArray res(new uint64_t[static_cast<size_t>(count)]);
  std::copy(source.get(), source.get() + count, res.get());
  if (count > 0 && res[0] != source[0])
    throw std::logic_error("problem casting array to long array");
  return res;
}

SealCkksPlaintext::LongArray SealCkksPlaintext::preNtt(
  const seal::SEALContext& sealContext,
  const seal::Plaintext& plaintext,
  size_t& n,
  size_t& k,
  std::vector<uint64_t>& primes) const
{
  // get_context_data returns null for an id that is not in this context's chain.
  auto data = sealContext.get_context_data(plaintext.parms_id());
  if (!data)
    throw std::runtime_error(
      "The plaintext holds no data at a level of this SEAL context");
  const seal::EncryptionParameters& p = data->parms();
  n = p.poly_modulus_degree();
  k = p.coeff_modulus().size();
  primes.clear();
  for (const seal::Modulus& m : p.coeff_modulus())
    primes.push_back(m.value());
  // The data must hold n*k words, one block per prime. Example: n = 8192 and k = 3 need 24576
  // words.
  if (plaintext.coeff_count() != n * k)
    throw std::runtime_error("The plaintext does not match its level");
  // The inverse NTT works on a copy, so the caller's plaintext stays in NTT form.
  seal::util::Pointer<uint64_t> copy =
    seal::util::allocate_poly(n, k, seal::MemoryManager::GetPool());
  std::copy(plaintext.data(), plaintext.data() + n * k, copy.get());
  const seal::util::NTTTables* tables = data->small_ntt_tables();
  for (size_t j = 0; j < k; ++j) {
    uint64_t* block = copy.get() + j * n;
    // The lazy inverse NTT leaves values in [0, 2q). The loop below subtracts q once to bring each
    // value into [0, q).
    seal::util::inverse_ntt_negacyclic_harvey_lazy(block, tables[j]);
    for (size_t i = 0; i < n; ++i) {
      if (block[i] >= primes[j])
        block[i] -= primes[j];
    }
  }
  return getLongArray(copy, static_cast<int>(n * k));
}

std::vector<std::vector<uint64_t>> SealCkksPlaintext::getCoefsCRT(
  std::shared_ptr<const seal::SEALContext> sealContext,
  seal::Plaintext plaintext) const
{
  size_t n = 0, k = 0;
  std::vector<uint64_t> primes;
  LongArray arr = preNtt(*sealContext, plaintext, n, k, primes);
  // This transposes the data: row i holds coefficient i's residues, one per prime in chain order,
  // which is the input crt expects.
  std::vector<std::vector<uint64_t>> res(n, std::vector<uint64_t>(k));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < k; ++j)
      res[i][j] = arr[j * n + i];
  }
  return res;
}

void SealCkksPlaintext::gcd_extended(const BigInt& a,
                                     const BigInt& b,
                                     BigInt& g,
                                     BigInt& x,
                                     BigInt& y) const
{
  // Recursive extended Euclid: sets g = gcd(a, b) and x, y with a*x + b*y = g. Example: a = 3, b =
  // 7 gives g = 1, x = -2, y = 1.
  if (a == 0) {
    g = b;
    x = 0;
    y = 1;
    return;
  }
  BigInt r = b % a;
  BigInt x1, y1;
  gcd_extended(r, a, g, x1, y1);
  x = y1 - (b / a) * x1;
  y = x1;
}

SealCkksPlaintext::BigInt SealCkksPlaintext::crt(
  const std::vector<uint64_t>& residues,
  const std::vector<uint64_t>& moduli) const
{
  size_t t = residues.size();
  // No residues yields 0. Only the first t moduli are used, so a longer modulus list is fine.
  if (t == 0)
    return 0;
  if (moduli.size() < t)
    throw std::invalid_argument("crt: fewer moduli than residues");
  BigInt m = 1;
  for (size_t i = 0; i < t; ++i)
    m *= moduli[i];
  BigInt s = 0;
  for (size_t i = 0; i < t; ++i) {
    BigInt mi = m / moduli[i];
    BigInt g, x, y;
    // For coprime moduli, x is the inverse of mi modulo moduli[i], so each term is congruent to
    // its residue modulo moduli[i] and to 0 modulo the other moduli.
    gcd_extended(mi, BigInt(moduli[i]), g, x, y);
    s += BigInt(residues[i]) * x * mi;
  }
  // The sum is reduced into (-m/2, m/2]. Example: residues (2, 3) modulo (3, 5) give s = -10 + 18
  // = 8, which is above 15/2 and so becomes -7.
  BigInt r = s % m;
  if (r < 0)
    r += m;
  if (r > m / 2)
    r -= m;
  return r;
}

void SealCkksPlaintext::printLongCoefs(int count, std::ostream& out) const
{
  // The moduli come from the context's whole chain. crt reads only as many of them as each
  // coefficient has residues.
  std::shared_ptr<std::vector<uint64_t>> moduli = heContext.getModulusChain();
  std::vector<std::vector<uint64_t>> coefs =
    getCoefsCRT(heContext.getSealContextPtr(), pt);
  size_t n = coefs.size();
  out << "coefsCRT:" << std::endl;
  // A negative count prints every coefficient.
  size_t shown = count < 0 ? n : std::min(static_cast<size_t>(count), n);
  for (size_t i = 0; i < shown; ++i)
    out << "  coefCRT[" << i << "]=" << crt(coefs[i], *moduli) << std::endl;
  // When coefficients are skipped, the last one is still printed after " ... ". Example: count 4
  // with n = 8192 prints coefficients 0-3 and then 8191.
  if (n > 0 && shown < n - 1) {
    out << " ... " << std::endl;
    out << "  coefCRT[" << n - 1 << "]=" << crt(coefs[n - 1], *moduli)
        << std::endl;
  }
}

bool SealCkksPlaintext::equalCoefs(LongArray array, size_t n, size_t m) const
{
  // True when, within every prime's block, all n coefficients equal that block's first value.
  for (size_t k = 0; k < m; ++k) {
    for (size_t i = 1; i < n; ++i) {
      if (array[k * n + i] != array[k * n])
        return false;
    }
  }
  return true;
}

bool SealCkksPlaintext::constCoefs(LongArray array, size_t n, size_t m) const
{
  // True when every coefficient except index 0 is zero modulo every prime, meaning the polynomial
  // is a constant.
  for (size_t k = 0; k < m; ++k) {
    for (size_t i = 1; i < n; ++i) {
      if (array[k * n + i] != 0)
        return false;
    }
  }
  return true;
}

void SealCkksPlaintext::debugPrintArray(LongArray array,
                                        size_t n,
                                        size_t m,
                                        std::ostream& out) const
{
  // equal is tested before constant, so an all-zero polynomial prints as the single line
  // coef[0-(n-1)]=0.
  bool equal = equalCoefs(array, n, m);
  bool constant = constCoefs(array, n, m);
  for (size_t i = 0; i < n; ++i) {
    if (!shownLine(i, n, out))
      continue;
    if (equal)
      out << "  coef[0-" << n - 1 << "]=";
    else
      out << "  coef[" << i << "]=";
    if (m < 2) {
      if (m == 1)
        out << array[i];
    } else {
      // The residues of coefficient i are printed across the primes, with consecutive equal values
      // merged. Example: 5, 5, 5, 7 prints "5*3, 7".
      size_t k = 0;
      bool first = true;
      while (k < m) {
        uint64_t v = array[k * n + i];
        size_t run = 1;
        while (k + run < m && array[(k + run) * n + i] == v)
          ++run;
        if (!first)
          out << ", ";
        out << v;
        if (run > 1)
          out << "*" << run;
        first = false;
        k += run;
      }
    }
    out << std::endl;
    if (equal)
      break;
    // After coefficient 0 of a constant polynomial, a single line covers all the zero
    // coefficients.
    if (constant) {
      out << "  coef[1-" << n - 1 << "]=0" << std::endl;
      break;
    }
  }
}

void SealCkksPlaintext::debugPrintPlaintext(const seal::CKKSEncoder& encoder,
                                            const SealCkksContext& context,
                                            seal::Plaintext plaintext,
                                            const std::string& title,
                                            Verbosity verbosity,
                                            std::ostream& out) const
{
  (void)encoder;
  (void)title;
  // Below VERBOSITY_DETAILED nothing is printed.
  if (verbosity < VERBOSITY_DETAILED)
    return;
  context.debugPrint("", verbosity, out);
  size_t n = 0, k = 0;
  std::vector<uint64_t> q;
  LongArray pre = preNtt(context.getSealContext(), plaintext, n, k, q);

  // The statistics use only the first prime's block, centred. Example: q0 = 97 and v = 95 count as
  // 2. The 128-bit sum cannot overflow for n values of 64 bits.
  uint64_t maxCoef = 0;
  unsigned __int128 sum = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = pre[i];
    uint64_t a = v > q[0] / 2 ? q[0] - v : v;
    maxCoef = std::max(maxCoef, a);
    sum += a;
  }
  out << "max  coef                    : " << maxCoef << std::endl;
  out << "mean coef                    : "
      << (n == 0 ? 0 : static_cast<uint64_t>(sum / n)) << std::endl;

  // The raw NTT-form data is printed only above VERBOSITY_DETAILED.
  if (verbosity != VERBOSITY_DETAILED) {
    out << "coefs (post-NTT):" << std::endl;
    debugPrintArray(getLongArray(plaintext.dyn_array(),
                                 static_cast<int>(plaintext.coeff_count())),
                    n,
                    k,
                    out);
  }
  out << "coefs (pre-NTT):" << std::endl;
  debugPrintArray(pre, n, k, out);

  // Each coefficient is lifted from its residues a mod q0 and b mod q1 as x = a + o*q0, with o =
  // (b - a) * q0^-1 mod q1, centred. Example: q0 = 7, q1 = 11, a = 3, b = 5 give inverse 8, o = 5
  // and x = 38. x is then checked against every stored residue, and each mismatch is printed as
  // ERROR.
  if (verbosity > VERBOSITY_DETAILED && k >= 2) {
    out << "post remod coefs:" << std::endl;
    const uint64_t q0 = q[0], q1 = q[1];
    const seal::Modulus mod1(q1);
    uint64_t inv = 0;
    seal::util::try_invert_uint_mod(q0, mod1, inv);
    int64_t maxAbs = -1;
    for (size_t i = 0; i < n; ++i) {
      uint64_t a = pre[i];
      uint64_t b = pre[n + i];
      uint64_t diff = (b + q1 - a % q1) % q1;
      uint64_t ou = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(diff) * inv) % q1);
      int64_t o = ou > q1 / 2 ? static_cast<int64_t>(ou) - static_cast<int64_t>(q1)
                              : static_cast<int64_t>(ou);
      int64_t x = static_cast<int64_t>(a + static_cast<uint64_t>(o) * q0);
      // maxAbs includes hidden lines as well, so it covers every coefficient.
      maxAbs = std::max<int64_t>(maxAbs, o < 0 ? -o : o);
      if (!shownLine(i, n, out))
        continue;
      int64_t aCentered = a > q0 / 2 ? static_cast<int64_t>(a) - static_cast<int64_t>(q0)
                                     : static_cast<int64_t>(a);
      out << " <" << x << "=" << aCentered << "+" << o << "q>" << std::endl;
      for (size_t j = 0; j < k; ++j) {
        int64_t qj = static_cast<int64_t>(q[j]);
        // Adding qj after the remainder brings a negative x into [0, qj).
        int64_t y = ((qj + x % qj) % qj);
        uint64_t expected = pre[j * n + i];
        if (static_cast<uint64_t>(y) != expected) {
          out << std::endl
              << "ERROR:" << std::endl
              << y << " = " << x << " % " << q[j] << " => "
              << "[" << j << "]" << y << "/" << expected << std::endl;
        }
      }
    }
    out << std::endl << "max abs(m)  :" << maxAbs << std::endl;
    out << std::string(66, '-') << std::endl;
  }
}

void SealCkksPlaintext::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  // Below VERBOSITY_DETAILED the base class prints the plaintext.
  if (verbosity < VERBOSITY_DETAILED) {
    AbstractPlaintext::debugPrint(title, verbosity, out);
    return;
  }
  std::vector<std::complex<double>> vals =
    heContext.getEncoder()->decodeComplex(*this);
  double m = 0;
  for (const auto& v : vals)
    m = std::max(m, std::abs(v));
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Plaintext", title);
  out << "chain index        : " << getChainIndex() << std::endl;
  out << "max value          : " << m << std::endl;
  // The bit usage is log2 of the largest magnitude times the scale; a plaintext of zeros prints
  // -inf.
  out << "bit usage          : " << std::log2(m * getScale()) << std::endl;
  out << "scale              : " << getScale() << "=2^"
      << std::log2(getScale()) << std::endl;
  out << "slots              : " << vals.size() << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "is_ntt_form : " << (pt.is_ntt_form() ? 1 : 0) << std::endl;
    out << "coeff_count        : " << pt.coeff_count() << std::endl;
    out << "data_.size         : " << pt.dyn_array().size() << std::endl;
  }
  PrintUtils::printComplexArray(out, vals);
  out << std::endl;
  debugPrintPlaintext(
    heContext.getCkksEncoder(), heContext, pt, title, verbosity, out);
  // The CRT coefficients follow, limited by the same print-option count as the other listings.
  printLongCoefs(getPrintOptions().numPrintedElements, out);
  PrintUtils::printSeparator(out);
}

} // namespace tilecrypt
