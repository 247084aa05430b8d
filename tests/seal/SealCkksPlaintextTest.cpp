/*
 * Checks SealCkksPlaintext. A fresh plaintext is empty, and changing its chain index behaves
 * differently under plain and accurate scaling. The file also covers save, load and clone, and the
 * CRT reconstruction and extended Euclid helpers with hand-computed numbers. Coefficient
 * extraction and the run-length array printer are checked, as is the debugPrint output at each
 * verbosity level. The encoded helper encodes a vector at a chain index with the context's own
 * encoder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "SealTestUtils.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"

namespace tilecrypt {
namespace {

using namespace sealtest;
using BigInt = SealCkksPlaintext::BigInt;

std::shared_ptr<SealCkksPlaintext> encoded(SealCkksContext& he, const std::vector<double>& v, int ci)
{
  auto p = std::make_shared<SealCkksPlaintext>(he);
  he.getEncoder()->encode(*p, v, ci);
  return p;
}

TEST(SealCkksPlaintextTest, freshPlaintextIsEmpty)
{
  SealCkksPlaintext p(plainScaleContext());
  // A fresh plaintext has scale 1 and no chain index to report, so asking for one throws.
  EXPECT_TRUE(p.isAllZeroes());
  EXPECT_EQ(p.getScale(), 1.0);
  EXPECT_EQ(p.slotCount(), 512);
  EXPECT_THROW(p.getChainIndex(), std::runtime_error);
}

TEST(SealCkksPlaintextTest, levelChangesWithPlainScaling)
{
  SealCkksContext& he = plainScaleContext();
  std::vector<double> v = testValues(512);
  auto p = encoded(he, v, 3);
  // A non-default scale is set so that the tests below can tell kept scales from reset ones.
  p->setScale(std::pow(2.0, 29));
  auto enc = he.getEncoder();
  std::vector<double> before = enc->decodeDouble(*p);

  // Setting the current index changes nothing.
  p->setChainIndex(3);
  EXPECT_EQ(p->getScale(), std::pow(2.0, 29));
  try {
    p->setChainIndex(-1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot set the chain index below zero, and asked to set to -1");
  }
  // The failed call leaves the chain index at 3.
  EXPECT_EQ(p->getChainIndex(), 3);

  // Lowering keeps the scale and the values.
  p->setChainIndex(1);
  EXPECT_EQ(p->getChainIndex(), 1);
  EXPECT_EQ(p->getScale(), std::pow(2.0, 29));
  EXPECT_LT(maxDiff(enc->decodeDouble(*p), before), 1e-9);
  // Raising re-encodes at the default scale.
  p->setChainIndex(4);
  EXPECT_EQ(p->getChainIndex(), 4);
  EXPECT_EQ(p->getScale(), std::pow(2.0, 30));
  EXPECT_LT(maxDiff(enc->decodeDouble(*p), before), 1e-6);
  // 7 exceeds the top index 4.
  EXPECT_THROW(p->setChainIndex(7), std::invalid_argument);
}

TEST(SealCkksPlaintextTest, levelChangesWithAccurateScaling)
{
  SealCkksContext& he = accurateContext();
  std::vector<double> v = testValues(512);
  auto p = encoded(he, v, 4);
  EXPECT_TRUE(p->followsAccurateScaling());
  // A plaintext that follows accurate scaling takes the target index's accurate scale when
  // lowered.
  p->setChainIndex(1);
  EXPECT_EQ(p->getScale(), he.getAccurateScale(1));
  EXPECT_TRUE(p->followsAccurateScaling());
  EXPECT_LT(maxDiff(he.getEncoder()->decodeDouble(*p), v), 1e-6);

  auto q = encoded(he, v, 4);
  // A scale outside the accurate scheme is kept unchanged when the index drops.
  q->setScale(std::pow(2.0, 25));
  q->setChainIndex(2);
  EXPECT_EQ(q->getScale(), std::pow(2.0, 25));

  // Within 2^-52 relative counts as equal.
  double a = he.getAccurateScale(2);
  // Half an epsilon of relative difference passes, while four epsilons fail.
  q->setScale(a * (1 + 0.5 * std::numeric_limits<double>::epsilon()));
  EXPECT_TRUE(q->followsAccurateScaling());
  q->setScale(a * (1 + 4 * std::numeric_limits<double>::epsilon()));
  EXPECT_FALSE(q->followsAccurateScaling());

  auto plain = encoded(plainScaleContext(), v, 1);
  // Under plain scaling the check itself asserts.
  EXPECT_THROW(plain->followsAccurateScaling(), assert_error);
}

TEST(SealCkksPlaintextTest, saveLoadAndClone)
{
  SealCkksContext& he = plainScaleContext();
  auto p = encoded(he, testValues(512), 2);
  // 24576 bytes, which matches 1024 coefficients times 3 primes at chain index 2 times 8 bytes.
  EXPECT_EQ(p->getEstimatedMemoryUsageBytes(), 512 * 3 * 16);
  std::stringstream s;
  std::streamoff written = p->save(s);
  SealCkksPlaintext q(he);
  std::streamoff read = q.load(s);
  // load consumes exactly the bytes save reported.
  EXPECT_EQ(written, read);
  EXPECT_EQ(q.getPlaintext().parms_id(), p->getPlaintext().parms_id());
  EXPECT_EQ(q.getScale(), p->getScale());
  ASSERT_EQ(q.getPlaintext().coeff_count(), p->getPlaintext().coeff_count());
  EXPECT_TRUE(std::equal(q.getPlaintext().data(), q.getPlaintext().data() + q.getPlaintext().coeff_count(),
                         p->getPlaintext().data()));

  auto c = p->doClone();
  c->setScale(3.0);
  // The clone is independent: changing its scale leaves the source at 2^30.
  EXPECT_EQ(p->getScale(), std::pow(2.0, 30));

  std::stringstream bad("not a plaintext");
  EXPECT_THROW(q.load(bad), std::runtime_error);
  // The failed load leaves q's scale as it was after the earlier load.
  EXPECT_EQ(q.getScale(), p->getScale());
}

TEST(SealCkksPlaintextTest, crtAndExtendedEuclid)
{
  SealCkksPlaintext p(plainScaleContext());
  struct Case {
    std::vector<uint64_t> residues;
    int expected;
  };
  std::vector<uint64_t> moduli{3, 5, 7};
  // Only the first residues.size() moduli are used, and results above half their product are
  // shifted down by it. For {2, 3}, x = 8 mod 15 lies above 7.5, so it becomes 8 - 15 = -7. For
  // {0, 4}, 9 becomes -6. An empty input yields 0.
  for (const Case& c : std::vector<Case>{{{2, 3}, -7}, {{2, 0}, 5}, {{1, 4}, 4}, {{0, 4}, -6}, {{1, 3}, -2}, {{}, 0}})
    EXPECT_EQ(p.crt(c.residues, moduli), BigInt(c.expected));
  BigInt g, x, y;
  // 0 * 0 + 7 * 1 = 7 and 3 * 2 + 5 * (-1) = 1 are the Bezout identities checked.
  p.gcd_extended(0, 7, g, x, y);
  EXPECT_EQ(g, 7);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 1);
  p.gcd_extended(3, 5, g, x, y);
  EXPECT_EQ(g, 1);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, -1);
}

TEST(SealCkksPlaintextTest, coefficientsOfAConstant)
{
  SealCkksContext& he = plainScaleContext();
  SealCkksEncoder enc(he);
  // Scale 2^20 makes the constant 3 the integer 3 * 2^20 = 3145728.
  enc.setDefaultScale(std::pow(2.0, 20));
  SealCkksPlaintext p(he);
  enc.encode(p, 3.0, 2);
  // One vector of residues per coefficient, 1024 in all. Only coefficient 0 carries the constant.
  auto coefs = p.getCoefsCRT(he.getSealContextPtr(), p.getPlaintext());
  ASSERT_EQ(coefs.size(), 1024u);
  auto moduli = he.getModulusChain();
  // The whole chain is passed, but only as many moduli as there are residues take part.
  EXPECT_EQ(p.crt(coefs[0], *moduli), BigInt(3 * (1 << 20)));
  EXPECT_EQ(p.crt(coefs[1], *moduli), BigInt(0));

  std::ostringstream out;
  p.printLongCoefs(2, out);
  // With 2 requested, the first two coefficients are printed, then an ellipsis, then the last one.
  EXPECT_EQ(out.str(), "coefsCRT:\n  coefCRT[0]=3145728\n  coefCRT[1]=0\n ... \n  coefCRT[1023]=0\n");

  // Negative values come back centred.
  enc.encode(p, -2.0, 1);
  coefs = p.getCoefsCRT(he.getSealContextPtr(), p.getPlaintext());
  EXPECT_EQ(p.crt(coefs[0], *moduli), BigInt(-2 * (1 << 20)));
}

TEST(SealCkksPlaintextTest, arrayPrinting)
{
  SealCkksPlaintext p(plainScaleContext());
  auto arr = [](std::vector<uint64_t> v) {
    SealCkksPlaintext::LongArray a(new uint64_t[v.size()]);
    std::copy(v.begin(), v.end(), a.get());
    return a;
  };
  // One coefficient over four primes, run-length coded.
  std::ostringstream rl;
  // The array is laid out prime by prime, and a run of equal residues is written as value*count:
  // 5,5,5 becomes 5*3.
  p.debugPrintArray(arr({5, 5, 5, 7}), 1, 4, rl);
  EXPECT_EQ(rl.str(), "  coef[0-0]=5*3, 7\n");
  // Equal coefficients in every block: one line.
  std::ostringstream eq;
  // Coefficients 0 to 2 have the same residues (4, 9), so they merge into one range.
  p.debugPrintArray(arr({4, 4, 4, 9, 9, 9}), 3, 2, eq);
  EXPECT_EQ(eq.str(), "  coef[0-2]=4, 9\n");
  // Only a constant term.
  std::ostringstream cst;
  p.debugPrintArray(arr({4, 0, 0, 9, 0, 0}), 3, 2, cst);
  // The all-zero coefficients 1 and 2 print as a single 0.
  EXPECT_EQ(cst.str(), "  coef[0]=4, 9\n  coef[1-2]=0\n");
  // The cut after the printed elements keeps the last one.
  std::vector<uint64_t> v(8);
  for (size_t i = 0; i < 8; ++i)
    v[i] = i + 1;
  std::ostringstream cut;
  p.debugPrintArray(arr(v), 8, 1, cut);
  // With 8 elements, the first four are printed, then a colon line, then the last element.
  EXPECT_EQ(cut.str(), "  coef[0]=1\n  coef[1]=2\n  coef[2]=3\n  coef[3]=4\n:\n  coef[7]=8\n");

  seal::util::Pointer<uint64_t> ptr(3);
  ptr[0] = 11;
  EXPECT_EQ(p.getLongArray(ptr, 3)[0], 11u);
  // A negative count fails in the array allocation, and a count past the source's 3 elements
  // throws out_of_range.
  EXPECT_THROW(p.getLongArray(ptr, -1), std::bad_array_new_length);
  EXPECT_THROW(p.getLongArray(ptr, 4), std::out_of_range);
}

TEST(SealCkksPlaintextTest, debugPrintLevels)
{
  SealCkksContext& he = plainScaleContext();
  auto p = encoded(he, testValues(512), 2);
  std::ostringstream regular, detailed, extra;
  p->debugPrint("t", VERBOSITY_REGULAR, regular);
  // The SEAL-specific section only appears from detailed verbosity upward.
  EXPECT_EQ(regular.str().find("SEAL-CKKS Plaintext"), std::string::npos);
  p->debugPrint("t", VERBOSITY_DETAILED, detailed);
  std::string d = detailed.str();
  EXPECT_NE(d.find("SEAL-CKKS Plaintext"), std::string::npos);
  EXPECT_NE(d.find("chain index        : 2\n"), std::string::npos);
  EXPECT_NE(d.find("coefs (pre-NTT):"), std::string::npos);
  // Detailed output omits the NTT-form details, which appear only at extra-detailed level.
  EXPECT_EQ(d.find("coefs (post-NTT):"), std::string::npos);
  EXPECT_EQ(d.find("is_ntt_form"), std::string::npos);
  EXPECT_NE(d.find("coefsCRT:"), std::string::npos);
  p->debugPrint("t", VERBOSITY_EXTRA_DETAILED, extra);
  std::string e = extra.str();
  EXPECT_NE(e.find("is_ntt_form : 1\n"), std::string::npos);
  EXPECT_NE(e.find("coefs (post-NTT):"), std::string::npos);
  EXPECT_NE(e.find("post remod coefs:"), std::string::npos);
  EXPECT_NE(e.find("max abs(m)  :"), std::string::npos);
  // The extra-detailed checks complete without printing an error marker.
  EXPECT_EQ(e.find("ERROR:"), std::string::npos);
}

} // namespace
} // namespace tilecrypt
