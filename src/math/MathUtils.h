#ifndef SRC_MATH_MATHUTILS_H
#define SRC_MATH_MATHUTILS_H

#include <ostream>
#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tilecrypt {

/// Small numeric helpers used throughout the library. Stateless.
class MathUtils
{
public:
  MathUtils() = delete;

  /// Remainder of a modulo modulus, made non-negative for a positive modulus.
  static int mod(int a, int modulus);

  /// Floating remainder of a modulo modulus, made non-negative for a positive
  /// modulus.
  static double mod(double a, double modulus);

  /// Ceiling of a / denominator, for any signs.
  static int integerDivisionCeil(int a, int denominator);

  /// Number of outputs of a 1-D convolution window sliding over a padded input.
  /// Throws std::invalid_argument "Illegal padding" for a negative padding.
  static int getConvolutionOutputSize(int inputSize,
                                      int filterSize,
                                      int stride,
                                      int paddingBefore,
                                      int paddingAfter);

  /// The largest power of two not above x; 0 for 0.
  static unsigned long roundDownToPowerOf2(unsigned long x);

  /// The smallest power of two not below x; 0 for 0. Throws
  /// std::invalid_argument for values above 2^63.
  static unsigned long roundUpToPowerOf2(unsigned long x);

  static bool isPowerOf2(unsigned long x);

  /// True when x is an integral value strictly inside the 32-bit int range.
  static bool isInt(double x);

  /// Tolerant comparison: absolute when either side is exactly 0, relative
  /// otherwise. Any NaN gives false.
  static bool isEqual(double a, double b, double eps);

  static bool isLess(double a, double b, double eps);

  static bool isLessOrEqual(double a, double b, double eps);

  /// |a - b| / max(|a|, |b|); 0 when both are 0.
  static double getRelativeError(double a, double b);

  /// The value in the default floating format with the given precision.
  static std::string toString(double value, int precision);

  /// Completes a partial permutation whose holes hold -1.
  static void fillPerm(std::vector<int>& perm);

  /// 1/x for every element. Throws std::invalid_argument on a zero element.
  static std::vector<double> getInverse(const std::vector<double>& v);

  /// v truncated toward zero. Fails an internal check unless v lies within
  /// 1e-6 of the result (NaN, infinities and values beyond int fail too).
  static int safeCast(double v);

  /// A uniform integer in [a, b], from a freshly seeded generator.
  static int randInt(int a, int b);

  /// A uniform integer in [a, b], drawn from the caller's generator.
  static int randInt(int a, int b, std::mt19937& gen);

  /// Batch batchNum of vec cut into batches of batchSize elements: copies of
  /// the elements from batchNum * batchSize up to the next batch or the end.
  /// Throws std::invalid_argument when the batch starts past the end.
  template <typename T>
  static std::vector<T> getBatch(const std::vector<T>& vec,
                                 size_t batchNum,
                                 size_t batchSize)
  {
    if (batchSize == 0 || batchNum >= vec.size() / batchSize +
                                        (vec.size() % batchSize != 0 ? 1 : 0))
      throw std::invalid_argument(
        "Cannot get batch number " + std::to_string(batchNum) +
        " with batch size " + std::to_string(batchSize) +
        ", vector contains only " + std::to_string(vec.size()) + "elements");
    const size_t start = batchNum * batchSize;
    const size_t end = std::min(vec.size(), start + batchSize);
    return std::vector<T>(vec.begin() + start, vec.begin() + end);
  }
};

/// Writes "[", the elements separated by ", ", and "]".
std::ostream& operator<<(std::ostream& out, const std::vector<int>& v);

} // namespace tilecrypt

#endif
