#ifndef SRC_MATH_CTILEREDUCER_H
#define SRC_MATH_CTILEREDUCER_H

#include <cstdint>
#include <functional>

#include "hebase/CTile.h"

namespace tilecrypt {

/// Folds a stream of ciphertext tiles into one tile with a binary operation
/// (a multiplication or an addition) chosen at construction. Subclasses
/// decide the order of the pairwise combinations.
///
/// Usage: construct over the result tile, push every tile, flush, then read
/// the result tile.
class CTileReducer
{
public:
  /// A free function applied as acc = acc op operand.
  using ReduceFunc = std::function<void(CTile& acc, const CTile& operand)>;

  /// A member of CTile applied to the accumulator, e.g. &CTile::multiply.
  using ReduceMethod = void (CTile::*)(const CTile& operand);

  CTileReducer(CTile& result, ReduceMethod reduceMethod);
  CTileReducer(CTile& result, ReduceFunc reduceFunc);
  virtual ~CTileReducer();

  CTileReducer(const CTileReducer&) = delete;
  CTileReducer& operator=(const CTileReducer&) = delete;

  /// Adds a tile to the fold.
  virtual void push(const CTile& tile) = 0;

  /// Completes the fold into the result tile.
  virtual void flush();

  /// The number of tiles pushed so far.
  int getCount() const { return count; }

protected:
  CTile& result;
  ReduceFunc reduceFunc;
  ReduceMethod reduceMethod = nullptr;
  int32_t count = 0;

  /// acc = acc op operand.
  void runReduce(CTile& acc, const CTile& operand) const;
};

} // namespace tilecrypt

#endif
