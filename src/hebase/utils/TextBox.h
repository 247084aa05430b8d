#ifndef SRC_HEBASE_UTILS_TEXTBOX_H
#define SRC_HEBASE_UTILS_TEXTBOX_H

#include <ostream>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"

namespace tilecrypt {

/// A rectangle of text: lines padded to one width, optionally framed by a
/// border; boxes can be printed side by side under a row of titles.
class TextBox : public Printable
{
public:
  explicit TextBox(const std::vector<std::string>& lines);

  /// Splits text at every newline.
  explicit TextBox(const std::string& text);

  ~TextBox() override;

  /// Takes the lines and pads them with blanks to the longest one.
  void init(const std::vector<std::string>& lines);

  /// Frames the box with "|" on the sides and "+---+" lines above and below.
  void addBorder();

  /// Prints a row of titles, then the boxes side by side, separated by
  /// spacing blanks.
  static void printRow(std::ostream& out,
                       const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes,
                       int spacing);

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  std::vector<std::string> lines;
  int width = 0;
  int height = 0;
};

} // namespace tilecrypt

#endif
