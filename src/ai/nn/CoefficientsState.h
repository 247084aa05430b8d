#ifndef SRC_AI_NN_COEFFICIENTSSTATE_H
#define SRC_AI_NN_COEFFICIENTSSTATE_H

#include <map>
#include <string>
#include <vector>

namespace tilecrypt {

/// The value of one ONNX data item while a model is read, as a polynomial in
/// one other data item, its source: the sum over the terms of coefficient
/// times source to the power. A constant has the single power 0; a data item
/// computed by a node is the identity polynomial of itself. Arithmetic on
/// states gives a state, so that chains of element-wise operations on one
/// data item, and arithmetic among constants, fold into one polynomial.
///
/// A plain value type.
class CoefficientsState
{
public:
  /// The highest degree a folded polynomial may reach; a higher one is
  /// refused (its dense coefficient list would be unbounded).
  static constexpr int MAX_DEGREE = 64;

  static CoefficientsState getDefault(const std::string& source);
  static CoefficientsState getConstant(const std::string& source,
                                       double value);
  static CoefficientsState getPow(const std::string& source, int power);

  static CoefficientsState add(const CoefficientsState& a,
                               const CoefficientsState& b);
  static CoefficientsState sub(const CoefficientsState& a,
                               const CoefficientsState& b);
  /// Throws std::runtime_error when the product's degree exceeds MAX_DEGREE.
  static CoefficientsState multiply(const CoefficientsState& a,
                                    const CoefficientsState& b);
  static CoefficientsState divide(const CoefficientsState& cs, double val);
  /// The power of a monomial; throws std::runtime_error when the result's
  /// degree exceeds MAX_DEGREE.
  static CoefficientsState pow(const CoefficientsState& cs, int power);
  static CoefficientsState inverse(const CoefficientsState& cs);
  static CoefficientsState negate(const CoefficientsState& cs);

  static std::string getBinaryOpSource(const CoefficientsState& a,
                                       const CoefficientsState& b);
  /// True when the sources differ and neither state is constant.
  static bool areDifferentBranches(const CoefficientsState& a,
                                   const CoefficientsState& b);

  void addOrAssign(int power, double coefficient);

  bool isConstant() const;
  bool isMonomial() const;
  bool isDefault() const;
  double readConstant() const;
  const std::string& getSource() const { return source; }
  const std::map<int, double>& getTerms() const { return coefficients; }
  /// Element i is the coefficient of power i.
  std::vector<double> getCoeffs() const;

private:
  static void checkDegree(long long degree);

  std::map<int, double> coefficients;
  std::string source;
};

} // namespace tilecrypt

#endif
