#ifndef SRC_AI_AML_AMLPLAIN_H
#define SRC_AI_AML_AMLPLAIN_H

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

/// Anti-money-laundering risk model in the clear. Accounts 0 .. numAccounts-1
/// carry risks; every iteration mixes each account's own risk with the
/// amount-weighted risk of the accounts that paid it:
///   r'[t] = (1 - delta) r[t] + delta * sum_s r[s] amount(s->t) / received(t),
/// an account that received nothing keeping (1 - delta) r[t].
///
/// The transactions come from one CSV file without a header, one line per
/// transaction: source account, destination account, amount (integers). The
/// initial risks are the fit input [1, numAccounts, B], the B contributions
/// being added. The model is only fitted; after an odd number of iterations
/// the risks have shape [numAccounts, 1, 1], after an even one
/// [1, numAccounts, 1], as the encrypted model (Aml) decodes them.
///
/// Hyper-parameters read: amlDelta (in [0, 1]), amlIterations (a
/// non-negative integer) and numAccounts (at least 1).
class AmlPlain : public PlainModel
{
public:
  using Transactions = std::map<int32_t, std::map<int32_t, int32_t>>;

  AmlPlain();
  ~AmlPlain() override;

  /// Reads the transaction CSV; refuses it unless every row holds three
  /// integers accepted by validateTransactionData. Unchanged on failure.
  void readTransactions(std::istream& in);

  /// Refuses IDs outside 0 .. numAccounts-1 and negative amounts.
  static void validateTransactionData(int numAccounts,
                                      int sourceId,
                                      int destinationId,
                                      int amount);

  /// For every destination t, its payers s in ascending order with the
  /// weight delta * amount(s->t) / received(t); none when t received 0.
  static std::vector<std::vector<std::pair<int, double>>> incomingWeights(
    const Transactions& transactions,
    int numAccounts,
    double delta);

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  /// The input risks summed over the batch dimension: [1, numAccounts, 1].
  Tensors preprocess(const Tensors& inputs) const;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "AmlPlain"; }
  void compareWeights(const PlainModel& other,
                      bool verbose,
                      double eps) const override;
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  double getDelta() const { return delta; }
  int getNumIterations() const { return numIterations; }
  int getNumAccounts() const { return numAccounts; }
  const Transactions& getTransactions() const { return transactions; }
  const DoubleTensor& getRisks() const { return risks; }

  /// Used by the encrypted model when it decrypts into a plain one.
  void setTransactions(const Transactions& t) { transactions = t; }
  void setRisks(const DoubleTensor& r) { risks = r; }

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const Streams& streams,
              const std::vector<std::string>& files) override;
  Tensors predictImpl(const Tensors& inputs) const override;
  void fitImpl(const Tensors& inputs) override;

private:
  /// The transactions of a CSV stream, checked against numAccounts.
  static Transactions parseTransactions(std::istream& in, int numAccounts);

  double delta = 0.5;
  int32_t numIterations = 1;
  int32_t numAccounts = 0;
  Transactions transactions;
  DoubleTensor risks;
};

} // namespace tilecrypt

#endif
