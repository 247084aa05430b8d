#ifndef SRC_AI_HEPROFILEOPTIMIZER_H
#define SRC_AI_HEPROFILEOPTIMIZER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelMode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/RunStats.h"
#include "math/TTShape.h"

namespace tilecrypt {

class CTileTensor;
class EmptyContext;
class EncryptedData;
class HeContext;
class HeModel;
class ModelIoEncoder;
class PlainModel;

/// Where the unrestricted tile dimensions of a mode lie around its batch
/// dimension.
struct UnrestrictedDimsLocations
{
  int firstDim;
  int lastDim;
  int numDimsAfterBatchDim;
  UnrestrictedDimsLocations(int firstDim, int lastDim, int numDimsAfterBatchDim)
    : firstDim(firstDim), lastDim(lastDim),
      numDimsAfterBatchDim(numDimsAfterBatchDim)
  {
  }
};

/// Chooses, for one plain model and one set of run requirements, the HE
/// configuration and tile layout under which the model is compiled.
///
/// Every mode of the model is searched with one strategy (one-dimensional,
/// exhaustive, local or transformer). A candidate tile layout is judged by
/// running the model's real code (encode, input encryption, predict or fit,
/// decryption) on a fresh empty context, once with a bootstrappable
/// requirement and once without; the operation counts are priced with the
/// context option's cost model and checked against the limits. Candidates
/// are evaluated in parallel, one OpenMP thread inside each simulation.
/// Rejections are kept as reasons and printed when nothing fits.
///
/// The plain model must outlive the optimizer. getOptimizedProfile must not
/// run on one optimizer from two threads at once.
class HeProfileOptimizer
{
public:
  /// A recommended profile whose computation time exceeds this many
  /// microseconds draws a warning.
  static constexpr int64_t LONG_TIME_WARNING_THRESHOLD = 60000000;

  HeProfileOptimizer(const PlainModel& plainModel,
                     const HeRunRequirements& heRunReq);
  ~HeProfileOptimizer();
  HeProfileOptimizer(const HeProfileOptimizer&) = delete;
  HeProfileOptimizer& operator=(const HeProfileOptimizer&) = delete;

  // ---- Top-level search ------------------------------------------------------

  /// The best profile meeting the requirements, or empty (the reasons are
  /// then printed to out).
  std::optional<HeProfile> getOptimizedProfile(bool verbose,
                                               std::ostream& out) const;
  std::optional<HeProfile> searchProfilesForMode(const ModelMode& mode,
                                                 bool verbose,
                                                 std::ostream& out) const;
  /// Whether a is to be preferred to b; ties give false.
  bool isBetter(const std::optional<HeProfile>& a,
                const std::optional<HeProfile>& b) const;
  /// Records why a candidate or mode was rejected; thread-safe.
  void storeReason(const std::string& reason,
                   const std::optional<TTShape>& layout,
                   const std::optional<HeConfigRequirement>& confReq,
                   std::optional<int> depth) const;
  void printReasons(std::ostream& out) const;
  void validateExplicitHeConfReqPublicFunctions() const;
  static void validateMaxChainIndex(int maxChainIndex, int baseChainIndex);

  /// Reason text to (one example's description, its depth or -1).
  const std::map<std::string, std::pair<std::string, int>>& getFailureReasons()
    const
  {
    return failureReasons;
  }
  int getNumProfilesEvaluated() const { return numProfilesEvaluated.load(); }
  const std::map<std::string, int64_t>& getEstimatedMeasures() const
  {
    return estimatedMeasures;
  }

  // ---- Candidate layouts and strategies ---------------------------------------

  int getMaxSupportedNumSlots() const;
  int getMinSupportedNumSlots(const ModelMode& mode) const;
  static int getNumSlotsInTile(const std::vector<int>& sizes, int batchSize);
  std::vector<int> getNumSlotsOptions(const ModelMode& mode) const;
  int getBatchTileSize(const ModelMode& mode) const;
  static TTShape buildShape(const ModelMode& mode,
                            const std::vector<int>& unrestrictedDimSizes,
                            int batchSize);
  static std::vector<int> getDimsSizes(int numDims,
                                       int numDimsToPopulate,
                                       int numSlotsToPopulate);
  static UnrestrictedDimsLocations getUnrestrictedDimsLocations(
    const ModelMode& mode);
  static std::vector<int> getUnrestrictedDimSizes(const ModelMode& mode,
                                                  const TTShape& layout);
  std::optional<TTShape> getStartState(const ModelMode& mode,
                                       int numSlotsToPopulate,
                                       bool balanced) const;
  std::vector<std::vector<int>> getDimSizesOptionsRecursive(int numDims,
                                                            int numSlots) const;
  std::vector<TTShape> getAllLayouts(const ModelMode& mode,
                                     int numSlotsToPopulate) const;
  /// The best profile among the layouts not yet taken up in this mode. An
  /// exception of one evaluation stops the taking of new candidates and is
  /// rethrown after the loop.
  std::optional<HeProfile> evaluateLayouts(const std::vector<TTShape>& layouts,
                                           const ModelMode& mode) const;
  std::optional<HeProfile> run1DModeSearch(const ModelMode& mode,
                                           bool verbose,
                                           std::ostream& out) const;
  std::optional<HeProfile> runExhaustiveSearch(const ModelMode& mode,
                                               bool verbose,
                                               std::ostream& out) const;
  std::optional<HeProfile> getStartProfile(const ModelMode& mode) const;
  std::vector<TTShape> getNeighbourStates(const ModelMode& mode,
                                          const TTShape& layout) const;
  std::optional<HeProfile> runLocalSearch(const ModelMode& mode,
                                          bool verbose,
                                          std::ostream& out) const;
  std::optional<HeProfile> runTransformerSearch(const ModelMode& mode,
                                                bool verbose,
                                                std::ostream& out) const;

  // ---- Evaluation of one layout -------------------------------------------------

  /// Both variants (bootstrappable first); a tie keeps the
  /// non-bootstrappable one.
  std::optional<HeProfile> evaluateLayout(const TTShape& layout,
                                          const ModelMode& mode) const;
  std::optional<HeProfile> evaluateLayoutHelper(const TTShape& layout,
                                                const ModelMode& mode,
                                                bool bootstrappable) const;
  bool runSimulation(const std::shared_ptr<EmptyContext>& ctx,
                     HeProfile& profile,
                     const ModelMode& mode) const;
  static void startSimulationStep(const std::shared_ptr<EmptyContext>& ctx);
  static void stopSimulationStep(const std::shared_ptr<EmptyContext>& ctx,
                                 int& minChainIndex,
                                 int& maxChainIndex);
  static void stopSimulationStep(const std::shared_ptr<EmptyContext>& ctx,
                                 int& minChainIndex);

  // ---- Measures, limits and feasibility -----------------------------------------

  using Stats = std::shared_ptr<const RunStats>;

  void populateMeasures(HeProfile& profile,
                        int numSlots,
                        int chainIndexOffset,
                        const std::shared_ptr<HeModel>& heModel,
                        const EncryptedData& inputs,
                        const std::vector<std::shared_ptr<const CTileTensor>>&
                          genericInputs,
                        const EncryptedData& outputs,
                        const Stats& initModelStats,
                        const Stats& encryptInputStats,
                        const Stats& predictOrFitStats,
                        const Stats& decryptModelStats,
                        const Stats& decryptOutputStats,
                        const std::vector<Stats>& decryptAesStats,
                        const Stats& packAesStats,
                        const Stats& adjustInputStats) const;
  int64_t getCTilesMemory(int numTiles, int chainIndex, int numSlots) const;
  int64_t getPTilesMemory(int numTiles, int chainIndex, int numSlots) const;
  int64_t getContextMemory(const HeProfile& profile) const;
  double getMaxMeasuredToRequiredRatio(const HeProfile& profile) const;
  bool doesProfileSatisfiesLimitations(const HeProfile& profile) const;
  bool validateMeasures(const HeProfile& profile) const;
  std::optional<HeProfile> finalizeProfile(HeProfile& profile) const;
  void storeTooDeepModelReason(const HeProfile& profile) const;
  bool isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& req,
                                            int depth) const;
  bool isModelDepthFeasible(const HeProfile& profile) const;

  /// The size of one object from the cost model; a missing key throws
  /// MissingMeasureError naming it.
  int64_t getObjectSize(RunStats::ObjectType type,
                        int chainIndex,
                        int numSlots) const;

private:
  /// The first size key of the bootstrappable context that the cost model
  /// lacks for req, or empty when it has all of them.
  std::optional<std::string> missingBootstrapCostKey(
    const HeConfigRequirement& req) const;
  void prepareAesInputs(const std::shared_ptr<EmptyContext>& ctx,
                        const ModelIoEncoder& encoder,
                        std::optional<int> numSamples,
                        EncryptedData& inputs,
                        std::vector<Stats>& decryptAesStats,
                        Stats& packAesStats,
                        int& minChainIndex) const;
  void prepareGenericPackingInputs(
    const std::shared_ptr<EmptyContext>& ctx,
    const ModelIoEncoder& encoder,
    std::optional<int> numSamples,
    EncryptedData& inputs,
    std::vector<std::shared_ptr<const CTileTensor>>& genericInputs,
    Stats& encryptInputStats,
    Stats& adjustInputStats,
    const ModelMode& mode,
    HeProfile& profile,
    int& minChainIndex) const;

  const PlainModel& plainModel;
  std::shared_ptr<const HeContext> he;
  HeRunRequirements heRunReq;
  std::map<std::string, int64_t> estimatedMeasures;
  std::optional<int> modelFixedBatchSize;
  bool noFixedTileBatchSize = false;

  mutable std::atomic<int> numProfilesEvaluated{0};
  mutable std::map<std::string, bool> visitedLayouts;
  mutable std::map<std::string, std::pair<std::string, int>> failureReasons;
  mutable std::optional<HeProfile> bestProfile;
};

} // namespace tilecrypt

#endif
