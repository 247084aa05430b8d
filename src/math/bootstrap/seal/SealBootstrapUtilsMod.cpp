// The modular reduction of bootstrapping and its helpers.

#include <cmath>
#include <complex>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {

namespace {

constexpr double FOUR_PI = 12.566370614359172;
const std::string RULE(53, '=');
const std::string PAD = "           ";

using Cplx = std::complex<double>;

// Slot 0 of c as the diagnostics show it: the mockup twin's value first
// when there is one, then the actual value and the chain index.
void printStage(const SealBootstrapUtils& u,
                const std::string& label,
                const CTile& c)
{
  Encoder enc(u.getHeContext());
  // An empty vector means c has no mockup twin, and then only the actual value is printed.
  std::vector<Cplx> mock = u.decryptDecodeComplexMockup(c);
  Cplx actual = enc.decryptDecodeComplex(c).at(0);
  if (mock.empty()) {
    std::cout << label << "actual    : " << actual << std::endl;
  } else {
    std::cout << label << "mock      : " << mock.at(0) << std::endl;
    std::cout << PAD << "actual    : " << actual << std::endl;
  }
  std::cout << PAD << "CI        : " << c.getChainIndex() << std::endl;
}

// Decrypts and decodes every slot of c just to read slot 0, so each call costs a full decryption.
Cplx slot0(const HeContext& he, const CTile& c)
{
  return Encoder(he).decryptDecodeComplex(c).at(0);
}

} // namespace

// Passing rIn = -1 makes modInPlace keep the members R, r1 and r2 instead of deriving its factors
// from q.
void SealBootstrapUtils::modInPlaceForBootstrap(CTile& x,
                                                double q,
                                                bool verbose) const
{
  TimerSection section("modInPlaceForBootstrap");
  modInPlace(x, q, verbose, -1);
}

// Reduces each slot of x modulo q through a sine: scale by f1, evaluate cosine and sine
// polynomials, form cis, raise it to the power, keep twice its imaginary part and scale by f2. The
// verbose checks expect the polynomials to give cos(pi s) and sin(pi s) for the scaled slot s.
// With config.reservedFlag set and polynomials that match these checks, the result is f2 * 2
// sin(power * pi * f1 * x). Worked with rIn = 8 and q = 2: f1 = 0.125 and f2 = 2/(4 pi). Then x =
// 2.1 gives s = 0.2625 and angle 2.1 pi; 2 sin of that is 0.618, and times f2 it is 0.098, close
// to 2.1 mod 2 = 0.1.
void SealBootstrapUtils::modInPlace(CTile& x, double q, bool verbose, int rIn) const
{
  TimerSection section("modInPlace");
  int power = R;
  double f1 = r1, f2 = r2;
  // With an explicit rIn the factors follow from q so that power * f1 = 2/q. The angle power * pi
  // * f1 * x is then 2 pi x / q, one full turn per q.
  if (rIn != -1) {
    power = rIn;
    f1 = 2.0 / (static_cast<double>(rIn) * q);
    f2 = q / FOUR_PI;
  }
  Cplx input;
  if (verbose) {
    x.debugPrint("pre mod", VERBOSITY_REGULAR, std::cout);
    input = slot0(he, x);
    std::cout << "Computing " << input << " mod " << q << std::endl;
    std::cout << "R=" << R << std::endl;
    std::cout << "q=" << q << std::endl;
    std::cout << "r1=2/qR =" << f1 << " encFactor=r1*scale =" << encFactor
              << std::endl;
    std::cout << "r2=q/2Pi=" << f2 << "  decFactor=r2/2scale=" << decFactor
              << std::endl;
    std::cout << "verbose slot = " << 0 << std::endl;
    std::cout << RULE << std::endl << "1. input" << std::endl;
    printStage(*this, "1. C       ", x);
    std::cout << std::endl;
  }
  // Applied only with config.reservedFlag; otherwise x goes into the polynomials as it is. The
  // plaintext scale comes from getRequiredScaleOfMultipliedPTile for a product that moves x from
  // chain index c to c - 2.
  if (config.reservedFlag) {
    const int c = x.getChainIndex();
    const double p = getRequiredScaleOfMultipliedPTile(x.getScale(), c, c - 2);
    x.multiplyPlain(encode(f1, c, p));
    x.rescale();
    if (verbose) {
      std::cout << "2. last*r1 (r1=" << f1 << ")" << std::endl;
      printStage(*this, "2. C       ", x);
    }
  }
  Cplx s0;
  // Verbose runs throw when any slot's real part lies outside [-0.5, 0.5] after scaling. s0 is
  // read only here, so the expected values printed below mean something only in verbose runs.
  if (verbose) {
    std::vector<Cplx> s = Encoder(he).decryptDecodeComplex(x);
    for (size_t i = 0; i < s.size(); ++i) {
      const double a = std::fabs(s[i].real());
      if (a > 0.5) {
        std::cout << "s[" << i << "] = " << s[i].real() << std::endl;
        std::cout << "abs(s[" << i << "]) = " << a << std::endl;
        std::cout << "q = " << q << std::endl;
        std::cout << "R = " << R << std::endl;
        std::cout << "r1 = 2/qR = " << f1 << std::endl;
        throw std::runtime_error("mod1 abs(cis input)>0.5: " +
                                 std::to_string(a));
      }
    }
    s0 = s.at(0);
  }

  CTile cosT(he), sinT(he);
  {
    TimerSection ps("spt_hx");
    // One precompute, sized by the number of cosine coefficients, builds the powers of x that both
    // evaluations below reuse.
    PatersonStockmeyerChHe eval(he, *this);
    eval.precompute(static_cast<int>(cosCoefs.size()), x);
    cosT = eval.eval(cosCoefs);
    sinT = eval.eval(sinCoefs);
  }
  const double pi = FOUR_PI / 4;
  const Cplx expCos(std::cos(pi * s0.real()), 0);
  const Cplx expSin(std::sin(pi * s0.real()), 0);
  if (verbose) {
    std::cout << "3. cos   : expected  : " << expCos << std::endl;
    printStage(*this, PAD, cosT);
    std::cout << "   sin   : expected  : " << expSin << std::endl;
    printStage(*this, PAD, sinT);
  }

  // z = i * sin + cos. The factor i is a scale-1 encoding moved to z's chain index so that the raw
  // product can be added to cosT.
  CTile z(sinT);
  PTile i = getScale1Encoding(Cplx(0, 1), -1);
  i.setChainIndex(z.getChainIndex());
  z.multiplyPlainRaw(i);
  z.add(cosT);
  const Cplx expCis = expCos + Cplx(0, 1) * expSin;
  Cplx zBefore;
  if (verbose) {
    zBefore = slot0(he, z);
    std::cout << "4. cis   : expected  : " << expCis << std::endl;
    std::cout << PAD << "expected' : "
              << Cplx(slot0(he, cosT).real(), slot0(he, sinT).real())
              << std::endl;
    printStage(*this, PAD, z);
  }
  {
    TimerSection pw("powInPlace");
    // Raising cis(a) to the power multiplies the angle by it, for example cis(a)^8 = cis(8a).
    powInPlace(z, power);
  }
  const Cplx expPow = std::pow(expCis, power);
  if (verbose) {
    z.debugPrint("ccis^R", VERBOSITY_REGULAR, std::cout);
    cosT.debugPrint("ccos128", VERBOSITY_REGULAR, std::cout);
    sinT.debugPrint("csin128", VERBOSITY_REGULAR, std::cout);
    std::cout << "5. c4^R(" << power << "):expected: " << expPow << std::endl;
    std::cout << PAD << "expected' : " << std::pow(zBefore, power) << std::endl;
    printStage(*this, PAD, z);
  }
  Cplx zAfter;
  if (verbose)
    zAfter = slot0(he, z);
  // Multiplying by -i and adding the conjugate keeps twice the imaginary part. For z = a + ib, -i
  // z = b - ia, its conjugate is b + ia, and the sum is 2b in every slot.
  PTile j = getScale1Encoding(Cplx(0, -1), -1);
  j.setChainIndex(z.getChainIndex());
  z.multiplyPlainRaw(j);
  CTile w(z);
  w.conjugate();
  z.add(w);
  x = z;
  if (verbose) {
    x.debugPrint("img part", VERBOSITY_REGULAR, std::cout);
    std::cout << "6. 2*c5.imag expected : " << 2 * expPow.imag() << std::endl;
    std::cout << "             expected':  " << 2 * zAfter.imag() << std::endl;
    printStage(*this, PAD, x);
  }
  if (config.reservedFlag) {
    // Unlike step 2, this product is not rescaled here, so x leaves with the scale of the product.
    x.multiplyPlain(encode(f2, x.getChainIndex(), x.getScale()));
    if (verbose) {
      std::cout << "7. last*r2 (r2=" << f2 << ")" << std::endl;
      printStage(*this, "7. C       ", x);
    }
  }
}

// Binary exponentiation: each pass squares x and halves d, and acc collects the powers of x at the
// set bits. Trace d = 5: acc = x, x becomes x^2 and then x^4, d reaches 1, and x = x^4 * x = x^5.
// With d = 2, x is only squared once. d = 1 leaves x as it is, and a negative d throws.
void SealBootstrapUtils::powInPlace(CTile& x, int d) const
{
  if (d < 0)
    throw std::runtime_error("d must be >= 0");
  if (d == 1)
    return;
  // For d = 0, x is replaced by a fresh encryption of ones in all numSlots slots, and its old
  // value is dropped.
  if (d == 0) {
    Encoder enc(he);
    CTile ones(he);
    enc.encodeEncrypt(ones, std::vector<double>(static_cast<size_t>(numSlots), 1.0),
                      -1);
    x = std::move(ones);
    return;
  }
  CTile acc(he);
  bool accSet = false;
  while (true) {
    if (d & 1) {
      if (!accSet) {
        acc = x;
        accSet = true;
      } else {
        // acc holds an earlier, less squared power of x, so its chain index is set to x's before
        // the product.
        if (acc.getChainIndex() != x.getChainIndex())
          acc.setChainIndex(x.getChainIndex());
        acc.multiply(x);
      }
    }
    x.multiply(x);
    d >>= 1;
    if (d == 1)
      break;
  }
  if (accSet) {
    if (acc.getChainIndex() != x.getChainIndex())
      acc.setChainIndex(x.getChainIndex());
    x.multiply(acc);
  }
}

CTile SealBootstrapUtils::pow(const CTile& x, int d) const
{
  CTile res(x);
  powInPlace(res, d);
  return res;
}

// Multiplies the angle A of c = cos A and s = sin A by n through repeated doubling: sin 2A = 2 sin
// A cos A and cos 2A = 2 cos^2 A - 1. s must be updated before c is squared, since it needs the
// old cos A. n must be a power of two: n = 4 doubles twice, while n = 6 doubles once, then finds n
// = 3 odd and throws after that work is done. n = 1 leaves both unchanged.
void SealBootstrapUtils::multiplyAngleInPlace(CTile& c, CTile& s, int n) const
{
  const Verbosity v = config.verbose;
  if (v > 0) {
    std::cout << "Computing cos/sin of angle times " << n << std::endl;
    c.debugPrint("input cosA", v, std::cout);
    s.debugPrint("input sinA", v, std::cout);
  }
  if (n < 1)
    throw std::runtime_error("n must be >= 1");
  if (n != 1) {
    int k = 1;
    while (true) {
      s.multiply(c);
      s.add(s);
      c.multiply(c);
      c.add(c);
      c.subPlain(encode(1, c.getChainIndex(), c.getScale()));
      k *= 2;
      s.debugPrint("sin(" + std::to_string(k) + "A)", v, std::cout);
      c.debugPrint("cos(" + std::to_string(k) + "A)", v, std::cout);
      if (n & 1)
        throw std::runtime_error("n must be power of 2");
      n >>= 1;
      if (n == 1)
        break;
    }
  }
  if (v > 0) {
    std::cout << "Computed cos/sin of angle times " << 1 << std::endl;
    c.debugPrint("output cosA", v, std::cout);
    s.debugPrint("output sinA", v, std::cout);
  }
}

// Sweeps inputs x = y + m * q for m from 0 to M and numSteps values of y over [0, Z]. Each input
// is encrypted in every slot, reduced with modInPlace using rIn, and compared slot by slot with y.
// Each try becomes a line of fileName, and the maximum, mean absolute and root mean square errors
// are printed at the end. The maximum absolute error is returned. Example: Z = 1 and numSteps = 3
// give y = 0, 0.5 and 1.
double SealBootstrapUtils::searchMods(double q,
                                      double Z,
                                      int M,
                                      int rIn,
                                      int numSteps,
                                      const std::string& fileName) const
{
  if (numSteps < 1)
    throw std::invalid_argument("searchMods needs at least one step, and got " +
                                std::to_string(numSteps));
  std::ofstream out = FileUtils::openOfstream(
    fileName, std::ios::out | std::ios::binary,
    std::ios::badbit | std::ios::failbit);
  // One step covers [0, Z] in numSteps - 1 intervals; a single step runs
  // y = 0 only. The points are taken by an integer index, so the loop ends
  // whatever the spacing of doubles at Z.
  const double step = Z / (numSteps - 1);
  out << "x, m, logq, y, diff, mean, std" << std::endl;
  // The -1 starting values are below any absolute error, so the first slot compared sets them.
  double maxDiff = -1, yAtMax = -1.0, qAtMax = -1.0;
  int mAtMax = -1;
  double sumAbs = 0, sumSq = 0;
  long count = 0;
  Encoder enc(he);
  for (int m = 0; m <= M; ++m) {
    for (int idx = 0; idx < numSteps; ++idx) {
      const double y = numSteps == 1 ? 0.0 : idx * step;
      if (y > Z)
        break;
      const double x = y + m * q;
      std::cout << "x=" << x << " m=" << m << " q=" << q << " y=" << y
                << " maxDiffBefore=" << maxDiff;
      out << x << ", " << m << ", " << q << ", " << y << ", ";
      CTile tile(he);
      enc.encodeEncrypt(tile,
                        std::vector<std::complex<double>>(
                          static_cast<size_t>(numSlots), Cplx(x, 0)),
                        -1);
      std::vector<double> expected(static_cast<size_t>(numSlots), y);
      modInPlace(tile, q, false, rIn);
      std::vector<double> actual = enc.decryptDecodeDouble(tile);
      double tryMax = -1.0;
      for (size_t i = 0; i < actual.size(); ++i) {
        const double diff = actual[i] - expected[i];
        const double a = std::fabs(diff);
        tryMax = std::max(tryMax, a);
        if (a > maxDiff) {
          maxDiff = a;
          mAtMax = m;
          yAtMax = y;
          qAtMax = q;
        }
        sumAbs += a;
        sumSq += diff * diff;
      }
      count += static_cast<long>(actual.size());
      std::cout << " maxDiffOfTry=" << tryMax << std::endl;
      enc.printErrorStats(tile, expected, out, true);
      out << std::endl;
    }
  }
  out.close();
  std::cout << "For q=" << q << " Z=" << Z << " M=" << M << " R=" << rIn
            << std::endl;
  std::cout << "maximum diff is at q=" << qAtMax << " m=" << mAtMax
            << " y=" << yAtMax << std::endl;
  std::cout << "diff max=" << maxDiff << " mean=" << sumAbs / count
            << " std=" << std::sqrt(sumSq / count) << std::endl;
  return maxDiff;
}

// Multiplies x by the constant c, evaluates P with polyEvalCoefFirst, then multiplies by z,
// printing on every call. After each stage it prints slot 0 beside the value expected from the
// decrypted input through polyEvalPlainHorner. The two decryptions of x feed expected and
// expected2, printed as "expected'".
void SealBootstrapUtils::modInPlaceViaPolyEstimate(CTile& x, double q) const
{
  static const std::vector<double> P = {
    3.8039698423301705e-10, 3072.000002062379,    -0.003576560783332004,
    -5.641932698771097,     -46.3938668170213,    -3998809.4363494436,
    1700.6656663007545,     82605046.08938633,    -23912.379514041146,
    -635994031.6742617,     153742.6563423743,    1765845926.7376971,
    -352243.0862287792,     712391029.1866399,    -647028.3929662436,
    -5232693541.106179,     3269128.431611211,    -10245393056.885593,
    4325260.908826019,      -2488950497.4556417,  -30276063.328252073,
    31541345453.872326,     31393265.620144237,   94473781726.3248,
    -38224199.815363966,    147314734565.6062,    161081417.61648062,
    55334523862.938126,     -21252250.274642162,  -464360406837.3972,
    -489462256.56411886,    -1767444586437.9358,  793107023.5172682,
    -3651472871730.8115,    -270919461.36364347,  -3404875212598.8623,
    -6384169109.694547,     7885601397285.51,     6218433283.155995,
    44884750479852.92,      27123659233.126328,   83101956858725.16,
    -36610385852.60687,     -211538119253962.66};
  Encoder enc(he);
  std::vector<Cplx> expected = enc.decryptDecodeComplex(x);
  std::vector<Cplx> expected2 = enc.decryptDecodeComplex(x);
  std::cout << "computing  " << std::round(expected[0].real()) << " % " << q
            << std::endl;
  std::cout << "1. C       actual  : " << expected2[0] << std::endl;
  std::cout << "           expected: " << std::round(expected[0].real())
            << std::endl;
  std::cout << "           level   : " << x.getChainIndex() << std::endl;

  const double c = 3.104408582051595e-10;
  PTile pc(he);
  enc.encode(pc, std::vector<Cplx>(static_cast<size_t>(numSlots), Cplx(c, 0)),
             -1);
  x.multiplyPlain(pc);
  std::cout << "2: C/(q*(mm+1)): expected  : " << expected[0] * c << std::endl;
  std::cout << "           expected' : " << expected2[0] * c << std::endl;
  std::cout << "           actual    : " << slot0(he, x) << std::endl;

  x = polyEvalCoefFirst(P, x);
  const double e3 = polyEvalPlainHorner(P, expected[0].real() * c);
  const double e3b = polyEvalPlainHorner(P, expected2[0].real() * c);
  std::cout << "3. Poly    expected  : " << e3 << std::endl;
  std::cout << "           expected' : " << e3b << std::endl;
  std::cout << "           actual    : " << slot0(he, x) << std::endl;

  const double z = 1048576.0;
  PTile pz(he);
  // This plaintext is encoded at x's chain index after the polynomial, while pc above used chain
  // index argument -1.
  enc.encode(pz, std::vector<Cplx>(static_cast<size_t>(numSlots), Cplx(z, 0)),
             x.getChainIndex());
  x.multiplyPlain(pz);
  std::cout << "4. c3*Z    expected  : " << e3 * z << std::endl;
  std::cout << "           expected' : " << e3b * z << std::endl;
  std::cout << "           actual    : " << slot0(he, x) << std::endl;
  std::cout << "           level    : " << x.getChainIndex() << std::endl;
}

} // namespace tilecrypt
