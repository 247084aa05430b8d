#include "math/bootstrap/seal/Chebyshev.h"

#include <stdexcept>

#include <quadmath.h>

namespace tilecrypt {

namespace {

constexpr int NUM_ROWS = 52;
constexpr int FIRST_ROW = 4;
constexpr int LAST_ROW = 50;

// Row n: c_j = (2/N) sum_k w_k f(x_k) cos(j k pi / N), N = n - 1,
// x_k = cos(k pi / N), w_0 = w_N = 1/2, then c_0 and c_N halved. The sine is
// odd and the cosine even, so every coefficient of the other parity is 0.
// Computed in quadruple precision, so that rounding to double gives the
// exact coefficient rounded.
std::vector<std::vector<long double>> makeTable(bool sine)
{
  using Quad = __float128;
  const Quad pi = acosq(-1);
  std::vector<std::vector<long double>> rows(NUM_ROWS,
                                             std::vector<long double>(1, 0.0L));
  for (int n = FIRST_ROW; n <= LAST_ROW; ++n) {
    const int N = n - 1;
    std::vector<Quad> f(static_cast<size_t>(n));
    for (int k = 0; k <= N; ++k) {
      Quad x = cosq(static_cast<Quad>(k) * pi / N);
      f[static_cast<size_t>(k)] = sine ? sinq(pi * x) : cosq(pi * x);
    }
    std::vector<long double> row(static_cast<size_t>(n), 0.0L);
    for (int j = 0; j <= N; ++j) {
      if ((j % 2 == 0) == sine)
        continue;
      Quad sum = 0;
      for (int k = 0; k <= N; ++k) {
        Quad w = (k == 0 || k == N) ? 0.5 : 1.0;
        // cos(j k pi / N) from the reduced angle, exact in its argument.
        int a = (j * k) % (2 * N);
        sum += w * f[static_cast<size_t>(k)] * cosq(static_cast<Quad>(a) * pi / N);
      }
      Quad c = 2 * sum / N;
      if (j == 0 || j == N)
        c *= 0.5;
      row[static_cast<size_t>(j)] = static_cast<double>(c);
    }
    rows[static_cast<size_t>(n)] = row;
  }
  return rows;
}

} // namespace

const std::vector<std::vector<long double>> manyCsins = makeTable(true);
const std::vector<std::vector<long double>> manyCcoss = makeTable(false);

void Chebyshev::checkIndex(int i) const
{
  if (i < minIndex)
    throw std::runtime_error("i too small");
  if (i > maxIndex)
    throw std::runtime_error("i too big");
}

std::vector<long double> Chebyshev::getCsin(int i) const
{
  checkIndex(i);
  return manyCsins[static_cast<size_t>(i)];
}

std::vector<long double> Chebyshev::getCcos(int i) const
{
  checkIndex(i);
  return manyCcoss[static_cast<size_t>(i)];
}

} // namespace tilecrypt
