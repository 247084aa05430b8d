/*
 * Runs the AmlPlain risk iterations on encrypted risks. init derives a c x f tile layout from the
 * profile's slot count and stores five layouts. fitImpl checks each encrypted batch against
 * inputShape and adds it into the shared risks tensor. fitEnd builds cleartext weights from the
 * transactions and calls iterate once per iteration, switching between the even (row) and odd
 * (column) layouts. A null risks pointer means "not fitted", and validateFitted guards every
 * reader of it; saveModelImpl and loadModelImpl must keep the same field order.
 */
#include "ai/aml/Aml.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Runs during static initialization, so a stream whose header names "Aml" is loaded into a new Aml
// on the given context, which reads the body that follows the header.
const bool registered = Saveable::internalRegisterSaveable(
  "Aml",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<Aml>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

Aml::Aml() = default;
Aml::Aml(const HeContext& he) : HeModel(he) {}
Aml::~Aml() = default;

// Example: 8192 slots give log2 13, halved 6.5, truncated 6, so 64; 1000 slots give about 4.98,
// truncated to 4, so 16. Zero slots fail the assert.
int Aml::squareRootNumSlotsFloor(int numSlots) const
{
  if (numSlots < 0)
    numSlots = getHeContext().slotCount();
  always_assert(numSlots > 0);
  return static_cast<int>(
    std::pow(2.0, std::trunc(std::log2(static_cast<double>(numSlots)) * 0.5)));
}

// Example: 8192 / 64 = 128, so c = 2f; 16384 / 128 = 128, so c = f.
int Aml::squareRootNumSlotsCeil(int numSlots) const
{
  if (numSlots < 0)
    numSlots = getHeContext().slotCount();
  return numSlots / squareRootNumSlotsFloor(numSlots);
}

// A single mode. Its third tile dimension is the degenerate size-1 one, which also carries the
// inputs' batch.
std::vector<ModelMode> Aml::getModelModes(const PlainModel& plain) const
{
  ModelMode m;
  m.name = "Default";
  m.tileDims = 3;
  m.inputsBatchDim = 2;
  m.minNumSlots = -1;
  m.degenerateDims = {2};
  return {m};
}

// Uses the slot count required by prof, not the context's, to size the tiles {c, f, 1}. Requires
// fit mode with no lazy encoding. Expects exactly one input metadata entry and overwrites its
// shape.
void Aml::init(const PlainModel& plainModel,
               const HeProfile& prof,
               const DTensors& extraInputs)
{
  always_assert(getProfile().getLazyMode() == NONE);
  always_assert(isFitMode());
  const auto& plain = dynamic_cast<const AmlPlain&>(plainModel);
  const int n = prof.getHeConfigRequirement().numSlots;
  const int c = squareRootNumSlotsCeil(n);
  const int f = squareRootNumSlotsFloor(n);
  const int N = plain.getNumAccounts();
  const TTShape t({c, f, 1});

  TTShape in = t.getWithDuplicatedDim(0);
  in.setOriginalSizes({1, N, -1}, false);
  always_assert(inputsHeTensorMetadata.size() == 1);
  // Each declarator has its own initializer, so only oddZ gets dimension 0 duplicated; evenW, oddW
  // and evenZ are plain copies of t.
  TTShape evenW = t, oddW = t, evenZ = t, oddZ = t.getWithDuplicatedDim(0);
  evenW.setOriginalSizes({c, N, 1}, false);
  oddW.setOriginalSizes({N, f, 1}, false);
  evenZ.setOriginalSizes({c, 1, 1}, false);
  oddZ.setOriginalSizes({1, f, 1}, false);

  delta = plain.getDelta();
  numIterations = plain.getNumIterations();
  numAccounts = N;
  transactions = plain.getTransactions();
  inputShape = in;
  inputsHeTensorMetadata[0].ttShape = in;
  evenWeightsShape = evenW;
  oddWeightsShape = oddW;
  evenZeroShape = evenZ;
  oddZeroShape = oddZ;
}

void Aml::validateFitted(const std::string& caller) const
{
  if (risks == nullptr)
    throw std::runtime_error("Aml::" + caller +
                             " - the model is not fitted yet: fit it first.");
}

// The batch dimension's size is not checked; any count is summed away. The input is copied so that
// sumOverDim and the later add never touch the caller's tensor.
void Aml::fitImpl(const CTensors& inputs)
{
  always_assert(inputs.size() == 1);
  const CTileTensor& input = *inputs[0];
  const TTShape& s = input.getShape();
  if (s.getNumDims() != 3 ||
      s.getTileSizes() != inputShape.getTileSizes() ||
      s.getDim(1).getOriginalSize() != numAccounts ||
      s.getDim(0).getOriginalSize() != 1)
    throw std::invalid_argument(
      "Aml::fitImpl - expecting risks laid out as " + inputShape.toString(VERBOSITY_REGULAR) +
      ", given " + s.toString(VERBOSITY_REGULAR));
  auto batch = std::make_shared<CTileTensor>(input);
  // The contributions of one batch are added, as in AmlPlain.
  if (s.getDim(2).getOriginalSize() > 1)
    batch->sumOverDim(2);
  // The first batch's copy becomes risks, and later batches are added into it, so every batch must
  // share one chain index and layout.
  if (risks == nullptr)
    risks = batch;
  else
    risks->add(*batch);
  if (isVerbose()) {
    std::cout << "Aml::fitImpl" << std::endl;
    input.debugPrint("Received inputs", VERBOSITY_REGULAR, std::cout);
    risks->debugPrint("Updated Risks", VERBOSITY_REGULAR, std::cout);
  }
}

// numIterations of 0 leaves the accumulated risks unchanged. weights is indexed by receiving
// account, and each entry is a (source account, weight) pair, as iterate reads it.
void Aml::fitEnd()
{
  validateFitted("fitEnd");
  const TTEncoder enc(getHeContext(), NONE);
  const auto weights =
    AmlPlain::incomingWeights(transactions, numAccounts, delta);
  for (int it = 0; it < numIterations; ++it) {
    if (isVerbose()) {
      std::cout << "Executing AML iteration #" << it << std::endl;
      risks->debugPrint("Risks", VERBOSITY_REGULAR, std::cout);
    }
    iterate(it, enc, weights);
  }
}

// Even iterations read a row and multiply over dimension b = 1, chunking along a = 0 with L = c.
// Odd iterations swap a and b, and L = f. Example: N = 300 and c = 128 give K = 3 chunks of 128,
// 128 and 44 accounts.
void Aml::iterate(int it,
                  const TTEncoder& enc,
                  const std::vector<std::vector<std::pair<int, double>>>& in)
{
  const HeContext& he = getHeContext();
  const int N = numAccounts;
  const double d = delta;
  const CTileTensor prev = *risks;
  const bool even = it % 2 == 0;
  const TTShape& W = even ? evenWeightsShape : oddWeightsShape;
  const TTShape& Z = even ? evenZeroShape : oddZeroShape;
  const int a = even ? 0 : 1;
  const int b = even ? 1 : 0;
  const int L = W.getDim(a).getTileSize();
  const int K = MathUtils::integerDivisionCeil(N, L);
  const std::vector<int> wSizes = W.getOriginalSizes();
  // Chunk row j of the matrix holds account k*L + j. Odd iterations store the transpose to match
  // the column layout.
  auto put = [&](DoubleTensor& m, int j, int account, double v) {
    if (even)
      m.at(j, account, 0) = v;
    else
      m.at(account, j, 0) = v;
  };

  // Decay: a diagonal (1 - d) in chunks of L accounts, which also turns a
  // row of risks into a column and back.
  std::vector<CTileTensor> products(K, CTileTensor(he));
  // Each chunk k holds its slice of the (1 - d) diagonal. The chunk products are joined along a
  // and trimmed from K*L slots to N, e.g. 384 to 300.
  TileLoop::run(K, true, [&](int k) {
    DoubleTensor D(wSizes);
    for (int j = 0; j < L && k * L + j < N; ++j)
      put(D, j, k * L + j, 1 - d);
    PTileTensor pd(he);
    enc.encode(pd, W, D, prev.getChainIndex());
    products[k] = prev.getMatrixMultiplication(pd, b);
  });
  CTileTensor decayed = CTileTensor::combineAlongDim(products, a);
  decayed.resizeOriginalDim(a, N);
  if (isVerbose())
    decayed.debugPrint("Risks, after multiplying by (1-delta)",
                       VERBOSITY_REGULAR, std::cout);

  // Incoming risk; a chunk without incoming weights costs no product.
  CTileTensor zero(he);
  // Chunks with no incoming weights share this encrypted zero, encrypted one chain index below
  // prev's, instead of paying for a multiplication.
  enc.encodeEncrypt(zero, Z, DoubleTensor(Z.getOriginalSizes()),
                    prev.getChainIndex() - 1);
  zero.setDimUnknown(1);
  TileLoop::run(K, true, [&](int k) {
    DoubleTensor D2(wSizes);
    for (int j = 0; j < L && k * L + j < N; ++j)
      for (const auto& [s, w] : in[k * L + j])
        put(D2, j, s, w);
    // maxAbs is zero only when every weight written to this chunk is zero.
    if (D2.maxAbs() == 0) {
      products[k] = zero;
      return;
    }
    PTileTensor pd(he);
    enc.encode(pd, W, D2, prev.getChainIndex());
    // For target account k*L + j, this sums prev times the source weights over dimension b.
    products[k] = prev.getMultiplyPlainAndSum(pd, b);
  });
  CTileTensor incoming = CTileTensor::combineAlongDim(products, a);
  incoming.resizeOriginalDim(a, N);
  decayed.add(incoming);
  // After an even iteration the risks are made duplicated over dimension 1, giving the column
  // layout [N, 1 duplicated, 1] that the next, odd, iteration reads.
  if (even) {
    decayed.clearUnknowns();
    decayed.duplicateOverDim(1);
  }
  if (isVerbose()) {
    incoming.debugPrint("Product of prevRisks and incomingWeightedTransactions",
                        VERBOSITY_REGULAR, std::cout);
    decayed.debugPrint("Risks, after adding the product above",
                       VERBOSITY_REGULAR, std::cout);
  }
  *risks = std::move(decayed);
}

// A single entry: the risks' chain index mapped to its number of used tiles.
std::map<int, int> Aml::getUsedTiles() const
{
  validateInit();
  validateFitted("getUsedTiles");
  return {{risks->getChainIndex(), risks->getNumUsedTiles()}};
}

HeModel::CTensors Aml::predictImpl(const CTensors& inputs) const
{
  throw std::runtime_error("Aml::predictImpl - predict is not supported.");
}

std::shared_ptr<PlainModel> Aml::getPlainModel() const
{
  return std::make_shared<AmlPlain>();
}

// The single batch holds one item, the risks pointer itself.
EncryptedData Aml::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  validateFitted("getEncryptedInternals");
  EncryptedBatch batch(getHeContext());
  batch.addItem(risks);
  EncryptedData res(getHeContext());
  res.addBatch(batch);
  return res;
}

// Decrypts the risks and then reuses the decoded-internals path to build the AmlPlain.
std::shared_ptr<PlainModel> Aml::decryptDecode() const
{
  validateFitted("decryptDecode");
  const TTEncoder enc(getHeContext(), NONE);
  auto decoded = std::make_shared<DoubleTensor>(enc.decryptDecodeDouble(*risks));
  return getPlainModelFromDecodedInternals({decoded});
}

// Throws unless internals holds exactly one non-null tensor. Builds a trainable AmlPlain with
// batch size 1 and this model's delta, iteration count, account count and transactions, then sets
// its risks from the tensor.
std::shared_ptr<PlainModel> Aml::getPlainModelFromDecodedInternals(
  const DTensors& internals) const
{
  validateInit();
  validateFitMode();
  if (internals.size() != 1 || internals[0] == nullptr)
    throw std::invalid_argument(
      "Aml::getPlainModelFromDecodedInternals - decoded internals are "
      "invalid.");
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.trainable = true;
  hp.fitHyperParams.fitBatchSize = 1;
  hp.fitHyperParams.numberOfIterations = getFitHyperParams().numberOfIterations;
  hp.amlDelta = delta;
  hp.amlIterations = numIterations;
  hp.numAccounts = numAccounts;
  auto res = std::make_shared<AmlPlain>();
  res->init(hp, {}, {});
  res->setTransactions(transactions);
  res->setRisks(*internals[0]);
  return res;
}

// The five layouts are written whether or not the model is fitted, after the optional risks.
void Aml::saveModelImpl(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, delta);
  BinIoUtils::writeInt32(out, numIterations);
  BinIoUtils::writeInt32(out, numAccounts);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(transactions.size()));
  for (const auto& [s, dests] : transactions) {
    BinIoUtils::writeInt32(out, s);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(dests.size()));
    for (const auto& [t, amount] : dests) {
      BinIoUtils::writeInt32(out, t);
      BinIoUtils::writeInt32(out, amount);
    }
  }
  BinIoUtils::writeBool(out, isFitted());
  if (isFitted())
    risks->save(out);
  for (const TTShape* s : {&inputShape, &evenWeightsShape, &oddWeightsShape,
                           &evenZeroShape, &oddZeroShape})
    s->save(out);
}

// Everything is read into locals and assigned only at the end, so a throw partway leaves the model
// as it was.
void Aml::loadModelImpl(std::istream& in)
{
  const double lDelta = BinIoUtils::readDouble(in);
  const int32_t lIterations = BinIoUtils::readInt32(in);
  const int32_t lAccounts = BinIoUtils::readInt32(in);
  // The negated test also rejects a NaN delta, since every comparison with NaN is false.
  if (!(lDelta >= 0 && lDelta <= 1) || lIterations < 0 || lAccounts < 1)
    throw std::runtime_error(
      "Aml::loadModelImpl - invalid delta, number of iterations or number of "
      "accounts");
  // The source count and each destination count are both capped at the account count.
  auto readCount = [&](const char* what) {
    const int32_t n = BinIoUtils::readInt32(in);
    if (n < 0 || n > lAccounts)
      throw std::runtime_error(std::string("Aml::loadModelImpl - invalid ") +
                               what + " count " + std::to_string(n));
    return n;
  };
  AmlPlain::Transactions lTransactions;
  const int32_t numSources = readCount("source");
  for (int32_t i = 0; i < numSources; ++i) {
    const int32_t s = BinIoUtils::readInt32(in);
    const int32_t numDests = readCount("destination");
    for (int32_t j = 0; j < numDests; ++j) {
      const int32_t t = BinIoUtils::readInt32(in);
      const int32_t amount = BinIoUtils::readInt32(in);
      AmlPlain::validateTransactionData(lAccounts, s, t, amount);
      // A repeated (source, destination) pair keeps the last amount read.
      lTransactions[s][t] = amount;
    }
  }
  std::shared_ptr<CTileTensor> lRisks;
  if (BinIoUtils::readBool(in)) {
    lRisks = std::make_shared<CTileTensor>(getHeContext());
    lRisks->load(in);
  }
  std::vector<TTShape> shapes(5);
  for (TTShape& s : shapes)
    s.load(in);
  delta = lDelta;
  numIterations = lIterations;
  numAccounts = lAccounts;
  transactions = std::move(lTransactions);
  risks = lRisks;
  inputShape = shapes[0];
  evenWeightsShape = shapes[1];
  oddWeightsShape = shapes[2];
  evenZeroShape = shapes[3];
  oddZeroShape = shapes[4];
}

// Restores the same defaults as the member initializers and drops the risks, which leaves the
// model unfitted.
void Aml::resetModelImpl()
{
  delta = 0.5;
  numIterations = 1;
  numAccounts = 0;
  transactions.clear();
  risks.reset();
  inputShape = TTShape();
  evenWeightsShape = TTShape();
  oddWeightsShape = TTShape();
  evenZeroShape = TTShape();
  oddZeroShape = TTShape();
}

} // namespace tilecrypt
