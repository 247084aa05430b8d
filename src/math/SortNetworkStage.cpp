/*
 * Keeps one stage's pairs, reads a stage from one bounded text line, and builds the stage's three
 * 0/1 masks. loadFromTxt checks every value before it writes the stage, and it clears the stored
 * masks. computeMasks must therefore run again before the mask getters, which assert that a mask
 * exists. A getter returns its stored mask when the requested size matches; otherwise buildMask
 * makes one that skips the pairs that do not fit.
 */
#include "math/SortNetworkStage.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/TextIoUtils.h"

namespace tilecrypt {

namespace {

const std::string FORMAT_ERROR = "Invalid format for SortNetworkStage. ";

// Reads one line (without its end-of-line character) of at most maxLength
// characters. False when the input is already at its end.
bool readBoundedLine(std::istream& in, std::string& line, int maxLength)
{
  line.clear();
  // Peeking tells end of input apart from an empty line; a last line without '\n' still returns
  // true.
  if (in.peek() == std::char_traits<char>::eof())
    return false;
  char c;
  while (in.get(c)) {
    if (c == '\n')
      return true;
    // The check runs before each character is appended, so a line of exactly maxLength characters
    // is accepted and one more character throws.
    if (static_cast<int>(line.size()) >= maxLength)
      throw std::runtime_error(FORMAT_ERROR + "A line is longer than " +
                               std::to_string(maxLength) + " characters.");
    line.push_back(c);
  }
  return true;
}

} // namespace

int SortNetworkStage::computeLargestEntry() const
{
  always_assert(!entries.empty());
  // For example, entries {2, 5} with dist 3 give 8.
  return *std::max_element(entries.begin(), entries.end()) + dist;
}

void SortNetworkStage::computeMasks(int size)
{
  auto left = std::make_shared<DoubleTensor>(std::vector<int>{size});
  auto right = std::make_shared<DoubleTensor>(std::vector<int>{size});
  auto notTouched = std::make_shared<DoubleTensor>(std::vector<int>{size});
  // Every slot starts as untouched, and each pair clears its two slots below.
  notTouched->setVal(1.0);
  for (int p : entries) {
    // Position p is slot p - 1; entry 2 with dist 3 marks left slot 1 and right slot 4, and clears
    // both slots in notTouched.
    left->at(p - 1) = 1.0;
    right->at(p - 1 + dist) = 1.0;
    notTouched->at(p - 1) = 0.0;
    notTouched->at(p - 1 + dist) = 0.0;
  }
  // The members are assigned only after all writes, so a throw above leaves the previous masks in
  // place.
  leftEntriesMask = left;
  rightEntriesMask = right;
  notTouchedMask = notTouched;
}

DoubleTensor SortNetworkStage::buildMask(MaskKind kind, int size) const
{
  always_assert(size >= 0);
  DoubleTensor mask(std::vector<int>{size});
  if (kind == MaskKind::NOT_TOUCHED)
    mask.setVal(1.0);
  for (int p : entries) {
    // The slots are computed in long; unlike computeMasks, pairs that fall outside size are
    // skipped instead of raising an error.
    long leftSlot = static_cast<long>(p) - 1;
    long rightSlot = leftSlot + dist;
    if (leftSlot < 0 || rightSlot >= size)
      continue;
    switch (kind) {
    case MaskKind::LEFT:
      mask.at(static_cast<int>(leftSlot)) = 1.0;
      break;
    case MaskKind::RIGHT:
      mask.at(static_cast<int>(rightSlot)) = 1.0;
      break;
    case MaskKind::NOT_TOUCHED:
      mask.at(static_cast<int>(leftSlot)) = 0.0;
      mask.at(static_cast<int>(rightSlot)) = 0.0;
      break;
    }
  }
  return mask;
}

DoubleTensor SortNetworkStage::getLeftEntriesMask(std::optional<int> size) const
{
  always_assert(leftEntriesMask != nullptr);
  // A requested size equal to the stored mask's size returns a copy of the stored mask.
  if (!size.has_value() || *size == leftEntriesMask->size())
    return *leftEntriesMask;
  return buildMask(MaskKind::LEFT, *size);
}

DoubleTensor SortNetworkStage::getRightEntriesMask(std::optional<int> size) const
{
  always_assert(rightEntriesMask != nullptr);
  if (!size.has_value() || *size == rightEntriesMask->size())
    return *rightEntriesMask;
  return buildMask(MaskKind::RIGHT, *size);
}

DoubleTensor SortNetworkStage::getNotTouchedMask(std::optional<int> size) const
{
  always_assert(notTouchedMask != nullptr);
  if (!size.has_value() || *size == notTouchedMask->size())
    return *notTouchedMask;
  return buildMask(MaskKind::NOT_TOUCHED, *size);
}

bool SortNetworkStage::loadFromTxt(SortNetworkStage& stage, std::istream& in)
{
  std::string line;
  if (!readBoundedLine(in, line, MAX_LINE_LENGTH))
    return false;

  // The line reader below sees exactly one complete line, also when it is
  // empty.
  std::istringstream lineStream(line + "\n");
  std::vector<int> values;
  TextIoUtils::parseCsvLine(values, lineStream, ',');

  // A distance and at least one entry are required, so a line holding only "3" is rejected.
  if (values.size() < 2)
    throw std::runtime_error(
        FORMAT_ERROR + "Expected format is: dist, ind_1, ..., ind_m.");
  int dist = values[0];
  if (dist < 1)
    throw std::runtime_error(FORMAT_ERROR +
                             "A positive distance is expected. The read "
                             "distance is " +
                             std::to_string(dist) + ".");
  // An entry p >= 1 needs p + dist <= MAX_POSITIONS, so dist can be at most MAX_POSITIONS - 1.
  if (dist >= MAX_POSITIONS)
    throw std::runtime_error(FORMAT_ERROR + "The read distance " +
                             std::to_string(dist) +
                             " leaves no room below the largest supported "
                             "position " +
                             std::to_string(MAX_POSITIONS) + ".");
  std::vector<int> entries(values.begin() + 1, values.end());
  for (int p : entries) {
    if (p < 1)
      throw std::runtime_error(FORMAT_ERROR +
                               "All compare entries must be strictly "
                               "positive, while the following entry has been "
                               "read: " +
                               std::to_string(p) + ".");
    // Adding in long keeps p + dist from wrapping around before the comparison.
    if (static_cast<long>(p) + dist > MAX_POSITIONS)
      throw std::runtime_error(
          FORMAT_ERROR + "The compare entry " + std::to_string(p) +
          " at distance " + std::to_string(dist) +
          " exceeds the largest supported position " +
          std::to_string(MAX_POSITIONS) + ".");
  }

  // The stage is written only after every check has passed. Its old masks are dropped because they
  // no longer match the new entries.
  stage.dist = dist;
  stage.entries = std::move(entries);
  stage.leftEntriesMask.reset();
  stage.rightEntriesMask.reset();
  stage.notTouchedMask.reset();
  return true;
}

} // namespace tilecrypt
