/*
 * Tests a private set intersection run between sites, with an aggregator in between, over two HE
 * contexts: one for the hashing stage and one for the learning-stage outputs. Site A cuckoo-hashes
 * its UIDs into an encrypted table. Each other site builds an indicator vector against that table.
 * The aggregator reorders each vector into A's row order through A's UID-to-bin mapping. A then
 * multiplies the vectors into one final 0/1 flag per row, and compaction moves the flagged data
 * rows to the top. Further tests pin the hash to golden values, check shared permutations and
 * pads, UID bit encoding and constructor validation, and repeat a two-site run on SEAL CKKS.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;

namespace {

// Every site gets this same value. The tests below show that sites sharing it derive equal
// permutations and pads.
const std::vector<uint64_t> SECRET = {0x1234567890abcdefULL, 42};

MockupContext& psiHe()
{
  // Each context is built once and cached. The two differ only in their init parameters, and the
  // tensors of each stage must stay in their own context.
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(16, 30, 40, 20));
    return c;
  }();
  return *he;
}

MockupContext& flHe()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(16, 40, 40, 20));
    return c;
  }();
  return *he;
}

DoubleTensor rowsData(size_t n)
{
  // Row i holds (i + 1, 10 * (i + 1)), so each compacted row can be traced back to its source; row
  // 2, for example, is (3, 30).
  DoubleTensor d({int(n), 2});
  for (size_t i = 0; i < n; ++i) {
    d.at(int(i), 0) = double(i + 1);
    d.at(int(i), 1) = 10.0 * double(i + 1);
  }
  return d;
}

std::unique_ptr<RtsPsiManager> site(const HeContext& psi,
                                    const HeContext& fl,
                                    uint8_t id,
                                    const std::vector<uint64_t>& uids,
                                    uint8_t uidBits = 64)
{
  // The data row count always equals the UID count, and all sites share one value. uidBits
  // defaults to 64.
  return std::make_unique<RtsPsiManager>(psi, fl, id, uids, rowsData(uids.size()),
                                         SECRET, uidBits);
}

template <typename F>
void expectThrowWith(F&& f, const std::string& text)
{
  // Passes only if a std::exception is thrown whose message contains the text. Returning normally
  // records a failure.
  try {
    f();
    ADD_FAILURE() << "nothing thrown, expected: " << text;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos)
      << e.what() << " (expected: " << text << ")";
  }
}

/// Runs the protocol for site A against the others; returns A's decrypted
/// final indicator vector.
std::vector<double> finalIndicators(const HeContext& psi,
                                    const HeContext& fl,
                                    RtsPsiManager& a,
                                    uint8_t aId,
                                    const std::vector<RtsPsiManager*>& others,
                                    const std::vector<uint8_t>& otherIds,
                                    CTileTensor& finalVector)
{
  CTileTensor table(psi);
  a.insertToHash(table);
  const AggregatorPsiManager aggregator(psi, fl);
  std::vector<CTileTensor> rearranged;
  for (RtsPsiManager* b : others) {
    CTileTensor v(psi);
    // B checks its own UIDs against A's table. The result stays in the hashing context, laid out
    // by A's bins.
    b->generateIndicatorVector(aId, v, table);
    CTileTensor r(fl);
    // The result moves into the learning context, with one slot per row of A.
    aggregator.rearrangeIndicatorVector(r, v, a.getUidsMapping());
    rearranged.push_back(r);
  }
  // otherIds must list the sites in the same order as the rearranged vectors.
  a.multiplyIndicatorVectors(finalVector, otherIds, rearranged);
  const DoubleTensor f = TTEncoder(fl).decryptDecodeDouble(finalVector);
  return std::vector<double>(f.data(), f.data() + f.size());
}

} // namespace

TEST(PsiTest, HashMatchesGoldenValues)
{
  auto m = site(psiHe(), flHe(), 1, {1, 2});
  nlohmann::json cases;
  // The golden cases are read from the test source tree. More than 50 are required, so a missing
  // or empty file cannot pass silently.
  std::ifstream(std::string(TILECRYPT_TESTS_SOURCE_DIR) +
                "/data/psi/hash_golden.json") >>
    cases;
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    const uint64_t uid = std::stoull(c["uid"].get<std::string>());
    EXPECT_EQ(m->hash(uid, c["index"], c["size"]), c["hash"].get<uint64_t>())
      << uid << " " << c["index"] << " " << c["size"];
  }
}

TEST(PsiTest, PermutationsPadsAndBins)
{
  auto a = site(psiHe(), flHe(), 1, {1, 2, 3});
  auto b = site(psiHe(), flHe(), 2, {4});
  std::vector<uint64_t> perm;
  // With seed 7, a count of 1 yields [0] and a count of 2 yields the swap [1, 0].
  a->generateRandomPerm(perm, 1, 7);
  EXPECT_EQ(perm, std::vector<uint64_t>{0});
  a->generateRandomPerm(perm, 2, 7);
  EXPECT_EQ(perm, (std::vector<uint64_t>{1, 0}));
  // One cycle through all entries, the same at every site.
  for (uint64_t count : {3u, 17u, 300u}) {
    a->generateRandomPerm(perm, count, 9);
    std::vector<uint64_t> other;
    b->generateRandomPerm(other, count, 9);
    EXPECT_EQ(perm, other);
    uint64_t at = 0, steps = 0;
    do {
      at = perm[at];
      ++steps;
    } while (at != 0 && steps <= count);
    EXPECT_EQ(steps, count);
  }
  // Pads: equal across sites, different by kind and by site.
  DoubleTensor p1({16}), p2({16}), p3({16}), p4({16});
  // Pads depend on both arguments but not on the calling site. Every entry is 0 or 1.
  a->generateOtp(p1, 3, 1);
  b->generateOtp(p2, 3, 1);
  a->generateOtp(p3, 3, 2);
  a->generateOtp(p4, 4, 1);
  EXPECT_EQ(p1.getFlattened(true), p2.getFlattened(true));
  EXPECT_NE(p1.getFlattened(true), p3.getFlattened(true));
  EXPECT_NE(p1.getFlattened(true), p4.getFlattened(true));
  for (double v : p1.getFlattened(true))
    EXPECT_TRUE(v == 0.0 || v == 1.0);

  // UID 5 in 4 bits, then the occupancy bit.
  auto narrow = site(psiHe(), flHe(), 1, {5, 6}, 4);
  DoubleTensor row({4, 5});
  // 5 = 1 + 4, written least-significant bit first as 1, 0, 1, 0, followed by the occupancy bit 1.
  // Row 4 is past the tensor's four rows.
  narrow->uidToBin(row, 2, 5);
  EXPECT_EQ((std::vector<double>{row.at(2, 0), row.at(2, 1), row.at(2, 2),
                                 row.at(2, 3), row.at(2, 4)}),
            (std::vector<double>{1, 0, 1, 0, 1}));
  EXPECT_THROW(narrow->uidToBin(row, 4, 5), std::runtime_error);
  // 65536 needs 17 bits, one more than the 16 allowed.
  auto wide = site(psiHe(), flHe(), 1, {65536, 1}, 16);
  CTileTensor table(psiHe());
  EXPECT_THROW(wide->insertToHash(table), std::runtime_error);

  // Construction checks, in order.
  expectThrowWith(
    [] {
      // Three mismatches are present at once. The count mismatch is reported first, before uidBits
      // 65 and the one-entry value.
      RtsPsiManager(psiHe(), flHe(), 1, {1, 2}, rowsData(3), {1}, 65);
    },
    "Number of UIDs doesn't match number of samples.");
  expectThrowWith([] { site(psiHe(), flHe(), 1, {1}, 65); }, "Invalid uidBits");
  expectThrowWith(
    [] { RtsPsiManager(psiHe(), flHe(), 1, {1}, rowsData(1), {1, 2, 3}, 64); },
    "clientsSecret should be comprised of two 64 bit integers");
  EXPECT_ANY_THROW(
    RtsPsiManager(psiHe(), flHe(), 1, {}, rowsData(1), SECRET, 64));
  EXPECT_EQ(RtsPsiManager::generateClientsSecret().size(), 2u);
}

TEST(PsiTest, CuckooPlacementPlacesEveryUid)
{
  // 3000 random 64-bit UIDs over 6000 bins.
  std::mt19937_64 gen(3);
  std::vector<uint64_t> uids(3000);
  for (uint64_t& u : uids)
    u = gen();
  auto a = site(psiHe(), flHe(), 5, uids);
  EXPECT_TRUE(a->getUninsertedUids().empty());
  const uint64_t bins = 2 * uids.size();
  std::vector<uint64_t> perm;
  a->generateRandomPerm(perm, bins, 5);
  std::set<uint64_t> used;
  for (size_t i = 0; i < uids.size(); ++i) {
    // Each UID must sit in the permuted position of one of its two hash choices, and no two UIDs
    // may share a bin.
    const uint64_t bin = a->getUidsMapping()[i];
    EXPECT_TRUE(bin == perm[a->hash(uids[i], 0, bins)] ||
                bin == perm[a->hash(uids[i], 1, bins)]);
    EXPECT_TRUE(used.insert(bin).second);
  }
}

TEST(PsiTest, ThreeSitesIntersectAndCompact)
{
  MockupContext& psi = psiHe();
  MockupContext& fl = flHe();
  // UID 0, a duplicate, 24 bins over 16-slot tiles.
  const std::vector<uint64_t> aUids = {0, 3, 5, 8, 13, 21, 34, 55, 89, 144, 5, 233};
  const std::vector<uint64_t> bUids = {0, 5, 8, 21, 55, 89, 100, 101, 5};
  const std::vector<uint64_t> cUids = {5, 8, 21, 55, 144, 77};
  auto a = site(psi, fl, 1, aUids);
  auto b = site(psi, fl, 2, bUids);
  auto c = site(psi, fl, 3, cUids);
  ASSERT_TRUE(a->getUninsertedUids().empty());
  const std::set<uint64_t> bSet(bUids.begin(), bUids.end());
  const std::set<uint64_t> cSet(cUids.begin(), cUids.end());
  std::vector<double> expected;
  for (uint64_t u : aUids)
    expected.push_back(bSet.count(u) && cSet.count(u) ? 1 : 0);

  CTileTensor finalVector(fl);
  const std::vector<double> f =
    finalIndicators(psi, fl, *a, 1, {b.get(), c.get()}, {2, 3}, finalVector);
  ASSERT_EQ(f.size(), expected.size());
  for (size_t i = 0; i < f.size(); ++i)
    EXPECT_NEAR(f[i], expected[i], 1e-6) << "row " << i << " uid " << aUids[i];

  // The marked rows move to the top in row order, zero rows after them.
  CTileTensor compacted(fl);
  // Only column 0 of the zero rows below the flagged ones is checked.
  a->compaction(compacted, finalVector);
  const DoubleTensor out = TTEncoder(fl).decryptDecodeDouble(compacted);
  ASSERT_EQ(out.getDimSize(0), int(aUids.size()));
  ASSERT_EQ(out.getDimSize(1), 2);
  const DoubleTensor data = rowsData(aUids.size());
  int r = 0;
  for (size_t i = 0; i < aUids.size(); ++i)
    if (expected[i] == 1) {
      EXPECT_NEAR(out.at(r, 0), data.at(int(i), 0), 1e-6) << r;
      EXPECT_NEAR(out.at(r, 1), data.at(int(i), 1), 1e-6) << r;
      ++r;
    }
  for (; r < int(aUids.size()); ++r)
    EXPECT_NEAR(out.at(r, 0), 0, 1e-6) << r;
}

TEST(PsiTest, RefusedMappingsAndVectors)
{
  MockupContext& psi = psiHe();
  MockupContext& fl = flHe();
  auto a = site(psi, fl, 1, {1, 2, 3});
  auto b = site(psi, fl, 2, {2, 3});
  CTileTensor table(psi);
  a->insertToHash(table);
  CTileTensor v(psi);
  // A's three UIDs give 2 * 3 = 6 bins, so index 6 is still accepted while 7 is refused.
  b->generateIndicatorVector(1, v, table);
  const AggregatorPsiManager aggregator(psi, fl);
  CTileTensor r(fl);
  // A repeated bin copies its value; the bin count itself reads 0.
  aggregator.rearrangeIndicatorVector(r, v, {0, 0, 6});
  const DoubleTensor d = TTEncoder(fl).decryptDecodeDouble(r);
  EXPECT_EQ(d.at(0), d.at(1));
  EXPECT_EQ(d.at(2), 0);
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(r, v, {7}),
               std::invalid_argument);
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(r, v, {}),
               std::invalid_argument);

  CTileTensor out(fl);
  // The number of vectors must match the number of site ids, and neither may be empty.
  EXPECT_THROW(a->multiplyIndicatorVectors(out, {2}, {}), std::invalid_argument);
  aggregator.rearrangeIndicatorVector(r, v, a->getUidsMapping());
  EXPECT_THROW(a->multiplyIndicatorVectors(out, {}, {r}), std::invalid_argument);
  expectThrowWith(
    [&] { b->multiplyIndicatorVectors(out, {1}, {r}); },
    "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
  expectThrowWith(
    [&] { a->validateIndicatorVectorShape(table.getShape(), false); },
    "shape is not valid");
}

TEST(PsiTest, TwoSitesOnSeal)
{
  SealCkksContext psi;
  psi.init(HeConfigRequirement::insecure(1024, 12, 40, 10));
  SealCkksContext fl;
  fl.init(HeConfigRequirement::insecure(1024, 3, 40, 10));
  // Distinct UIDs on each side, half of them shared.
  std::vector<uint64_t> pool(3000);
  // 7919 * i + 13 is distinct for each i. After shuffling, A takes entries 0-999 and B takes
  // 500-1499, so 500 UIDs are shared.
  for (size_t i = 0; i < pool.size(); ++i)
    pool[i] = 7919 * i + 13;
  std::mt19937 gen(8);
  std::shuffle(pool.begin(), pool.end(), gen);
  std::vector<uint64_t> aUids(pool.begin(), pool.begin() + 1000);
  std::vector<uint64_t> bUids(pool.begin() + 500, pool.begin() + 1500);
  auto a = site(psi, fl, 1, aUids, 32);
  auto b = site(psi, fl, 2, bUids, 32);
  CTileTensor finalVector(fl);
  const std::vector<double> f =
    finalIndicators(psi, fl, *a, 1, {b.get()}, {2}, finalVector);
  const std::set<uint64_t> bSet(bUids.begin(), bUids.end());
  const std::set<uint64_t> unplaced(a->getUninsertedUids().begin(),
                                    a->getUninsertedUids().end());
  for (size_t i = 0; i < aUids.size(); ++i) {
    // A row counts only when B holds the UID and A's bin index is below 2000, twice A's 1000 UIDs.
    // The 1e-3 tolerance absorbs CKKS noise.
    const bool in = bSet.count(aUids[i]) && a->getUidsMapping()[i] < 2000;
    EXPECT_NEAR(f[i], in ? 1 : 0, 1e-3) << i;
  }
}
