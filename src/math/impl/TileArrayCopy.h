#ifndef SRC_MATH_IMPL_TILEARRAYCOPY_H
#define SRC_MATH_IMPL_TILEARRAYCOPY_H

#include "math/impl/TileArray.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

class HeContext;

/// Copies the tiles of src into dst (same extents) in one parallel loop with
/// the default team size. dst is replaced only when every tile was copied.
template <typename TileT>
void copyTilesParallel(TileArray<TileT>& dst,
                       const TileArray<TileT>& src,
                       const HeContext& he)
{
  TileArray<TileT> res(src.getExtents(), TileT(he));
  TileLoop::run(src.size(), true, [&](int i) { res[i] = src[i]; });
  dst.swap(res);
}

} // namespace tilecrypt

#endif
