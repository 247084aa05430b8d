/*
 * Checks the mockup ciphertext behind CTile on a 4-slot context with top chain index 3. It covers
 * exact arithmetic on the stored slot values, chain index consumption by multiplication, alignment
 * of operands at different chain indexes, rotations, complex operations, serialization and the
 * mode without explicit chain indexes. Most tests go through CTile, while some call getImpl() to
 * reach the backend directly and meet its own checks. Expected operation counts are read per chain
 * index from the context's RunStats, which SetUp starts tracking.
 */
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"

using namespace tilecrypt;

namespace {

// Returns the what() text of a std::exception thrown by f, or an empty string when nothing is
// thrown.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class MockupCiphertextTest : public ::testing::Test
{
protected:
  MockupContext he;

  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(4, 3, 40, 10));
    he.startOperationCountTrack();
  }

  // The default of -1 leaves the chain index to the encoder; the counts below show such tiles land
  // at the top index 3.
  CTile encrypt(const std::vector<double>& vals, int chainIndex = -1)
  {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, vals, chainIndex);
    return c;
  }

  CTile encryptComplex(const std::vector<std::complex<double>>& vals)
  {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, vals);
    return c;
  }

  std::vector<double> values(const CTile& c)
  {
    return Encoder(he).decryptDecodeDouble(c);
  }

  int count(RunStats::OperationType op, int ci) const
  {
    return he.getRunStats()->getOperationCount(op, ci);
  }

  int count(RunStats::OperationType op) const
  {
    return he.getRunStats()->getOperationCount(op);
  }
};

} // namespace

TEST_F(MockupCiphertextTest, ArithmeticIsExact)
{
  CTile a = encrypt({1, 2, 3, 4});
  CTile b = encrypt({10, 20, 30, 40});
  a.add(b);
  EXPECT_EQ(values(a), (std::vector<double>{11, 22, 33, 44}));
  // The addition is recorded at chain index 3, the index these default-encrypted tiles sit at.
  EXPECT_EQ(count(RunStats::ADD_RAW, 3), 1);
  a.sub(b);
  a.negate();
  EXPECT_EQ(values(a), (std::vector<double>{-1, -2, -3, -4}));
  a.multiplyScalar(3);
  EXPECT_EQ(values(a), (std::vector<double>{-3, -6, -9, -12}));
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW, 3), 1);
  // The scalar multiplication so far has needed no rescale.
  EXPECT_EQ(count(RunStats::RESCALE_RAW), 0);
  a.multiplyByChangingScale(0.5);
  EXPECT_EQ(values(a), (std::vector<double>{-1.5, -3, -4.5, -6}));
  // The total stays at 1, so multiplyByChangingScale adds no plain multiplication to the count,
  // yet it still halves the values.
  EXPECT_EQ(count(RunStats::MULTIPLY_PLAIN_RAW), 1);
}

TEST_F(MockupCiphertextTest, MultiplyConsumesAChainIndex)
{
  CTile a = encrypt({1, 2, 3, 4});
  CTile b = encrypt({2, 2, 2, 2});
  double scale = a.getScale();
  // Multiplying at 3 counts a raw multiply, a relinearization and a rescale at 3, ends at index 2
  // and keeps the original scale.
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 2);
  EXPECT_EQ(a.getScale(), scale);
  EXPECT_EQ(values(a), (std::vector<double>{2, 4, 6, 8}));
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW, 3), 1);
  EXPECT_EQ(count(RunStats::RELINEARIZE, 3), 1);
  EXPECT_EQ(count(RunStats::RESCALE_RAW, 3), 1);
  EXPECT_EQ(he.getRunStats()->getMinChainIndex(), 2);

  CTile low = encrypt({1}, 0);
  CTile other = encrypt({1}, 0);
  // At index 0 no level is left and this context does not bootstrap, so the multiply throws and
  // the tile keeps index 0.
  EXPECT_EQ(errorOf([&] { low.multiply(other); }),
            "Given chain index is out of range or higher than current. Given "
            "CI= -1 current CI= 0");
  EXPECT_EQ(low.getChainIndex(), 0);

  CTile c = encrypt({3});
  c.square();
  EXPECT_EQ(values(c)[0], 9);
  EXPECT_EQ(c.getChainIndex(), 2);
}

TEST_F(MockupCiphertextTest, ChainIndexOnlyGoesDown)
{
  CTile a = encrypt({5}, 3);
  // Raising a ciphertext's chain index is refused; only lowering is allowed.
  EXPECT_THROW(a.setChainIndex(5), std::invalid_argument);
  a.setChainIndex(1);
  EXPECT_EQ(a.getChainIndex(), 1);
  EXPECT_THROW(a.setChainIndex(2), std::invalid_argument);
  // Lowering to 1 is recorded in the run stats' chain index range.
  EXPECT_EQ(he.getRunStats()->getMinChainIndex(), 1);
}

TEST_F(MockupCiphertextTest, AlignmentThroughCTile)
{
  CTile a = encrypt({1, 1}, 3);
  CTile b = encrypt({2, 2}, 1);
  // a is lowered to b's index 1 before the addition.
  a.add(b);
  EXPECT_EQ(a.getChainIndex(), 1);
  CTile c = encrypt({1, 1}, 1);
  CTile d = encrypt({2, 2}, 3);
  c.add(d);
  EXPECT_EQ(c.getChainIndex(), 1);
  // When the receiving tile is the lower one, the other operand keeps its index 3.
  EXPECT_EQ(d.getChainIndex(), 3);
  // Slots that were never set decode as 0 in the 4-slot tile.
  EXPECT_EQ(values(c), (std::vector<double>{3, 3, 0, 0}));

  PTile p(he);
  Encoder(he).encode(p, std::vector<double>{4, 4}, 0);
  CTile e = encrypt({1, 1}, 2);
  e.addPlain(p); // the plaintext is re-encoded at the ciphertext's level
  EXPECT_EQ(e.getChainIndex(), 2);
  EXPECT_EQ(values(e), (std::vector<double>{5, 5, 0, 0}));

  // Directly on the backend, mismatching chain indexes are refused.
  CTile f = encrypt({1}, 2);
  CTile g = encrypt({1}, 1);
  // The backend's addRaw does no alignment, so operands at indexes 2 and 1 raise an error.
  EXPECT_EQ(errorOf([&] { f.getImpl().addRaw(g.getImpl()); }),
            "MockupCiphertext: mismatching chain indexes. This ciphertext: 2, "
            "other ciphertext: 1");
  EXPECT_EQ(errorOf([&] { f.getImpl().addPlainRaw(p.getImpl()); }),
            "MockupCiphertext: mismatching chain indexes. This ciphertext: 2, "
            "other plaintext: 0");
  CTile empty(he);
  // An empty tile holds no slots, so its size 0 does not match the 4 slots of f.
  EXPECT_EQ(errorOf([&] { f.getImpl().addRaw(empty.getImpl()); }),
            "mismatching sizes. 'this' size: 4, while 'other' size: 0");
  g.toDevice(DEVICE_GPU, 0);
  // With g moved to the GPU, the addition is refused and f keeps its values.
  EXPECT_EQ(errorOf([&] { f.add(g); }),
            "Operands are not in the same device (CPU / GPU).");
  EXPECT_EQ(values(f), (std::vector<double>{1, 0, 0, 0}));
}

TEST_F(MockupCiphertextTest, RotationsAndInnerSum)
{
  struct Case
  {
    int n;
    std::vector<double> expected;
  };
  // Rotation is a left cyclic shift by n taken modulo the 4 slots: 1 moves slot 1 into slot 0, -1
  // shifts right, 0 changes nothing and 6 acts like 2.
  for (const Case& tc : std::vector<Case>{{1, {2, 3, 4, 1}},
                                          {-1, {4, 1, 2, 3}},
                                          {0, {1, 2, 3, 4}},
                                          {6, {3, 4, 1, 2}}}) {
    CTile a = encrypt({1, 2, 3, 4});
    a.getImpl().rotate(tc.n);
    EXPECT_EQ(values(a), tc.expected) << "rotation " << tc.n;
  }

  he.startOperationCountTrack();
  CTile a = encrypt({1, 2, 3, 4});
  // With step 1 over 4 slots, the sum takes two rounds, rotating by 1 and then by 2. First
  // {1,2,3,4} + {2,3,4,1} = {3,5,7,5}, then + {7,5,3,5} = {10,10,10,10}. Each round costs one
  // copy, one rotation and one addition at index 3.
  a.innerSum(1, 4, false);
  EXPECT_EQ(values(a), (std::vector<double>{10, 10, 10, 10}));
  EXPECT_EQ(count(RunStats::C_COPY, 3), 2);
  EXPECT_EQ(count(RunStats::ADD_RAW, 3), 2);
  EXPECT_EQ(count(RunStats::ROTATE, 3), 2);
  EXPECT_EQ(he.getRunStats()->getRotations(), (std::vector<int>{1, 2}));
  // A step of 0 is rejected.
  EXPECT_THROW(a.innerSum(0, 4, false), std::invalid_argument);

  CTile r = encrypt({1, 2, 3, 4});
  // The reversed variant gives the same result here because every slot ends up holding the full
  // sum.
  r.innerSum(1, 4, true);
  EXPECT_EQ(values(r), (std::vector<double>{10, 10, 10, 10}));
}

TEST_F(MockupCiphertextTest, ComplexOperations)
{
  CTile a = encryptComplex({{1, 2}});
  // Multiplying 1 + 2i by i gives -2 + i.
  a.multiplyImaginaryUnit();
  EXPECT_EQ(Encoder(he).decryptDecodeComplex(a)[0],
            std::complex<double>(-2, 1));
  EXPECT_EQ(count(RunStats::MULTIPLY_IMAGINARY_UNIT), 1);
  CTile b = encryptComplex({{1, 2}});
  b.conjugateRaw();
  EXPECT_EQ(Encoder(he).decryptDecodeComplex(b)[0],
            std::complex<double>(1, -2));
  EXPECT_EQ(count(RunStats::CONJUGATE), 1);
}

TEST_F(MockupCiphertextTest, SaveAndLoad)
{
  CTile a = encrypt({0.1, 2}, 2);
  a.setScale(3);
  std::stringstream s;
  a.getImpl().save(s);
  // 84 bytes: a 4-byte int and two 8-byte fields, in the order the stream below writes them,
  // followed by 4 slots of 16 bytes each.
  EXPECT_EQ(s.str().size(), 4u + 8 + 8 + 16 * 4);
  CTile b(he);
  b.getImpl().load(s);
  EXPECT_EQ(b.getChainIndex(), 2);
  EXPECT_EQ(b.getScale(), 3);
  EXPECT_EQ(values(b), (std::vector<double>{0.1, 2, 0, 0}));
  EXPECT_EQ(count(RunStats::C_SAVE, 2), 1);
  EXPECT_EQ(count(RunStats::C_LOAD, 2), 1);

  std::stringstream big;
  BinIoUtils::writeInt32(big, 1);
  BinIoUtils::writeDouble(big, 1.0);
  BinIoUtils::writeSizeT(big, 100001);
  // A declared count of 100001 values is rejected with runtime_error, and b keeps its earlier
  // chain index and values.
  EXPECT_THROW(b.getImpl().load(big), std::runtime_error);
  EXPECT_EQ(b.getChainIndex(), 2);
  EXPECT_EQ(values(b), (std::vector<double>{0.1, 2, 0, 0}));

  // Through CTile's own save format.
  std::stringstream framed;
  a.save(framed);
  // a.save writes CTile's own framing, which loadCTile reads back into a new tile.
  std::shared_ptr<CTile> loaded = loadCTile(he, framed);
  EXPECT_EQ(values(*loaded), (std::vector<double>{0.1, 2, 0, 0}));
}

TEST_F(MockupCiphertextTest, WithoutExplicitChainIndexes)
{
  // With chain indexes unsupported, tiles report -1 and multiplications never run out of levels.
  he.setSupportsChainIndices(false);
  CTile a = encrypt({1, 2});
  CTile b = encrypt({3, 4});
  EXPECT_EQ(a.getChainIndex(), -1);
  for (int i = 0; i < 5; ++i)
    a.multiply(b);
  // Five multiplications by {3, 4}: 3^5 = 243 and 2 * 4^5 = 2048.
  EXPECT_EQ(values(a), (std::vector<double>{243, 2048, 0, 0}));
  a.setChainIndex(1);
  // setChainIndex has no effect in this mode.
  EXPECT_EQ(a.getChainIndex(), -1);
  he.startOperationCountTrack();
  CTile c(a);
  // Copying a tile in this mode is not counted as C_COPY.
  EXPECT_EQ(count(RunStats::C_COPY), 0);
  a.multiply(b);
  // Without chain indexes, the multiplication is recorded at index 0.
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW, 0), 1);
}
