/*
 * Keeps a polynomial as a map from power to coefficient, kept in ascending power order, so begin()
 * is the lowest term and rbegin() the highest. The factories give the identity x, a constant or
 * x^p of one source. The operations build new states without changing their operands, and the
 * binary ones settle on one source through getBinaryOpSource. Every step that can raise the degree
 * calls checkDegree first.
 */
#include "ai/nn/CoefficientsState.h"

#include <cmath>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

namespace tilecrypt {

CoefficientsState CoefficientsState::getDefault(const std::string& source)
{
  CoefficientsState cs;
  cs.source = source;
  // Only power 1 exists, with coefficient 1, which is exactly the state isDefault recognises.
  cs.coefficients[1] = 1.0;
  return cs;
}

CoefficientsState CoefficientsState::getConstant(const std::string& source,
                                                 double value)
{
  CoefficientsState cs;
  cs.source = source;
  cs.coefficients[0] = value;
  return cs;
}

CoefficientsState CoefficientsState::getPow(const std::string& source,
                                            int power)
{
  always_assert(power >= 0);
  // The check runs before the map entry is made, so a refused power leaves nothing half built.
  checkDegree(power);
  CoefficientsState cs;
  cs.source = source;
  cs.coefficients[power] = 1.0;
  return cs;
}

CoefficientsState CoefficientsState::add(const CoefficientsState& a,
                                         const CoefficientsState& b)
{
  CoefficientsState res;
  // The source is resolved first, so operands from two unrelated non-constant branches throw
  // before any arithmetic runs.
  res.source = getBinaryOpSource(a, b);
  res.coefficients = a.coefficients;
  for (const auto& t : b.coefficients)
    res.addOrAssign(t.first, t.second);
  return res;
}

CoefficientsState CoefficientsState::sub(const CoefficientsState& a,
                                         const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  res.coefficients = a.coefficients;
  for (const auto& t : b.coefficients)
    res.addOrAssign(t.first, -t.second);
  return res;
}

CoefficientsState CoefficientsState::multiply(const CoefficientsState& a,
                                              const CoefficientsState& b)
{
  CoefficientsState res;
  res.source = getBinaryOpSource(a, b);
  // The highest powers are added as long long, so two large int powers cannot overflow before they
  // are compared with MAX_DEGREE.
  checkDegree(static_cast<long long>(a.coefficients.rbegin()->first) +
              b.coefficients.rbegin()->first);
  for (const auto& ta : a.coefficients)
    for (const auto& tb : b.coefficients)
      res.addOrAssign(ta.first + tb.first, ta.second * tb.second);
  return res;
}

CoefficientsState CoefficientsState::divide(const CoefficientsState& cs,
                                            double val)
{
  always_assert(!MathUtils::isEqual(val, 0, 1e-10));
  CoefficientsState res = cs;
  for (auto& t : res.coefficients)
    t.second /= val;
  return res;
}

CoefficientsState CoefficientsState::pow(const CoefficientsState& cs,
                                         int power)
{
  always_assert(cs.isMonomial());
  always_assert(power >= 0);
  const auto& term = *cs.coefficients.begin();
  checkDegree(static_cast<long long>(term.first) * power);
  CoefficientsState res;
  res.source = cs.source;
  // For {2: 3} and power 3 this gives {6: 27}; a power of 0 gives {0: 1}.
  res.coefficients[term.first * power] = std::pow(term.second, power);
  return res;
}

CoefficientsState CoefficientsState::inverse(const CoefficientsState& cs)
{
  // readConstant asserts that the state is constant, so a non-constant state stops here before the
  // zero check.
  const double value = cs.readConstant();
  if (MathUtils::isEqual(value, 0, 1e-10))
    throw std::runtime_error("Cannot apply inverse on a scalar with zero value");
  return getConstant(cs.source, 1 / value);
}

CoefficientsState CoefficientsState::negate(const CoefficientsState& cs)
{
  CoefficientsState res = cs;
  for (auto& t : res.coefficients)
    t.second = -t.second;
  return res;
}

std::string CoefficientsState::getBinaryOpSource(const CoefficientsState& a,
                                                 const CoefficientsState& b)
{
  // With one side constant, the other side's source wins, so a constant taken from any tensor can
  // combine with a branch. With both sides constant and different sources, a's source is kept.
  if (a.source == b.source)
    return a.source;
  if (!a.isConstant() && b.isConstant())
    return a.source;
  if (a.isConstant() && !b.isConstant())
    return b.source;
  if (a.isConstant() && b.isConstant())
    return a.source;
  throw std::runtime_error("Cannot perform binary operation between outputs " +
                           a.source + " and " + b.source);
}

bool CoefficientsState::areDifferentBranches(const CoefficientsState& a,
                                             const CoefficientsState& b)
{
  return a.source != b.source && !a.isConstant() && !b.isConstant();
}

void CoefficientsState::addOrAssign(int power, double coefficient)
{
  auto it = coefficients.find(power);
  if (it == coefficients.end())
    coefficients[power] = coefficient;
  else
    it->second += coefficient;
}

bool CoefficientsState::isConstant() const
{
  return coefficients.size() == 1 && coefficients.begin()->first == 0;
}

bool CoefficientsState::isMonomial() const { return coefficients.size() == 1; }

bool CoefficientsState::isDefault() const
{
  return coefficients.size() == 1 && coefficients.begin()->first == 1 &&
         coefficients.begin()->second == 1.0;
}

double CoefficientsState::readConstant() const
{
  always_assert(isConstant());
  return coefficients.begin()->second;
}

std::vector<double> CoefficientsState::getCoeffs() const
{
  always_assert(!coefficients.empty() && coefficients.begin()->first >= 0);
  // The vector is dense up to the highest power, so {0: 3, 2: 5} becomes [3, 0, 5].
  std::vector<double> res(coefficients.rbegin()->first + 1, 0.0);
  for (const auto& t : coefficients)
    res[t.first] = t.second;
  return res;
}

void CoefficientsState::checkDegree(long long degree)
{
  if (degree > MAX_DEGREE)
    throw std::runtime_error(
      "Folding the element-wise operations of the model gives a polynomial of "
      "degree " +
      std::to_string(degree) + ", above the supported maximum of " +
      std::to_string(MAX_DEGREE));
}

} // namespace tilecrypt
