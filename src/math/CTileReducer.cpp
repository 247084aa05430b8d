/*
 * Stores the result tile reference and the binary operation that subclasses apply through
 * runReduce; the base flush does nothing.
 */
#include "math/CTileReducer.h"

#include <utility>

namespace tilecrypt {

CTileReducer::CTileReducer(CTile& result, ReduceMethod reduceMethod)
    : result(result), reduceMethod(reduceMethod)
{
}

CTileReducer::CTileReducer(CTile& result, ReduceFunc reduceFunc)
    : result(result), reduceFunc(std::move(reduceFunc))
{
}

CTileReducer::~CTileReducer() = default;

void CTileReducer::flush() {}

void CTileReducer::runReduce(CTile& acc, const CTile& operand) const
{
  // A set function takes precedence over the member pointer.
  if (reduceFunc)
    reduceFunc(acc, operand);
  else
    (acc.*reduceMethod)(operand);
}

} // namespace tilecrypt
