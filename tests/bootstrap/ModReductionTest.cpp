/*
 * Exercises SealBootstrapUtils and its cost model on the shared mockup context. Covered are the
 * expected bootstrap cost and depth tables, constructor parameters and refusals, the power,
 * angle-doubling and power-basis evaluators, and the modular reduction checked against fixture
 * values. Each test encrypts plain vectors at a chosen chain index with encrypt, runs one method
 * and decrypts with values. It then compares both the numbers and how many chain indexes the call
 * consumed. factorsInMod builds the configuration in which the reduction applies the encoding
 * factors itself, which reductionMatchesTheReference relies on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "BootstrapTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/seal/Chebyshev.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {
namespace {

using namespace boottest;

// Sets reservedFlag and clears useEncodingFactors. parametersAndRefusals shows that exactly one of
// the two flags must be set, and that this choice makes both factors 1 and raises the cost from 16
// to 19.
BootstrapConfig factorsInMod(int nT = 14)
{
  BootstrapConfig c;
  c.reservedFlag = true;
  c.useEncodingFactors = false;
  c.nT = nT;
  return c;
}

CTile encrypt(const std::vector<double>& v, int chainIndex)
{
  CTile c(mockup());
  // Encrypts at the given chain index so that each test can measure how many indexes a call
  // consumes.
  Encoder(mockup()).encodeEncrypt(c, v, chainIndex);
  return c;
}

std::vector<double> values(const CTile& c)
{
  return Encoder(mockup()).decryptDecodeDouble(c);
}

TEST(BootstrapCostTest, costTable)
{
  // With the default nT of 14 (depth 4), the formula checked in the loop below gives 3 + 7 + 4 + 2
  // = 16.
  EXPECT_EQ(SealBootstrapUtils::getDefaultExpectedBSCost(), 16);
  BootstrapConfig matrices;
  matrices.coef2slotViaFFT = false;
  matrices.slot2coefViaFFT = false;
  // Using matrices for both transforms instead of FFT lowers the cost to 14.
  EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(matrices, 4096), 14);
  EXPECT_EQ(SealBootstrapUtils::getPowDepth(72), 7);
  // Chain indexes of the Chebyshev evaluation by number of coefficients.
  // Chain indexes of the Chebyshev evaluation of each row (the sparse rows
  // split unevenly: 27 to 29 need fewer than 23 to 26).
  std::vector<std::pair<int, int>> depths;
  for (int n = 13; n <= 50; ++n)
    depths.push_back({n, n <= 14 ? 4 : n <= 22 ? 5 : n <= 26 ? 6 : n <= 29 ? 5 : n <= 42 ? 6 : 7});
  for (auto [nT, depth] : depths) {
    EXPECT_EQ(std::max(PatersonStockmeyerChHe::getDepth(manyCcoss[nT]),
                       PatersonStockmeyerChHe::getDepth(manyCsins[nT])),
              depth)
      << nT;
    BootstrapConfig c;
    c.nT = nT;
    // The cost is 3 + 7 + depth + 2, and reservedFlag adds 3 more; for nT = 20, whose depth is 5,
    // that gives 17 and then 20.
    EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(c, 4096), 3 + 7 + depth + 2) << nT;
    c.reservedFlag = true;
    EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(c, 4096), 3 + 7 + depth + 3 + 2)
      << nT;
  }
}

TEST(BootstrapCostTest, costModelCoversBootstrappableProfiles)
{
  // Every bootstrappable 128-bit requirement of the cost model's precision
  // (30 fractional, 10 integer bits) has its context sizes, keyed by the
  // depth, and its bootstrapping time, keyed by the chain index it returns
  // to.
  SealCkksContext probe;
  // Keys are a measure name followed by "." + slots + "." + depth, as built in tail below.
  const std::map<std::string, int64_t> m = probe.getEstimatedMeasures();
  int feasible = 0;
  for (int slots : {8192, 16384}) {
    for (int depth = 1; depth <= 40; ++depth) {
      HeConfigRequirement req(slots, depth, 30, 10, 128);
      req.bootstrappable = true;
      req.bootstrapConfig = BootstrapConfig();
      if (!probe.isConfigRequirementFeasible(req))
        continue;
      ++feasible;
      const std::string tail = "." + std::to_string(slots) + "." + std::to_string(depth);
      for (const char* key : {"size.contextBsDefaultRot", "size.contextBs", "size.rotationKeyBs"})
        EXPECT_GT(m.count(key + tail), 0u) << key << tail;
      EXPECT_LT(m.at("size.contextBs" + tail), m.at("size.contextBsDefaultRot" + tail));
      // The time entry is keyed by the depth minus the default cost; for example, depth 30 looks
      // up a key ending in .14.
      const int target = depth - SealBootstrapUtils::getDefaultExpectedBSCost();
      EXPECT_GT(m.count("time.bootstrap." + std::to_string(slots) + "." +
                        std::to_string(target)),
                0u)
        << slots << " " << target;
    }
  }
  // Keeps the loop from passing vacuously when no requirement is feasible.
  EXPECT_GT(feasible, 0);
}

TEST(BootstrapUtilsTest, parametersAndRefusals)
{
  const uint64_t q = (1ULL << 60) - 93; // R q overflows 64 bits
  SealBootstrapUtils u(mockup(), BootstrapConfig(), q);
  // The encoding chain index is the target plus the cost: 4 + 16 = 20.
  EXPECT_EQ(u.getR(), 72);
  EXPECT_EQ(u.getCost(), 16);
  EXPECT_EQ(u.getTargetChainIndex(), 4);
  EXPECT_EQ(u.getEncodingChainIndex(), 20);
  EXPECT_EQ(u.getDecodingChainIndex(), 6);
  // R1 = 2 / (R q) and R2 = q / (4 pi), both computed in double; the constant here is 4 pi.
  EXPECT_DOUBLE_EQ(u.getR1(), 2.0 / (72.0 * static_cast<double>(q)));
  EXPECT_DOUBLE_EQ(u.getR2(), static_cast<double>(q) / 12.566370614359172);
  EXPECT_DOUBLE_EQ(u.getEncFactor(), u.getBaseScale() * u.getR1());
  EXPECT_EQ(u.getCosCoefs().size(), 14u);
  EXPECT_EQ(u.getRootsOfUnity().size(), 32u);
  // zeta selects from the 32 roots of unity; both (0, 35) and (1, 7) land on index 3.
  EXPECT_EQ(u.zeta(0, 35), u.getRootsOfUnity()[3]);
  EXPECT_EQ(u.zeta(1, 7), u.getRootsOfUnity()[3]);
  EXPECT_EQ(SealBootstrapUtils::powMod(5, 0, 32), 1);
  EXPECT_EQ(SealBootstrapUtils::powMod(64, 3, 32), 0);
  // 5^3 = 125 = 3 * 32 + 29, and 64 is 0 mod 32, so its cube is 0.
  EXPECT_EQ(SealBootstrapUtils::powMod(5, 3, 32), 29);
  // Coefficients are ordered lowest first: 1 + 2 * 2 + 3 * 4 = 17.
  EXPECT_DOUBLE_EQ(SealBootstrapUtils::polyEvalPlainHorner({1, 2, 3}, 2), 17);
  // After construction, std::cout is left at precision 16.
  EXPECT_EQ(std::cout.precision(), 16);

  SealBootstrapUtils factorsOff(mockup(), factorsInMod(), q);
  EXPECT_EQ(factorsOff.getEncFactor(), 1.0);
  EXPECT_EQ(factorsOff.getDecFactor(), 1.0);
  EXPECT_EQ(factorsOff.getCost(), 19);

  BootstrapConfig deep;
  deep.targetChainIndex = 25;
  try {
    SealBootstrapUtils(mockup(), deep, q);
    FAIL();
  } catch (const std::runtime_error& e) {
    // A targetChainIndex of 25 plus the cost of 16 needs 41 primes, one more than the mockup's 40.
    EXPECT_STREQ(e.what(), "Can't bootstrap. Need chain with at least 41 primes, "
                           "but max chain depth was set to 40");
  }
  BootstrapConfig twice = factorsInMod();
  twice.useEncodingFactors = true;
  BootstrapConfig never;
  never.useEncodingFactors = false;
  // Setting both flags, or neither, is refused with invalid_argument.
  EXPECT_THROW(SealBootstrapUtils(mockup(), twice, q), std::invalid_argument);
  EXPECT_THROW(SealBootstrapUtils(mockup(), never, q), std::invalid_argument);
  BootstrapConfig small;
  small.nT = 12;
  // nT 12 is below 13, the smallest accepted Chebyshev row length.
  EXPECT_THROW(SealBootstrapUtils(mockup(), small, q), std::runtime_error);
  // A mockup context has no modulus chain to take q from.
  EXPECT_THROW({ SealBootstrapUtils noChain(mockup()); }, std::runtime_error);
}

TEST(ModReductionTest, powers)
{
  SealBootstrapUtils u(mockup(), BootstrapConfig(), 1ULL << 40);
  struct Case {
    int d, depth;
  } cases[] = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {6, 3}, {7, 3}, {72, 7}};
  for (const Case& c : cases) {
    CTile x = encrypt({1.01, -0.5, 0.9}, 20);
    CTile p = u.pow(x, c.d);
    EXPECT_NEAR(values(p)[0], std::pow(1.01, c.d), 1e-12) << c.d;
    EXPECT_NEAR(values(p)[1], std::pow(-0.5, c.d), 1e-12) << c.d;
    EXPECT_EQ(values(x)[1], -0.5); // pow leaves its argument
    if (c.depth >= 0) {
      EXPECT_EQ(20 - p.getChainIndex(), c.depth) << c.d;
      EXPECT_EQ(SealBootstrapUtils::getPowDepth(c.d), c.depth) << c.d;
    } else {
      EXPECT_EQ(p.getChainIndex(), mockup().getTopChainIndex());
    }
  }
  CTile x = encrypt({2.0}, 20);
  try {
    u.powInPlace(x, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "d must be >= 0");
  }
  // A negative exponent throws before x is touched, so both its value and its chain index are
  // unchanged.
  EXPECT_EQ(values(x)[0], 2.0);
  EXPECT_EQ(x.getChainIndex(), 20);
}

TEST(ModReductionTest, angleDoubling)
{
  SealBootstrapUtils u(mockup(), BootstrapConfig(), 1ULL << 40);
  const double a = 0.3;
  struct Case {
    int n;
    const char* error;
    int doublings; // done before the result or the error
  } cases[] = {{1, nullptr, 0}, {8, nullptr, 3}, {0, "n must be >= 1", 0},
               {3, "n must be power of 2", 1}, {12, "n must be power of 2", 3}};
  for (const Case& c : cases) {
    CTile cs = encrypt({std::cos(a)}, 20), sn = encrypt({std::sin(a)}, 20);
    try {
      u.multiplyAngleInPlace(cs, sn, c.n);
      EXPECT_EQ(c.error, nullptr) << c.n;
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.error, nullptr) << c.n;
      EXPECT_STREQ(e.what(), c.error);
    }
    // Each doubling done before the result or the error doubles the angle: n = 12 is refused after
    // three doublings, leaving 8a, and n = 3 is refused after one, leaving 2a.
    const double angle = a * (1 << c.doublings);
    EXPECT_NEAR(values(cs)[0], std::cos(angle), 1e-12) << c.n;
    EXPECT_NEAR(values(sn)[0], std::sin(angle), 1e-12) << c.n;
  }
}

TEST(ModReductionTest, powerBasisEvaluators)
{
  SealBootstrapUtils u(mockup(), BootstrapConfig(), 1ULL << 40);
  const int slots = mockup().slotCount();
  // Each poly case supplies coefficients, sample points and the expected values; spread repeats
  // the points across all slots.
  for (const Case& c : fixture().poly) {
    std::vector<double> coefs(c.coefs.begin(), c.coefs.end());
    CTile x = encrypt(spread(c.points, slots), 30);
    std::vector<CTile> results;
    // All four evaluators must match the reference; polyEvalInPlace2 works on a copy so that x
    // stays at index 30 for the others.
    results.push_back(u.polyEval(coefs, x));
    CTile inPlace(x);
    u.polyEvalInPlace2(coefs, inPlace);
    results.push_back(inPlace);
    results.push_back(u.polyEvalHorner(coefs, x));
    results.push_back(u.polyEvalCoefFirst(coefs, x));
    for (size_t r = 0; r < results.size(); ++r) {
      std::vector<double> got = values(results[r]);
      for (int i = 0; i < slots; ++i)
        EXPECT_NEAR(got[i], static_cast<double>(c.values[i % c.values.size()]), 1e-12)
          << "evaluator " << r << " degree " << c.header[0];
    }
  }
  CTile x = encrypt({0.5}, 30);
  std::vector<double> one = {0.5};
  // A single coefficient is refused by polyEval and polyEvalCoefFirst but accepted by
  // polyEvalHorner, which returns the constant; an empty list is refused by polyEvalHorner.
  EXPECT_THROW(u.polyEval(one, x), std::invalid_argument);
  EXPECT_THROW(u.polyEvalCoefFirst(one, x), std::invalid_argument);
  std::vector<double> none;
  EXPECT_THROW(u.polyEvalHorner(none, x), std::invalid_argument);
  EXPECT_NEAR(values(u.polyEvalHorner(one, x))[0], 0.5, 1e-15);
  // Negligible coefficients only: refused, x unchanged.
  std::vector<double> tiny = {1e-13, -1e-13};
  try {
    u.polyEvalInPlace(tiny, x);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can't evaluate zero polynomial to Ctxt");
  }
  EXPECT_THROW(u.polyEvalInPlace2(tiny, x), std::runtime_error);
  EXPECT_EQ(values(x)[0], 0.5);
  EXPECT_EQ(x.getChainIndex(), 30);
  // (0.5, 0): a fresh encryption of 0.5, no squaring.
  CTile half = u.polyEval({0.5, 0}, x);
  EXPECT_NEAR(values(half)[0], 0.5, 1e-15);
}

// The reduction with explicit q and R and the factors applied by itself,
// noise-free: the fixture's numbers, and y within the method's error.
TEST(ModReductionTest, reductionMatchesTheReference)
{
  const int slots = mockup().slotCount();
  for (const Case& c : fixture().mod) {
    // Each mod header holds q, R and nT in that order, and q and R are passed to modInPlace
    // explicitly.
    const double q = std::stod(c.header[0]);
    const int R = std::stoi(c.header[1]);
    const int nT = std::stoi(c.header[2]);
    SealBootstrapUtils u(mockup(), factorsInMod(nT), 1ULL << 40);
    const int top = 35;
    CTile x = encrypt(spread(c.t, slots), top);
    // Passing false turns off the verbose range check.
    u.modInPlace(x, q, false, R);
    std::vector<double> got = values(x);
    for (int i = 0; i < slots; ++i) {
      const double out = static_cast<double>(c.out[i % c.out.size()]);
      const double y = static_cast<double>(c.y[i % c.y.size()]);
      // The tolerance scales with q; for example, it is 1e-9 when q = 1.
      EXPECT_NEAR(got[i], out, 1e-9 * q) << "slot " << i << " q " << q;
      // y - (q / 2 pi) sin(2 pi y / q) ~ (2 pi)^2 y^3 / (6 q^2)
      const double methodError = 7 * std::pow(std::fabs(y), 3) / (q * q) + 1e-6 * q;
      EXPECT_NEAR(got[i], y, methodError) << "slot " << i << " q " << q;
    }
    // The depth consumed must equal the static prediction, which keeps the cost tables in step
    // with the reduction.
    EXPECT_EQ(top - x.getChainIndex(),
              SealBootstrapUtils::getModReductionDepth(factorsInMod(nT), slots));
  }
}

TEST(ModReductionTest, verboseRangeCheck)
{
  // Without the factors in the reduction its input is s itself.
  SealBootstrapUtils u(mockup(), BootstrapConfig(), 1ULL << 40);
  std::ostringstream sink;
  // cout is redirected so the verbose trace can be searched, and it is restored before the
  // assertions.
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  CTile ok = encrypt({0.5, -0.5, 0.1}, 30);
  EXPECT_NO_THROW(u.modInPlace(ok, 1.0, true, 72));
  CTile bad = encrypt({0.1, -0.5000001}, 30);
  std::string message;
  try {
    // Verbose mode prints each slot and throws once a magnitude exceeds 0.5; here slot 1 holds
    // -0.5000001.
    u.modInPlace(bad, 1.0, true, 72);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  std::cout.rdbuf(old);
  EXPECT_EQ(message, "mod1 abs(cis input)>0.5: 0.500000");
  EXPECT_NE(sink.str().find("abs(s[1]) = 0.50000"), std::string::npos);
  EXPECT_NE(sink.str().find("5. c4^R(72):expected: "), std::string::npos);
  // Without verbose nothing is checked.
  CTile quiet = encrypt({0.7}, 30);
  // 0.7 is out of range but is accepted, since nothing is checked.
  EXPECT_NO_THROW(u.modInPlace(quiet, 1.0, false, 72));
  // R = 1: no power, 2 sin(pi s).
  CTile r1 = encrypt({0.25}, 30);
  u.modInPlace(r1, 1.0, false, 1);
  // For s = 0.25 the result is 2 sin(pi / 4), about 1.414.
  EXPECT_NEAR(values(r1)[0], 2 * std::sin(M_PI * 0.25), 1e-7);
}

TEST(ModReductionTest, searchModsWritesItsTable)
{
  SealBootstrapUtils u(mockup(), factorsInMod(), 1ULL << 40);
  const std::string file = "searchMods.csv";
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  // The fifth argument sizes the table: 3 gives a header plus 2 lines each, 7 lines in all, and 0
  // is refused; a third argument of -1 returns -1.
  double maxDiff = u.searchMods(1.0, 0.01, 1, 72, 3, file);
  EXPECT_THROW(u.searchMods(1.0, 0.01, 1, 72, 0, file), std::invalid_argument);
  double none = u.searchMods(1.0, 0.01, -1, 72, 3, file + "2");
  std::cout.rdbuf(old);
  EXPECT_GT(maxDiff, 0);
  EXPECT_LT(maxDiff, 1e-5);
  EXPECT_EQ(none, -1);
  std::ifstream in(file);
  std::string line;
  int lines = 0;
  while (std::getline(in, line))
    ++lines;
  EXPECT_EQ(lines, 1 + 2 * 3);
  // Both files are removed so that later runs do not read old tables.
  std::remove(file.c_str());
  std::remove((file + "2").c_str());
}

} // namespace
} // namespace tilecrypt
