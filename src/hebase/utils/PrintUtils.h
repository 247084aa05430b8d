#ifndef SRC_HEBASE_UTILS_PRINTUTILS_H
#define SRC_HEBASE_UTILS_PRINTUTILS_H

#include <complex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

/// Helpers shared by the debugPrint implementations. Array prints select a
/// head and a tail of the elements according to getPrintOptions().
class PrintUtils
{
public:
  /// Title alone; "title subTitle:"; "subTitle:"; or nothing. No newline.
  static void printTitle(std::ostream& out,
                         const std::string& title,
                         const std::string& subTitle);

  /// 53 "=" characters and a newline.
  static void printSeparator(std::ostream& out);

  /// Separator, title, newline, separator.
  static void printLargeTitle(std::ostream& out,
                              const std::string& title,
                              const std::string& subTitle);

  static const char* boolToString(bool val);

  /// "CPU" for the CPU, otherwise "GPU_" and the index.
  static std::string deviceToString(const std::pair<DeviceType, int>& device);

  /// One level lower; VERBOSITY_NONE stays.
  static Verbosity lowerVerbosity(Verbosity verbosity);

  static void printDoubleArrayProfile(std::ostream& out,
                                      const std::string& title,
                                      const std::vector<double>& v);

  static void printDouble(std::ostream& out, double x);

  static void printComplex(std::ostream& out, std::complex<double> c);

  static void printComplexArray(std::ostream& out,
                                const std::vector<std::complex<double>>& v);

  static void printFactoredComplexArray(
      std::ostream& out,
      const std::vector<std::complex<double>>& v,
      double factor);

  template <typename T>
  static void printArray(std::ostream& out,
                         const std::vector<T>& v,
                         bool withIndices = false);

  template <typename C>
  static void printContainerAll(std::ostream& out,
                                const C& c,
                                bool withIndices = false);

  template <typename T>
  static std::string toString(const std::vector<T>& v,
                              bool withIndices = false,
                              bool all = false);

  template <typename C>
  static std::string containerToString(const C& c, bool withIndices = false);

  template <typename T>
  static void printArrayWithTitle(std::ostream& out,
                                  std::string title,
                                  const std::vector<T>& v,
                                  bool withIndices = false);
};

} // namespace tilecrypt

#endif
