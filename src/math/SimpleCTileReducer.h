#ifndef SRC_MATH_SIMPLECTILEREDUCER_H
#define SRC_MATH_SIMPLECTILEREDUCER_H

#include "math/CTileReducer.h"

namespace tilecrypt {

/// Folds the tiles in arrival order: ((t1 op t2) op t3) op ... The result
/// tile is complete after every push; flush is not needed.
class SimpleCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~SimpleCTileReducer() override;

  void push(const CTile& tile) override;
};

} // namespace tilecrypt

#endif
