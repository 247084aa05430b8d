/*
 * Holds the cleartext slot values of one circuit input together with a chain index, and shrinks
 * their storage in stages. compress moves complex values with zero imaginary parts to a real
 * vector, then optionally to a packed vector of 512 doubles. getComplexValues and print expand any
 * form back to complex numbers. getSignature and equals work on the stored form, not the expanded
 * values. saveImpl and loadImpl write and read the form, its vector and the chain index, and the
 * registration below lets the Saveable loader build objects by class name.
 */
#include "circuit/Types.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <ios>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {
namespace circuit {

namespace {

// Runs during static initialization: a saved header carrying this class name makes the loader
// build an empty object and read the rest of the stream into it.
const bool registered = Saveable::internalRegisterSaveableNoContext(
  "LeveledRawValues",
  [](const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<LeveledRawValues>();
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

// 8 * 64 * 64 = 32768, the only size pack8dup64 accepts and unpack8dup64 produces.
constexpr int UNPACKED_SIZE = LeveledRawValues::SEQ_SIZE *
                              LeveledRawValues::NUM_SEQUENCES * 64;

} // namespace

LeveledRawValues::LeveledRawValues() = default;

LeveledRawValues::LeveledRawValues(
  const std::vector<std::complex<double>>& values,
  int chainIndex)
{
  TilecryptTimer timer("LeveledRawValues::LeveledRawValues");
  complexVals = values;
  ci = chainIndex;
}

LeveledRawValues::~LeveledRawValues() = default;

void LeveledRawValues::compress()
{
  // Only the complex form can be compressed, so a second call does nothing.
  if (type != TYPE_COMPLEX)
    return;
  // A NaN imaginary part also fails the test and keeps the complex form; -0.0 compares equal to
  // 0.0 and counts as real.
  for (const std::complex<double>& v : complexVals)
    if (!(v.imag() == 0.0))
      return;
  doubleVals.reserve(complexVals.size());
  for (const std::complex<double>& v : complexVals)
    doubleVals.push_back(v.real());
  // Swapping with an empty temporary releases the complex buffer's capacity, which clear() would
  // keep.
  std::vector<std::complex<double>>().swap(complexVals);
  type = TYPE_REAL;
  if (tilecryptInternalFlags().leveledRawValuesSimpleDupCompression)
    pack8dup64();
}

void LeveledRawValues::pack8dup64()
{
  TilecryptTimer timer("LeveledRawValues::pack8dup64");
  // A real vector of any other length, or the complex or packed form, is left untouched.
  if (type != TYPE_REAL || doubleVals.size() != UNPACKED_SIZE)
    return;
  // 32768 / 64 = 512 values per block.
  const int blockSize = UNPACKED_SIZE / NUM_SEQUENCES;
  for (int b = 0; b < NUM_SEQUENCES; ++b) {
    const double* block = doubleVals.data() + b * blockSize;
    // Each value is compared with the one 8 places earlier in its block, so a block passes only
    // when it is its first 8 values repeated 64 times. Comparison is exact, so one NaN prevents
    // packing.
    for (int i = SEQ_SIZE; i < blockSize; ++i)
      if (!(block[i] == block[i - SEQ_SIZE]))
        return;
  }
  std::vector<double> packed;
  packed.reserve(NUM_SEQUENCES * SEQ_SIZE);
  // Keeps the first 8 values of each of the 64 blocks: 512 doubles.
  for (int b = 0; b < NUM_SEQUENCES; ++b)
    packed.insert(packed.end(), doubleVals.begin() + b * blockSize,
                  doubleVals.begin() + b * blockSize + SEQ_SIZE);
  doubleVals.swap(packed);
  type = TYPE_PACKED_8DUP64;
}

std::vector<double> LeveledRawValues::unpack8dup64() const
{
  TilecryptTimer timer("LeveledRawValues::unpack8dup64");
  // Precondition: the packed form, whose size loadImpl also enforces.
  always_assert(doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE);
  std::vector<double> res;
  res.reserve(UNPACKED_SIZE);
  // Sequence s is written 64 times in a row, rebuilding block s: res[512*s + 8*r + k] = packed[8*s
  // + k].
  for (int s = 0; s < NUM_SEQUENCES; ++s)
    for (int r = 0; r < 64; ++r)
      res.insert(res.end(), doubleVals.begin() + s * SEQ_SIZE,
                 doubleVals.begin() + (s + 1) * SEQ_SIZE);
  always_assert(res.size() == 32768);
  return res;
}

std::vector<std::complex<double>> LeveledRawValues::getComplexValues() const
{
  if (type == TYPE_COMPLEX)
    return complexVals;
  // Both real forms are widened with imaginary parts of 0; the packed form is first expanded to
  // 32768 values.
  const std::vector<double> reals =
    type == TYPE_PACKED_8DUP64 ? unpack8dup64() : doubleVals;
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

void LeveledRawValues::updateHash(uint64_t& h, double x)
{
  constexpr uint64_t P = 947242025410275799ULL;
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  // h * 13 wraps modulo 2^64 before the reduction by P. c is then hashed as a double, dropping low
  // bits beyond the 53-bit mantissa, and std::hash's result is left to the implementation.
  uint64_t c = (h * 13) % P;
  c = (c + bits) % P;
  h = std::hash<double>()(static_cast<double>(c));
}

uint64_t LeveledRawValues::getSignature(const std::vector<double>& vals)
{
  uint64_t h = 17;
  // The length is hashed first, so it is part of the signature.
  updateHash(h, static_cast<double>(vals.size()));
  for (double v : vals)
    updateHash(h, v);
  return h;
}

uint64_t LeveledRawValues::getSignature(
  const std::vector<std::complex<double>>& vals)
{
  uint64_t h = 17;
  updateHash(h, static_cast<double>(vals.size()));
  for (const std::complex<double>& v : vals) {
    updateHash(h, v.real());
    updateHash(h, v.imag());
  }
  return h;
}

uint64_t LeveledRawValues::getSignature() const
{
  // The real and packed forms both hash doubleVals, so a packed object and its expanded real
  // equivalent have different signatures.
  uint64_t h = type != TYPE_COMPLEX ? getSignature(doubleVals)
                                    : getSignature(complexVals);
  updateHash(h, static_cast<double>(ci));
  return h;
}

bool LeveledRawValues::equals(const LeveledRawValues& other) const
{
  // Stored vectors are compared, so a packed object and a real object with the same 32768 values
  // are unequal, their doubleVals being 512 and 32768 long.
  if (ci != other.ci)
    return false;
  if (type != TYPE_COMPLEX)
    return doubleVals == other.doubleVals;
  return complexVals == other.complexVals;
}

void LeveledRawValues::print(std::ostream& os) const
{
  // The format flags are restored at the end.
  const std::ios_base::fmtflags flags = os.flags();
  os.precision(19);
  os << std::dec << " CI=" << ci << " (";
  bool first = true;
  auto put = [&](const std::complex<double>& v) {
    if (!first)
      os << ", ";
    first = false;
    os << v;
  };
  if (type == TYPE_COMPLEX) {
    for (const std::complex<double>& v : complexVals)
      put(v);
  } else {
    // A packed object prints all 32768 expanded values.
    for (double v : type == TYPE_PACKED_8DUP64 ? unpack8dup64() : doubleVals)
      put(std::complex<double>(v, 0));
  }
  os << ")";
  os.flags(flags);
}

void LeveledRawValues::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  out << "LeveledRawValues: ci=" << ci << " type=" << type
      << " numVals=" << complexVals.size() << " complex, "
      << doubleVals.size() << " doubles." << std::endl;
  std::cout << "complexArray=" << PrintUtils::toString(complexVals)
            << std::endl;
  std::cout << "doubleArray=" << PrintUtils::toString(doubleVals) << std::endl;
}

void LeveledRawValues::saveImpl(std::ostream& out) const
{
  // Saved form: int32 form, the form's vector, int32 chain index.
  BinIoUtils::writeInt32(out, type);
  if (type != TYPE_COMPLEX)
    BinIoUtils::writeDoubleVector(out, doubleVals);
  else
    BinIoUtils::writeComplexVector(out, complexVals);
  BinIoUtils::writeInt32(out, ci);
}

void LeveledRawValues::loadImpl(std::istream& in)
{
  // The form is read with the bounds of the three known forms.
  const int newType =
    BinIoUtils::readInt32Checked(in, TYPE_COMPLEX, TYPE_PACKED_8DUP64);
  std::vector<double> newDoubles;
  std::vector<std::complex<double>> newComplex;
  if (newType != TYPE_COMPLEX)
    newDoubles = BinIoUtils::readDoubleVector(in, MAX_LOADED_VALUES);
  else
    newComplex = BinIoUtils::readComplexVector(in, MAX_LOADED_VALUES);
  // Guarantees that unpack8dup64's size assertion holds for any loaded packed object.
  if (newType == TYPE_PACKED_8DUP64 &&
      newDoubles.size() != NUM_SEQUENCES * SEQ_SIZE)
    throw std::runtime_error(
      "LeveledRawValues: packed values must hold 512 doubles");
  const int newCi = BinIoUtils::readInt32(in);
  // Fields are set only after every read succeeded, so a throwing load leaves the previous
  // content.
  type = newType;
  doubleVals.swap(newDoubles);
  complexVals.swap(newComplex);
  ci = newCi;
}

} // namespace circuit
} // namespace tilecrypt
