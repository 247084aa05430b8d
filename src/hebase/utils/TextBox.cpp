/*
 * Keeps a block of text as lines that all have the same width, so that blocks can be framed and
 * printed side by side. init caches the height and the width of the longest line and pads the
 * other lines with blanks. addBorder grows both sizes by two, and printRow relies on the cached
 * sizes to line up titles and rows in columns.
 */
#include "hebase/utils/TextBox.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "hebase/utils/Assert.h"

namespace tilecrypt {

TextBox::TextBox(const std::vector<std::string>& lines) { init(lines); }

TextBox::TextBox(const std::string& text)
{
  std::vector<std::string> split;
  std::istringstream in(text);
  std::string line;
  // Text after the last newline still forms a line, a final newline adds no empty line, and empty
  // text gives a box with no lines.
  while (std::getline(in, line, '\n'))
    split.push_back(line);
  init(split);
}

TextBox::~TextBox() {}

void TextBox::init(const std::vector<std::string>& newLines)
{
  lines = newLines;
  height = static_cast<int>(lines.size());
  size_t maxLength = 0;
  for (const auto& line : lines)
    maxLength = std::max(maxLength, line.size());
  width = static_cast<int>(maxLength);
  // After this loop every line is exactly width characters long, which printRow needs to keep its
  // columns aligned.
  for (auto& line : lines)
    line.resize(maxLength, ' ');
}

void TextBox::addBorder()
{
  for (auto& line : lines)
    line = "|" + line + "|";
  // The edge is built from the old width, so a width of 3 gives "+---+", the same 5 characters as
  // a framed line "|abc|".
  std::string edge = "+" + std::string(width, '-') + "+";
  lines.insert(lines.begin(), edge);
  lines.push_back(edge);
  width += 2;
  height += 2;
}

void TextBox::printRow(std::ostream& out,
                       const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes,
                       int spacing)
{
  always_assert_msg(titles.size() == boxes.size(),
                    "boxes and titles do not match");
  std::string gap = spacing > 0 ? std::string(spacing, ' ') : "";
  for (size_t n = 0; n < titles.size(); ++n) {
    if (n > 0)
      out << gap;
    // setw pads a title to its box's width; a longer title is printed whole.
    out << std::left << std::setw(boxes[n].width) << titles[n];
  }
  out << std::endl;
  int maxHeight = 0;
  for (const auto& box : boxes)
    maxHeight = std::max(maxHeight, box.height);
  for (int i = 0; i < maxHeight; ++i) {
    for (size_t n = 0; n < boxes.size(); ++n) {
      if (n > 0)
        out << gap;
      // A box shorter than the tallest one prints nothing on the rows below its last line.
      if (i < boxes[n].height)
        out << boxes[n].lines[i];
    }
    out << std::endl;
  }
}

void TextBox::debugPrint(const std::string& title,
                         Verbosity verbosity,
                         std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (const auto& line : lines)
    out << line << std::endl;
}

} // namespace tilecrypt
