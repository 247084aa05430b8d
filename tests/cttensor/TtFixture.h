#ifndef TESTS_CTTENSOR_TTFIXTURE_H
#define TESTS_CTTENSOR_TTFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TtTestUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

namespace tilecrypt {
namespace tttest {

/// A mockup context of 32 slots and the table of layouts the tests run
/// over.
class TtFixture : public ::testing::Test
{
protected:
  MockupContext he;

  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(32, 12, 40, 10));
  }

  struct Layout
  {
    std::string name;
    TTShape shape;
    std::vector<int> sizes;
  };

  /// Layouts of 32 slots per tile: plain, several tiles with unused slots,
  /// interleaved, duplicated, complex-packed, three dimensions, diagonal.
  static std::vector<Layout> layouts()
  {
    return {
      {"single tile", shapeOf({TTDim(8, 8), TTDim(4, 4)}), {8, 4}},
      {"three tiles", shapeOf({TTDim(10, 4), TTDim(8, 8)}), {10, 8}},
      {"interleaved", shapeOf({interleaved(10, 4), TTDim(8, 8)}), {10, 8}},
      {"duplicated", shapeOf({duplicated(4), TTDim(6, 8)}), {1, 6}},
      {"complex packed", shapeOf({TTDim(4, 4), complexPacked(16, 8)}),
       {4, 16}},
      {"three dims", shapeOf({TTDim(5, 2), TTDim(3, 4), TTDim(4, 4)}),
       {5, 3, 4}},
      {"diagonal", shapeOf({TTDim(16, 2), TTDim(8, 4), TTDim(4, 4)}, true),
       {16, 8, 4}},
    };
  }

  static bool isDiagonal(const Layout& l) { return l.shape.isDiagonalized(); }
  static bool isComplex(const Layout& l)
  {
    return l.shape.getComplexPackedDim() >= 0;
  }
};

} // namespace tttest
} // namespace tilecrypt

#endif
