/*
 * Evaluates fixed polynomial approximations on plain tensors, element by element. ReLU is computed
 * as (x + x s(x)) / 2, with s = SIGN_G(SIGN_F(x / bound)). GeLU is computed as x (1 + q(x)) / 2,
 * with q composed from the GELU tables after scaling. The inverse square root is computed by an
 * iteration.
 */
#include "math/PlainPolyApprox.h"

#include <cmath>
#include <stdexcept>

namespace tilecrypt {

namespace {

// Composite sign approximation on [-1, 1]: G(F(x)).
const std::vector<double> SIGN_F = {
    3.85169741234183e-44,    18.0966285718807,
    -4.597304169163771e-42,  -434.038703274886,
    7.9629916037569e-41,     4154.97103545696,
    -5.28977110396316e-40,   -18684.6943613149,
    1.67219551148917e-39,    44165.717788932896,
    -2.6977742479850596e-39, -56552.7928983401,
    2.1412459138356895e-39,  37115.6122725781,
    -6.617224559271979e-40,  -9782.41933892781};

const std::vector<double> SIGN_G = {
    -1.04501074063854e-46,   3.79753323360856,
    4.2284220981801603e-45,  -11.7718157771192,
    -2.2557111393663896e-44, 24.977108667834603,
    4.4246287510686197e-44,  -31.523884160399298,
    -4.13554194411645e-44,   23.7294863126722,
    2.00060158783094e-44,    -10.433180019592301,
    -4.8604113271279603e-45, 2.46743976260838,
    4.7125621405204895e-46,  -0.24213010024761702};

// Composite sigmoid-like approximation of sign on [-1, 1]: P3(P1(P2(x))).
const std::vector<double> GELU_P1 = {0, 2.076171875, 0, -1.3271484375};

const std::vector<double> GELU_P2 = {
    0, 4.4814453125, 0, -16.1884765625, 0, 25.013671875, 0, -12.55859375};

const std::vector<double> GELU_P3 = {
    0, 2.1875, 0, -2.1875, 0, 1.3125, 0, -0.3125};

// Slightly below 1/30.
const double GELU_SCALE = 0.03333329757058484;

} // namespace

double PlainPolyApprox::goldschmitInverseSqrt(double x, int iterations, double b)
{
  // Example: x = b gives t = 1, y = 1, h = 0.5, r = 1, so every step keeps y = 1 and the result is
  // sqrt(1/b), exactly 1/sqrt(x).
  double t = x / b;
  double y = 2.0 - t;
  double h = (t * 0.5) * (y * y);
  double r = 1.5 - h;
  y = y * r;
  // One step happens before the loop, so iterations of 0 or 1 both give a single step.
  for (int i = 1; i < iterations; ++i) {
    h = h * (r * r);
    r = 1.5 - h;
    y = y * r;
  }
  return std::sqrt(1.0 / b) * y;
}

void PlainPolyApprox::goldschmitInverseSqrt(DoubleTensor& t,
                                            int iterations,
                                            double b)
{
  double* vals = t.data();
  int n = t.size();
  for (int i = 0; i < n; ++i)
    vals[i] = goldschmitInverseSqrt(vals[i], iterations, b);
}

void PlainPolyApprox::polyEvalPlainInPlace(
    DoubleTensor& t,
    const std::vector<double>& coefficients)
{
  double* vals = t.data();
  int n = t.size();
  for (int k = 0; k < n; ++k) {
    double x = vals[k];
    double sum = 0.0;
    for (size_t i = 0; i < coefficients.size(); ++i)
      sum = sum + std::pow(x, static_cast<double>(i)) * coefficients[i];
    vals[k] = sum;
  }
}

void PlainPolyApprox::reluBySign15(DoubleTensor& t, double bound)
{
  // c keeps the unscaled input, needed for the final x s + x.
  DoubleTensor c(t);
  t.multiplyScalar(1.0 / bound);
  polyEvalPlainInPlace(t, SIGN_F);
  polyEvalPlainInPlace(t, SIGN_G);
  t.elementMultiply(c);
  t.elementAdd(c);
  // (x s + x) / 2 is x where s is near 1 and near 0 where s is near -1.
  t.multiplyScalar(0.5);
}

void PlainPolyApprox::geluBySigmoid(DoubleTensor& t, double bound)
{
  if (bound != 30.0)
    throw std::runtime_error(
        "GeLU approximation currently supports only range of [-30,30]");
  DoubleTensor c(t);
  t.multiplyScalar(GELU_SCALE);
  polyEvalPlainInPlace(t, GELU_P2);
  polyEvalPlainInPlace(t, GELU_P1);
  polyEvalPlainInPlace(t, GELU_P3);
  // Maps the composite's output q to (1 + q) / 2 before multiplying by the saved input.
  t.addScalar(1.0);
  t.multiplyScalar(0.5);
  t.elementMultiply(c);
}

} // namespace tilecrypt
