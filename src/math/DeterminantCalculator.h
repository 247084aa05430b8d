#ifndef SRC_MATH_DETERMINANTCALCULATOR_H
#define SRC_MATH_DETERMINANTCALCULATOR_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;
class CTileTensor;

/// Computes under encryption the determinant of a square matrix whose
/// elements are encrypted one per ciphertext tile.
///
/// The matrix is a CTileTensor of 2 or 3 dimensions: original sizes n and n
/// in the first two (with tile size 1 each, so that tile (r, c) holds element
/// (r, c)), and, with 3 dimensions, original size 1 in the third. The
/// determinant is computed slot-wise from the element tiles by a cofactor
/// expansion along the first remaining row, recursive over sub-matrices; the
/// determinant of every sub-matrix is computed once and kept (memoised) for
/// the lifetime of the calculator. Only additions, subtractions and
/// multiplications of ciphertexts are used: an order-n determinant consumes
/// n - 1 chain indexes. An order-1 matrix gives its single element.
///
/// The calculator keeps a reference to the matrix, which must outlive it and
/// stay unchanged while the memo is in use. Not for use from several threads
/// at once.
class DeterminantCalculator : public Printable
{
public:
  /// Names a sub-matrix by the rows and columns that remain.
  class SubMatrixId : public Printable
  {
  public:
    /// Throws std::runtime_error when rows or cols has fewer than n entries.
    SubMatrixId(int n,
                const std::vector<bool>& rows,
                const std::vector<bool>& cols);
    ~SubMatrixId() override;

    /// Nothing at VERBOSITY_NONE; otherwise the order, the full size and the
    /// row and column flags. The title is not printed.
    void debugPrint(const std::string& title,
                    Verbosity verbosity,
                    std::ostream& out) const override;

    /// Order of the sub-matrix (number of active rows and of active columns).
    int n;
    /// One flag per row of the full matrix: true when the row is active.
    std::vector<bool> rows;
    /// One flag per column of the full matrix.
    std::vector<bool> cols;
  };

  /// Strict weak order of sub-matrix ids: by order, then by the row flags,
  /// then by the column flags (at the first difference, false before true).
  /// Throws std::runtime_error for ids of equal order whose flag vectors
  /// differ in length.
  class SubMatrixIdCompare
  {
  public:
    bool operator()(const SubMatrixId& a, const SubMatrixId& b) const;
  };

  /// Validates the layout of matrix (std::invalid_argument after a shape
  /// error report, "Determinants are only computed for square matrices.")
  /// and keeps a reference to it.
  DeterminantCalculator(const HeContext& he, const CTileTensor& matrix);
  ~DeterminantCalculator() override;

  DeterminantCalculator(const DeterminantCalculator&) = delete;
  DeterminantCalculator& operator=(const DeterminantCalculator&) = delete;

  /// res becomes the determinant of the whole matrix.
  void calcDeterminant(CTile& res);

  /// res becomes the determinant of the order-k sub-matrix named by id. id
  /// is changed during the call and restored before it returns (also when it
  /// throws). Throws std::invalid_argument when id does not describe an
  /// order-k sub-matrix of this matrix.
  void calcSubMatrixDeterminant(CTile& res, int k, SubMatrixId& id);

  /// The first index i >= start whose flag is true, or -1 when there is none.
  static int nextActive(const std::vector<bool>& flags, int start);

  /// Prints the tiles of a sub-matrix to standard output.
  void printSubMatrix(const SubMatrixId& id);

  /// Nothing at VERBOSITY_NONE; otherwise a title line.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  std::map<SubMatrixId, CTile, SubMatrixIdCompare> subMatrixDeterminants;
  int n;
  const CTileTensor& matrix;

  /// The tile of element (r, c).
  const CTile& element(int r, int c) const;

  /// calcSubMatrixDeterminant after the arguments were checked.
  void calcSubMatrixDeterminantImpl(CTile& res, int k, SubMatrixId& id);
};

} // namespace tilecrypt

#endif
