#ifndef SRC_AI_PSI_FEDERATED_LEARNING_AGGREGATORPSIMANAGER_H
#define SRC_AI_PSI_FEDERATED_LEARNING_AGGREGATORPSIMANAGER_H

#include <cstdint>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

class HeContext;

/// The aggregator of the private set intersection: holds the secret key of
/// psiHe, and turns each site's masked indicator vector over the first
/// site's hash table into a vector in the first site's row order, encrypted
/// under flHe. The contexts must outlive the manager.
class AggregatorPsiManager
{
public:
  AggregatorPsiManager(const HeContext& psiHe, const HeContext& flHe);

  /// out[k] = the decrypted indicator at bin mapping[k]; a mapping entry
  /// equal to the vector's length (a UID without a bin) gives 0. Entries
  /// beyond it and an empty mapping are refused.
  void rearrangeIndicatorVector(CTileTensor& out,
                                const CTileTensor& indicatorVector,
                                const std::vector<uint64_t>& mapping) const;

  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return Verbosity(verbosity); }

private:
  const HeContext& psiHe;
  const HeContext& flHe;
  int verbosity = VERBOSITY_NONE;
};

} // namespace tilecrypt

#endif
