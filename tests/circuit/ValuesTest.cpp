// Leveled raw values and the tensor repository.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "circuit/TensorRepository.h"
#include "circuit/Types.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/TTEncoder.h"
#include "math/TTTileMappingRepository.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;

namespace {

using Complexes = std::vector<std::complex<double>>;
// Quiet NaN for the edge cases below. NaN never compares equal to zero or to itself, so it decides
// the stored form in compress and makes equals fail.
const double NaN = std::numeric_limits<double>::quiet_NaN();

/// 32768 values: in each of 64 blocks one sequence of 8 repeated 64 times.
std::vector<double> repeating()
{
  // Every block of 512 values depends only on i % 8, which gives 64 blocks of 8 values each, 512
  // distinct values in all. For example, i = 513 gives 1 * 10 + 1 + 0.5 = 11.5, the same as i =
  // 1017.
  std::vector<double> v(32768);
  for (int i = 0; i < 32768; ++i)
    v[i] = (i / 512) * 10 + (i % 8) + 0.5;
  return v;
}

Complexes asComplex(const std::vector<double>& v)
{
  // Each real value becomes a complex value with a zero imaginary part, so compress can choose a
  // real or packed form.
  return Complexes(v.begin(), v.end());
}

// Sets a boolean flag for one scope and restores its earlier value on destruction, so a changed
// internal flag does not leak into later tests. The referenced flag must outlive the guard.
class FlagGuard
{
public:
  explicit FlagGuard(bool& flag, bool value) : flag(flag), old(flag)
  {
    flag = value;
  }
  ~FlagGuard() { flag = old; }

private:
  bool& flag;
  bool old;
};

TEST(LeveledRawValuesTest, CompressTakesRealValuesOnlyWhenEveryImaginaryPartIsZero)
{
  struct Case
  {
    Complexes values;
    int type;
  };
  const std::vector<Case> cases = {
    {{{1, 0}, {2, 0}}, LeveledRawValues::TYPE_REAL},
    {{{1, 0}, {2, 0.5}}, LeveledRawValues::TYPE_COMPLEX},
    {{{1, 0}, {NaN, 0}}, LeveledRawValues::TYPE_REAL},
    {{{1, NaN}}, LeveledRawValues::TYPE_COMPLEX},
  };
  for (const Case& c : cases) {
    LeveledRawValues v(c.values, 3);
    v.compress();
    EXPECT_EQ(c.type, v.getType());
    // A non-zero type is read as the real form, whose values sit in the double vector; the other
    // form keeps them in the complex vector.
    EXPECT_EQ(c.values.size(),
              c.type ? v.getDoubleVals().size() : v.getComplexVals().size());
    EXPECT_TRUE(c.type ? v.getComplexVals().empty() : v.getDoubleVals().empty());
  }
}

TEST(LeveledRawValuesTest, PackedFormNeedsTheFlagAndRepeatingValues)
{
  const std::vector<double> vals = repeating();
  {
    FlagGuard off(tilecryptInternalFlags().leveledRawValuesSimpleDupCompression,
                  false);
    LeveledRawValues v(asComplex(vals), 1);
    v.compress();
    // With the flag off, even perfectly repeating values stop at the plain real form.
    EXPECT_EQ(LeveledRawValues::TYPE_REAL, v.getType());
  }
  FlagGuard on(tilecryptInternalFlags().leveledRawValuesSimpleDupCompression,
               true);
  LeveledRawValues v(asComplex(vals), 1);
  v.compress();
  ASSERT_EQ(LeveledRawValues::TYPE_PACKED_8DUP64, v.getType());
  // 32768 values pack into 512 doubles: 64 blocks of 8.
  EXPECT_EQ(512u, v.getDoubleVals().size());
  EXPECT_EQ(vals, v.unpack8dup64());
  EXPECT_EQ(asComplex(vals), v.getComplexValues());

  std::vector<double> broken = vals;
  broken[32767] += 1;
  std::vector<double> shorter(vals.begin(), vals.end() - 1);
  // Changing the last value breaks the repetition, and dropping one value leaves fewer than 32768
  // values. Either way compress falls back to the real form, and unpacking a form that is not
  // packed asserts.
  for (const auto& bad : {broken, shorter}) {
    LeveledRawValues w(asComplex(bad), 1);
    w.compress();
    EXPECT_EQ(LeveledRawValues::TYPE_REAL, w.getType());
    EXPECT_THROW(w.unpack8dup64(), assert_error);
  }
}

TEST(LeveledRawValuesTest, SignaturesAndEquality)
{
  // The empty vector folds only its size, 0, into the seed 17.
  uint64_t h = 17;
  // The size 0 is folded in as a double, matching what getSignature does for an empty vector.
  LeveledRawValues::updateHash(h, 0.0);
  EXPECT_EQ(h, LeveledRawValues::getSignature(std::vector<double>()));

  LeveledRawValues a({{1, 0}, {2, 0}}, 3);
  // The chain index takes part in both equality and the signature, so equal values at levels 3 and
  // 4 differ.
  LeveledRawValues b({{1, 0}, {2, 0}}, 4);
  LeveledRawValues a2({{1, 0}, {2, 0}}, 3);
  EXPECT_FALSE(a.equals(b));
  EXPECT_NE(a.getSignature(), b.getSignature());
  EXPECT_TRUE(a.equals(a2));
  EXPECT_EQ(a.getSignature(), a2.getSignature());
  // The same values in another form differ.
  a2.compress();
  EXPECT_NE(a.getSignature(), a2.getSignature());
  EXPECT_FALSE(a.equals(a2));
  LeveledRawValues n({{NaN, 0}}, 0);
  // NaN makes a value differ from itself, so equals compares the numbers rather than object
  // identity.
  EXPECT_FALSE(n.equals(n));
}

TEST(LeveledRawValuesTest, TextForms)
{
  std::ostringstream os;
  LeveledRawValues({{1, 2}}, 3).print(os);
  EXPECT_EQ(" CI=3 ((1,2))", os.str());
  std::ostringstream real;
  LeveledRawValues r({{0.5, 0}, {-1, 0}}, 0);
  r.compress();
  r.print(real);
  // A compressed real form still prints its values as complex pairs.
  EXPECT_EQ(" CI=0 ((0.5,0), (-1,0))", real.str());
  std::ostringstream none;
  r.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
}

TEST(LeveledRawValuesTest, SavesEveryFormAndRefusesBadStreams)
{
  FlagGuard on(tilecryptInternalFlags().leveledRawValuesSimpleDupCompression,
               true);
  LeveledRawValues packed(asComplex(repeating()), 2);
  packed.compress();
  LeveledRawValues real({{1, 0}, {3, 0}}, 1);
  real.compress();
  // The loop covers all three stored forms: complex, real and packed, each saved and loaded back
  // through the generic loader.
  for (const LeveledRawValues& v :
       {LeveledRawValues({{1, 2}, {3, -4}}, 5), real, packed}) {
    std::stringstream s;
    v.save(s);
    auto loaded = std::dynamic_pointer_cast<LeveledRawValues>(
      Saveable::loadWithoutContext(s));
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(v.getType(), loaded->getType());
    EXPECT_TRUE(v.equals(*loaded));
    EXPECT_EQ(v.getSignature(), loaded->getSignature());
  }
  // A packed form must hold 512 values; a failed load keeps the object.
  std::ostringstream body;
  // A hand-built body: the packed type, only 3 values instead of 512, then a zero integer.
  BinIoUtils::writeInt32(body, LeveledRawValues::TYPE_PACKED_8DUP64);
  BinIoUtils::writeDoubleVector(body, {1, 2, 3});
  BinIoUtils::writeInt32(body, 0);
  std::istringstream in(body.str());
  EXPECT_THROW(real.loadImpl(in), std::runtime_error);
  EXPECT_EQ(LeveledRawValues::TYPE_REAL, real.getType());
}

// ---------------------------------------------------------------------------
// Tensor repository

TTShape completeShape(const std::vector<int>& tiles,
                      const std::vector<int>& sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

DoubleTensor realTensor(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  // Element i holds 0.5 * i - 3, so element 0 is -3, which a later test checks.
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = 0.5 * i - 3;
  return t;
}

ComplexTensor complexTensor(const std::vector<int>& sizes)
{
  ComplexTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = {0.25 * i, -1.0 * i};
  return t;
}

TEST(TensorRepositoryTest, ExtractionMatchesTheEncoderWithAndWithoutMappings)
{
  // Tiles of 2x8 over sizes 3x11 give ceil(3/2) * ceil(11/8) = 2 * 2 = 4 tiles, which is numTiles.
  const TTShape shape = completeShape({2, 8}, {3, 11});
  const DoubleTensor real = realTensor({3, 11});
  const ComplexTensor cplx = complexTensor({3, 11});
  const int numTiles = 4;
  for (bool useMapping : {false, true}) {
    SCOPED_TRACE(useMapping);
    FlagGuard flag(tilecryptInternalFlags().useTileMappingRepository,
                   useMapping);
    TensorRepository repo;
    repo.add(1, real, shape);
    repo.add(2, cplx, shape);
    EXPECT_FALSE(repo.isComplex(1));
    EXPECT_TRUE(repo.isComplex(2));
    for (int t = 0; t < numTiles; ++t) {
      std::vector<double> got, want;
      repo.extractTileValues(got, 1, t);
      TTEncoder::extractTileValues(want, real, shape, t, nullptr);
      EXPECT_EQ(want, got);
      std::vector<std::complex<double>> gotC, wantC;
      repo.extractTileValues(gotC, 2, t);
      TTEncoder::extractTileValues(wantC, cplx, shape, t, nullptr);
      EXPECT_EQ(wantC, gotC);
    }
    std::vector<double> wrong;
    // Tensor 2 is complex, so extracting it into a vector of doubles asserts.
    EXPECT_THROW(repo.extractTileValues(wrong, 2, 0), assert_error);
  }
}

TEST(TensorRepositoryTest, FirstTensorStaysAndUnknownIdsAreNamed)
{
  const TTShape shape = completeShape({2, 8}, {3, 11});
  TensorRepository repo;
  repo.add(5, realTensor({3, 11}), shape);
  DoubleTensor other = realTensor({3, 11});
  other.data()[0] = 1000;
  // A second add under the same id is ignored; the extraction below still sees -3, not 1000.
  repo.add(5, other, shape);
  std::vector<double> v;
  repo.extractTileValues(v, 5, 0);
  EXPECT_EQ(-3, v[0]);
  try {
    repo.extractTileValues(v, 7, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Tensor 7 does not exist in repository", e.what());
  }
  // Removing an id that was never added changes nothing.
  repo.remove(9);
  EXPECT_EQ(1, repo.getNumEntries());
  repo.remove(5);
  EXPECT_EQ(0, repo.getNumEntries());
}

TEST(TensorRepositoryTest, SavesAndRefusesStreamsThatWouldShadowLaterIds)
{
  const TTShape shape = completeShape({2, 8}, {3, 11});
  TensorRepository repo;
  // Three draws leave the next id at 4, and a save and load carries that value over.
  for (int i = 0; i < 3; ++i)
    repo.drawTensorId();
  repo.add(1, realTensor({3, 11}), shape);
  repo.add(3, complexTensor({3, 11}), shape);
  std::stringstream s;
  repo.save(s);
  TensorRepository loaded;
  loaded.load(s);
  EXPECT_EQ(4, loaded.getNextTensorId());
  EXPECT_EQ(2, loaded.getNumEntries());
  std::vector<std::complex<double>> a, b;
  repo.extractTileValues(a, 3, 2);
  loaded.extractTileValues(b, 3, 2);
  EXPECT_EQ(a, b);

  // A next tensor id not above a stored id is refused; nothing changes.
  std::string bytes = s.str();
  const int32_t three = 3;
  // Overwrites the leading 32-bit field, the next tensor id, with 3. That is not above the stored
  // id 3, so the load must refuse it.
  std::memcpy(&bytes[0], &three, 4);
  std::istringstream bad(bytes);
  EXPECT_THROW(loaded.load(bad), std::runtime_error);
  EXPECT_EQ(4, loaded.getNextTensorId());
  EXPECT_EQ(2, loaded.getNumEntries());
}

} // namespace
