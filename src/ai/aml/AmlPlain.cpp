/*
 * Fits the plain anti-money-laundering risk model. doInit checks the hyper-parameters and, when a
 * CSV file is given, parses it into a map from source to destination to amount. fitImpl adds up
 * the batch contributions of the input risks, turns the transactions into weights for each
 * destination's payers, and runs numIterations updates in which every account changes at once.
 * Prediction is refused, and compareWeights checks another model's risks against these.
 */
#include "ai/aml/AmlPlain.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ai/aml/Aml.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

namespace tilecrypt {

namespace {

// Registration runs during static initialisation, so PlainModel knows the "AmlPlain" name before
// any model is created.
bool amlPlainRegistered = PlainModel::registerModelType(
  "AmlPlain", [] { return std::make_shared<AmlPlain>(); });

// True only for finite whole numbers in the int32 range, so NaN, infinities, 2.5 and 3e9 are all
// rejected and callers can cast with int() without overflow.
bool isInt32(double v)
{
  return std::isfinite(v) && v == std::trunc(v) &&
         v >= std::numeric_limits<int32_t>::min() &&
         v <= std::numeric_limits<int32_t>::max();
}

/// An integral value as an integer, any other as the stream writes it.
std::string numberText(double v)
{
  // Example: 7.0 becomes "7" rather than the stream's form, while 2.5 and NaN fall through to the
  // stream.
  if (isInt32(v))
    return std::to_string(static_cast<int64_t>(v));
  std::ostringstream out;
  out << v;
  return out.str();
}

std::string transactionDataError(const std::string& source,
                                 const std::string& destination,
                                 const std::string& amount)
{
  return "AmlPlain::readTransactions - invalid transaction data. Source "
         "account ID: " +
         source + ". Destination account ID: " + destination +
         ". Amount: " + amount;
}

} // namespace

AmlPlain::AmlPlain() = default;
AmlPlain::~AmlPlain() = default;

void AmlPlain::doInit(const PlainModelHyperParams& hp,
                      const Streams& streams,
                      const std::vector<std::string>& files)
{
  // The NaN test is needed because every comparison with NaN is false, so NaN would slip past both
  // range checks.
  if (hp.amlDelta < 0 || hp.amlDelta > 1 || std::isnan(hp.amlDelta)) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%f", hp.amlDelta);
    throw std::invalid_argument(
      "AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given "
      "delta: " +
      std::string(buf));
  }
  // amlIterations arrives as a double and must be a whole non-negative int32: 3.0 is accepted,
  // while 2.5 and -1 are refused.
  if (!isInt32(hp.amlIterations) || hp.amlIterations < 0)
    throw std::invalid_argument(
      "AmlPlain::doInit - Invalid amlIterations. Expecting a non-negative "
      "integer. Given amlIterations: " +
      numberText(hp.amlIterations));
  if (hp.numAccounts < 1)
    throw std::invalid_argument(
      "AmlPlain::doInit - Invalid numAccounts. Given numAccounts: " +
      std::to_string(hp.numAccounts));
  // Parsing fills a local, and members are assigned only after every check, so a throw leaves the
  // earlier state intact. Without a file the transactions are empty, and each iteration just
  // scales every risk by (1 - delta).
  Transactions read;
  if (!files.empty()) {
    if (files.size() > 1)
      throw std::invalid_argument(
        "AmlPlain::doInit - more than 1 file was given. This is not "
        "supported.");
    const std::string ext = FileUtils::extractExtension(files[0]);
    if (ext != CSV_EXTENSION)
      throw std::invalid_argument(
        "AmlPlain::doInit - a non CSV file was given. This is not supported. "
        "Given file type: " +
        ext);
    // The CSV is checked against the new numAccounts, not the one already stored.
    read = parseTransactions(*streams.at(0), hp.numAccounts);
  }
  delta = hp.amlDelta;
  numIterations = static_cast<int32_t>(hp.amlIterations);
  numAccounts = hp.numAccounts;
  transactions = std::move(read);
}

AmlPlain::Transactions AmlPlain::parseTransactions(std::istream& in,
                                                   int numAccounts)
{
  const DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(in, false);
  // Any layout other than a two-dimensional matrix with three columns is refused before a row is
  // read.
  if (m.order() != 2 || m.getDimSize(1) != 3)
    throw std::invalid_argument(
      "AmlPlain::readTransactions - invalid transaction CSV file. Expecting "
      "file with 3 columns (source account ID, destination account ID, "
      "amount).");
  Transactions res;
  // The first bad row throws and nothing is kept. A repeated source-destination pair keeps the
  // amount from its last row: rows 0,1,5 and 0,1,9 leave 9, not 14.
  for (int r = 0; r < m.getDimSize(0); ++r) {
    const double s = m.at(r, 0), t = m.at(r, 1), a = m.at(r, 2);
    if (!isInt32(s) || !isInt32(t) || !isInt32(a))
      throw std::invalid_argument(
        transactionDataError(numberText(s), numberText(t), numberText(a)));
    validateTransactionData(numAccounts, int(s), int(t), int(a));
    res[int(s)][int(t)] = int(a);
  }
  return res;
}

void AmlPlain::readTransactions(std::istream& in)
{
  // Uses the numAccounts stored by doInit; on a throw, transactions keeps its old contents.
  transactions = parseTransactions(in, numAccounts);
}

void AmlPlain::validateTransactionData(int numAccounts,
                                       int sourceId,
                                       int destinationId,
                                       int amount)
{
  // Zero amounts pass, so a destination whose payments sum to 0 gets no weights in
  // incomingWeights.
  if (sourceId < 0 || sourceId >= numAccounts || destinationId < 0 ||
      destinationId >= numAccounts || amount < 0)
    throw std::invalid_argument(transactionDataError(
      std::to_string(sourceId), std::to_string(destinationId),
      std::to_string(amount)));
}

std::vector<std::vector<std::pair<int, double>>> AmlPlain::incomingWeights(
  const Transactions& transactions,
  int numAccounts,
  double delta)
{
  // res.at(t) stays in range because parsing already limited t to 0 .. numAccounts-1.
  std::vector<std::vector<std::pair<int, double>>> res(numAccounts);
  // Sources are visited in ascending order, so every list is sorted.
  for (const auto& [s, dests] : transactions)
    for (const auto& [t, amount] : dests)
      res.at(t).emplace_back(s, static_cast<double>(amount));
  for (auto& payers : res) {
    double received = 0;
    for (const auto& entry : payers)
      received += entry.second;
    // The sum is exactly zero only with no payers or all-zero amounts; clearing the list avoids
    // dividing by zero.
    if (received == 0) {
      payers.clear();
      continue;
    }
    // Example: with delta 0.5, account 2 received 30 from account 0 and 10 from account 1.
    // received is 40, so the weights are 0.375 and 0.125, which sum to delta.
    for (auto& entry : payers)
      entry.second = delta / received * entry.second;
  }
  return res;
}

std::vector<PlainTensorMetadata> AmlPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(isFitMode());
  return {PlainTensorMetadata({1, numAccounts, -1}, true, 2)};
}

PlainModel::Tensors AmlPlain::preprocess(const Tensors& inputs) const
{
  always_assert(inputs.size() == 1);
  auto allRisks = std::make_shared<DoubleTensor>(*inputs[0]);
  always_assert(allRisks->getShape().at(1) == numAccounts);
  // Adds up the B contributions of each account, so contributions 0.2 and 0.3 give a starting risk
  // of 0.5.
  allRisks->sumOverDim(2);
  return {allRisks};
}

void AmlPlain::fitImpl(const Tensors& inputs)
{
  validateInit();
  const DoubleTensor r0 = *preprocess(inputs)[0];
  const auto weights = incomingWeights(transactions, numAccounts, delta);
  std::vector<double> r(numAccounts);
  for (int t = 0; t < numAccounts; ++t)
    r[t] = r0.at(0, t, 0);
  // Each step reads only the previous r. Example: delta 0.5, r = [1, 0] and one transfer 0 -> 1 of
  // 5; account 0 received nothing and becomes 0.5, and account 1 becomes 0.5 * 0 + 0.5 * 1 = 0.5.
  for (int it = 0; it < numIterations; ++it) {
    std::vector<double> next(numAccounts);
    for (int t = 0; t < numAccounts; ++t) {
      double incoming = 0;
      for (const auto& [s, w] : weights[t])
        incoming += r[s] * w;
      next[t] = (1 - delta) * r[t] + incoming;
    }
    r = std::move(next);
  }
  // Both shapes hold numAccounts elements, so the linear fill below is the same either way. With
  // zero iterations the summed inputs are stored as [1, numAccounts, 1].
  DoubleTensor res(numIterations % 2 == 1
                     ? std::vector<int>{numAccounts, 1, 1}
                     : std::vector<int>{1, numAccounts, 1});
  for (int t = 0; t < numAccounts; ++t)
    res.data()[t] = r[t];
  risks = std::move(res);
}

PlainModel::Tensors AmlPlain::predictImpl(const Tensors& inputs) const
{
  throw std::runtime_error("AmlPlain::predictImpl - predict is not supported.");
}

std::shared_ptr<HeModel> AmlPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<Aml>(he);
}

void AmlPlain::compareWeights(const PlainModel& other,
                              bool verbose,
                              double eps) const
{
  // A reference dynamic_cast throws std::bad_cast when other is not an AmlPlain.
  const auto& o = dynamic_cast<const AmlPlain&>(other);
  const DoubleTensor theirs = o.risks;
  const double e = theirs.assertEquals(
    risks, "Comparing trained risks and expected risks", eps, false);
  if (verbose)
    std::cout << "Mean squared error of HE compared to plain: " << e
              << std::endl;
}

void AmlPlain::debugPrint(const std::string& title,
                          Verbosity verbosity,
                          std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AmlPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  out << "Delta: " << delta << std::endl;
  out << "Transactions data:" << std::endl;
  out << "Source\t\tDestination\t\tAmount" << std::endl;
  // Rows come out in ascending source order, then ascending destination order, as the nested maps
  // iterate.
  for (const auto& [s, dests] : transactions)
    for (const auto& [t, amount] : dests)
      out << s << "\t\t" << t << "\t\t" << amount << std::endl;
}

} // namespace tilecrypt
