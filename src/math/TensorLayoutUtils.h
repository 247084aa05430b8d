#ifndef SRC_MATH_TENSORLAYOUTUTILS_H
#define SRC_MATH_TENSORLAYOUTUTILS_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tilecrypt {

/// Copy kernels over dense first-dimension-fastest layouts, shared by the
/// cleartext tensor classes. Offsets are 64-bit; callers pass shapes that
/// passed the tensors' own size checks.
class TensorLayoutUtils
{
public:
  TensorLayoutUtils() = delete;

  /// First-dimension-fastest strides of a shape.
  static std::vector<int64_t> getStrides(const std::vector<int>& shape)
  {
    std::vector<int64_t> res(shape.size());
    int64_t p = 1;
    for (size_t d = 0; d < shape.size(); ++d) {
      res[d] = p;
      p *= shape[d];
    }
    return res;
  }

  /// dst (shape dstShape) receives the generalised transpose of src (shape
  /// srcShape): dst at indices (j0, .., jk-1) = src at the indices whose
  /// entry on dimension order[d] is jd. dstShape[d] == srcShape[order[d]].
  template <typename T>
  static void permute(const T* src,
                      const std::vector<int>& srcShape,
                      const std::vector<int>& order,
                      T* dst)
  {
    const int n = static_cast<int>(order.size());
    std::vector<int> dstShape(n);
    for (int d = 0; d < n; ++d)
      dstShape[d] = srcShape[order[d]];
    std::vector<int64_t> srcStrides = getStrides(srcShape);
    std::vector<int64_t> steps(n);
    for (int d = 0; d < n; ++d)
      steps[d] = srcStrides[order[d]];
    if (n >= 2 && order[0] != 0) {
      permuteBlocked(src, dstShape, steps, order, dst);
      return;
    }
    walk(dstShape, steps, [&](int64_t dstPos, int64_t srcPos, int64_t runLen,
                              int64_t step) {
      const T* s = src + srcPos;
      T* o = dst + dstPos;
      if (step == 1)
        std::copy(s, s + runLen, o);
      else
        for (int64_t x = 0; x < runLen; ++x)
          o[x] = s[x * step];
    });
  }

  /// permute when the fastest dimensions of source and destination differ:
  /// square blocks of those two dimensions, so that reads and writes both
  /// run along memory.
  template <typename T>
  static void permuteBlocked(const T* src,
                             const std::vector<int>& dstShape,
                             const std::vector<int64_t>& steps,
                             const std::vector<int>& order,
                             T* dst)
  {
    constexpr int BLOCK = 32;
    const int n = static_cast<int>(dstShape.size());
    for (int s : dstShape)
      if (s == 0)
        return;
    const int p = static_cast<int>(
      std::find(order.begin(), order.end(), 0) - order.begin());
    const std::vector<int64_t> dstStrides = getStrides(dstShape);
    const int64_t n0 = dstShape[0];
    const int64_t np = dstShape[p];
    const int64_t srcStep0 = steps[0];
    const int64_t dstStepP = dstStrides[p];
    std::vector<int> idx(n, 0);
    int64_t dstBase = 0;
    int64_t srcBase = 0;
    while (true) {
      for (int64_t jb = 0; jb < np; jb += BLOCK) {
        const int64_t je = std::min<int64_t>(np, jb + BLOCK);
        for (int64_t ib = 0; ib < n0; ib += BLOCK) {
          const int64_t ie = std::min<int64_t>(n0, ib + BLOCK);
          for (int64_t j = jb; j < je; ++j) {
            const T* s = src + srcBase + j + ib * srcStep0;
            T* o = dst + dstBase + j * dstStepP + ib;
            for (int64_t i = 0; i < ie - ib; ++i)
              o[i] = s[i * srcStep0];
          }
        }
      }
      int d = 1;
      for (; d < n; ++d) {
        if (d == p)
          continue;
        if (++idx[d] < dstShape[d]) {
          dstBase += dstStrides[d];
          srcBase += steps[d];
          break;
        }
        dstBase -= static_cast<int64_t>(dstShape[d] - 1) * dstStrides[d];
        srcBase -= static_cast<int64_t>(dstShape[d] - 1) * steps[d];
        idx[d] = 0;
      }
      if (d == n)
        return;
    }
  }

  /// Copies a box of the shape boxShape from src (shape srcShape, box corner
  /// srcStart) into dst (shape dstShape, box corner dstStart).
  template <typename T>
  static void copyBox(const T* src,
                      const std::vector<int>& srcShape,
                      const std::vector<int>& srcStart,
                      T* dst,
                      const std::vector<int>& dstShape,
                      const std::vector<int>& dstStart,
                      const std::vector<int>& boxShape)
  {
    const int n = static_cast<int>(boxShape.size());
    for (int d = 0; d < n; ++d)
      if (boxShape[d] <= 0)
        return;
    std::vector<int64_t> srcStrides = getStrides(srcShape);
    std::vector<int64_t> dstStrides = getStrides(dstShape);
    int64_t srcBase = 0;
    int64_t dstBase = 0;
    for (int d = 0; d < n; ++d) {
      srcBase += srcStart[d] * srcStrides[d];
      dstBase += dstStart[d] * dstStrides[d];
    }
    // Walk the box in the destination's storage order; the source offset
    // follows with the source strides.
    walkTwo(boxShape, dstStrides, srcStrides,
            [&](int64_t dstPos, int64_t srcPos, int64_t runLen) {
              const T* s = src + srcBase + srcPos;
              T* o = dst + dstBase + dstPos;
              std::copy(s, s + runLen, o);
            });
  }

private:
  /// Visits a space of the given shape in first-dimension-fastest order as
  /// runs along dimension 0: f(position in that order, offset under steps,
  /// run length, step of dimension 0).
  template <typename F>
  static void walk(const std::vector<int>& shape,
                   const std::vector<int64_t>& steps,
                   F&& f)
  {
    const int n = static_cast<int>(shape.size());
    int64_t total = 1;
    for (int s : shape)
      total *= s;
    if (total == 0)
      return;
    if (n == 0) {
      f(0, 0, 1, 1);
      return;
    }
    const int64_t run = shape[0];
    std::vector<int> idx(n, 0);
    int64_t off = 0;
    for (int64_t pos = 0; pos < total; pos += run) {
      f(pos, off, run, steps[0]);
      for (int d = 1; d < n; ++d) {
        if (++idx[d] < shape[d]) {
          off += steps[d];
          break;
        }
        off -= static_cast<int64_t>(shape[d] - 1) * steps[d];
        idx[d] = 0;
      }
    }
  }

  /// Visits a space in first-dimension-fastest order as runs along dimension
  /// 0, tracking two offsets: f(offset under stepsA, offset under stepsB,
  /// run length). Dimension 0 must have step 1 under both.
  template <typename F>
  static void walkTwo(const std::vector<int>& shape,
                      const std::vector<int64_t>& stepsA,
                      const std::vector<int64_t>& stepsB,
                      F&& f)
  {
    const int n = static_cast<int>(shape.size());
    if (n == 0) {
      f(0, 0, 1);
      return;
    }
    int64_t total = 1;
    for (int s : shape)
      total *= s;
    if (total == 0)
      return;
    const int64_t run = shape[0];
    std::vector<int> idx(n, 0);
    int64_t offA = 0;
    int64_t offB = 0;
    for (int64_t done = 0; done < total; done += run) {
      f(offA, offB, run);
      for (int d = 1; d < n; ++d) {
        if (++idx[d] < shape[d]) {
          offA += stepsA[d];
          offB += stepsB[d];
          break;
        }
        offA -= static_cast<int64_t>(shape[d] - 1) * stepsA[d];
        offB -= static_cast<int64_t>(shape[d] - 1) * stepsB[d];
        idx[d] = 0;
      }
    }
  }
};

} // namespace tilecrypt

#endif
