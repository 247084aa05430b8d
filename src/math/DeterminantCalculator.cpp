/*
 * Computes the determinant of a square matrix whose entries are whole tiles by cofactor expansion
 * along the first active row, storing every sub-matrix determinant in a map. A SubMatrixId marks
 * the active rows and columns; the recursion clears one flag, recurses with the same id object,
 * and sets the flag back, so all depths share a single id. SubMatrixIdCompare orders ids by size,
 * then rows, then columns, so a repeated minor is found in the map and copied instead of
 * recomputed. Stored results stay in the map for the calculator's lifetime.
 */
#include "math/DeterminantCalculator.h"

#include <iostream>
#include <stdexcept>

#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

namespace {

/// Restores one flag of a flag vector when it goes out of scope, so that an
/// id handed to the recursion is left as it was even when a tile operation
/// throws.
class FlagRestorer
{
public:
  FlagRestorer(std::vector<bool>& flags, int index)
    : flags(flags), index(index)
  {}
  // Sets the flag to true rather than to a saved value, which is right only because callers clear
  // a flag that nextActive found set.
  ~FlagRestorer() { flags[index] = true; }
  FlagRestorer(const FlagRestorer&) = delete;
  FlagRestorer& operator=(const FlagRestorer&) = delete;

private:
  std::vector<bool>& flags;
  int index;
};

int countActive(const std::vector<bool>& flags)
{
  int res = 0;
  for (bool f : flags)
    if (f)
      ++res;
  return res;
}

/// -1, 0 or 1 as a is below, equal to or above b; false before true at the
/// first difference.
int compareFlags(const std::vector<bool>& a, const std::vector<bool>& b)
{
  if (a.size() != b.size())
    throw std::runtime_error("unexpected sub-matrix ids with different sizes");
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return a[i] ? 1 : -1;
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// SubMatrixId

DeterminantCalculator::SubMatrixId::SubMatrixId(int n,
                                                const std::vector<bool>& rows,
                                                const std::vector<bool>& cols)
  : n(n), rows(rows), cols(cols)
{
  // Only the lengths are checked here; calcSubMatrixDeterminant checks that exactly n flags of
  // each vector are set.
  if (n > static_cast<int>(rows.size()) || n > static_cast<int>(cols.size()))
    throw std::runtime_error("n is greater than the number of vector elements");
}

DeterminantCalculator::SubMatrixId::~SubMatrixId() = default;

void DeterminantCalculator::SubMatrixId::debugPrint(const std::string&,
                                                    Verbosity verbosity,
                                                    std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "n=" << n << " N=" << rows.size() << std::endl;
  out << "R[ ";
  for (bool r : rows)
    out << (r ? 1 : 0) << " ";
  out << "]" << std::endl;
  out << "C[ ";
  for (bool c : cols)
    out << (c ? 1 : 0) << " ";
  out << "]" << std::endl;
}

bool DeterminantCalculator::SubMatrixIdCompare::operator()(
  const SubMatrixId& a,
  const SubMatrixId& b) const
{
  // Smaller sub-matrices sort first; ties are broken by the row flags, then the column flags.
  if (a.n != b.n)
    return a.n < b.n;
  const int r = compareFlags(a.rows, b.rows);
  if (r != 0)
    return r < 0;
  return compareFlags(a.cols, b.cols) < 0;
}

// ---------------------------------------------------------------------------
// DeterminantCalculator

DeterminantCalculator::DeterminantCalculator(const HeContext&,
                                             const CTileTensor& matrix)
  : n(0), matrix(matrix)
{
  const TTShape& shape = matrix.getShape();
  const int numDims = shape.getNumDims();
  // Accepts 2D, or 3D with a third dim of original size 1; a tile size of 1 on the two matrix dims
  // makes each entry a whole tile.
  const bool ok =
    (numDims == 2 || numDims == 3) &&
    shape.getDim(0).getOriginalSize() == shape.getDim(1).getOriginalSize() &&
    (numDims == 2 || shape.getDim(2).getOriginalSize() == 1) &&
    shape.getDim(0).getTileSize() == 1 && shape.getDim(1).getTileSize() == 1;
  if (!ok)
    shape.reportError("Determinants are only computed for square matrices.",
                      -1);
  matrix.validatePacked();
  n = shape.getDim(0).getOriginalSize();
}

DeterminantCalculator::~DeterminantCalculator() = default;

const CTile& DeterminantCalculator::element(int r, int c) const
{
  // Every dim after the first two is addressed at index 0.
  std::vector<int> inds(matrix.getShape().getNumDims(), 0);
  inds[0] = r;
  inds[1] = c;
  return static_cast<const CTile&>(matrix.getTileAt(inds));
}

int DeterminantCalculator::nextActive(const std::vector<bool>& flags,
                                      int start)
{
  // A negative start is treated as 0; -1 means no active flag from start on.
  if (start < 0)
    start = 0;
  for (int i = start; i < static_cast<int>(flags.size()); ++i)
    if (flags[i])
      return i;
  return -1;
}

void DeterminantCalculator::calcDeterminant(CTile& res)
{
  TilecryptTimer timer("calc");
  if (n < 1)
    throw std::invalid_argument(
      "DeterminantCalculator: the matrix has no elements");
  SubMatrixId id(n, std::vector<bool>(n, true), std::vector<bool>(n, true));
  calcSubMatrixDeterminant(res, n, id);
}

void DeterminantCalculator::calcSubMatrixDeterminant(CTile& res,
                                                     int k,
                                                     SubMatrixId& id)
{
  // The public entry checks the id once; the recursion calls the Impl directly and keeps the
  // counts consistent itself.
  if (k < 1 || k > n || id.n != k ||
      static_cast<int>(id.rows.size()) != n ||
      static_cast<int>(id.cols.size()) != n || countActive(id.rows) != k ||
      countActive(id.cols) != k)
    throw std::invalid_argument(
      "DeterminantCalculator: the sub-matrix id does not describe a " +
      std::to_string(k) + "x" + std::to_string(k) + " sub-matrix of a " +
      std::to_string(n) + "x" + std::to_string(n) + " matrix");
  calcSubMatrixDeterminantImpl(res, k, id);
}

void DeterminantCalculator::calcSubMatrixDeterminantImpl(CTile& res,
                                                         int k,
                                                         SubMatrixId& id)
{
  auto found = subMatrixDeterminants.find(id);
  if (found != subMatrixDeterminants.end()) {
    res = found->second;
    return;
  }

  // A 1x1 minor is a copy of its only entry.
  if (k == 1) {
    res = element(nextActive(id.rows, 0), nextActive(id.cols, 0));
  } else if (k == 2) {
    const int r0 = nextActive(id.rows, 0);
    const int r1 = nextActive(id.rows, r0 + 1);
    const int c0 = nextActive(id.cols, 0);
    const int c1 = nextActive(id.cols, c0 + 1);
    CTile d(element(r0, c0));
    d.multiply(element(r1, c1));
    CTile t(element(r0, c1));
    t.multiply(element(r1, c0));
    d.sub(t);
    res = std::move(d);
  } else {
    // Expands along the first active row; e.g. for 3x3: +a(0,0)M(0,0) - a(0,1)M(0,1) +
    // a(0,2)M(0,2), with each sign taken from the position i among the active columns.
    const int r = nextActive(id.rows, 0);
    int c = nextActive(id.cols, 0);
    CTile sum(matrix.getHeContext());
    id.rows[r] = false;
    FlagRestorer rowRestorer(id.rows, r);
    // id.n must equal the minor's size while recursing, because the map key includes it; both
    // exits below set it back to k.
    id.n = k - 1;
    try {
      for (int i = 0; i < k; ++i) {
        CTile t(matrix.getHeContext());
        {
          // The inner scope sets the column flag back before the next column is searched and
          // before id is used as the map key.
          id.cols[c] = false;
          FlagRestorer colRestorer(id.cols, c);
          calcSubMatrixDeterminantImpl(t, k - 1, id);
        }
        t.multiply(element(r, c));
        // The first term is moved in, so the initial sum tile built from the context is never
        // added to.
        if (i == 0)
          sum = std::move(t);
        else if (i % 2 == 1)
          sum.sub(t);
        else
          sum.add(t);
        c = nextActive(id.cols, c + 1);
      }
    } catch (...) {
      id.n = k;
      throw;
    }
    id.n = k;
    res = std::move(sum);
  }
  // By this point the row restorer has run and id.n is k again, so the key is the caller's id;
  // insert_or_assign overwrites any entry stored during the recursion.
  subMatrixDeterminants.insert_or_assign(id, res);
}

void DeterminantCalculator::printSubMatrix(const SubMatrixId& id)
{
  int j = 0;
  // j and i count positions inside the sub-matrix, while r and c are the original row and column
  // indices.
  for (int r = nextActive(id.rows, 0); r >= 0 && r < n;
       r = nextActive(id.rows, r + 1), ++j) {
    std::cout << "ROW [" << j << "=" << r << "]:" << std::endl;
    int i = 0;
    for (int c = nextActive(id.cols, 0); c >= 0 && c < n;
         c = nextActive(id.cols, c + 1), ++i) {
      CTile e(element(r, c));
      std::cout << "    COL[" << i << "=" << c << " row=" << r << " col=" << c
                << "]:" << e << std::endl;
    }
    std::cout << std::endl;
  }
}

void DeterminantCalculator::debugPrint(const std::string& title,
                                       Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DeterminantCalculator", title);
  out << std::endl;
}

} // namespace tilecrypt
