/*
 * Checks the Chebyshev coefficient rows used by the reduction in three ways: against the fixture
 * numbers that fixture() reads, against a small hand-written table held in manyCsins and
 * manyCcoss, and against the accepted range of row lengths. Rows for n from 13 to 50 are compared
 * element by element and also through identities that hold for every row. A changed table
 * therefore fails either on a single element or on a whole-row check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "BootstrapTestUtils.h"
#include "math/bootstrap/seal/Chebyshev.h"

namespace tilecrypt {
namespace {

using namespace boottest;

TEST(ChebyshevTest, rowsMatchTheExactCoefficients)
{
  const Fixture& f = fixture();
  // There are 38 rows, one for each n from 13 to 50; the loop reads them with at, so a missing row
  // throws instead of comparing.
  ASSERT_EQ(f.sin.size(), 38u);
  Chebyshev ch;
  for (int n = 13; n <= 50; ++n) {
    std::vector<long double> s = ch.getCsin(n), c = ch.getCcos(n);
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    ASSERT_EQ(c.size(), static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(static_cast<double>(s[j]), static_cast<double>(f.sin.at(n)[j]), 6e-17)
        << "sin " << n << " " << j;
      EXPECT_NEAR(static_cast<double>(c[j]), static_cast<double>(f.cos.at(n)[j]), 6e-17)
        << "cos " << n << " " << j;
      // Every element is a double; the other parity is exactly zero.
      EXPECT_EQ(s[j], static_cast<long double>(static_cast<double>(s[j])));
      // Sin rows are zero at even indexes and cos rows at odd ones; for example, the n = 4 sin row
      // below is 0, a, 0, -a.
      EXPECT_EQ(j % 2 == 0 ? s[j] : c[j], 0.0L);
    }
    // At x = 1 every T_j is 1.
    long double sumS = 0, sumC = 0;
    for (int j = 0; j < n; ++j) {
      sumS += s[j];
      sumC += c[j];
    }
    // These sums are the rows' polynomials evaluated at x = 1, expected to be 0 for the sin row
    // and -1 for the cos row.
    EXPECT_NEAR(static_cast<double>(sumS), 0.0, 1e-15);
    EXPECT_NEAR(static_cast<double>(sumC), -1.0, 1e-15);
  }
}

TEST(ChebyshevTest, publishedRows)
{
  struct Row {
    int n;
    std::vector<double> sin, cos;
  } rows[] = {
    {4, {0, 0.6666666666666666, 0, -0.6666666666666666},
     {-0.3333333333333333, 0, -0.6666666666666666, 0}},
    {5, {0, 0.5626400585724002, 0, -0.5626400585724002, 0},
     {-0.3028499335394067, 0, -1.0, 0, 0.3028499335394067}},
    {6, {0, 0.5694748429960703, 0, -0.6737572105846689, 0, 0.1042823675885985},
     {-0.3042823675885985, 0, -0.9694748429960703, 0, 0.2737572105846689, 0}},
    {14,
     {0, 0.5692306863595055, 0, -0.6669166724059791, 0, 0.10428236873423741, 0,
      -0.0068406335370689315, 0, 0.00025000689552465887, 0,
      -5.851393947080853e-06, 0, 9.534772750299402e-08},
     {-0.3042421776440939, 0, -0.9708678652630183, 0, 0.3028491552626994, 0,
      -0.02909193396500501, 0, 0.0013922439902467022, 0,
      -4.018983099983715e-05, 0, 7.674501708396723e-07, 0}},
  };
  for (const Row& r : rows) {
    // manyCsins and manyCcoss are indexed directly by n, and exact double equality is used because
    // the table entries are doubles.
    ASSERT_EQ(manyCsins[r.n].size(), r.sin.size());
    for (size_t j = 0; j < r.sin.size(); ++j) {
      EXPECT_EQ(static_cast<double>(manyCsins[r.n][j]), r.sin[j]) << r.n << " " << j;
      EXPECT_EQ(static_cast<double>(manyCcoss[r.n][j]), r.cos[j]) << r.n << " " << j;
    }
  }
  // Indexes 0 to 3 and 51 hold a single zero instead of a row.
  for (int n : {0, 1, 2, 3, 51}) {
    EXPECT_EQ(manyCsins[n], std::vector<long double>{0.0L});
    EXPECT_EQ(manyCcoss[n], std::vector<long double>{0.0L});
  }
}

TEST(ChebyshevTest, acceptedRange)
{
  Chebyshev ch;
  struct Case {
    int i;
    const char* error;
  } cases[] = {{12, "i too small"}, {13, nullptr}, {50, nullptr}, {51, "i too big"}};
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(ch.getCcos(c.i).size(), static_cast<size_t>(c.i));
      continue;
    }
    for (int which = 0; which < 2; ++which) {
      try {
        which == 0 ? ch.getCcos(c.i) : ch.getCsin(c.i);
        // Reached only if the getter returned instead of throwing.
        FAIL() << c.i;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

} // namespace
} // namespace tilecrypt
