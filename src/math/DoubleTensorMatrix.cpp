#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include <omp.h>

#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

namespace {

// Matrices are stored first dimension fastest, that is column-major: element
// (i, j) of an m-row matrix lies at i + m * j.
//
// The product is blocked and packed for the caches. Every output element is
// still accumulated from 0 in increasing inner index, one multiply-add at a
// time, so the result does not depend on the blocking or the thread count.

constexpr int MR = 4;   // rows of the register block
constexpr int NR = 4;   // columns of the register block
constexpr int KC = 256; // inner-dimension block
constexpr int MC = 128; // rows of a packed block of the left matrix
constexpr int NC = 512; // columns of a packed block of the right matrix

int roundUp(int x, int multiple) { return (x + multiple - 1) / multiple * multiple; }

/// Packs rows [0, mc) and inner indices [0, kc) of a (leading dimension lda)
/// into panels of MR rows: panel p holds, for each k, rows pMR..pMR+MR-1,
/// zero-padded.
void packA(const double* a, int64_t lda, int mc, int kc, double* dst)
{
  for (int p = 0; p < mc; p += MR) {
    const int rows = std::min(MR, mc - p);
    for (int k = 0; k < kc; ++k) {
      const double* col = a + p + k * lda;
      int i = 0;
      for (; i < rows; ++i)
        dst[i] = col[i];
      for (; i < MR; ++i)
        dst[i] = 0;
      dst += MR;
    }
  }
}

/// Packs inner indices [0, kc) and columns [0, nc) of b (leading dimension
/// ldb) into panels of NR columns: panel p holds, for each k, columns
/// pNR..pNR+NR-1, zero-padded.
void packB(const double* b, int64_t ldb, int kc, int nc, double* dst)
{
  for (int p = 0; p < nc; p += NR) {
    const int cols = std::min(NR, nc - p);
    for (int k = 0; k < kc; ++k) {
      int j = 0;
      for (; j < cols; ++j)
        dst[j] = b[k + (p + j) * ldb];
      for (; j < NR; ++j)
        dst[j] = 0;
      dst += NR;
    }
  }
}

/// c[0..mr, 0..nr] += ap * bp over kc inner indices.
inline void microKernel(int kc,
                        const double* __restrict ap,
                        const double* __restrict bp,
                        double* __restrict c,
                        int64_t ldc,
                        int mr,
                        int nr)
{
  double acc[NR][MR];
  for (int j = 0; j < NR; ++j)
    for (int i = 0; i < MR; ++i)
      acc[j][i] = (i < mr && j < nr) ? c[i + j * ldc] : 0.0;
  for (int k = 0; k < kc; ++k) {
    const double* av = ap + k * MR;
    const double* bv = bp + k * NR;
    for (int j = 0; j < NR; ++j) {
      const double bj = bv[j];
      for (int i = 0; i < MR; ++i)
        acc[j][i] += av[i] * bj;
    }
  }
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < mr; ++i)
      c[i + j * ldc] = acc[j][i];
}

/// c (m x n) += a (m x k) * b (k x n), with the given leading dimensions, c
/// holding zeros or a partial sum over lower inner indices. Uses the
/// caller's buffers.
void gemmSerial(int m,
                int n,
                int k,
                const double* a,
                int64_t lda,
                const double* b,
                int64_t ldb,
                double* c,
                int64_t ldc,
                double* bufA,
                double* bufB)
{
  for (int jc = 0; jc < n; jc += NC) {
    const int nc = std::min(NC, n - jc);
    for (int pc = 0; pc < k; pc += KC) {
      const int kc = std::min(KC, k - pc);
      packB(b + pc + jc * ldb, ldb, kc, nc, bufB);
      for (int ic = 0; ic < m; ic += MC) {
        const int mc = std::min(MC, m - ic);
        packA(a + ic + pc * lda, lda, mc, kc, bufA);
        for (int jr = 0; jr < nc; jr += NR) {
          const double* bp = bufB + static_cast<int64_t>(jr / NR) * kc * NR;
          for (int ir = 0; ir < mc; ir += MR) {
            const double* ap = bufA + static_cast<int64_t>(ir / MR) * kc * MR;
            microKernel(kc, ap, bp,
                        c + (ic + ir) + static_cast<int64_t>(jc + jr) * ldc,
                        ldc, std::min(MR, mc - ir), std::min(NR, nc - jr));
          }
        }
      }
    }
  }
}

/// For each batch index t: c_t (m x n) = a_t (m x k) * b_t (k x n), where
/// a_t = a + t * strideA (strideA 0 broadcasts one matrix), likewise b_t, and
/// c_t = c + t * m * n. c must hold zeros.
void batchedGemm(int m,
                 int n,
                 int k,
                 int batch,
                 const double* a,
                 int64_t strideA,
                 const double* b,
                 int64_t strideB,
                 double* c)
{
  // Work items are blocks of rows and columns of one batch entry: columns are
  // split when the result is wide, rows when it is tall. Small products run
  // on the calling thread.
  const double flops = 2.0 * m * n * static_cast<double>(k) * batch;
  const int maxThreads = flops < 2e5 ? 1 : omp_get_max_threads();
  int rowChunk = m;
  int colChunk = n;
  if (maxThreads > 1 && batch < maxThreads) {
    const int perBatch = (maxThreads + batch - 1) / batch;
    if (n >= m)
      colChunk = roundUp(std::max(NR, (n + perBatch - 1) / perBatch), NR);
    else
      rowChunk = roundUp(std::max(MR, (m + perBatch - 1) / perBatch), MR);
  }
  const int rowsPerBatch = (m + rowChunk - 1) / rowChunk;
  const int colsPerBatch = (n + colChunk - 1) / colChunk;
  const int64_t itemsPerBatch = static_cast<int64_t>(rowsPerBatch) * colsPerBatch;
  const int64_t numItems = itemsPerBatch * batch;
  const int numThreads =
      static_cast<int>(std::min<int64_t>(maxThreads, numItems));

  // Packing buffers are kept per thread and reused across calls, sized for
  // the blocks this product needs.
  const size_t sizeA = static_cast<size_t>(roundUp(std::min(MC, rowChunk), MR)) *
                       std::min(KC, k);
  const size_t sizeB = static_cast<size_t>(std::min(KC, k)) *
                       roundUp(std::min(NC, colChunk), NR);
  std::exception_ptr error;

#pragma omp parallel for num_threads(numThreads) schedule(static)
  for (int64_t item = 0; item < numItems; ++item) {
    try {
      thread_local std::vector<double> bufA;
      thread_local std::vector<double> bufB;
      if (bufA.size() < sizeA)
        bufA.resize(sizeA);
      if (bufB.size() < sizeB)
        bufB.resize(sizeB);
      const int t = static_cast<int>(item / itemsPerBatch);
      const int64_t block = item % itemsPerBatch;
      const int i0 = static_cast<int>(block % rowsPerBatch) * rowChunk;
      const int j0 = static_cast<int>(block / rowsPerBatch) * colChunk;
      const int rows = std::min(rowChunk, m - i0);
      const int cols = std::min(colChunk, n - j0);
      const double* at = a + t * strideA + i0;
      const double* bt = b + t * strideB + static_cast<int64_t>(j0) * k;
      double* ct = c + static_cast<int64_t>(t) * m * n +
                   static_cast<int64_t>(j0) * m + i0;
      gemmSerial(rows, cols, k, at, m, bt, k, ct, m, bufA.data(), bufB.data());
    } catch (...) {
#pragma omp critical(tilecrypt_tensor_gemm_error)
      if (!error)
        error = std::current_exception();
    }
  }
  if (error)
    std::rethrow_exception(error);
}

} // namespace

void DoubleTensor::getMatrixMultiply(const DoubleTensor& other,
                                     DoubleTensor& out) const
{
  if (getOrder() == 3) {
    getMatrixMultiplyBatch(other, out);
    return;
  }
  always_assert(order() == 2);
  if (other.getOrder() == 3) {
    // The same left matrix for every batch index of other.
    always_assert(getDimSize(1) == other.getDimSize(0));
    const int m = getDimSize(0);
    const int k = getDimSize(1);
    const int n = other.getDimSize(1);
    const int batch = other.getDimSize(2);
    DoubleTensor res({m, n, batch});
    batchedGemm(m, n, k, batch, data(), 0, other.data(),
                static_cast<int64_t>(k) * n, res.data());
    out = std::move(res);
    return;
  }
  always_assert(other.order() == 2);
  always_assert(getDimSize(1) == other.getDimSize(0));
  const int m = getDimSize(0);
  const int k = getDimSize(1);
  const int n = other.getDimSize(1);
  DoubleTensor res({m, n});
  batchedGemm(m, n, k, 1, data(), 0, other.data(), 0, res.data());
  out = std::move(res);
}

void DoubleTensor::getMatrixMultiplyBatch(const DoubleTensor& other,
                                          DoubleTensor& out) const
{
  always_assert(other.order() <= 3);
  always_assert(order() == 3);
  always_assert(getDimSize(1) == other.getDimSize(0));
  const int m = getDimSize(0);
  const int k = getDimSize(1);
  const int batch = getDimSize(2);
  int64_t strideB = 0;
  if (other.getOrder() == 3) {
    always_assert(getDimSize(2) == other.getDimSize(2));
    strideB = static_cast<int64_t>(k) * other.getDimSize(1);
  } else {
    // The same right matrix for every batch index of this tensor.
    always_assert(other.order() == 2);
  }
  const int n = other.getDimSize(1);
  DoubleTensor res({m, n, batch});
  batchedGemm(m, n, k, batch, data(), static_cast<int64_t>(m) * k, other.data(),
              strideB, res.data());
  out = std::move(res);
}

void DoubleTensor::matrixMultiply(const DoubleTensor& other)
{
  DoubleTensor tmp;
  getMatrixMultiply(other, tmp);
  *this = std::move(tmp);
}

void DoubleTensor::matrixMultiplyLeft(const DoubleTensor& other)
{
  DoubleTensor tmp;
  other.getMatrixMultiply(*this, tmp);
  *this = std::move(tmp);
}

} // namespace tilecrypt
