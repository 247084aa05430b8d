/*
 * Passes an index on only for wrapped dimensions longer than one.
 */
#include "math/ProjectingTensorIteratorTarget.h"

namespace tilecrypt {

void ProjectingTensorIteratorTarget::set(int dim, int index)
{
  if (it.getDims().at(dim) > 1)
    it.set(dim, index);
}

} // namespace tilecrypt
