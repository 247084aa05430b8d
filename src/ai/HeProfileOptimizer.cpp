/*
 * Searches for the HE profile that best suits a plain model under the given run requirements. The
 * constructor derives any fixed batch size from the model, validates the requirements, and takes
 * their single HE context and its estimated measures. getOptimizedProfile asks the model for its
 * modes and runs searchProfilesForMode on each. It keeps the best result by isBetter and returns
 * it, carrying the requirements' circuit settings, only if it meets the memory and timing limits.
 * Each mode first rejects incompatible requirements through storeReason and then picks one search
 * strategy. The best profile, visited layouts and evaluation counter are reset per search, while
 * failure reasons accumulate.
 */
#include "ai/HeProfileOptimizer.h"

#include <iostream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/OmpThreadsGuard.h"
#include "ai/PlainModel.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

} // namespace

// ---------------------------------------------------------------------------
// Construction

HeProfileOptimizer::HeProfileOptimizer(const PlainModel& plainModel,
                                       const HeRunRequirements& heRunReq)
  : plainModel(plainModel), heRunReq(heRunReq)
{
  plainModel.validateInit();
  const PlainModelHyperParams& hp = plainModel.getHyperParams();
  // A fixed batch size exists only when the model has an inputs batch dimension. In fit mode it is
  // the fit batch size; in predict mode it is the model's own requirement, when the model
  // specifies one.
  if (plainModel.getInputsBatchDim().has_value()) {
    if (plainModel.isFitMode())
      modelFixedBatchSize = hp.fitHyperParams.fitBatchSize;
    else if (hp.modelSpecifiedFixedBatchSize)
      modelFixedBatchSize = plainModel.getRequirementForFixedBatchSize();
  }
  noFixedTileBatchSize =
    heRunReq.noFixedBatchSize || hp.modelSpecifiedFixedBatchSize;
  // The parameter heRunReq shadows the member, so this-> is needed to validate the member copy
  // that the rest of the optimizer reads.
  this->heRunReq.validate(plainModel.isFitMode(), modelFixedBatchSize);
  // Exactly one HE context option must remain after validation, and the whole search uses it.
  always_assert(this->heRunReq.getHeContextOptions().size() == 1);
  he = this->heRunReq.getHeContextOptions().front();
  if (this->heRunReq.explicitHeConfReq.has_value()) {
    // The explicit requirement must already equal what the context would turn it into, so the
    // searched profile matches the context actually built.
    always_assert(he->getActualConfigRequirement(
                    *this->heRunReq.explicitHeConfReq) ==
                  *this->heRunReq.explicitHeConfReq);
    validateExplicitHeConfReqPublicFunctions();
  }
  estimatedMeasures = he->getEstimatedMeasures();
}

HeProfileOptimizer::~HeProfileOptimizer() = default;

void HeProfileOptimizer::validateExplicitHeConfReqPublicFunctions() const
{
  always_assert(heRunReq.explicitHeConfReq.has_value());
  const HeConfigRequirement& req = *heRunReq.explicitHeConfReq;
  const PublicFunctions& pf = req.publicFunctions;
  const std::string prefix =
    "Explicit HE config requirement in HE run requirements ";
  if (!pf.encrypt)
    throw std::runtime_error(prefix + "must contain encrypt key");
  if (!pf.relinearize)
    throw std::runtime_error(prefix + "must contain relinearize key");
  // Conjugation must be left at the default support.
  if (pf.conjugate != CONJUGATION_SUPPORT_DEFAULT)
    throw std::runtime_error(prefix + "must contain conjugate key");
  // Default rotations are demanded only for a bootstrappable requirement, and only when the
  // context's traits say bootstrapping needs them.
  if (req.bootstrappable &&
      he->getTraits().getBootstrappingRequiresDefaultRotations() &&
      pf.rotate != DEFAULT_ROTATIONS)
    throw std::runtime_error(
      prefix +
      "that is bootstrappable must contain default rotations for HE context "
      "of type " +
      he->getContextFileHeaderCode());
}

void HeProfileOptimizer::validateMaxChainIndex(int maxChainIndex,
                                               int baseChainIndex)
{
  // Any mismatch between the model's maximal chain index and the base chain index throws.
  if (maxChainIndex != baseChainIndex)
    throw std::runtime_error(
      "The maximal chain index used by the HE model is " + str(maxChainIndex) +
      " while the base chain index is " + str(baseChainIndex) +
      ". This is a bug in the HE model.");
}

// ---------------------------------------------------------------------------
// Top-level search

std::optional<HeProfile> HeProfileOptimizer::getOptimizedProfile(
  bool verbose,
  std::ostream& out) const
{
  // Resetting first stops a previous call's result from competing with this call's modes.
  bestProfile.reset();
  const std::vector<ModelMode> modes =
    plainModel.getEmptyHeModel(*he)->getModelModes(plainModel);
  bool first = true;
  for (const ModelMode& mode : modes) {
    std::optional<HeProfile> result = searchProfilesForMode(mode, verbose, out);
    // The first mode's result is always stored, even when it is empty. Later modes replace it only
    // when strictly better, so ties keep the earlier mode. Example: modes giving nothing and then
    // a profile end with that profile.
    if (first || isBetter(result, bestProfile))
      bestProfile = result;
    first = false;
  }

  if (!bestProfile.has_value()) {
    out << "Couldn't find any feasible HE profile. Consider using a different "
           "library, relaxing your security and precision requirements "
           "and/or simplifying your model."
        << std::endl;
    printReasons(out);
    return std::nullopt;
  }
  if (!doesProfileSatisfiesLimitations(*bestProfile)) {
    out << "Couldn't find any HE profile that meets the HE run requirements "
           "with respect to memory and/or timing. Consider optimizing for a "
           "smaller batch size or relaxing your memory and/or timing HE run "
           "requirements."
        << std::endl
        << "Found the following feasible profile that does not meet the HE "
           "run requirements:"
        << std::endl
        << *bestProfile << std::endl;
    return std::nullopt;
  }

  // Circuit settings go only onto the returned copy; bestProfile keeps the values the search
  // produced.
  HeProfile res = *bestProfile;
  res.circuitOptimization = heRunReq.circuitOptimization;
  res.circuitSchedulingStrategy = heRunReq.circuitSchedulingStrategy;
  res.circuitNumThreads = heRunReq.circuitNumThreads;
  res.circuitMemoryLimit = heRunReq.circuitMemoryLimit;
  res.circuitGpuWorkers = heRunReq.circuitGpuWorkers;
  res.circuitGpuMemoryLimit = heRunReq.circuitGpuMemoryLimit;

  if (verbose) {
    out << "Recommending the following HE profile:" << std::endl
        << res << std::endl;
    const ModelMeasures& m = res.modelMeasures;
    // Fit mode counts only fit time. Predict mode adds client encrypt and decrypt time. The
    // division by 1000000 labeled as seconds means these measures are in microseconds.
    const int64_t time =
      plainModel.isFitMode()
        ? m.fitCpuTime
        : m.predictCpuTime + m.encryptInputCpuTime + m.decryptOutputCpuTime;
    if (time > LONG_TIME_WARNING_THRESHOLD)
      out << "Warning: the recommended profile computation time is expected "
             "to be long ("
          << time / 1000000 << " seconds)" << std::endl;
  }
  return res;
}

std::optional<HeProfile> HeProfileOptimizer::searchProfilesForMode(
  const ModelMode& mode,
  bool verbose,
  std::ostream& out) const
{
  const std::string& name = mode.name;
  const int d = mode.tileDims;
  if (verbose)
    out << "*** Searching profiles for mode " << name << " ***" << std::endl;
  const int numDegenerate = static_cast<int>(mode.degenerateDims.size());
  // Example: a 2D mode listing both dimensions as degenerate leaves nothing to tune and is
  // reported as an internal error.
  if (numDegenerate == d)
    throw std::runtime_error("Internal error: " + plainModel.getClassName() +
                             " defines mode " + name +
                             " with degenerate tile dimensions only.");
  const std::string prefix = "Model defines mode " + name;
  // A rejection records its reason without a layout, config or depth, and returns an empty result
  // that loses to any profile in isBetter.
  auto reject = [&](const std::string& reason) {
    storeReason(reason, std::nullopt, std::nullopt, std::nullopt);
    return std::optional<HeProfile>();
  };

  if (mode.minNumSlots != -1) {
    // The minimum is rounded up to a power of two before comparing. Example: 100 slots become 128,
    // so the context must support at least 128.
    const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(
      static_cast<unsigned long>(mode.minNumSlots)));
    if (he->getMaxSupportedNumSlots() < n)
      return reject(prefix +
                    " that requires minimal number of slots in a tile (" +
                    str(n) + ") that is not supported by " +
                    he->getContextFileHeaderCode());
    if (heRunReq.hasFixedNumSlots() && heRunReq.getFixedNumSlots() < n)
      return reject(prefix +
                    " that requires minimal number of slots in a tile (" +
                    str(n) +
                    ") that is higher than the requested fixed number of "
                    "slots (" +
                    str(heRunReq.getFixedNumSlots()) + ")");
  }
  if (!mode.hasInputsBatchDim()) {
    if (heRunReq.userProvidedBatchSize())
      return reject(prefix +
                    " with no batch dimension, cannot include a requirement "
                    "for batch size");
    // A fixed batch size of exactly 1 is still allowed for a mode without a batch dimension.
    if (modelFixedBatchSize.has_value() && *modelFixedBatchSize != 1)
      return reject(prefix +
                    " with no batch dimension, cannot include fixed batch size "
                    "(fit batch size or model-sp" "ecified fixed batch size) for "
                    "a value other than 1 as a parameter of the plain model. "
                    "Given batch size is " +
                    str(*modelFixedBatchSize));
  }
  // This case only prints a notice and goes on searching.
  if (!mode.hasNonDegenerateInputsBatchDim() &&
      heRunReq.userProvidedBatchSize())
    out << "The model defines a mode where the batch dimension is degenerate. "
           "Therefore the batch size can't be tuned. Ignoring the request for "
           "batch size."
        << std::endl;
  if (heRunReq.fixedTileLayout.has_value()) {
    const TTShape& l = *heRunReq.fixedTileLayout;
    const std::string ls = l.toString(VERBOSITY_REGULAR);
    if (l.getNumDims() != d)
      return reject(prefix + " that requires " + str(d) +
                    "D tiles, which are not compatible with a fixed tile "
                    "layout of " +
                    ls);
    // This check compares the unrounded minimum against the fixed layout's slot count.
    if (mode.minNumSlots != -1 && mode.minNumSlots > l.getNumSlotsInTile())
      return reject(prefix +
                    " that requires a minimal number of slots in tile of " +
                    str(mode.minNumSlots) +
                    ", which is not compatible with a fixed tile layout of " +
                    ls);
    // Every degenerate dimension must have tile size 1 in the fixed layout.
    for (int dim : mode.degenerateDims) {
      l.validateDimExists(dim);
      if (l.getDim(dim).getTileSize() != 1)
        return reject(prefix + " that requires dimension " + str(dim) +
                      " to be degenerate, which is not compatible with a fixed "
                      "tile layout of " +
                      ls);
    }
  }

  // Visited layouts and the counter are reset per mode; exchange(0) resets the atomic counter in
  // one step.
  visitedLayouts.clear();
  numProfilesEvaluated.exchange(0);
  std::optional<HeProfile> result;
  {
    OmpThreadsGuard threads;
    // When parallelSearch is off, OpenMP is limited to one thread while the guard is in scope.
    if (!heRunReq.parallelSearch)
      omp_set_num_threads(1);
    // The transformer mode wins over every other rule, and a fixed layout is evaluated alone.
    // Otherwise a mode with one non-degenerate dimension uses the 1D search. Example: 3 tile
    // dimensions with 2 degenerate ones take the 1D path, and with 1 degenerate they do not.
    if (name == ModelMode::TRANSFORMER_MODE)
      result = runTransformerSearch(mode, verbose, out);
    else if (heRunReq.fixedTileLayout.has_value())
      result = evaluateLayout(*heRunReq.fixedTileLayout, mode);
    else if (d - 1 == numDegenerate)
      result = run1DModeSearch(mode, verbose, out);
    else if (heRunReq.exhaustiveSearch)
      result = runExhaustiveSearch(mode, verbose, out);
    else
      result = runLocalSearch(mode, verbose, out);
  }

  if (verbose) {
    out << "*** Search summary for mode " << name << " ***" << std::endl
        << "Profiles evaluated: " << numProfilesEvaluated.load() << std::endl;
    if (result.has_value() && doesProfileSatisfiesLimitations(*result))
      out << "Best profile:" << std::endl << *result << std::endl;
    else if (result.has_value())
      out << "No profiles found to meet the HE run requirements, found the "
             "following feasible profile that does not meet the HE run "
             "requirements:"
          << std::endl
          << *result << std::endl;
    else
      out << "No feasible profiles found" << std::endl;
  }
  return result;
}

// An empty result never wins and beats nothing. A profile within limits beats one outside them.
// Among profiles within limits the lower target value wins; among those outside, the lower worst
// measured-to-required ratio wins. Equal values return false.
bool HeProfileOptimizer::isBetter(const std::optional<HeProfile>& a,
                                  const std::optional<HeProfile>& b) const
{
  if (!a.has_value())
    return false;
  if (!b.has_value())
    return true;
  const bool aOk = doesProfileSatisfiesLimitations(*a);
  const bool bOk = doesProfileSatisfiesLimitations(*b);
  if (aOk != bOk)
    return aOk;
  if (aOk)
    return a->getOptimizationTargetValue(heRunReq.optimizationTarget) <
           b->getOptimizationTargetValue(heRunReq.optimizationTarget);
  return getMaxMeasuredToRequiredRatio(*a) < getMaxMeasuredToRequiredRatio(*b);
}

void HeProfileOptimizer::storeReason(
  const std::string& reason,
  const std::optional<TTShape>& layout,
  const std::optional<HeConfigRequirement>& confReq,
  std::optional<int> depth) const
{
  std::string description;
  if (layout.has_value())
    description +=
      "Tile layout:\n" + layout->toString(VERBOSITY_REGULAR) + "\n";
  if (confReq.has_value())
    description += confReq->toString(VERBOSITY_REGULAR);
  if (depth.has_value())
    description += "Multiplication depth required: " + str(*depth) + "\n";
  // A reason stored without a depth records -1, which a later depth cannot undercut under the
  // less-than test below.
  const int storedDepth = depth.value_or(-1);
#pragma omp critical(updateErrors)
  {
    // The named critical section serializes map updates from parallel search threads. The
    // description is built before entering it, to keep the section short.
    auto it = failureReasons.find(reason);
    // One entry is kept per distinct reason text. Its example is replaced only by one needing a
    // smaller multiplication depth.
    if (it == failureReasons.end())
      failureReasons.emplace(reason, std::make_pair(description, storedDepth));
    else if (depth.has_value() && *depth < it->second.second)
      it->second = std::make_pair(description, storedDepth);
  }
}

void HeProfileOptimizer::printReasons(std::ostream& out) const
{
  out << "Printing representative reasons for not finding a feasible HE "
         "profile:"
      << std::endl
      << std::endl;
  // Prints each stored reason with its example description. The stored depth serves only to choose
  // the example and is not printed.
  for (const auto& [reason, example] : failureReasons)
    out << "**********" << std::endl
        << reason << std::endl
        << example.first << std::endl;
}

} // namespace tilecrypt
