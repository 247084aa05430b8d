/*
 * Prices one tile layout by running the model on an EmptyContext that accounts operations against
 * the estimated cost model instead of doing HE work. evaluateLayout tries the layout with and
 * without bootstrapping and keeps the better result. evaluateLayoutHelper derives the HE config
 * requirement, rejects infeasible variants with a stored reason, then calls runSimulation. That
 * method encodes the model, prepares random, AES-decrypted or generic-packed inputs, runs predict
 * or fit, and decrypts, while tracking the lowest and highest chain index seen. Each step sits
 * between startSimulationStep and stopSimulationStep, and the Stats read right after each stop are
 * stored as that step's cost.
 */
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/ModelIoEncoder.h"
#include "ai/OmpThreadsGuard.h"
#include "ai/PlainModel.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/CTile.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/impl/AesUtils.h"

namespace tilecrypt {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

// Formats the requirement for rejection messages.
std::string describe(const HeConfigRequirement& req)
{
  return "(with " + str(req.numSlots) + " slots, security level " +
         str(req.securityLevel) + ", fractional precision " +
         str(req.fractionalPartPrecision) + " and integer precision " +
         str(req.integerPartPrecision) + ")";
}

/// The bootstrap configuration the optimizer forces when the internal flag
/// optimizerFixedBootstrapConfig is set.
BootstrapConfig forcedBootstrapConfig()
{
  BootstrapConfig c;
  c.nT = 14;
  c.supportComplexData = false;
  c.duplicateRealInput = false;
  c.targetChainIndex = -1;
  c.minChainIndexForBootstrapping = -1;
  c.verbose = VERBOSITY_NONE;
  c.storeEncMatrices = true;
  c.loadEncMatrices = true;
  c.range = EXTENDED_RANGE;
  c.slot2coefViaFFT = true;
  c.coef2slotViaFFT = true;
  c.reservedFlag = false;
  c.useEncodingFactors = true;
  c.useMockSin = false;
  c.useMockMod = false;
  return c;
}

} // namespace

// ---------------------------------------------------------------------------
// Both variants of a layout

std::optional<HeProfile> HeProfileOptimizer::evaluateLayout(
  const TTShape& layout,
  const ModelMode& mode) const
{
  std::optional<HeProfile> withBs, withoutBs;
  {
    // The block limits the one-thread guard to the two simulations.
    OmpThreadsGuard threads(1);
    withBs = evaluateLayoutHelper(layout, mode, true);
    withoutBs = evaluateLayoutHelper(layout, mode, false);
  }
  // Unless isBetter prefers the bootstrappable variant, the non-bootstrappable one is returned,
  // even if it is empty.
  return isBetter(withBs, withoutBs) ? withBs : withoutBs;
}

// Returns the first size key, for this depth and slot count, that the cost model lacks among the
// bootstrapping object types. Those types depend on whether bootstrapping requires default
// rotations; nullopt means all are present.
std::optional<std::string> HeProfileOptimizer::missingBootstrapCostKey(
  const HeConfigRequirement& req) const
{
  const int d = req.multiplicationDepth;
  const int n = req.numSlots;
  std::vector<RunStats::ObjectType> types;
  if (he->getTraits().getBootstrappingRequiresDefaultRotations())
    types = {RunStats::CONTEXT_BS_DEFAULT_ROT};
  else
    types = {RunStats::CONTEXT_BS, RunStats::ROTATION_KEY_BS};
  for (RunStats::ObjectType t : types) {
    const std::string key = RunStats::getSizeKey(t, d, n);
    if (estimatedMeasures.count(key) == 0)
      return key;
  }
  return std::nullopt;
}

std::optional<HeProfile> HeProfileOptimizer::evaluateLayoutHelper(
  const TTShape& layout,
  const ModelMode& mode,
  bool bootstrappable) const
{
  const int slots = layout.getNumSlotsInTile();
  const std::string code = he->getContextFileHeaderCode();
  // Records a reason with no layout attached and yields an empty profile.
  auto reject = [&](const std::string& reason) {
    storeReason(reason, std::nullopt, std::nullopt, std::nullopt);
    return std::optional<HeProfile>();
  };
  if (heRunReq.useAesInputs && !bootstrappable)
    return reject("Using AES inputs requires bootstrappable context");

  // Precedence: an explicit requirement first, then a secure one when a security level is set,
  // else an insecure one. All take their slot count from the layout.
  HeConfigRequirement req;
  if (heRunReq.explicitHeConfReq.has_value())
    req = *heRunReq.explicitHeConfReq;
  else if (heRunReq.getSecurityLevel() != 0)
    req = HeConfigRequirement(slots, 100, heRunReq.getFractionalPartPrecision(),
                              heRunReq.getIntegerPartPrecision(),
                              heRunReq.getSecurityLevel());
  else
    req = HeConfigRequirement::insecure(slots, 100,
                                        heRunReq.getFractionalPartPrecision(),
                                        heRunReq.getIntegerPartPrecision());

  const bool forced = tilecryptInternalFlags().optimizerFixedBootstrapConfig;
  // An explicit requirement must already match the variant: bootstrappable and automatic for the
  // bootstrappable run, not automatic for the other, which then gets depth 100.
  if (heRunReq.explicitHeConfReq.has_value()) {
    if (bootstrappable && (!req.bootstrappable || !req.automaticBootstrapping))
      return reject(
        "Bootstrappable simulation with an explicit HE config requirement not "
        "possible, HE config requirement is not bootstrappable or not in "
        "automatic bootstrapping mode");
    if (!bootstrappable) {
      if (req.automaticBootstrapping)
        return reject("Non-bootstrappable simulation with an explicit HE "
                      "config requirement not possible, HE config requirement "
                      "is in automatic bootstrapping mode");
      req.multiplicationDepth = 100;
    }
  } else if (bootstrappable) {
    if (!he->getTraits().getSupportsCKKSBootstrapping())
      return reject("Bootstrappable simulation not possible, HE context " +
                    code + " does not support bootstrap");
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    if (forced)
      req.bootstrapConfig = forcedBootstrapConfig();
    // The depth is cleared to -1 before the context is asked for the best feasible depth of the
    // remaining settings.
    req.multiplicationDepth = -1;
    req.multiplicationDepth = he->getBestFeasibleMulDepth(req);
    if (req.multiplicationDepth < 1 || !he->isConfigRequirementFeasible(req))
      return reject("A bootstrappable HE config requirement " + describe(req) +
                    " is not feasible for " + code);
    // This replaces the whole bootstrap config, so the forced extended range is applied again
    // after it.
    req.bootstrapConfig = he->getBootstrapChainIndexes(req);
    if (forced)
      req.bootstrapConfig->range = EXTENDED_RANGE;
  } else if (!isConfigRequirementFeasibleWithDepth(req, 0)) {
    return reject("A non-bootstrappable HE config requirement " +
                  describe(req) + " is not feasible for " + code +
                  " regardless of multiplication depth");
  }
  // The context memory of a bootstrappable profile needs the bootstrapping
  // entries of the cost model; a cost model measured without them cannot
  // price this variant.
  if (bootstrappable && !heRunReq.explicitHeConfReq.has_value()) {
    std::optional<std::string> missing = missingBootstrapCostKey(req);
    if (missing.has_value())
      return reject("Bootstrappable simulation not possible, the cost model "
                    "of " +
                    code + " has no bootstrapping entries (missing " +
                    *missing + ")");
  }

  HeProfile profile;
  profile.heConfReq = req;
  profile.contextName = code;
  profile.fitMode = plainModel.isFitMode();
  profile.tileLayout = layout;
  profile.modeName = mode.name;
  profile.isModelEncrypted = heRunReq.modelEncrypted;
  profile.circuitOptimization = false;
  profile.lazyMode = heRunReq.lazyMode;
  profile.lazyLoadDir = heRunReq.lazyLoadDir;
  profile.useAesInputs = heRunReq.useAesInputs;
  profile.useGenericPackingInputs = heRunReq.useGenericPackingInputs;
  profile.optimizedDevice = heRunReq.optimizedDevice;
  profile.hybridDeviceUtilization = heRunReq.hybridDeviceUtilization;
  // .value() throws std::bad_optional_access if no bootstrap config is set.
  profile.baseChainIndex =
    bootstrappable ? req.bootstrapConfig.value().targetChainIndex : 99;

  // A candidate needing a size the cost model lacks (such as a ring or a
  // depth it was not measured at) cannot be priced: it is passed over.
  auto unpriced = [&](const MissingMeasureError& e) {
    storeReason("The cost model of " + code + " cannot price a candidate " +
                  describe(req) + ". " + e.what(),
                layout, std::nullopt, std::nullopt);
    return std::optional<HeProfile>();
  };
  // Each simulation gets a fresh mock context, so no counts carry over between candidates.
  auto ctx = std::make_shared<EmptyContext>();
  bool ok = false;
  try {
    ok = runSimulation(ctx, profile, mode);
  } catch (const MissingMeasureError& e) {
    numProfilesEvaluated.fetch_add(1);
    return unpriced(e);
  } catch (...) {
    // An abort raised by the context is expected only without bootstrapping, as the assert states,
    // and is stored as a too-deep-model reason. Any other exception propagates.
    if (!ctx->wasAbortFlagRaised())
      throw;
    always_assert(!bootstrappable);
    storeTooDeepModelReason(profile);
    return std::nullopt;
  }
  // The atomic counter is bumped from parallel threads for each completed simulation, including
  // those later rejected by validation.
  numProfilesEvaluated.fetch_add(1);
  if (!ok)
    return std::nullopt;
  try {
    return finalizeProfile(profile);
  } catch (const MissingMeasureError& e) {
    return unpriced(e);
  }
}

// ---------------------------------------------------------------------------
// One simulation

void HeProfileOptimizer::startSimulationStep(
  const std::shared_ptr<EmptyContext>& ctx)
{
  // Starts operation counting for one step; pair it with a stopSimulationStep call.
  ctx->startOperationCountTrack();
}

// Widens the running bounds with this step's range. For example, bounds of -1 with a step low of 5
// give 5, and a later step low of 3 gives 3.
void HeProfileOptimizer::stopSimulationStep(
  const std::shared_ptr<EmptyContext>& ctx,
  int& minChainIndex,
  int& maxChainIndex)
{
  ctx->stopOperationCountTrack();
  const std::shared_ptr<RunStats> stats = ctx->getRunStats();
  const int lo = stats->getMinChainIndex();
  const int hi = stats->getMaxChainIndex();
  // A step that touched no ciphertext or plaintext leaves the bounds alone.
  if (lo != -1 && (minChainIndex == -1 || lo < minChainIndex))
    minChainIndex = lo;
  if (hi != -1 && (maxChainIndex == -1 || maxChainIndex < hi))
    maxChainIndex = hi;
}

// Tracks only the lower bound; the step's highest chain index is discarded.
void HeProfileOptimizer::stopSimulationStep(
  const std::shared_ptr<EmptyContext>& ctx,
  int& minChainIndex)
{
  int unused = -1;
  stopSimulationStep(ctx, minChainIndex, unused);
}

bool HeProfileOptimizer::runSimulation(const std::shared_ptr<EmptyContext>& ctx,
                                       HeProfile& profile,
                                       const ModelMode& mode) const
{
  // Returns false if the model cannot be initialized, the consumed depth is infeasible, or
  // validateMeasures fails.
  const int slots = profile.tileLayout.getNumSlotsInTile();
  int minChainIndex = -1;
  int maxChainIndex = -1;

  // Measures and traits are set before init so that the mock context prices and behaves like the
  // real one.
  ctx->setEstimatedMeasures(estimatedMeasures);
  ctx->imitateTraits(he->getTraits());
  ctx->init(profile.heConfReq);
  ctx->enableAbort();
  ctx->setDefaultDevice(heRunReq.optimizedDevice, 0,
                        heRunReq.hybridDeviceUtilization);
  std::shared_ptr<HeModel> heModel = plainModel.getEmptyHeModel(*ctx);

  Stats initModelStats, encryptInputStats, predictOrFitStats,
    decryptModelStats, decryptOutputStats, packAesStats, adjustInputStats;
  std::vector<Stats> decryptAesStats;
  std::vector<std::shared_ptr<const CTileTensor>> genericInputs;

  startSimulationStep(ctx);
  if (heRunReq.modelEncrypted)
    heModel->encodeEncrypt(plainModel, profile, {});
  else
    heModel->encode(plainModel, profile, {});
  stopSimulationStep(ctx, minChainIndex, maxChainIndex);
  initModelStats = ctx->getRunStats();
  if (!heModel->isInitialized())
    return false;

  const FitHyperParams& fhp = plainModel.getHyperParams().fitHyperParams;
  const int numBatches = fhp.numberOfIterations;
  // The unsigned cast makes a negative iteration count trigger the asserts too; for example, -1
  // becomes a huge value. Only 0 and 1 skip them.
  if (static_cast<unsigned>(numBatches) > 1u) {
    always_assert(plainModel.isFitMode());
    always_assert(mode.hasInputsBatchDim());
    always_assert(fhp.fitBatchSize.has_value());
  }
  int batchSize = 0;
  std::optional<int> numSamples;
  if (mode.hasInputsBatchDim()) {
    const int batchDim = *mode.getInputsBatchDim();
    profile.tileLayout.validateDimExists(batchDim);
    batchSize = BatchUtils::computeBatchSizeForRandomGeneration(
      plainModel.isFitMode(), fhp.fitBatchSize,
      profile.tileLayout.getDim(batchDim).getTileSize(),
      plainModel.getRequirementForFixedBatchSize());
    // For example, a batch of 32 with 4 iterations gives 128 samples.
    numSamples = batchSize * numBatches;
  }

  auto encoder = std::make_shared<ModelIoEncoder>(*heModel);
  EncryptedData inputs(*ctx);
  if (heRunReq.useAesInputs) {
    prepareAesInputs(ctx, *encoder, numSamples, inputs, decryptAesStats,
                     packAesStats, minChainIndex);
  } else if (heRunReq.useGenericPackingInputs) {
    prepareGenericPackingInputs(ctx, *encoder, numSamples, inputs,
                                genericInputs, encryptInputStats,
                                adjustInputStats, mode, profile, minChainIndex);
  } else {
    startSimulationStep(ctx);
    encoder->encodeEncryptRandomInputs(inputs, numBatches);
    stopSimulationStep(ctx, minChainIndex, maxChainIndex);
    encryptInputStats = ctx->getRunStats();
  }
  always_assert(inputs.getNumBatches() == static_cast<uint64_t>(numBatches));

  EncryptedData outputs(*ctx);
  startSimulationStep(ctx);
  if (plainModel.isFitMode())
    heModel->fit(inputs);
  else
    heModel->predict(outputs, inputs);
  stopSimulationStep(ctx, minChainIndex, maxChainIndex);
  predictOrFitStats = ctx->getRunStats();
  validateMaxChainIndex(maxChainIndex, profile.baseChainIndex);

  int chainIndexOffset = 0;
  // Without automatic bootstrapping, consumption is measured directly. For example, a base of 99
  // with a minimum of 91 means the model consumed 8 levels, plus any level already charged by
  // input adjustment; -1 there counts as 0.
  if (!ctx->getHeConfigRequirement().automaticBootstrapping) {
    chainIndexOffset = minChainIndex;
    ModelMeasures& m = profile.modelMeasures;
    m.chainIndexConsumedByModel = profile.baseChainIndex - minChainIndex;
    m.chainIndexConsumedTotal =
      m.chainIndexConsumedByModel +
      (m.chainIndexConsumedTotal == -1 ? 0 : m.chainIndexConsumedTotal);
    if (!isModelDepthFeasible(profile))
      return false;
    // The offset takes effect before decryption, so the decrypt step sees the shifted chain
    // indexes.
    ctx->setChainIndexOffset(minChainIndex);
  }

  if (!plainModel.isFitMode())
    always_assert(outputs.getNumBatches() ==
                  static_cast<uint64_t>(numBatches));
  startSimulationStep(ctx);
  if (plainModel.isFitMode())
    heModel->decryptDecode();
  else
    encoder->decryptDecodeOutputs(outputs);
  stopSimulationStep(ctx, minChainIndex, maxChainIndex);
  if (plainModel.isFitMode())
    decryptModelStats = ctx->getRunStats();
  else
    decryptOutputStats = ctx->getRunStats();
  validateMaxChainIndex(maxChainIndex, profile.baseChainIndex);

  if (mode.hasInputsBatchDim())
    profile.optimalBatchSize = batchSize;
  // Combines the per-step Stats with the chain index offset into the profile's measures.
  populateMeasures(profile, slots, chainIndexOffset, heModel, inputs,
                   genericInputs, outputs, initModelStats, encryptInputStats,
                   predictOrFitStats, decryptModelStats, decryptOutputStats,
                   decryptAesStats, packAesStats, adjustInputStats);
  return validateMeasures(profile);
}

// ---------------------------------------------------------------------------
// Input variants

void HeProfileOptimizer::prepareAesInputs(
  const std::shared_ptr<EmptyContext>& ctx,
  const ModelIoEncoder& encoder,
  std::optional<int> numSamples,
  EncryptedData& inputs,
  std::vector<Stats>& decryptAesStats,
  Stats& packAesStats,
  int& minChainIndex) const
{
  // Runs one AES-CTR block decryption under an HE-encrypted key and reuses its result and Stats
  // for every required batch instead of decrypting each batch.
  const DataPacking packing = encoder.getDataPacking(numSamples);
  const NumberConfig& numberConfig = heRunReq.getAesNumberConfig();
  const AesTtPacker::Locations locations =
    AesTtPacker::getDefaultLocationsForEncryption(
      packing.getNumSlotsInOrigTensors(), numberConfig);
  const size_t numBatches =
    AesTtPacker::getNumRequiredBatches(locations, ctx->slotCount());

  AesKey key(*ctx, VERBOSITY_NONE);
  // Converts the key size from bits to bytes; for example, 128 becomes 16.
  key.heEncrypt(std::vector<uint8_t>(heRunReq.getAesKeySize() / 8, 0), false);
  if (heRunReq.getCompressAesKey())
    key.setChainIndex(key.getChainIndexAtAddRoundKey());
  AesConverter converter(*ctx, key, VERBOSITY_NONE, std::cout);
  const std::vector<uint8_t> iv = AesUtils::getEmptyIv();
  const std::vector<std::vector<uint8_t>> blocks = {
    std::vector<uint8_t>(16, 0)};

  startSimulationStep(ctx);
  const auto res = converter.decryptAesCtr(iv, blocks, numberConfig);
  stopSimulationStep(ctx, minChainIndex);
  always_assert(res.size() == 1);
  const Stats decryptStats = ctx->getRunStats();
  decryptAesStats.assign(numBatches, decryptStats);

  AesTtPacker::Numbers numbers;
  for (size_t b = 0; b < numBatches; ++b) {
    // Each batch gets its own CTile copies so that packing never shares tiles between batches.
    std::vector<std::shared_ptr<CTile>> copies;
    for (const auto& tile : res[0])
      copies.push_back(std::make_shared<CTile>(*tile));
    numbers.push_back(std::move(copies));
  }
  startSimulationStep(ctx);
  AesTtPacker::pack(inputs, packing, numbers, locations);
  stopSimulationStep(ctx, minChainIndex);
  packAesStats = ctx->getRunStats();
}

// Builds random plaintext inputs shaped from the model's input metadata, with the batch dimension
// set to numSamples. They are encrypted with generic packing and then adjusted into the model's
// input layout, with each phase stored as its own Stats.
void HeProfileOptimizer::prepareGenericPackingInputs(
  const std::shared_ptr<EmptyContext>& ctx,
  const ModelIoEncoder& encoder,
  std::optional<int> numSamples,
  EncryptedData& inputs,
  std::vector<std::shared_ptr<const CTileTensor>>& genericInputs,
  Stats& encryptInputStats,
  Stats& adjustInputStats,
  const ModelMode& mode,
  HeProfile& profile,
  int& minChainIndex) const
{
  std::vector<DoubleTensor> tensors;
  for (const PlainTensorMetadata& metadata :
       plainModel.getInputsPlainTensorMetadata()) {
    std::vector<int> shape = metadata.getShape();
    if (mode.hasInputsBatchDim()) {
      always_assert(metadata.getBatchDim().has_value());
      // numSamples is set by runSimulation exactly when the mode has a batch dimension, so
      // .value() succeeds here.
      shape.at(*metadata.getBatchDim()) = numSamples.value();
    }
    DoubleTensor t(shape);
    t.initRandom();
    tensors.push_back(std::move(t));
  }
  const TTEncoder ttEncoder(*ctx, NONE);

  startSimulationStep(ctx);
  for (const DoubleTensor& tensor : tensors) {
    auto t = std::make_shared<CTileTensor>(*ctx);
    ttEncoder.encodeEncryptGenericPacking(*t, tensor,
                                          heRunReq.getGenericPackingConfig());
    genericInputs.push_back(t);
  }
  stopSimulationStep(ctx, minChainIndex);
  encryptInputStats = ctx->getRunStats();

  startSimulationStep(ctx);
  const bool consumed = encoder.adjustGenericPackingInputs(inputs, genericInputs);
  stopSimulationStep(ctx, minChainIndex);
  adjustInputStats = ctx->getRunStats();
  // Charges one chain index when the adjustment consumed one; runSimulation adds this to the
  // model's own consumption.
  if (!ctx->getHeConfigRequirement().automaticBootstrapping)
    profile.modelMeasures.chainIndexConsumedTotal = consumed ? 1 : 0;
}

} // namespace tilecrypt
