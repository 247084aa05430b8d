/*
 * Turns the operation counts and objects of one simulated run into a profile's measures, checks
 * them against the run requirements, and completes the HE config requirement. populateMeasures
 * prices each step's RunStats with the cost model in estimatedMeasures and sizes tensors by chain
 * index and slot count, and getMaxMeasuredToRequiredRatio compares the results with the limits.
 * validateMeasures rejects runs whose needed times could not be priced. finalizeProfile then fixes
 * depth, rotation keys and precision through the context. Context memory is computed last because
 * it depends on that final requirement.
 */
#include <algorithm>
#include <set>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/PlainModel.h"
#include "hebase/HeContext.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/GenericPackingUtils.h"

namespace tilecrypt {

namespace {

// Shortens the number-to-text conversions in the reason messages below.
std::string str(int64_t v) { return std::to_string(v); }

/// Microseconds per second: upload times are bytes over bytes per second.
constexpr int64_t MICROS_PER_SECOND = 1000000;

} // namespace

// ---------------------------------------------------------------------------
// Sizes

int64_t HeProfileOptimizer::getObjectSize(RunStats::ObjectType type,
                                          int chainIndex,
                                          int numSlots) const
{
  // Looks up the size of one object of the given type, chain index and slot count in the
  // cost-model table.
  return RunStats::getObjectSize(estimatedMeasures, type, chainIndex, numSlots);
}

int64_t HeProfileOptimizer::getCTilesMemory(int numTiles,
                                            int chainIndex,
                                            int numSlots) const
{
  // Memory of numTiles ciphertext tiles, all taken to be at the same chain index.
  return numTiles * getObjectSize(RunStats::CTILE, chainIndex, numSlots);
}

int64_t HeProfileOptimizer::getPTilesMemory(int numTiles,
                                            int chainIndex,
                                            int numSlots) const
{
  return numTiles * getObjectSize(RunStats::PTILE, chainIndex, numSlots);
}

// Sizes the key material for the profile's requirement, keyed by its multiplication depth and slot
// count.
int64_t HeProfileOptimizer::getContextMemory(const HeProfile& profile) const
{
  const HeConfigRequirement& r = profile.heConfReq;
  const int d = r.multiplicationDepth;
  const int n = r.numSlots;
  // When bootstrapping needs the default rotations, one combined entry prices context and keys
  // together, so the rotation-key count is not used.
  if (r.bootstrappable &&
      he->getTraits().getBootstrappingRequiresDefaultRotations()) {
    always_assert(profile.heConfReq.publicFunctions.rotate == DEFAULT_ROTATIONS);
    return getObjectSize(RunStats::CONTEXT_BS_DEFAULT_ROT, d, n);
  }
  // Otherwise context plus one key size per rotation key; for example, a context of 100 bytes and
  // keys of 10 bytes with 5 rotation keys gives 150.
  return getObjectSize(r.bootstrappable ? RunStats::CONTEXT_BS
                                        : RunStats::CONTEXT,
                       d, n) +
         getObjectSize(r.bootstrappable ? RunStats::ROTATION_KEY_BS
                                        : RunStats::ROTATION_KEY,
                       d, n) *
           r.getNumRotationKeys();
}

// ---------------------------------------------------------------------------
// Measures of a simulation

void HeProfileOptimizer::populateMeasures(
  HeProfile& profile,
  int numSlots,
  int chainIndexOffset,
  const std::shared_ptr<HeModel>& heModel,
  const EncryptedData& inputs,
  const std::vector<std::shared_ptr<const CTileTensor>>& genericInputs,
  const EncryptedData& outputs,
  const Stats& initModelStats,
  const Stats& encryptInputStats,
  const Stats& predictOrFitStats,
  const Stats& decryptModelStats,
  const Stats& decryptOutputStats,
  const std::vector<Stats>& decryptAesStats,
  const Stats& packAesStats,
  const Stats& adjustInputStats) const
{
  ModelMeasures& m = profile.modelMeasures;
  // Prices a step's operations, with its chain indices shifted by offset; a step the cost model
  // cannot price yields -1.
  auto cpu = [&](const Stats& s, int offset) {
    return s->getTotalCpuTime(estimatedMeasures, offset);
  };
  const bool fit = plainModel.isFitMode();

  // Chain-index base for generic packing inputs; it stays -1 when they are not used.
  int genericBase = -1;
  if (heRunReq.useGenericPackingInputs) {
    if (profile.heConfReq.bootstrappable)
      genericBase = chainIndexOffset;
    else {
      always_assert(heRunReq.explicitHeConfReq.has_value());
      // Without bootstrapping, the base is how far the actual inputs sit above the level the
      // explicit requirement gives them; for example, inputs at 12 and a level of 9 give a base of
      // 3.
      genericBase = genericInputs.at(0)->getChainIndex() -
                    GenericPackingUtils::getChainIndex(*heRunReq.explicitHeConfReq);
    }
  }

  m.initModelCpuTime = cpu(initModelStats, chainIndexOffset);
  // Sums the AES decryption steps; a single unpriced step makes the whole sum -1 rather than an
  // undercount.
  if (!decryptAesStats.empty()) {
    int64_t sum = 0;
    for (const Stats& s : decryptAesStats) {
      const int64_t t = cpu(s, chainIndexOffset);
      if (t == -1) {
        sum = -1;
        break;
      }
      sum += t;
    }
    m.decryptAesInputCpuTime = sum;
  }
  // Optional steps are null when the run did not perform them, and their measures then keep their
  // prior values.
  if (packAesStats)
    m.packAesInputCpuTime = cpu(packAesStats, chainIndexOffset);
  if (adjustInputStats)
    m.adjustGenericInputCpuTime = cpu(adjustInputStats, chainIndexOffset);
  if (encryptInputStats)
    m.encryptInputCpuTime =
      cpu(encryptInputStats,
          heRunReq.useGenericPackingInputs ? genericBase : chainIndexOffset);
  (fit ? m.fitCpuTime : m.predictCpuTime) =
    cpu(predictOrFitStats, chainIndexOffset);
  if (decryptModelStats)
    m.decryptModelCpuTime = cpu(decryptModelStats, chainIndexOffset);
  if (decryptOutputStats)
    m.decryptOutputCpuTime = cpu(decryptOutputStats, chainIndexOffset);

  const int64_t serverTime = fit ? m.fitCpuTime : m.predictCpuTime;
  // Samples per second: batch size times number of batches, over server time in microseconds; for
  // example, 16 by 2 over 500000 gives 64. Skipped when there is no batch size or the time is zero
  // or unknown.
  if (profile.optimalBatchSize != -1 && serverTime > 0)
    m.throughput = static_cast<double>(profile.optimalBatchSize) *
                   static_cast<double>(inputs.getNumBatches()) * 1000000.0 /
                   static_cast<double>(serverTime);

  // Bootstraps and rotations are gathered only from these steps; encryption and decryption are not
  // counted.
  std::vector<Stats> all = decryptAesStats;
  all.push_back(predictOrFitStats);
  all.push_back(packAesStats);
  all.push_back(adjustInputStats);
  int bootstraps = 0;
  // An ordered set, so each rotation step is listed once and in ascending order.
  std::set<int> rotations;
  for (const Stats& s : all) {
    if (!s)
      continue;
    bootstraps += s->getOperationCount(RunStats::BOOTSTRAP) +
                  s->getOperationCount(RunStats::BOOTSTRAP_REAL);
    for (int r : s->getRotations())
      rotations.insert(r);
  }
  m.bootstraps = bootstraps;
  m.usedRotations.assign(rotations.begin(), rotations.end());

  m.modelMemory = heModel->getEstimatedModelMemoryUsageBytes();

  // Each tensor is sized by its used tiles at its chain index relative to base.
  auto tensorsMemory = [&](const std::vector<std::shared_ptr<const CTileTensor>>&
                             tensors,
                           int base) {
    int64_t sum = 0;
    for (const auto& t : tensors)
      sum += getCTilesMemory(t->getNumUsedTiles(), t->getChainIndex() - base,
                             numSlots);
    return sum;
  };
  auto dataMemory = [&](const EncryptedData& data) {
    int64_t sum = 0;
    for (uint64_t i = 0; i < data.getNumBatches(); ++i)
      sum += tensorsMemory(data.getBatch(i).getItems(), chainIndexOffset);
    return sum;
  };
  // With AES inputs the input memory is left unset, and fit mode leaves the output memory unset.
  if (!heRunReq.useAesInputs)
    m.inputMemory = heRunReq.useGenericPackingInputs
                      ? tensorsMemory(genericInputs, genericBase)
                      : dataMemory(inputs);
  if (!fit)
    m.outputMemory = dataMemory(outputs);

  // Latency adds both sides' CPU times, divided by their parallelization speedups, to the upload
  // times of inputs and outputs.
  if (heRunReq.hasSystemSpec) {
    always_assert(!plainModel.isFitMode());
    always_assert(!heRunReq.useAesInputs);
    m.clientLatency = static_cast<int64_t>(
      static_cast<double>(m.decryptOutputCpuTime + m.encryptInputCpuTime) /
      heRunReq.clientParallelizationSpeedup);
    m.serverLatency = static_cast<int64_t>(
      static_cast<double>(m.predictCpuTime) /
      heRunReq.serverParallelizationSpeedup);
    // Bytes times a million over bytes per second gives microseconds; for example, 2000000 bytes
    // at 1000000 per second gives 2000000.
    m.clientUploadTime =
      m.inputMemory * MICROS_PER_SECOND / heRunReq.clientUploadSpeed;
    m.serverUploadTime =
      m.outputMemory * MICROS_PER_SECOND / heRunReq.serverUploadSpeed;
    m.latency = m.clientLatency + m.serverLatency + m.clientUploadTime +
                m.serverUploadTime;
  }
}

// ---------------------------------------------------------------------------
// Limits

double HeProfileOptimizer::getMaxMeasuredToRequiredRatio(
  const HeProfile& profile) const
{
  const ModelMeasures& m = profile.modelMeasures;
  const HeRunRequirements& r = heRunReq;
  // A measure the run does not estimate (-1) never enters a sum; the
  // requirements refuse a limit on it, so such a row has no limit.
  auto sum = [](std::initializer_list<int64_t> values) -> int64_t {
    int64_t s = 0;
    for (int64_t v : values) {
      if (v < 0)
        return -1;
      s += v;
    }
    return s;
  };
  const std::pair<int64_t, int64_t> rows[] = {
    {m.modelMemory, r.maxModelMemory},
    {m.inputMemory, r.maxInputMemory},
    {m.outputMemory, r.maxOutputMemory},
    {m.contextMemory, r.maxContextMemory},
    {sum({m.inputMemory, m.outputMemory}), r.maxBatchMemory},
    {sum({m.inputMemory, m.outputMemory, m.contextMemory}),
     r.maxClientInferenceMemory},
    {sum({m.inputMemory, m.outputMemory, m.contextMemory, m.modelMemory}),
     r.maxInferenceMemory},
    {m.predictCpuTime, r.maxPredictCpuTime},
    {m.fitCpuTime, r.maxFitCpuTime},
    {m.initModelCpuTime, r.maxInitModelCpuTime},
    {m.encryptInputCpuTime, r.maxEncryptInputCpuTime},
    {m.decryptOutputCpuTime, r.maxDecryptOutputCpuTime},
    {sum({m.encryptInputCpuTime, m.decryptOutputCpuTime}),
     r.maxClientInferenceCpuTime},
    {sum({m.predictCpuTime, m.encryptInputCpuTime, m.decryptOutputCpuTime}),
     r.maxInferenceCpuTime},
  };
  // Takes the largest measured-to-limit ratio over all rows; the first row always sets it, so the
  // result is -1 only if that row's ratio is.
  double res = -1;
  bool first = true;
  for (const auto& [measured, limit] : rows) {
    const double ratio =
      static_cast<double>(measured) / static_cast<double>(limit);
    if (first || ratio > res)
      res = ratio;
    first = false;
  }
  return res;
}

bool HeProfileOptimizer::doesProfileSatisfiesLimitations(
  const HeProfile& profile) const
{
  // Feasible when no measure exceeds its limit, that is, when the largest ratio is at most one.
  return getMaxMeasuredToRequiredRatio(profile) <= 1;
}

// True when every CPU time needed for this input kind and mode was priced (not -1). A -1 means the
// cost model has no entry at the depth the run reached.
bool HeProfileOptimizer::validateMeasures(const HeProfile& profile) const
{
  const ModelMeasures& m = profile.modelMeasures;
  bool ok = m.initModelCpuTime != -1;
  if (heRunReq.useAesInputs)
    ok = ok && m.decryptAesInputCpuTime != -1 && m.packAesInputCpuTime != -1;
  else
    ok = ok && m.encryptInputCpuTime != -1;
  if (heRunReq.useGenericPackingInputs)
    ok = ok && m.adjustGenericInputCpuTime != -1;
  if (plainModel.isFitMode())
    ok = ok && m.fitCpuTime != -1 && m.decryptModelCpuTime != -1;
  else
    ok = ok && m.predictCpuTime != -1 && m.decryptOutputCpuTime != -1;
  if (ok)
    return true;
  // That case is only expected without automatic bootstrapping, where the consumed depth is known
  // and is stored with the reason.
  always_assert(!profile.heConfReq.automaticBootstrapping);
  always_assert(m.chainIndexConsumedTotal != -1);
  const HeConfigRequirement& r = profile.heConfReq;
  storeReason("Model requires multiplication depth higher than what's present "
              "in " +
                he->getContextFileHeaderCode() + " benchmarks (with " +
                str(r.numSlots) + " slots, security level " +
                str(r.securityLevel) + ", fractional precision " +
                str(r.fractionalPartPrecision) + " and integer precision " +
                str(r.integerPartPrecision) + ")",
              profile.tileLayout, std::nullopt, m.chainIndexConsumedTotal);
  return false;
}

// ---------------------------------------------------------------------------
// Completing the requirement

std::optional<HeProfile> HeProfileOptimizer::finalizeProfile(
  HeProfile& profile) const
{
  HeConfigRequirement& r = profile.heConfReq;
  const ModelMeasures& m = profile.modelMeasures;
  // An explicit requirement keeps its own depth. Without automatic bootstrapping, the model's
  // consumed chain index becomes the base chain index.
  if (heRunReq.explicitHeConfReq.has_value()) {
    r.multiplicationDepth = heRunReq.explicitHeConfReq->multiplicationDepth;
    if (!r.automaticBootstrapping)
      profile.baseChainIndex = m.chainIndexConsumedByModel;
  } else {
    if (!r.automaticBootstrapping) {
      // Depth becomes the total chain index the run consumed, including input preparation.
      r.multiplicationDepth = m.chainIndexConsumedTotal;
      profile.baseChainIndex = m.chainIndexConsumedByModel;
    }
    if (!r.bootstrappable) {
      // Without bootstrapping, only the power-of-two rotation keys that the used rotations need
      // are requested, which shrinks context memory.
      r.publicFunctions.rotate = CUSTOM_ROTATIONS;
      r.publicFunctions.rotationSteps =
        RotateDependencyMapper::getUsedPowersOfTwoRotations(r.numSlots,
                                                            m.usedRotations);
    }
    // Raises the fractional precision to the best the context can give at this requirement; it
    // must not lower it.
    if (heRunReq.useMaxFeasibleFractionalPartPrecision) {
      const int bestFracPrec = he->getBestFeasibleFractionalPartPrecision(r);
      always_assert(profile.heConfReq.fractionalPartPrecision <= bestFracPrec);
      r.fractionalPartPrecision = bestFracPrec;
    }
    const HeConfigRequirement currHeConfReq = r;
    // The context may round the requirement up to one it supports. It must stay feasible and keep
    // the slot count, and depth and precisions may only grow. Lower security is a runtime error,
    // not an assertion.
    const HeConfigRequirement heConfReq =
      he->getActualConfigRequirement(currHeConfReq);
    always_assert(he->isConfigRequirementFeasible(heConfReq));
    always_assert(heConfReq.numSlots == currHeConfReq.numSlots);
    if (heConfReq.securityLevel < currHeConfReq.securityLevel)
      throw std::runtime_error(
        "Requested config requirement has security level " +
        str(currHeConfReq.securityLevel) +
        " whereas the actual config requirement has a lower security level " +
        str(heConfReq.securityLevel));
    always_assert(heConfReq.multiplicationDepth >=
                  currHeConfReq.multiplicationDepth);
    always_assert(heConfReq.fractionalPartPrecision >=
                  currHeConfReq.fractionalPartPrecision);
    always_assert(heConfReq.integerPartPrecision >=
                  currHeConfReq.integerPartPrecision);
    r = heConfReq;
  }
  // Done after the requirement is final, since context memory depends on depth and rotation keys.
  profile.modelMeasures.contextMemory = getContextMemory(profile);
  return profile;
}

// ---------------------------------------------------------------------------
// Depth

void HeProfileOptimizer::storeTooDeepModelReason(const HeProfile& profile) const
{
  const HeConfigRequirement& r = profile.heConfReq;
  std::string text =
    "Model's multiplication depth is too high for non-bootstrappable "
    "computation (with " +
    str(r.numSlots) + " slots, security level " + str(r.securityLevel) +
    ", fractional precision " + str(r.fractionalPartPrecision) +
    " and integer precision " + str(r.integerPartPrecision) + "). ";
  if (heRunReq.explicitHeConfReq.has_value())
    text += "Multiplication depth of the explicit HE config requirement is " +
            str(heRunReq.explicitHeConfReq->multiplicationDepth);
  else
    text += "Maximal depth feasible for " + he->getContextFileHeaderCode() +
            " is " + str(he->getBestFeasibleMulDepth(r));
  // A depth of -1 (unknown) is stored as no depth.
  const int total = profile.modelMeasures.chainIndexConsumedTotal;
  storeReason(text, profile.tileLayout, std::nullopt,
              total == -1 ? std::nullopt : std::optional<int>(total));
}

bool HeProfileOptimizer::isConfigRequirementFeasibleWithDepth(
  const HeConfigRequirement& req,
  int depth) const
{
  // With an explicit requirement its depth is the only bound; otherwise the context judges the
  // requirement with its depth replaced.
  if (heRunReq.explicitHeConfReq.has_value())
    return heRunReq.explicitHeConfReq->multiplicationDepth >= depth;
  HeConfigRequirement copy = req;
  copy.multiplicationDepth = depth;
  return he->isConfigRequirementFeasible(copy);
}

// Only for non-bootstrappable profiles; checks the total consumed depth and records a reason when
// it does not fit.
bool HeProfileOptimizer::isModelDepthFeasible(const HeProfile& profile) const
{
  always_assert(!profile.heConfReq.bootstrappable);
  const bool ok = isConfigRequirementFeasibleWithDepth(
    profile.heConfReq, profile.modelMeasures.chainIndexConsumedTotal);
  if (!ok)
    storeTooDeepModelReason(profile);
  return ok;
}

} // namespace tilecrypt
