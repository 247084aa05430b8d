/*
 * Shifts one dimension's index by a fixed offset, wrapped modulo its size when asked, then
 * forwards each notification.
 */
#include "math/OffsettingTensorIteratorTarget.h"

#include "math/MathUtils.h"

namespace tilecrypt {

void OffsettingTensorIteratorTarget::set(int d, int index)
{
  if (d == dim) {
    index += offset;
    if (wrap)
      index = MathUtils::mod(index, it.getDims().at(d));
  }
  it.set(d, index);
}

} // namespace tilecrypt
