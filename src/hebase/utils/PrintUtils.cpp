/*
 * Formats values and arrays for the debug prints, reading the process-wide print options on every
 * call. Array prints share one head-and-tail selection, so long arrays show their first elements,
 * a gap and their last ones. Numbers go through a private stream set up from the options, which
 * leaves the caller's stream formatting untouched. Templates are defined here and explicitly
 * instantiated at the end, so only those element types are available to other files.
 */
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "hebase/utils/PrintOptions.h"

namespace tilecrypt {

namespace {

/// The elements printed of an array of s elements: the head [0, headEnd),
/// then, when skip is set, a gap, then the tail [tailStart, s).
struct HeadTailSelection
{
  int headEnd = 0;
  bool skip = false;
  int tailStart = 0;
};

// With the defaults n=4 and m=1: s=10 gives head 0..3, a gap and tail 9. s=5 gives t=4, so there
// is no gap, the tail is 4 and all five elements print. s=3 gives head 0..2 and tailStart 4, so
// the tail is empty.
HeadTailSelection selectHeadAndTail(int s)
{
  const PrintOptions& po = getPrintOptions();
  int n = po.numPrintedElements;
  int m = po.numPrintedLastElements;
  HeadTailSelection sel;
  sel.headEnd = std::max(0, std::min(s, n));
  int t = s - m;
  // A gap is used only when the tail would start past the head; otherwise the tail starts at n, so
  // no element is printed twice.
  if (t > n) {
    sel.skip = true;
    sel.tailStart = t;
  } else {
    sel.tailStart = n;
  }
  // Clamped so that a negative n never yields a negative start index.
  sel.tailStart = std::max(sel.tailStart, 0);
  return sel;
}

void setUpNumberStream(std::ostream& ss)
{
  const PrintOptions& po = getPrintOptions();
  // Scientific mode only leaves the stream's default general format and never sets
  // std::scientific; the precision applies in both modes.
  if (!po.useScientificNotation)
    ss << std::fixed;
  ss << std::setprecision(po.precision);
}

} // namespace

void PrintUtils::printTitle(std::ostream& out,
                            const std::string& title,
                            const std::string& subTitle)
{
  // When both are empty nothing is printed; a title on its own gets no colon.
  if (!title.empty() && subTitle.empty())
    out << title;
  else if (!title.empty() && !subTitle.empty())
    out << title << " " << subTitle << ":";
  else if (title.empty() && !subTitle.empty())
    out << subTitle << ":";
}

void PrintUtils::printSeparator(std::ostream& out)
{
  out << std::string(53, '=') << std::endl;
}

void PrintUtils::printLargeTitle(std::ostream& out,
                                 const std::string& title,
                                 const std::string& subTitle)
{
  printSeparator(out);
  printTitle(out, title, subTitle);
  out << std::endl;
  printSeparator(out);
}

const char* PrintUtils::boolToString(bool val) { return val ? "true" : "false"; }

std::string PrintUtils::deviceToString(
    const std::pair<DeviceType, int>& device)
{
  // Any other device type is printed as a GPU with its index, e.g. index 1 gives GPU_1.
  if (device.first == DEVICE_CPU)
    return "CPU";
  return "GPU_" + std::to_string(device.second);
}

Verbosity PrintUtils::lowerVerbosity(Verbosity verbosity)
{
  // Any value at or below NONE maps to NONE; e.g. DETAILED (3) becomes REGULAR (2).
  if (verbosity <= VERBOSITY_NONE)
    return VERBOSITY_NONE;
  return static_cast<Verbosity>(static_cast<int>(verbosity) - 1);
}

void PrintUtils::printDoubleArrayProfile(std::ostream& out,
                                         const std::string& title,
                                         const std::vector<double>& v)
{
  double sum = 0;
  double sumSquares = 0;
  double maxMag = 0;
  // minMag starts from the first magnitude rather than zero, so the reported minimum is a real
  // one; an empty vector keeps 0.
  double minMag = v.empty() ? 0 : std::abs(v[0]);
  for (double x : v) {
    sum += x;
    sumSquares += x * x;
    maxMag = std::max(maxMag, std::abs(x));
    minMag = std::min(minMag, std::abs(x));
  }
  double count = static_cast<double>(v.size());
  out << title << ": "
      << "N=" << v.size() << ", mean=" << sum / count
      << ", meanSquares=" << sumSquares / count << ", maxMag=" << maxMag
      << ", minMag=" << minMag << std::endl;
}

void PrintUtils::printDouble(std::ostream& out, double x)
{
  // Formatting in a private stream keeps the fixed flag and the precision from sticking to out.
  std::ostringstream ss;
  setUpNumberStream(ss);
  ss << x;
  out << ss.str();
}

void PrintUtils::printComplex(std::ostream& out, std::complex<double> c)
{
  // With complex printing off, only the real part is printed, through printDouble.
  if (!getPrintOptions().printComplexNumbers) {
    printDouble(out, c.real());
    return;
  }
  std::ostringstream ss;
  setUpNumberStream(ss);
  ss << c;
  out << ss.str();
}

void PrintUtils::printComplexArray(std::ostream& out,
                                   const std::vector<std::complex<double>>& v)
{
  int s = static_cast<int>(v.size());
  HeadTailSelection sel = selectHeadAndTail(s);
  bool withIndices = getPrintOptions().printElementIndices;
  // needSeparator puts one space between printed elements but none before the first.
  bool needSeparator = false;
  auto printOne = [&](int i) {
    if (needSeparator)
      out << " ";
    if (withIndices)
      out << i << ":";
    printComplex(out, v[i]);
    needSeparator = true;
  };
  for (int i = 0; i < sel.headEnd; ++i)
    printOne(i);
  if (sel.skip) {
    out << " ... ";
    // Reset after the gap marker, which already ends in a space, so the first tail element gets no
    // extra one; s=10 with indices prints "0:a 1:b 2:c 3:d ... 9:j".
    needSeparator = false;
  }
  for (int i = sel.tailStart; i < s; ++i)
    printOne(i);
}

void PrintUtils::printFactoredComplexArray(
    std::ostream& out,
    const std::vector<std::complex<double>>& v,
    double factor)
{
  out << "Factored (by ";
  printDouble(out, factor);
  out << "): ";
  // Scales a copy, leaving the caller's vector unchanged.
  std::vector<std::complex<double>> factored(v);
  for (auto& c : factored)
    c *= factor;
  printComplexArray(out, factored);
}

template <typename T>
void PrintUtils::printArray(std::ostream& out,
                            const std::vector<T>& v,
                            bool withIndices)
{
  int s = static_cast<int>(v.size());
  HeadTailSelection sel = selectHeadAndTail(s);
  // Without indices, s=10 prints "[v0,v1,v2,v3 ...  v9]": the head is comma-separated and each
  // tail element follows a space.
  if (!withIndices) {
    out << "[";
    for (int i = 0; i < sel.headEnd; ++i) {
      if (i > 0)
        out << ",";
      out << v[i];
    }
    if (sel.skip)
      out << " ... ";
    for (int i = sel.tailStart; i < s; ++i)
      out << " " << v[i];
    out << "]";
  } else {
    // With indices, each element appears as "[i]=value".
    for (int i = 0; i < sel.headEnd; ++i) {
      if (i > 0)
        out << " ";
      out << " [" << i << "]=" << v[i];
    }
    if (sel.skip)
      out << " ... ";
    for (int i = sel.tailStart; i < s; ++i)
      out << " "
          << " [" << i << "]=" << v[i];
  }
}

template <typename C>
void PrintUtils::printContainerAll(std::ostream& out,
                                   const C& c,
                                   bool withIndices)
{
  // Ignores the print options and prints every element by iteration, so it also serves containers
  // without indexing, such as sets.
  if (!withIndices) {
    out << "[";
    bool first = true;
    for (const auto& e : c) {
      if (!first)
        out << ",";
      out << e;
      first = false;
    }
    out << "]";
  } else {
    int i = 0;
    for (const auto& e : c) {
      if (i > 0)
        out << " ";
      out << " [" << i << "]=" << e;
      ++i;
    }
  }
}

template <typename T>
std::string PrintUtils::toString(const std::vector<T>& v,
                                 bool withIndices,
                                 bool all)
{
  std::ostringstream ss;
  // all selects every element; otherwise the head-and-tail selection of the print options is used.
  if (all)
    printContainerAll(ss, v, withIndices);
  else
    printArray(ss, v, withIndices);
  return ss.str();
}

template <typename C>
std::string PrintUtils::containerToString(const C& c, bool withIndices)
{
  std::ostringstream ss;
  printContainerAll(ss, c, withIndices);
  return ss.str();
}

template <typename T>
void PrintUtils::printArrayWithTitle(std::ostream& out,
                                     std::string title,
                                     const std::vector<T>& v,
                                     bool withIndices)
{
  out << title << ":" << std::endl;
  printArray(out, v, withIndices);
}

// Explicit instantiations: any other element type used from another file finds no definition at
// link time.
template void PrintUtils::printArray<int>(std::ostream&,
                                          const std::vector<int>&,
                                          bool);
template void PrintUtils::printArray<double>(std::ostream&,
                                             const std::vector<double>&,
                                             bool);
template void PrintUtils::printArray<std::complex<double>>(
    std::ostream&, const std::vector<std::complex<double>>&, bool);
template void PrintUtils::printArray<std::string>(
    std::ostream&, const std::vector<std::string>&, bool);

template void PrintUtils::printContainerAll<std::vector<int>>(
    std::ostream&, const std::vector<int>&, bool);
template void PrintUtils::printContainerAll<std::vector<double>>(
    std::ostream&, const std::vector<double>&, bool);
template void PrintUtils::printContainerAll<std::vector<std::string>>(
    std::ostream&, const std::vector<std::string>&, bool);
// The set instantiation backs containerToString for sets.
template void PrintUtils::printContainerAll<std::set<std::string>>(
    std::ostream&, const std::set<std::string>&, bool);

template std::string PrintUtils::toString<int>(const std::vector<int>&,
                                               bool,
                                               bool);
template std::string PrintUtils::toString<double>(const std::vector<double>&,
                                                  bool,
                                                  bool);
template std::string PrintUtils::toString<std::complex<double>>(
    const std::vector<std::complex<double>>&, bool, bool);
template std::string PrintUtils::toString<std::string>(
    const std::vector<std::string>&, bool, bool);

template std::string PrintUtils::containerToString<std::set<std::string>>(
    const std::set<std::string>&, bool);

template void PrintUtils::printArrayWithTitle<int>(std::ostream&,
                                                   std::string,
                                                   const std::vector<int>&,
                                                   bool);

} // namespace tilecrypt
