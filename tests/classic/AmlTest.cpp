/*
 * Tests the AML risk model in plain and encrypted form against a JSON fixture of reference risks.
 * Helpers load the fixture once, build the [1, N, 2] initial risks, and make AmlPlain models
 * either from the fixture's transaction CSV or from an inline CSV string. The plain test compares
 * fitted risks for one to three iterations and then covers zero iterations, zero delta, printing
 * and repeated rows. The refusals test checks that each bad hyper-parameter or CSV leaves the
 * model empty. The encrypted test fits Aml on a SEAL CKKS context, first as two separate
 * contributions and then as one batch, and compares the decrypted risks with the plain ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ClassicTestUtils.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::classictest;

namespace {

const nlohmann::json& fixture()
{
  // The lambda runs once, on the first call, so the file is read and parsed a single time and
  // every later call returns the same object.
  static const nlohmann::json j = [] {
    std::ifstream in(dataPath("aml.json"));
    return nlohmann::json::parse(in);
  }();
  return j;
}

int numAccounts() { return fixture()["numAccounts"].get<int>(); }

/// The initial risks [1, N, 2] of the fixture.
std::shared_ptr<DoubleTensor> initialRisks()
{
  const auto& init = fixture()["initialRisks"];
  // Dimension 2 holds the two contributions of each account. Fixture row t holds the pair for
  // account t.
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, numAccounts(), 2});
  for (int t = 0; t < numAccounts(); ++t)
    for (int k = 0; k < 2; ++k)
      res->at(0, t, k) = init[t][k].get<double>();
  return res;
}

// iterations is a double so that the refusal cases can pass fractional counts such as 0.5 and 2.9.
PlainModelHyperParams hyperParams(double delta, double iterations)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.amlDelta = delta;
  hp.amlIterations = iterations;
  hp.numAccounts = numAccounts();
  return hp;
}

std::shared_ptr<AmlPlain> plainModel(double delta, int iterations)
{
  auto res = std::make_shared<AmlPlain>();
  res->initFromFiles(hyperParams(delta, iterations),
                     {dataPath("aml_transactions.csv")});
  return res;
}

std::shared_ptr<AmlPlain> fromCsv(const PlainModelHyperParams& hp,
                                  const std::string& csv,
                                  const std::string& name = "t.csv")
{
  auto res = std::make_shared<AmlPlain>();
  // The name passed beside the stream is what the model checks for a .csv extension. A .json name
  // is refused even when the content is valid CSV.
  res->init(hp, {std::make_shared<std::istringstream>(csv)}, {name});
  return res;
}

double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  // A shape mismatch is recorded as a non-fatal failure. The loop still compares over the shorter
  // of the two lengths, so the test goes on.
  EXPECT_EQ(a.getShape(), b.getShape());
  double res = 0;
  for (int i = 0; i < a.size() && i < b.size(); ++i)
    res = std::max(res, std::abs(a.data()[i] - b.data()[i]));
  return res;
}

} // namespace

TEST(AmlTest, PlainMatchesNumpy)
{
  for (const auto& c : fixture()["cases"]) {
    const double delta = c["delta"].get<double>();
    for (int it = 1; it <= 3; ++it) {
      // The factory returns a PlainModel. The cast yields null if it built another kind, and the
      // assertion stops the test there.
      auto model = std::dynamic_pointer_cast<AmlPlain>(PlainModel::create(
        hyperParams(delta, it), {dataPath("aml_transactions.csv")}));
      ASSERT_NE(model, nullptr);
      model->fit({initialRisks()});
      const DoubleTensor& r = model->getRisks();
      // The layout alternates with the iteration count. One or three iterations give [N, 1, 1],
      // two give [1, N, 1], and zero iterations also give [1, N, 1], as checked below.
      EXPECT_EQ(r.getShape(), it % 2 ? std::vector<int>({numAccounts(), 1, 1})
                                     : std::vector<int>({1, numAccounts(), 1}));
      // Indexing the flat data works for either layout because both hold the N risks in account
      // order.
      for (int t = 0; t < numAccounts(); ++t)
        ASSERT_NEAR(r.data()[t], c["risks"][it - 1][t].get<double>(), 1e-12)
          << "delta " << delta << ", " << it << " iterations, account " << t;
    }
  }
  // No iteration: the summed inputs; delta 0: the same whatever the count.
  auto none = plainModel(0.3, 0);
  none->fit({initialRisks()});
  auto still = plainModel(0, 3);
  still->fit({initialRisks()});
  EXPECT_EQ(none->getRisks().getShape(), std::vector<int>({1, numAccounts(), 1}));
  // With no iterations, account 9's risk is exactly the sum of its two initial contributions.
  EXPECT_EQ(none->getRisks().at(0, 9, 0),
            initialRisks()->at(0, 9, 0) + initialRisks()->at(0, 9, 1));
  // The delta-0 model ran three iterations, an odd count, so it has the [N, 1, 1] layout and is
  // indexed on its first axis.
  EXPECT_NEAR(still->getRisks().at(9, 0, 0), none->getRisks().at(0, 9, 0),
              1e-15);
  // AmlPlain only fits, so predict raises runtime_error.
  EXPECT_THROW(none->predict({initialRisks()}), std::runtime_error);
  EXPECT_NO_THROW(none->compareWeights(*none, false, 0));
  // The two models differ in delta, iteration count and layout, even though their risks agree
  // within 1e-15, and the comparison throws.
  EXPECT_ANY_THROW(none->compareWeights(*still, false, 1e-9));

  std::ostringstream text;
  // A single transaction printed at regular verbosity appears as a tab-separated table under its
  // header.
  fromCsv(hyperParams(0.5, 1), "0,1,5\n")
    ->debugPrint("", VERBOSITY_REGULAR, text);
  EXPECT_NE(text.str().find("Source\t\tDestination\t\tAmount\n0\t\t1\t\t5\n"),
            std::string::npos);
  std::ostringstream silent;
  none->debugPrint("", VERBOSITY_NONE, silent);
  EXPECT_EQ(silent.str(), "");

  // A later row for the same pair replaces the earlier amount.
  auto repeated = fromCsv(hyperParams(0.5, 1), "3,1,10\n3,1,4\n1,1,2\n");
  // Transactions are indexed by source, then by destination. A self-transfer from 1 to 1 is kept
  // like any other pair.
  EXPECT_EQ(repeated->getTransactions().at(3).at(1), 4);
  EXPECT_EQ(repeated->getTransactions().at(1).at(1), 2);
}

TEST(AmlTest, PlainRefusals)
{
  const std::string tx = "0,1,5\n";
  // Each row gives hyper-parameters, account count and CSV content that init must refuse. The
  // message must contain the given text. The cases show that delta lies in [0, 1], iterations must
  // be a non-negative integer, and account IDs must be integers in [0, numAccounts). Amounts must
  // be non-negative integers that are not too large.
  const struct
  {
    double delta, iterations;
    int accounts;
    std::string csv, name, error;
  } cases[] = {
    {1.5, 1, 10, tx, "t.csv",
     "AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given "
     "delta: 1.500000"},
    {0.5, 0.5, 10, tx, "t.csv",
     "AmlPlain::doInit - Invalid amlIterations. Expecting a non-negative "
     "integer. Given amlIterations: 0.5"},
    {0.5, 2.9, 10, tx, "t.csv", "Given amlIterations: 2.9"},
    {0.5, -1, 10, tx, "t.csv", "Given amlIterations: -1"},
    {0.5, 1, 0, tx, "t.csv",
     "AmlPlain::doInit - Invalid numAccounts. Given numAccounts: 0"},
    {0.5, 1, 10, tx, "t.json",
     "AmlPlain::doInit - a non CSV file was given. This is not supported. "
     "Given file type: .json"},
    {0.5, 1, 10, "0,1\n", "t.csv",
     "AmlPlain::readTransactions - invalid transaction CSV file. Expecting "
     "file with 3 columns (source account ID, destination account ID, "
     "amount)."},
    {0.5, 1, 10, "3.9,1.2,10\n", "t.csv",
     "AmlPlain::readTransactions - invalid transaction data. Source account "
     "ID: 3.9. Destination account ID: 1.2. Amount: 10"},
    {0.5, 1, 10, "3,1,10.7\n", "t.csv", "Amount: 10.7"},
    {0.5, 1, 10, "3,1,-0.5\n", "t.csv", "Amount: -0.5"},
    {0.5, 1, 10, "3,1,3000000000\n", "t.csv", "Amount: 3e+09"},
    {0.5, 1, 10, "0,1,5\n10,1,5\n", "t.csv",
     "AmlPlain::readTransactions - invalid transaction data. Source account "
     "ID: 10. Destination account ID: 1. Amount: 5"},
    {0.5, 1, 10, "0,-1,5\n", "t.csv", "Destination account ID: -1."},
    {0.5, 1, 10, "0,1,-5\n", "t.csv", "Amount: -5"},
  };
  // A fresh model per case: after a refusal it is uninitialized, holds no transactions and reports
  // zero accounts. This holds even when earlier rows of the same CSV were valid.
  for (const auto& c : cases) {
    PlainModelHyperParams hp = hyperParams(c.delta, c.iterations);
    hp.numAccounts = c.accounts;
    AmlPlain m;
    const std::string e = errorOf([&] {
      m.init(hp, {std::make_shared<std::istringstream>(c.csv)}, {c.name});
    });
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    EXPECT_FALSE(m.isInitialized());
    EXPECT_TRUE(m.getTransactions().empty());
    EXPECT_EQ(m.getNumAccounts(), 0);
  }
  // Two input streams are refused outright, whatever their content.
  AmlPlain two;
  EXPECT_EQ(errorOf([&] {
              two.init(hyperParams(0.5, 1),
                       {std::make_shared<std::istringstream>(tx),
                        std::make_shared<std::istringstream>(tx)},
                       {"a.csv", "b.csv"});
            }),
            "AmlPlain::doInit - more than 1 file was given. This is not "
            "supported.");
  // Delta 0 and 1 are accepted.
  EXPECT_NO_THROW(fromCsv(hyperParams(0, 1), tx));
  EXPECT_NO_THROW(fromCsv(hyperParams(1, 1), tx));
}

TEST(AmlTest, EncryptedRisksMatchPlain)
{
  // N = 2^14: tiles of 128 x 64, so 300 accounts make 3 and 5 chunks.
  auto he = makeContext<SealCkksContext>(
    HeConfigRequirement::insecure(8192, 3, 40, 10));
  // The profile's tile shape is 128 x 64 x 1, matching the context's slot count.
  const HeProfile profile = HeProfile::createForTest(
    he->getHeConfigRequirement(), TTShape({128, 64, 1}), "Default", 2, true,
    false, NONE, false, "SEAL_CKKS");
  const auto risks = initialRisks();
  for (int iterations : {1, 2}) {
    auto plain = plainModel(0.3, iterations);
    plain->fit({risks});

    Aml aml(*he);
    // Before any encoding there are no tiles to report, so the call throws.
    EXPECT_NE(errorOf([&] { aml.getUsedTiles(); }), "");
    aml.encodeEncrypt(*plain, profile);
    // These helpers return 64 and 128, the two tile dimensions of this context.
    EXPECT_EQ(aml.squareRootNumSlotsFloor(-1), 64);
    EXPECT_EQ(aml.squareRootNumSlotsCeil(8192), 128);
    // After encoding but before fit, each of these three calls throws with a message containing
    // "not fitted".
    const std::vector<std::function<void()>> unfitted = {
      [&] { aml.getUsedTiles(); }, [&] { aml.decryptDecode(); },
      [&] { aml.getEncryptedInternals(); }};
    for (const auto& f : unfitted)
      EXPECT_NE(errorOf(f).find("not fitted"), std::string::npos);

    // The two contributions as two batches: the same as their sum.
    ModelIoEncoder enc(aml);
    EncryptedData data(*he);
    // The encoder packs the whole [1, N, 2] tensor into one batch.
    enc.encodeEncrypt(data, {risks});
    ASSERT_EQ(data.getNumBatches(), 1u);
    TTShape one = aml.getInputShape();
    // A single contribution is one column, so the shape's original sizes are set to [1, N, 1].
    one.setOriginalSizes({1, numAccounts(), 1});
    const TTEncoder te(*he);
    for (int k = 0; k < 2; ++k) {
      CTileTensor part(*he);
      // getSlice(2, k, 1) takes contribution k along the last axis. Each slice is encrypted at the
      // model's base chain index, so it can be fed to fit.
      te.encodeEncrypt(part, one, risks->getSlice(2, k, 1),
                       aml.getBaseChainIndex());
      aml.fit({std::make_shared<CTileTensor>(part)});
    }
    // fitEnd runs after both contributions are given.
    aml.fitEnd();
    auto decrypted = std::dynamic_pointer_cast<AmlPlain>(aml.decryptDecode());
    ASSERT_NE(decrypted, nullptr);
    // CKKS results are approximate, hence the 1e-5 tolerance rather than exact equality.
    EXPECT_LT(maxDiff(decrypted->getRisks(), plain->getRisks()), 1e-5);
    // The transactions come back unchanged through encryption and decryption.
    EXPECT_EQ(decrypted->getTransactions(), plain->getTransactions());
    EXPECT_EQ(aml.getUsedTiles().size(), 1u);
    EXPECT_THROW(aml.predict({aml.getRisks()}), std::runtime_error);

    // One batch holding both contributions, through the model's road; then
    // saved and loaded by class name.
    Aml whole(*he);
    whole.encodeEncrypt(*plain, profile);
    // This fit takes the EncryptedData batch directly instead of separate tensors.
    whole.fit(data);
    std::stringstream saved;
    whole.save(saved);
    // load reads the class name from the stream and builds the matching type. The cast yields null
    // if it is not an Aml.
    auto loaded = std::dynamic_pointer_cast<Aml>(Saveable::load(*he, saved));
    ASSERT_NE(loaded, nullptr);
    auto again = std::dynamic_pointer_cast<AmlPlain>(loaded->decryptDecode());
    EXPECT_LT(maxDiff(again->getRisks(), plain->getRisks()), 1e-5);
    EXPECT_EQ(loaded->getEncryptedInternals().getNumBatches(), 1u);
  }
}
