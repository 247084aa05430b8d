#ifndef SRC_MATH_SQLUTILS_H
#define SRC_MATH_SQLUTILS_H

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "hebase/CTile.h"

namespace tilecrypt {

class HeContext;

/// Comparison types of encrypted table queries.
enum ComparisonType
{
  IS_EQUAL = 0,
  IS_GREATER = 1,
  IS_SMALLER = 2,
  IS_GREATER_EQUAL = 3,
  IS_SMALLER_EQUAL = 4
};

/// Equality and order comparisons between numbers encrypted bit by bit.
///
/// A number is a vector of n >= 1 ciphertexts, one per bit: element i holds
/// bit i (element 0 the least significant bit), and each slot holds the bits
/// of one value (0 or 1), so that one evaluation compares many values slot
/// by slot. Results are indicator ciphertexts: 1 in the slots where the
/// condition holds, 0 elsewhere. All arithmetic is done with CTile
/// operations of the operands' context.
///
/// The two operands of an operation must have the same length n >= 1
/// (std::invalid_argument otherwise), and every slot must hold a bit: other
/// values give meaningless results. The "inverse" forms expect the second
/// operand complemented (c_i = 1 - b_i for the compared number c).
class SQLUtils
{
public:
  explicit SQLUtils(const HeContext& he);
  virtual ~SQLUtils();

  /// isEqualInverse when inverseForm, else isEqualNoOptimization.
  CTile isEqual(const std::vector<CTile>& a,
                const std::vector<CTile>& b,
                bool inverseForm) const;

  /// 1 where all bits of a and b agree: the product of 1 - (a_i - b_i)^2
  /// over every bit, in a balanced tree.
  CTile isEqualNoOptimization(const std::vector<CTile>& a,
                              const std::vector<CTile>& b) const;

  /// The product of isEqBitsPairs over bits from..to, in a balanced tree.
  CTile isEqBits(const std::vector<CTile>& a,
                 const std::vector<CTile>& b,
                 int from,
                 int to) const;

  /// 1 - (x - y)^2.
  CTile isEqBitsPairs(const CTile& x, const CTile& y) const;

  /// (prod (a_i - b_i))^2: with b holding the complemented bits of c, 1
  /// exactly where a equals c. No multiplication per bit; depth
  /// ceil(log2 n) + 1.
  CTile isEqualInverse(const std::vector<CTile>& a,
                       const std::vector<CTile>& b) const;

  /// isEqual of every number of as with b (element i for *as[i]), with the
  /// same operations. The products of all numbers are made stage by stage
  /// (each stage one parallel loop over numbers and products), so that the
  /// threads have work even when the numbers are few. An operand of another
  /// length than b is refused before any work.
  std::vector<CTile> isEqualEach(
    const std::vector<const std::vector<CTile>*>& as,
    const std::vector<CTile>& b,
    bool inverseForm) const;

  /// The product of a_i - b_i over bits from..to, in a balanced tree.
  std::shared_ptr<CTile> isEqBitsInverse(const std::vector<CTile>& a,
                                         const std::vector<CTile>& b,
                                         int from,
                                         int to) const;

  /// x - y.
  std::shared_ptr<CTile> isEqBitsPairsInverse(const CTile& x,
                                              const CTile& y) const;

  /// Element i is the product of a_j - b_j over i <= j <= n - 1; the
  /// products share their sub-products.
  std::vector<CTile> createSuffixEquals(const std::vector<CTile>& a,
                                        const std::vector<CTile>& b) const;

  /// The product of a_j - b_j over from <= j <= to, memoised in memo by
  /// range.
  CTile createSuffixEqualsRec(
    const std::vector<CTile>& a,
    const std::vector<CTile>& b,
    int from,
    int to,
    std::map<std::pair<int, int>, std::shared_ptr<CTile>>& memo) const;

  /// Compares a with the number c whose complemented bits are b
  /// (b_i = 1 - c_i): 1 where a > c (IS_GREATER), a < c (IS_SMALLER),
  /// a >= c (IS_GREATER_EQUAL) or a <= c (IS_SMALLER_EQUAL). With
  /// signedTopBit the numbers are two's complement with the top bit as the
  /// sign. IS_EQUAL is not an order comparison: it is refused with
  /// std::invalid_argument (test equality with isEqual).
  CTile bitwiseCompareOptimized(const std::vector<CTile>& a,
                                const std::vector<CTile>& b,
                                ComparisonType type,
                                bool signedTopBit) const;

  /// bitwiseCompareOptimized of every number of as with b (element i for
  /// *as[i]), staged as in isEqualEach: the pair products, each level of the
  /// suffix products and the terms of every number run together. Only the
  /// suffix products the comparison reads are made.
  std::vector<CTile> bitwiseCompareOptimizedEach(
    const std::vector<const std::vector<CTile>*>& as,
    const std::vector<CTile>& b,
    ComparisonType type,
    bool signedTopBit) const;

  /// About 1/x for 0 < x < 2: after k iterations
  /// (1 - (1 - x)^(2^(k + 1))) / x. Throws std::invalid_argument for a
  /// negative iteration count.
  CTile inverse(const CTile& x, int iterations) const;

private:
  const HeContext& he;

  /// Checks two operands of equal length n >= 1 (and, when from/to are
  /// given, 0 <= from <= to < n).
  static void validateOperands(const std::vector<CTile>& a,
                               const std::vector<CTile>& b,
                               const char* operation);
  static void validateRange(const std::vector<CTile>& a,
                            const std::vector<CTile>& b,
                            int from,
                            int to,
                            const char* operation);

  CTile isEqBitsImpl(const std::vector<CTile>& a,
                     const std::vector<CTile>& b,
                     int from,
                     int to) const;
  std::shared_ptr<CTile> isEqBitsInverseImpl(const std::vector<CTile>& a,
                                             const std::vector<CTile>& b,
                                             int from,
                                             int to) const;
  CTile createSuffixEqualsRecImpl(
    const std::vector<CTile>& a,
    const std::vector<CTile>& b,
    int from,
    int to,
    std::map<std::pair<int, int>, std::shared_ptr<CTile>>& memo) const;
};

} // namespace tilecrypt

#endif
