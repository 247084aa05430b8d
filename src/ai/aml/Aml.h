#ifndef SRC_AI_AML_AML_H
#define SRC_AI_AML_AML_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/aml/AmlPlain.h"
#include "math/TTShape.h"

namespace tilecrypt {

class CTileTensor;
class TTEncoder;

/// The anti-money-laundering risk model on encrypted risks. The initial
/// risks arrive encrypted, the transactions and parameters are held in the
/// clear (from an AmlPlain), and the iterations of AmlPlain run on the
/// ciphertexts with plaintext weight matrices. The model is only fitted:
/// fitImpl adds every batch's risks, fitEnd runs the iterations, and the
/// risks leave the model encrypted (getEncryptedInternals), decrypted into
/// an AmlPlain (decryptDecode) or saved.
///
/// Tiles of c x f slots (c = f or 2f, c f = slot count): the risks are a
/// row [1 (duplicated), N, 1] before even iterations and a column
/// [N, 1 (duplicated), 1] before odd ones; each iteration multiplies by
/// chunks of the N x N matrices, c or f accounts per chunk, and turns the
/// layout.
///
/// Saved body: delta, numIterations, numAccounts, the transactions (counts
/// and int32 entries), the fitted flag and the risks when fitted, then the
/// five layouts.
class Aml : public HeModel
{
public:
  /// A model with no context yet (see HeModel()).
  Aml();
  explicit Aml(const HeContext& he);
  ~Aml() override;

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// 2^(floor(log2(numSlots) / 2)); a negative argument stands for the
  /// context's slot count.
  int squareRootNumSlotsFloor(int numSlots) const;
  /// numSlots / squareRootNumSlotsFloor(numSlots).
  int squareRootNumSlotsCeil(int numSlots) const;

  /// Adds the batch's risks (summed over the batch dimension) into the
  /// model's risks.
  void fitImpl(const CTensors& inputs) override;
  /// Runs the iterations on the accumulated risks.
  void fitEnd() override;
  bool isFitted() const { return risks != nullptr; }

  std::map<int, int> getUsedTiles() const override;
  CTensors predictImpl(const CTensors& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;
  EncryptedData getEncryptedInternals() const override;
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
    const DTensors& internals) const override;
  std::string getClassNameImpl() const override { return "Aml"; }

  std::shared_ptr<const CTileTensor> getRisks() const { return risks; }
  const TTShape& getInputShape() const { return inputShape; }

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:
  /// Throws "not fitted" unless the model holds risks.
  void validateFitted(const std::string& caller) const;
  /// One iteration on risks.
  void iterate(int it,
               const TTEncoder& enc,
               const std::vector<std::vector<std::pair<int, double>>>& in);

  double delta = 0.5;
  int32_t numIterations = 1;
  int32_t numAccounts = 0;
  AmlPlain::Transactions transactions;
  std::shared_ptr<CTileTensor> risks;
  TTShape inputShape;
  TTShape evenWeightsShape;
  TTShape oddWeightsShape;
  TTShape evenZeroShape;
  TTShape oddZeroShape;
};

} // namespace tilecrypt

#endif
