/*
 * Sets up, converts and stores the encrypted ARIMA model. init copies p, d, q and the series
 * lengths from an ArimaPlain. In predict mode it turns each coefficient into its own tile, a
 * ciphertext or a plaintext according to the profile; in fit mode it only checks sizes and leaves
 * the coefficients unset. decryptDecode reads slot 0 of each ciphertext coefficient back into an
 * ArimaPlain. saveModelImpl and loadModelImpl use the same field order, and the load keeps
 * everything in a temporary model until it has been checked.
 */
#include "ai/arima/Arima.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTShape.h"

namespace tilecrypt {

namespace {

// The loader builds an Arima on the given context and reads the body that follows the
// already-parsed header.
const bool registered = Saveable::internalRegisterSaveable(
  "Arima",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<Arima>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

/// The forecast lies in slot numValuesUsedForPrediction, after a recursion
/// that starts at position p of the differenced series.
void validatePredictionLength(int numValues, int p, int d, int numSlots)
{
  // The forecast slot numValues must exist, and p+1 values must remain after d differences.
  // Example: p = 2 and d = 1 need numValues >= 4, so numValues = 3 leaves two differenced values
  // and throws.
  if (numValues - d <= p || numValues >= numSlots)
    throw std::runtime_error(
      "Arima prediction needs numValuesUsedForPrediction - d above p (" +
      std::to_string(p) + ") and numValuesUsedForPrediction below the number "
      "of slots (" +
      std::to_string(numSlots) + "), given numValuesUsedForPrediction " +
      std::to_string(numValues) + " and d " + std::to_string(d));
}

} // namespace

Arima::Arima() = default;
Arima::Arima(const HeContext& he) : HeModel(he) {}
Arima::~Arima() = default;

void Arima::validateParams() const
{
  always_assert(p > 0 && p <= 10);
  always_assert(d < 2);
  always_assert(q == 1);
}

void Arima::validateCoeffs(bool validateTheta) const
{
  always_assert(mu != nullptr);
  always_assert(!validateTheta || theta1 != nullptr);
  // phi may hold more than p tiles; only the first p are checked.
  always_assert(phi.size() >= size_t(p));
  for (int i = 0; i < p; ++i)
    always_assert(phi[i] != nullptr);
}

void Arima::validatePlainCoeffs(bool validateTheta) const
{
  always_assert(muPlain != nullptr);
  always_assert(!validateTheta || theta1Plain != nullptr);
  always_assert(phiPlain.size() >= size_t(p));
  for (int i = 0; i < p; ++i)
    always_assert(phiPlain[i] != nullptr);
}

void Arima::verifyInput(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("2D input tensor is expected.", -1);
  if (isFitMode()) {
    const int n = shape.getDim(0).getOriginalSize();
    // Fit needs at least p + 1 samples and only warns below p + 30. Example: p = 2 with 20 samples
    // passes this check but prints the warning, which asks for 32.
    if (p >= n)
      shape.reportError("input series too short. Need at least p+1=" +
                          std::to_string(p + 1) + " elements. Preferably at "
                          "least " +
                          std::to_string(p + 30) +
                          " for statistical significance.",
                        0);
    if (n < p + 30)
      std::cout << "WARNING: The input series is too short (" << n
                << " elements) and does not contain enough elements to give "
                   "statistical significance for the estimated model "
                   "coefficients, which would require at least "
                << p + 30 << " elements (preferably more)." << std::endl;
  } else {
    const int h = shape.getDim(0).getOriginalSize();
    // In predict mode the length must equal numValuesUsedForPrediction exactly; fitting inside the
    // tile is not enough.
    if (h != numValuesUsedForPrediction)
      shape.reportError(
        "The first dimension of the given tensor has original size " +
          std::to_string(h) + ", while it should be " +
          std::to_string(numValuesUsedForPrediction) +
          " (set the expected number in the hyperparameters)",
        0);
  }
  const int h = shape.getDim(1).getOriginalSize();
  if (h != 1)
    shape.reportError("The second dimension of the given tensor has original "
                      "size " +
                        std::to_string(h) + ", while it should be 1",
                      1);
  // The whole series must sit in a single tile.
  const int k = shape.getNumUsedTiles();
  if (k != 1)
    shape.reportError("The given tensor has " + std::to_string(k) +
                        " used tiles, while it is expected to have only one",
                      -1);
}

TTShape Arima::getInputShapeHelper() const
{
  validateInit();
  // The tile spans every slot along dimension 0 and one slot along dimension 1; only the original
  // sizes depend on the mode.
  TTShape res({getHeContext().slotCount(), 1});
  res.getDim(1).setOriginalSize(1, false);
  res.getDim(0).setOriginalSize(
    isFitMode() ? numSamples : numValuesUsedForPrediction, false);
  return res;
}

std::vector<ModelMode> Arima::getModelModes(const PlainModel& plainModel) const
{
  const auto& plain = dynamic_cast<const ArimaPlain&>(plainModel);
  ModelMode m;
  m.name = "Default";
  m.tileDims = 2;
  m.degenerateDims = {1};
  // The forecast lies in slot numValuesUsedForPrediction: one slot more.
  m.minNumSlots = plain.isFitMode() ? plain.getNumSamples()
                                    : plain.getNumValuesUsedForPrediction() + 1;
  return {m};
}

void Arima::init(const PlainModel& plainModel,
                 const HeProfile& prof,
                 const DTensors& extraInputs)
{
  always_assert(getProfile().getLazyMode() == NONE);
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  const auto& plain = dynamic_cast<const ArimaPlain&>(plainModel);
  p = plain.getP();
  d = plain.getD();
  q = plain.getQ();
  validateParams();
  numValuesUsedForPrediction = plain.getNumValuesUsedForPrediction();
  numSamples = plain.getNumSamples();
  const int numSlots = prof.getHeConfigRequirement().numSlots;
  // In predict mode the input metadata becomes a fixed [numValuesUsedForPrediction, 1] shape, and
  // in both modes the tile shape is set right after.
  if (!isFitMode())
    inputsHeTensorMetadata.at(0).plainTensorMetadata =
      PlainTensorMetadata({numValuesUsedForPrediction, 1}, true, std::nullopt);
  inputsHeTensorMetadata.at(0).ttShape = getInputShapeHelper();
  // Fit mode returns here with no coefficient tiles, so isCoefsComputed stays false until fitting.
  // Plain mode, or a series longer than the slot count, is refused.
  if (isFitMode()) {
    if (!getIsEncryptedMode())
      throw std::runtime_error("Arima training is supported only in encrypted "
                               "mode.");
    if (numSamples > numSlots)
      throw std::runtime_error("Arima training is supported only for "
                               "time-series of size at most numSlots.");
    return;
  }
  // validatePredictionLength below is stricter and also needs a spare slot for the forecast; this
  // check keeps its own message for lengths beyond the slot count.
  if (numValuesUsedForPrediction > numSlots)
    throw std::runtime_error("Arima prediction is supported only for "
                             "time-series of size at most numSlots.");
  validatePredictionLength(numValuesUsedForPrediction, p, d, numSlots);
  const Encoder enc(getHeContext());
  const int ci = getBaseChainIndex();
  // A NaN error variance leaves varw or varwPlain null. getUsedTiles then skips it, saveModelImpl
  // writes a false flag and decryptDecode leaves it out.
  const bool hasVarw = !std::isnan(plain.getErrorVariance());
  if (getIsEncryptedMode()) {
    // Each coefficient is encoded from one scalar into its own tile at the base chain index, so
    // all coefficient tiles start at the same level.
    auto encrypt = [&](double v) {
      auto res = std::make_shared<CTile>(getHeContext());
      enc.encodeEncrypt(*res, v, ci);
      return res;
    };
    mu = encrypt(plain.getMu());
    // The encrypted branch asserts exactly p coefficients, while the plain branch relies on at()
    // to throw if fewer than p exist.
    always_assert(plain.getPhi().size() == size_t(p));
    for (int i = 0; i < p; ++i) {
      phi.push_back(encrypt(plain.getPhi()[i]));
      always_assert(phi[i] != nullptr);
    }
    theta1 = encrypt(plain.getTheta1());
    varw = hasVarw ? encrypt(plain.getErrorVariance()) : nullptr;
  } else {
    auto encode = [&](double v) {
      auto res = std::make_shared<PTile>(getHeContext());
      enc.encode(*res, v, ci);
      return res;
    };
    muPlain = encode(plain.getMu());
    for (int i = 0; i < p; ++i)
      phiPlain.push_back(encode(plain.getPhi().at(i)));
    theta1Plain = encode(plain.getTheta1());
    varwPlain = hasVarw ? encode(plain.getErrorVariance()) : nullptr;
  }
}

std::map<int, int> Arima::getUsedTiles() const
{
  validateInit();
  std::map<int, int> res;
  // Counts tiles by chain index and skips null ones. Example: p = 2 with an error variance, all at
  // chain index c, gives {c: 5}, and {c: 4} without it.
  auto count = [&](const auto& tile) {
    if (tile != nullptr)
      ++res[tile->getChainIndex()];
  };
  if (getIsEncryptedMode()) {
    // The assertions require mu, theta1 and the first p phi tiles, so calling this on an unfitted
    // fit-mode model fails.
    validateCoeffs(true);
    count(mu);
    for (int i = 0; i < p; ++i)
      count(phi[i]);
    count(theta1);
    count(varw);
  } else {
    validatePlainCoeffs(true);
    count(muPlain);
    for (int i = 0; i < p; ++i)
      count(phiPlain[i]);
    count(theta1Plain);
    count(varwPlain);
  }
  return res;
}

std::shared_ptr<PlainModel> Arima::getPlainModel() const
{
  // An empty ArimaPlain; none of this model's coefficients go into it.
  return std::make_shared<ArimaPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> Arima::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<ArimaIoEncoderImpl>(*this,
                                              numValuesUsedForPrediction);
}

std::shared_ptr<PlainModel> Arima::decryptDecode() const
{
  // Only ciphertext coefficients can be decrypted, so a model holding plaintext coefficient tiles
  // also has a null mu and throws here.
  if (mu == nullptr)
    throw std::runtime_error(
      "Arima::decryptDecode - this model is not encrypted or not trained.");
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.trainable = false;
  hp.p = p;
  hp.d = d;
  hp.q = q;
  hp.numValuesUsedForPrediction = numValuesUsedForPrediction;
  hp.numSamples = numSamples;
  const Encoder enc(getHeContext());
  // Only slot 0 of each decrypted tile is read.
  auto slot0 = [&](const CTile& t) { return enc.decryptDecodeDouble(t).at(0); };
  hp.mu = slot0(*mu);
  for (int i = 0; i < p; ++i) {
    always_assert(phi.at(i) != nullptr);
    hp.phi.push_back(slot0(*phi[i]));
  }
  always_assert(theta1 != nullptr);
  hp.theta1 = slot0(*theta1);
  if (varw != nullptr)
    hp.varw = slot0(*varw);
  auto res = std::make_shared<ArimaPlain>();
  // The ArimaPlain is built from hyper-parameters alone, with no streams or files.
  res->init(hp, {}, {});
  if (isVerbose())
    res->debugPrint("", VERBOSITY_REGULAR, std::cout);
  return res;
}

void Arima::saveModelImpl(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, p);
  BinIoUtils::writeInt32(out, d);
  BinIoUtils::writeInt32(out, q);
  // The flag lets an unfitted model be saved with no tiles; loadModelImpl reads it before any
  // tile.
  BinIoUtils::writeBool(out, isCoefsComputed());
  if (isCoefsComputed()) {
    if (getIsEncryptedMode()) {
      validateCoeffs(true);
      mu->save(out);
      for (int i = 0; i < p; ++i)
        phi[i]->save(out);
      theta1->save(out);
      BinIoUtils::writeBool(out, varw != nullptr);
      if (varw != nullptr)
        varw->save(out);
    } else {
      validatePlainCoeffs(true);
      muPlain->save(out);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->save(out);
      theta1Plain->save(out);
      BinIoUtils::writeBool(out, varwPlain != nullptr);
      if (varwPlain != nullptr)
        varwPlain->save(out);
    }
  }
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
}

void Arima::loadModelImpl(std::istream& in)
{
  // Every field goes into this temporary and is copied over only after all checks pass, so a
  // failing load leaves the current model untouched.
  Arima loaded(getHeContext());
  loaded.p = BinIoUtils::readInt32(in);
  loaded.d = BinIoUtils::readInt32(in);
  loaded.q = BinIoUtils::readInt32(in);
  loaded.validateParams();
  // Together with validateParams, this limits d to 0 or 1.
  always_assert(loaded.d >= 0);
  const HeContext& he = getHeContext();
  if (BinIoUtils::readBool(in)) {
    // The stream records no mode, so this model's own mode picks the tile class to read; saver and
    // loader must be in the same mode.
    if (getIsEncryptedMode()) {
      auto read = [&] { return Saveable::loadAndVerifyClass<CTile>(he, in, "CTile"); };
      loaded.mu = read();
      for (int i = 0; i < loaded.p; ++i)
        loaded.phi.push_back(read());
      loaded.theta1 = read();
      if (BinIoUtils::readBool(in))
        loaded.varw = read();
    } else {
      auto read = [&] { return Saveable::loadAndVerifyClass<PTile>(he, in, "PTile"); };
      loaded.muPlain = read();
      for (int i = 0; i < loaded.p; ++i)
        loaded.phiPlain.push_back(read());
      loaded.theta1Plain = read();
      if (BinIoUtils::readBool(in))
        loaded.varwPlain = read();
    }
  }
  loaded.numSamples = BinIoUtils::readInt32(in);
  loaded.numValuesUsedForPrediction = BinIoUtils::readInt32(in);
  // Fit mode needs p < numSamples <= slotCount, as init does; predict mode applies the same slot
  // rule as init.
  if (isFitMode()) {
    if (loaded.numSamples <= loaded.p || loaded.numSamples > he.slotCount())
      throw std::runtime_error("Arima::loadModelImpl - invalid numSamples " +
                               std::to_string(loaded.numSamples));
  } else {
    validatePredictionLength(loaded.numValuesUsedForPrediction, loaded.p,
                             loaded.d, he.slotCount());
  }
  p = loaded.p;
  d = loaded.d;
  q = loaded.q;
  mu = loaded.mu;
  phi = loaded.phi;
  theta1 = loaded.theta1;
  varw = loaded.varw;
  muPlain = loaded.muPlain;
  phiPlain = loaded.phiPlain;
  theta1Plain = loaded.theta1Plain;
  varwPlain = loaded.varwPlain;
  numSamples = loaded.numSamples;
  numValuesUsedForPrediction = loaded.numValuesUsedForPrediction;
  // verbosity is not stored in the stream; it is recomputed from the current verbose setting.
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
}

void Arima::resetModelImpl()
{
  // These match the member initialisers, so a reset model has the same field values as a newly
  // constructed one.
  p = 1;
  d = 0;
  q = 1;
  mu.reset();
  phi.clear();
  theta1.reset();
  varw.reset();
  muPlain.reset();
  phiPlain.clear();
  theta1Plain.reset();
  varwPlain.reset();
  numSamples = 0;
  numValuesUsedForPrediction = 0;
  verbosity = VERBOSITY_REGULAR;
}

PTile Arima::encodeMask(const std::vector<int>& mask) const
{
  PTile res(getHeContext());
  // Encoded at the base chain index, the same level init uses for the coefficient tiles.
  Encoder(getHeContext()).encode(res, mask, getBaseChainIndex());
  return res;
}

} // namespace tilecrypt
