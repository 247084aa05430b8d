#ifndef SRC_HEBASE_UTILS_PRINTABLE_H
#define SRC_HEBASE_UTILS_PRINTABLE_H

#include <ostream>
#include <string>

namespace tilecrypt {

/// Level of detail of a debug print.
enum Verbosity
{
  VERBOSITY_NONE = 0,
  VERBOSITY_LOW = 1,
  VERBOSITY_REGULAR = 2,
  VERBOSITY_DETAILED = 3,
  VERBOSITY_EXTRA_DETAILED = 4
};

/// Root interface of every object that can describe itself for debugging.
class Printable
{
public:
  virtual ~Printable();

  /// Writes a description of this object to out. The title is the caller's
  /// label for the object.
  virtual void debugPrint(const std::string& title,
                          Verbosity verbosity,
                          std::ostream& out) const = 0;

  /// Returns the text debugPrint writes with an empty title.
  std::string toString(Verbosity verbosity) const;
};

/// Writes p with an empty title at VERBOSITY_REGULAR.
std::ostream& operator<<(std::ostream& out, const Printable& p);

} // namespace tilecrypt

#endif
